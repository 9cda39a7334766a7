#include "KnxHDis.h"

#include "IpStack.h"
#include "KnxIpGen.h"

// The host side is reached over KNXnet/IP: its start brings up the IP stack and each pass
// runs the IP shim and one KNXnet/IP step.
bool_t KnxHDis_Init()
{
    bool_t bStatus = true;
    bStatus &= IpStack_Init();
    bStatus &= KnxIpGen_Init();
    return bStatus;
}
void KnxHDis_Process()
{
    IpStack_Process();
    KnxIpGen_Process();
}
bool_t KnxHDis_IsIdle() { return true; }
bool_t KnxHDis_SendResetInd() { return true; }
std::uint8_t KnxHDis_SetCommMode(std::uint8_t) { return 0; }
bool_t KnxHDis_GetSuspendReq() { return false; }
// Until the host dispatcher is in place the host never owns the transport layer.
bool_t KnxHDis_WillAcceptFrame(const std::uint8_t*) { return false; }
bool_t KnxHDis_WriteTllData(std::uint8_t*) { return false; }
bool_t KnxHDis_ReadTllData(std::uint8_t*) { return false; }
