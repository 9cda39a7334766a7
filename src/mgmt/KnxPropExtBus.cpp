#include "KnxPropExtBus.h"

// The extended property services are being built; until then no request is answered.
void KnxPropExtBus_OnPropValueRead(std::uint8_t*) {}
void KnxPropExtBus_OnPropValueWrite(std::uint8_t*) {}
void KnxPropExtBus_OnPropDescriptionRead(std::uint8_t*) {}
void KnxPropExtBus_OnPropFunctionCmd(std::uint8_t*) {}
void KnxPropExtBus_OnPropFunctionRead(std::uint8_t*) {}
void KnxPropExtBus_OnPropValueInfoReport(std::uint8_t*) {}
