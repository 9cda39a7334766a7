#include "IpStack.h"

#include "FwkPwrMgm.h"
#include "FwkTm.h"
#include "FwkTrace.h"
#include "IpMsg.h"
#include "IpTcp.h"
#include "KnxIpBuf.h"
#include "KnxIpCore.h"
#include "KnxIpGen.h"
#include "KnxIpInt.h"
#include "KnxMem.h"
#include "KnxRun.h"
#include "PfiIpSock.h"
#include "PfiNetlink.h"

#include <algorithm>
#include <cstring>

namespace {

TAG_IP_SETTINGS m_sIpSettings;
bool_t m_bSetLinkUp = false;
bool_t m_bSetIpUp = false;
std::uint32_t m_nNextPollMs = 0;
// The first poll runs in the first pass after the start, so the sockets open at once.
bool_t m_bPollPending = false;

std::uint8_t m_pBufferEthernetDown[IPMSG_SIZE];
std::uint8_t m_pBufferEthernetUp[IPMSG_SIZE];
std::uint8_t m_nNextTcpConn = 0;
std::uint32_t m_nNextLinkDownClearMs = 0;

void LoadFromMemory()
{
    m_sIpSettings = {};
    KnxMem_ReadByte(0x27344, &m_sIpSettings.nIpAddrAssignment);
    KnxMem_ReadArea(0x27346, m_sIpSettings.pDeviceIpAddr, 4);
    KnxMem_ReadArea(0x2734A, m_sIpSettings.pSubnetMask, 4);
    KnxMem_ReadArea(0x2734E, m_sIpSettings.pGatewayIpAddr, 4);
    KnxMem_ReadArea(0x27352, m_sIpSettings.pDeviceMac, 6);
    KnxMem_ReadArea(0x27358, m_sIpSettings.pMcSystemIpAddr, 4);
    KnxMem_ReadArea(0x2735C, m_sIpSettings.pMcRoutIpAddr, 4);
    KnxMem_ReadByte(0x27360, &m_sIpSettings.nIpTtl);
}

void ApplyIpConfig(const TAG_IP_SETTINGS& sNew)
{
    m_sIpSettings.nIpAddrAssignment = sNew.nIpAddrAssignment;
    std::memcpy(m_sIpSettings.pDeviceIpAddr, sNew.pDeviceIpAddr, 4);
    std::memcpy(m_sIpSettings.pSubnetMask, sNew.pSubnetMask, 4);
    std::memcpy(m_sIpSettings.pGatewayIpAddr, sNew.pGatewayIpAddr, 4);
    std::memcpy(m_sIpSettings.pDhcpIpAddr, sNew.pDhcpIpAddr, 4);
    KnxRun_CallAppEntry(CB_IP_STACK_IP_UPD, &m_sIpSettings);
}

void PollLink()
{
    m_bSetLinkUp = PfiIpSock_GetLinkState();
    TAG_IP_SETTINGS sNew = m_sIpSettings;
    if (m_bSetLinkUp) {
        if (!PfiIpSock_GetIpConfig(&sNew) || !IpStack_ValidIpConfig(&sNew)) {
            return;
        }
        if (!m_bSetIpUp || IpStack_DiffIpConfigs(&sNew, &m_sIpSettings)) {
            m_bSetIpUp = true;
            ApplyIpConfig(sNew);
            PfiIpSock_OpenSockets();
        }
    } else if (m_bSetIpUp) {
        sNew.nIpAddrAssignment = 0;
        std::memset(sNew.pDeviceIpAddr, 0, 4);
        std::memset(sNew.pSubnetMask, 0, 4);
        std::memset(sNew.pGatewayIpAddr, 0, 4);
        std::memset(sNew.pDhcpIpAddr, 0, 4);
        ApplyIpConfig(sNew);
        m_bSetIpUp = false;
    }
}

void SendDown()
{
    std::uint8_t* p = m_pBufferEthernetDown;
    switch (p[IPMSG_POS_TYPE]) {
    case IPMSG_FREE:
        if (KnxIpBuf_GetDownFrameViaUdp(p)) {
            return;
        }
        for (std::uint8_t i = 0; i < KNXIP_TCP_CONN_COUNT; ++i) {
            const std::uint8_t n = m_nNextTcpConn;
            m_nNextTcpConn = static_cast<std::uint8_t>((m_nNextTcpConn + 1) % KNXIP_TCP_CONN_COUNT);
            if (!IpTcpKnxConn_IsReadyToAcceptData(n)) {
                continue;
            }
            if (KnxIpBuf_GetDownFrameViaTcp(p, n)) {
                return;
            }
            // A close request sends nothing further: the connection is closed.
            if (IpTcpKnxConn_TakeCloseReq(n)) {
                PfiIpSock_CloseTcpConn(n);
            }
            return;
        }
        break;
    case IPMSG_UDP:
        PfiIpSock_Write(p);
        p[IPMSG_POS_TYPE] = IPMSG_FREE;
        break;
    case IPMSG_TCP: {
        // The payload may hold several frames back to back: its length is the one recorded
        // in the IP total length, not the first frame's.
        const std::uint16_t nIpLen = KnxIp_GetU16(p + IPMSG_POS_IP_LEN);
        const std::uint16_t nPayload =
            nIpLen > IPMSG_TCP_OVERHEAD ? static_cast<std::uint16_t>(nIpLen - IPMSG_TCP_OVERHEAD) : 0;
        if (nPayload != 0 && nPayload <= IPMSG_SIZE - IPMSG_POS_TCP_DATA) {
            PfiIpSock_WriteTcp(p + IPMSG_POS_TCP_DATA, nPayload, p[IPMSG_POS_TCP_CONN]);
        }
        p[IPMSG_POS_TYPE] = IPMSG_FREE;
        break;
    }
    default:
        p[IPMSG_POS_TYPE] = IPMSG_FREE;
        break;
    }
}

bool HasFrameToSend()
{
    if (m_pBufferEthernetDown[IPMSG_POS_TYPE] != IPMSG_FREE || KnxIpBuf_IsBufferOutUdpUsed()) {
        return true;
    }
    for (std::uint8_t n = 0; n < KNXIP_TCP_CONN_COUNT; ++n) {
        if (KnxIpBuf_IsBufferOutTcpUsed(n) && IpTcpKnxConn_IsReadyToAcceptData(n)) {
            return true;
        }
    }
    return false;
}

// A link change or a first look at the interface waits, or frames to pass on a link that is up.
bool_t HasWork() { return m_bPollPending || PfiNetlink_HasChange() || (IpStack_GetLinkState() && !IpMsg_IsIdle()); }

// The once-a-second poll without the kernel's change reports; with the link down, the clear
// of frames still queued (an interface that stays down does not wake an idle loop otherwise).
std::uint32_t MsUntilDue()
{
    const std::uint32_t nPoll = PfiNetlink_IsWatching() ? FWK_NOT_DUE : FwkTm_GetMsUntilMs(m_nNextPollMs);
    const std::uint32_t nClear =
        IpStack_GetLinkState() || IpMsg_IsIdle() ? FWK_NOT_DUE : FwkTm_GetMsUntilMs(m_nNextLinkDownClearMs);
    return std::min(nPoll, nClear);
}

}  // namespace

