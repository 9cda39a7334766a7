#include "KnxHDis.h"

bool_t KnxHDis_Init() { return true; }
void KnxHDis_Process() {}
bool_t KnxHDis_IsIdle() { return true; }
bool_t KnxHDis_SendResetInd() { return true; }
std::uint8_t KnxHDis_SetCommMode(std::uint8_t) { return 0; }
bool_t KnxHDis_GetSuspendReq() { return false; }
// Until the host dispatcher is in place the host never owns the transport layer.
bool_t KnxHDis_WillAcceptFrame(const std::uint8_t*) { return false; }
bool_t KnxHDis_WriteTllData(std::uint8_t*) { return false; }
bool_t KnxHDis_ReadTllData(std::uint8_t*) { return false; }
