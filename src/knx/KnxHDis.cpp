#include "KnxHDis.h"

#include "FwkTrace.h"
#include "IpStack.h"
#include "KnxIpGen.h"
#include "KnxMsg.h"

namespace {

// Communication flags of the cEMI server.
constexpr std::uint8_t HDIS_FLAG_LL = 0x01;
constexpr std::uint8_t HDIS_FLAG_BM = 0x02;
constexpr std::uint8_t HDIS_FLAG_RAW = 0x04;
constexpr std::uint8_t HDIS_FLAG_TLL = 0x08;
constexpr std::uint8_t HDIS_FLAG_DPSV = 0x80;

constexpr std::uint8_t HDIS_WRITE_ERROR = 2;
constexpr std::uint8_t HDIS_MODE_INCONSISTENT = 248;

struct TAG_MODE_OF_FLAGS {
    std::uint8_t nFlags;
    std::uint8_t nMode;
};
constexpr TAG_MODE_OF_FLAGS g_cpModeOfFlags[] = {
    {HDIS_FLAG_LL, 0},
    {HDIS_FLAG_LL | HDIS_FLAG_TLL, 0},
    {HDIS_FLAG_DPSV | HDIS_FLAG_LL, 0},
    {HDIS_FLAG_DPSV | HDIS_FLAG_LL | HDIS_FLAG_TLL, 0},
    {HDIS_FLAG_BM, 1},
    {HDIS_FLAG_BM | HDIS_FLAG_TLL, 1},
    {HDIS_FLAG_RAW, 2},
    {HDIS_FLAG_RAW | HDIS_FLAG_TLL, 2},
    {HDIS_FLAG_TLL, 6},
    {HDIS_FLAG_DPSV, 240},
    {HDIS_FLAG_DPSV | HDIS_FLAG_TLL, 240},
    {0x00, 255},
};

std::uint8_t m_nHDisCommFlags = HDIS_FLAG_LL;

// The host connection (KNXnet/IP device management) arrives with the host dispatcher's
// frame exchange; until then no host takes a frame.
std::uint8_t WriteToHost(const std::uint8_t*) { return HDIS_WRITE_ERROR; }

}  // namespace

// The host side is reached over KNXnet/IP: its start brings up the IP stack and each pass
// runs the IP shim and one KNXnet/IP step. The mode after start is the data link layer.
bool_t KnxHDis_Init()
{
    m_nHDisCommFlags = HDIS_FLAG_LL;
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

std::uint8_t KnxHDis_GetCommMode()
{
    for (const TAG_MODE_OF_FLAGS& sEntry : g_cpModeOfFlags) {
        if (sEntry.nFlags == m_nHDisCommFlags) {
            return sEntry.nMode;
        }
    }
    FwkTrace_Printf(stderr, "%s", "KnxHDis_GetCommMode(): Inconsistent mode\n");
    return HDIS_MODE_INCONSISTENT;
}

std::uint8_t KnxHDis_GetCommFlags() { return m_nHDisCommFlags; }

bool_t KnxHDis_IsDpsvPortActive() { return (m_nHDisCommFlags & HDIS_FLAG_DPSV) != 0; }

std::uint8_t KnxHDis_WriteDpsv(std::uint8_t* pBuffer)
{
    if (KnxHDis_IsDpsvPortActive()) {
        return WriteToHost(pBuffer);
    }
    FwkTrace_Printf(stderr, "%s", "KnxHDis_WriteDpsv(): DPSV disabled\n");
    pBuffer[KNXMSG_POS_LEN] = 0;
    return HDIS_WRITE_ERROR;
}

// Until the host dispatcher is in place the host never owns the transport layer.
bool_t KnxHDis_WillAcceptFrame(const std::uint8_t*) { return false; }
bool_t KnxHDis_WriteTllData(std::uint8_t*) { return false; }
bool_t KnxHDis_ReadTllData(std::uint8_t*) { return false; }
