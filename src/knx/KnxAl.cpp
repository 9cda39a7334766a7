#include "KnxAl.h"

bool_t KnxAl_Init() { return true; }
bool_t KnxAl_Close() { return true; }
bool_t KnxAl_IsIdle() { return true; }
// Until the group objects are in place the message is declined and the dispatch drops it.
void KnxAl_OnUpFrame(std::uint8_t*) {}
bool_t KnxAl_GetDownFrame(std::uint8_t*) { return false; }
