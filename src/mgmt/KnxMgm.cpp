#include "KnxMgm.h"

#include "FwkTrace.h"
#include "KnxMsg.h"

#include <array>
#include <cstring>

namespace {

std::array<std::uint8_t, KNXMSG_SIZE> m_pAlBuffer{};
std::uint8_t m_nDeviceControl = 0;

constexpr std::uint8_t g_cnPriorityMask = 0x0C;
constexpr std::uint8_t g_cnCtrl1Standard = 0x10;

}  // namespace

bool_t KnxMgm_Init()
{
    m_pAlBuffer.fill(0);
    m_nDeviceControl = 0;
    return true;
}

bool_t KnxMgm_IsIdle() { return m_pAlBuffer[KNXMSG_POS_LEN] == 0; }
// Until the management services are in place every message is declined and the dispatch drops it.
void KnxMgm_OnUpFrame(std::uint8_t*) {}
void KnxMgm_OnDownFrame(std::uint8_t*) {}

bool_t KnxMgm_GetDownFrame(std::uint8_t* pBufferDn)
{
    if (m_pAlBuffer[KNXMSG_POS_LEN] == 0) {
        return false;
    }
    std::memcpy(pBufferDn, m_pAlBuffer.data(), KNXMSG_SIZE);
    KnxMsg_Free(m_pAlBuffer.data());
    return true;
}

std::uint8_t* KnxMgm_GetAlDownBuffer() { return m_pAlBuffer.data(); }

std::uint16_t KnxMgm_GetApci(const std::uint8_t* pBuffer)
{
    const std::uint8_t nOctet0 = pBuffer[KNXMSG_POS_TPCI];
    const std::uint8_t nOctet1 = pBuffer[KNXMSG_POS_APCI];
    const auto nFull = static_cast<std::uint16_t>((nOctet0 & 0x03) << 8 | nOctet1);
    const auto nCode = static_cast<std::uint16_t>(nFull & 0x3C0);
    switch (nCode) {
    case 0x2C0:
    case 0x380:
    case 0x3C0:
        return nFull;
    case 0x180:
    case 0x1C0:
        return (nOctet1 & 0x38) != 0 ? nFull : nCode;
    default:
        return nCode;
    }
}

bool_t KnxMgm_CheckApduLength(const std::uint8_t* pBuffer, std::uint8_t nLength)
{
    if (pBuffer[KNXMSG_POS_L] != nLength) {
        FwkTrace_Printf(stderr, "%s", "Error: Invalid length of APDU\n");
        return false;
    }
    return true;
}

void KnxMgm_CompleteRespRequ(const std::uint8_t* pRequest)
{
    std::uint8_t* pResp = m_pAlBuffer.data();
    std::uint8_t nCode = 0;
    switch (pRequest[KNXMSG_POS_CODE]) {
    case MC_T_DATA_CONNECTED_IND: nCode = MC_T_DATA_CONNECTED_REQ; break;
    case MC_T_DATA_SYSTEMBROADCAST_IND: nCode = MC_T_DATA_SYSTEMBROADCAST_REQ; break;
    case MC_T_DATA_BROADCAST_IND: nCode = MC_T_DATA_BROADCAST_REQ; break;
    case MC_T_DATA_INDIVIDUAL_IND: nCode = MC_T_DATA_INDIVIDUAL_REQ; break;
    default:
        FwkTrace_Printf(stderr, "%s", "Unexp. service code in KnxMgm_CompleteRespRequ\n");
        KnxMsg_Free(pResp);
        return;
    }
    pResp[KNXMSG_POS_CODE] = nCode;
    pResp[KNXMSG_POS_ADDINFO_LEN] = 0;
    const std::uint8_t nPriority = pRequest[KNXMSG_POS_CTRL1] & g_cnPriorityMask;
    pResp[KNXMSG_POS_CTRL1] =
        static_cast<std::uint8_t>(nCode == MC_T_DATA_SYSTEMBROADCAST_REQ ? nPriority : nPriority | g_cnCtrl1Standard);
    KnxMsg_SetAddr(pResp, KNXMSG_POS_SRC, 0);
    KnxMsg_SetAddr(pResp, KNXMSG_POS_DST,
                   nCode == MC_T_DATA_INDIVIDUAL_REQ ? KnxMsg_GetAddr(pRequest, KNXMSG_POS_SRC) : 0);
    pResp[KNXMSG_POS_LEN] = static_cast<std::uint8_t>(pResp[KNXMSG_POS_L] + KNXMSG_LEN_BASE);
    pResp[KNXMSG_POS_MEDIUM] = pRequest[KNXMSG_POS_MEDIUM];
}

std::uint8_t KnxMgm_GetDeviceControl() { return m_nDeviceControl; }
void KnxMgm_SetDeviceControl(std::uint8_t nDeviceControl) { m_nDeviceControl = nDeviceControl; }
