#include "KnxPropBus.h"

// The bus property services are being built; until then no request is answered.
void KnxPropBus_OnPropValueRead(std::uint8_t*) {}
void KnxPropBus_OnPropValueWrite(std::uint8_t*) {}
void KnxPropBus_OnPropDescriptionRead(std::uint8_t*) {}
void KnxPropBus_OnPropFunctionCmd(std::uint8_t*) {}
void KnxPropBus_OnPropFunctionRead(std::uint8_t*) {}
