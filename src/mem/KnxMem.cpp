#include "KnxMem.h"

bool_t KnxMem_Init() { return true; }
bool_t KnxMem_Close() { return true; }
bool_t KnxMem_Flush() { return true; }
void KnxMem_InitMasterReset(bool_t) {}
void KnxMem_CompleteMasterReset(bool_t) {}
bool_t KnxMem_InitChecksum() { return true; }
std::uint16_t KnxMem_GetIndAddr() { return 0xFFFF; }