bool_t IpStack_Init()
{
    FwkPwrMgm_RegisterWork({"the IP stack", HasWork, MsUntilDue});
    LoadFromMemory();
    m_bSetLinkUp = false;
    m_bSetIpUp = false;
    m_nNextPollMs = FwkTm_GetTimeMs() + 1000;
    m_bPollPending = true;
    bool_t bStatus = PfiIpSock_Init();
    // Without the kernel's change reports the interface is polled once a second instead.
    PfiNetlink_Open();
    IpMsg_Init();
    IpTcp_Init();
    return bStatus;
}

bool_t IpStack_Restart()
{
    // The address the interface has stays applied: re-binding the unicast socket to the stored
    // one for a moment would lose what clients send meanwhile.
    const TAG_IP_SETTINGS sApplied = m_sIpSettings;
    LoadFromMemory();
    if (m_bSetIpUp) {
        m_sIpSettings.nIpAddrAssignment = sApplied.nIpAddrAssignment;
        std::memcpy(m_sIpSettings.pDeviceIpAddr, sApplied.pDeviceIpAddr, 4);
        std::memcpy(m_sIpSettings.pSubnetMask, sApplied.pSubnetMask, 4);
        std::memcpy(m_sIpSettings.pGatewayIpAddr, sApplied.pGatewayIpAddr, 4);
        std::memcpy(m_sIpSettings.pDhcpIpAddr, sApplied.pDhcpIpAddr, 4);
    }
    m_bPollPending = true;
    return PfiIpSock_Init();
}

bool_t IpStack_Process()
{
    // Taken before the interface is read, so a change during the read is seen next pass.
    const bool_t bChanged = PfiNetlink_TakeChange();
    const bool_t bWatching = PfiNetlink_IsWatching();
    if (m_bPollPending || bChanged || (!bWatching && FwkTm_IsExpiredMs(m_nNextPollMs))) {
        m_bPollPending = false;
        PollLink();
        m_nNextPollMs = FwkTm_GetTimeMs() + 1000;
    }
    IpMsg_Process();
    return true;
}

const TAG_IP_SETTINGS* IpStack_GetIpSettings() { return &m_sIpSettings; }

std::uint8_t IpStack_GetCurrentIpAssignment()
{
    const std::uint8_t n = m_sIpSettings.nIpAddrAssignment;
    if ((n & 4) != 0) {
        return 4;
    }
    if ((n & 8) != 0) {
        return 8;
    }
    return n & 1;
}

