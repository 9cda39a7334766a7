#include "KnxMDis.h"

bool_t KnxMDis_Init() { return true; }
bool_t KnxMDis_IsIdle() { return true; }
bool_t KnxMDis_CheckBuffer() { return true; }
bool_t KnxMDis_IsSendBufferFree() { return true; }
void KnxMDis_Suspend() {}
void KnxMDis_Resume() {}
