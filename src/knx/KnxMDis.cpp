#include "KnxMDis.h"

#include "FwkTrace.h"

bool_t KnxMDis_Init() { return true; }
bool_t KnxMDis_IsIdle() { return true; }
bool_t KnxMDis_CheckBuffer() { return true; }
bool_t KnxMDis_IsSendBufferFree() { return true; }
void KnxMDis_Suspend() {}
void KnxMDis_Resume() {}
// Until the RF link is in place nothing is received and every write fails as on a closed link.
bool_t KnxMDis_Read(std::uint8_t*) { return false; }
std::uint8_t KnxMDis_Write(std::uint8_t*)
{
    FwkTrace_Printf(stderr, "%s", "KnxMDis_Write: LL write error\n");
    return MDIS_WRITE_ERROR;
}

std::uint8_t KnxMDis_GetConnState() { return 0; }