void IpStack_GetDeviceIpAddr(std::uint8_t* pAddr) { std::memcpy(pAddr, m_sIpSettings.pDeviceIpAddr, 4); }
void IpStack_GetSubnetMask(std::uint8_t* pAddr) { std::memcpy(pAddr, m_sIpSettings.pSubnetMask, 4); }
void IpStack_GetGatewayIpAddr(std::uint8_t* pAddr) { std::memcpy(pAddr, m_sIpSettings.pGatewayIpAddr, 4); }
void IpStack_GetDhcpServerIpAddr(std::uint8_t* pAddr) { std::memcpy(pAddr, m_sIpSettings.pDhcpIpAddr, 4); }
void IpStack_GetDeviceMacAddr(std::uint8_t* pMac) { std::memcpy(pMac, m_sIpSettings.pDeviceMac, 6); }
bool_t IpStack_GetLinkState() { return m_bSetLinkUp && m_sIpSettings.nIpAddrAssignment != 0; }
std::uint8_t IpStack_GetIpTtl() { return m_sIpSettings.nIpTtl; }

bool_t IpStack_ValidIpConfig(const TAG_IP_SETTINGS* s)
{
    const std::uint8_t n = s->nIpAddrAssignment;
    if ((n & 1) != 0 && (s->pDeviceIpAddr[0] == 0 || s->pDeviceIpAddr[3] == 0 || s->pSubnetMask[0] == 0)) {
        return false;
    }
    if ((n & 4) != 0 && (s->pDeviceIpAddr[0] == 0 || s->pDeviceIpAddr[3] == 0 || s->pSubnetMask[0] == 0 ||
                         s->pDhcpIpAddr[0] == 0 || s->pDhcpIpAddr[3] == 0)) {
        return false;
    }
    if ((n & 8) != 0 && (s->pDeviceIpAddr[0] != 169 || s->pDeviceIpAddr[1] != 254 || s->pDeviceIpAddr[2] == 0 ||
                         s->pDeviceIpAddr[3] == 0 || s->pSubnetMask[0] == 0)) {
        return false;
    }
    return (n & (1 | 4 | 8)) != 0;
}

bool_t IpStack_DiffIpConfigs(const TAG_IP_SETTINGS* a, const TAG_IP_SETTINGS* b)
{
    return (a->nIpAddrAssignment & b->nIpAddrAssignment) == 0 ||
           std::memcmp(a->pDeviceIpAddr, b->pDeviceIpAddr, 4) != 0 ||
           std::memcmp(a->pSubnetMask, b->pSubnetMask, 4) != 0 ||
           std::memcmp(a->pGatewayIpAddr, b->pGatewayIpAddr, 4) != 0 ||
           std::memcmp(a->pDhcpIpAddr, b->pDhcpIpAddr, 4) != 0;
}

bool_t IpMsg_Init()
{
    std::memset(m_pBufferEthernetDown, 0, sizeof m_pBufferEthernetDown);
    std::memset(m_pBufferEthernetUp, 0, sizeof m_pBufferEthernetUp);
    m_nNextTcpConn = 0;
    m_nNextLinkDownClearMs = FwkTm_GetTimeMs();
    return true;
}

void IpMsg_Process()
{
    if (!IpStack_GetLinkState()) {
        if (FwkTm_IsExpiredMs(m_nNextLinkDownClearMs)) {
            m_pBufferEthernetDown[IPMSG_POS_TYPE] = IPMSG_FREE;
            m_pBufferEthernetUp[IPMSG_POS_TYPE] = IPMSG_FREE;
            IpTcp_ClearCloseReqs();
            KnxIpGen_Init();
            m_nNextLinkDownClearMs = FwkTm_GetTimeMs() + 1000;
        }
        return;
    }
    SendDown();
}

void IpMsg_Flush()
{
    // Two steps per frame (into the message, out of the socket) and one per connection the
    // turn passes over: every send buffer is visited at least once.
    constexpr int cnMaxSteps = 4 * (KNXIP_TCP_CONN_COUNT + 1);
    for (int n = 0; n < cnMaxSteps && IpStack_GetLinkState() && HasFrameToSend(); ++n) {
        SendDown();
    }
}

bool_t IpMsg_IsIdle()
{
    return m_pBufferEthernetDown[IPMSG_POS_TYPE] == IPMSG_FREE && m_pBufferEthernetUp[IPMSG_POS_TYPE] == IPMSG_FREE &&
           KnxIpCore_IsIdle();
}

void IpUdp_SetLength(std::uint8_t* pIpMsg, std::uint16_t nLength)
{
    KnxIp_PutU16(pIpMsg + IPMSG_POS_UDP_LEN, static_cast<std::uint16_t>(nLength + 8));
}

std::uint8_t IpEth_GetUsedRxBufCount() { return 0; }
