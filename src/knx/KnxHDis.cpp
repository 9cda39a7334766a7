#include "KnxHDis.h"

bool_t KnxHDis_Init() { return true; }
void KnxHDis_Process() {}
bool_t KnxHDis_IsIdle() { return true; }
bool_t KnxHDis_SendResetInd() { return true; }
std::uint8_t KnxHDis_SetCommMode(std::uint8_t) { return 0; }
bool_t KnxHDis_GetSuspendReq() { return false; }
