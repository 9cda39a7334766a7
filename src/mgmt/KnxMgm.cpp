#include "KnxMgm.h"

bool_t KnxMgm_Init() { return true; }
bool_t KnxMgm_IsIdle() { return true; }
// Until the management services are in place every message is declined and the dispatch drops it.
void KnxMgm_OnUpFrame(std::uint8_t*) {}
void KnxMgm_OnDownFrame(std::uint8_t*) {}
bool_t KnxMgm_GetDownFrame(std::uint8_t*) { return false; }
