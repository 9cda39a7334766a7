#include "KnxMgmBc.h"

// The broadcast services are being built; until then every request is dropped.
void KnxMgmBc_OnBroadcastInd(std::uint8_t*) {}
void KnxMgmBc_OnSysBroadcastInd(std::uint8_t*) {}
void KnxMgmBc_CompleteRespRequ(const std::uint8_t*, std::uint8_t*) {}
