#include "KnxIpGen.h"

#include "FwkPwrMgm.h"
#include "FwkTm.h"
#include "FwkTrace.h"
#include "IpMsg.h"
#include "IpStack.h"
#include "IpTcp.h"
#include "KnxIpBuf.h"
#include "KnxIpConn.h"
#include "KnxIpCore.h"
#include "KnxIpDevMgm.h"
#include "KnxIpInt.h"
#include "KnxIpStrm.h"
#include "KnxMem.h"
#include "PfiIpSock.h"

namespace {

TAG_KNX_IP_BUF m_sWorkBuf;
bool_t m_bUpdateIpSettings = false;
std::uint32_t m_nUpdateTimeStampMs = 0;

void EmptyWork()
{
    m_sWorkBuf.nLength = 0;
    m_sWorkBuf.bIsSecure = false;
    m_sWorkBuf.nSecureSessionId = 0;
}

bool GetDownFrame(std::uint8_t nTransport, std::uint8_t nConnNo)
{
    EmptyWork();
    return KnxIpCore_GetDownFrame(&m_sWorkBuf, nTransport, nConnNo) ||
           KnxIpDevMgm_GetDownFrame(&m_sWorkBuf, nTransport, nConnNo);
}

void ProcessIn(TAG_KNX_IP_BUF* pBuf)
{
    const std::uint8_t* p = pBuf->pBuffer;
    if (pBuf->nLength < KNXIP_HEADER_SIZE || p[0] != KNXIP_HEADER_SIZE || p[1] != KNXIP_VERSION) {
        FwkTrace_Printf(stderr, "%s", "KnxIpGen_ProcessIn(): Protocol error\n");
        return;
    }
    if (KnxIp_GetU16(p + 4) != pBuf->nLength) {
        FwkTrace_Printf(stderr, "%s", "KnxIpGen_CheckKnxLength(): Length check failed\n");
        FwkTrace_Printf(stderr, "%s", "KnxIpGen_ProcessIn(): Protocol error\n");
        return;
    }
    switch (p[2]) {
    case KNXIP_FAMILY_CORE:
        KnxIpCore_OnUpFrame(pBuf);
        break;
    case KNXIP_FAMILY_DEVMGM:
        KnxIpDevMgm_OnUpFrame(pBuf);
        break;
    case KNXIP_FAMILY_TUNNEL:
        FwkTrace_Printf(stderr, "%s", "KnxIpGen_ProcessIn(): No tunnel supported\n");
        break;
    case KNXIP_FAMILY_ROUTING:
        break;
    case KNXIP_FAMILY_SECURITY:
        FwkTrace_Printf(stderr, "%s", "KNXNET: Service: Security not available\n");
        [[fallthrough]];
    default:
        FwkTrace_Printf(stderr, "KnxIpGen_ProcessIn(): Unknown KNXnet service %02X\n", p[2]);
        break;
    }
}

// Moves what the services have to send into the send buffers: the UDP one, and for each TCP
// connection as many frames as fit.
bool MoveDown()
{
    bool bMoved = false;
    if (!KnxIpBuf_IsBufferOutUdpUsed() && GetDownFrame(1, 0)) {
        KnxIpBuf_WriteUdp(&m_sWorkBuf);
        bMoved = true;
    }
    for (std::uint8_t n = 0; n < KNXIP_TCP_CONN_COUNT; ++n) {
        if (KnxIpBuf_IsBufferOutTcpUsed(n) || !GetDownFrame(2, n)) {
            continue;
        }
        KnxIpBuf_WriteTcp(&m_sWorkBuf, n);
        while (KnxIpBuf_GetCurrentBufferSizeTcp(n) > 126 && GetDownFrame(2, n)) {
            if (!KnxIpBuf_AddTcp(&m_sWorkBuf, n)) {
                break;
            }
        }
        bMoved = true;
    }
    EmptyWork();
    return bMoved;
}

// A further frame in the same pass is read only once the answers to the last have left and the
// services can take it: the core holds one answer, the device management one frame for the host.
bool MayReadNext()
{
    if (KnxIpCore_IsJobPending() || KnxIpDevMgm_IsUpBufferFull() || KnxIpBuf_IsBufferOutUdpUsed()) {
        return false;
    }
    for (std::uint8_t n = 0; n < KNXIP_TCP_CONN_COUNT; ++n) {
        if (KnxIpBuf_IsBufferOutTcpUsed(n)) {
            return false;
        }
    }
    return true;
}

// One received frame to its service; false when none is there.
bool ReadIn()
{
    // While the device-management receive buffer is full (it holds a request, or the
    // connection's T_CONNECT, until the host dispatcher takes it), the next request for it
    // waits instead of finding the buffer full and going unacknowledged: the frames in its TCP
    // stream, or the UDP queue while a configuration request is the oldest there.
    // Acknowledgements and the other services go on.
    std::uint8_t nHold = KNXIP_HOLD_NONE;
    if (KnxIpDevMgm_IsUpBufferFull()) {
        if (KnxIpBuf_PeekUdpService() == KNXIP_SERVICE_DEVCFG_REQ) {
            nHold = KNXIP_HOLD_UDP;
        }
        for (std::uint8_t n = 0; n < KNXIP_TCP_CONN_COUNT; ++n) {
            if (KnxIpDevMgm_IsConnectedViaTcp(n)) {
                nHold = n;
            }
        }
    }
    const bool bRead = KnxIpBuf_Read(&m_sWorkBuf, nHold) != 0;
    if (bRead) {
        ProcessIn(&m_sWorkBuf);
    }
    EmptyWork();
    return bRead;
}

// What waits in the UDP sockets and the TCP connections; whether anything was taken.
bool TakeInput()
{
    const std::uint32_t nDatagrams = PfiIpSock_TakeDatagrams();
    return (nDatagrams + PfiIpSock_TakeStreams()) != 0;
}

// The IP settings are taken up again a while after a restart.
std::uint32_t MsUntilDue() { return m_bUpdateIpSettings ? FwkTm_GetMsUntilMs(m_nUpdateTimeStampMs) : FWK_NOT_DUE; }

}  // namespace

bool_t KnxIpGen_Init()
{
    FwkPwrMgm_RegisterWork({"the KNXnet/IP server", KnxIpGen_CheckPendingJobs, MsUntilDue});
    EmptyWork();
    m_bUpdateIpSettings = false;
    m_nUpdateTimeStampMs = 0;
    bool_t bStatus = true;
    bStatus &= KnxIpBuf_Init();
    bStatus &= KnxIpConn_Init();
    bStatus &= KnxIpCore_Init();
    bStatus &= KnxIpDevMgm_Init();
    return bStatus;
}

bool_t KnxIpGen_Process()
{
    if (m_bUpdateIpSettings && FwkTm_IsExpiredMs(m_nUpdateTimeStampMs)) {
        m_bUpdateIpSettings = false;
        FwkTrace_Printf(stderr, "%s", "KnxIpGen_Process: Update IP settings\n");
        IpStack_Restart();
    }
    KnxIpBuf_HandleDisconnects();
    KnxIpBuf_CheckOutBuffer();
    // Every frame received so far is taken in this pass, each answered and its answer sent
    // before the next is read; bounded, so a flood cannot hold the loop.
    constexpr int cnMaxFramesPerPass = 64;
    bool_t bDone = false;
    // Datagrams and TCP data are taken from the sockets at the start of the pass, and again when
    // the queue ran empty after the last take found some.
    bool bTakeAgain = TakeInput();
    for (int n = 0; n <= cnMaxFramesPerPass; ++n) {
        if (MoveDown()) {
            IpMsg_Flush();
            bDone = true;
            // The next request of a client just answered is read in this pass, not after a look.
            bTakeAgain = PfiIpSock_TakeAnsweredStreams() != 0 || bTakeAgain;
        }
        if (n == cnMaxFramesPerPass || (n != 0 && !MayReadNext())) {
            break;
        }
        if (!ReadIn()) {
            if (!bTakeAgain) {
                break;
            }
            bTakeAgain = TakeInput();
            continue;
        }
        bDone = true;
    }
    return bDone;
}

bool_t KnxIpGen_Restart()
{
    // The tool is told: after the reset indication it gets DISCONNECT_REQUEST, on its own TCP
    // connection, which it then closes itself. What is received meanwhile stays queued and is
    // answered after the restart.
    KnxIpDevMgm_EndConn();
    for (std::uint8_t n = 0; n < KNXIP_TCP_CONN_COUNT; ++n) {
        if (!KnxIpDevMgm_IsConnectedViaTcp(n)) {
            IpTcpKnxConn_SetCloseReq(n);
        }
    }
    m_bUpdateIpSettings = true;
    m_nUpdateTimeStampMs = FwkTm_GetTimeMs() + 1000;
    return true;
}

bool_t KnxIpGen_CheckPendingJobs()
{
    if (KnxIpBuf_IsBufferInUsed() || KnxIpBuf_IsBufferOutUdpUsed() || KnxIpCore_IsJobPending() ||
        KnxIpDevMgm_IsJobPending()) {
        return true;
    }
    for (std::uint8_t n = 0; n < KNXIP_TCP_CONN_COUNT; ++n) {
        if (KnxIpBuf_IsBufferOutTcpUsed(n) && IpTcpKnxConn_IsReadyToAcceptData(n)) {
            return true;
        }
    }
    return false;
}

bool_t KnxIpGen_IsServiceSupported(std::uint8_t nFamily, std::uint8_t nVersion)
{
    if (nFamily == KNXIP_FAMILY_CORE || nFamily == KNXIP_FAMILY_DEVMGM) {
        return nVersion <= 2;
    }
    FwkTrace_Printf(stderr, "%s", "KnxIpGen_IsServiceSupported(): Not supported\n");
    return false;
}

bool_t KnxIpGen_IsConfigSecured()
{
    bool_t bSecured = false;
    for (std::uint8_t i = 0; i < 3; ++i) {
        std::uint8_t nByte = 0;
        if (!KnxMem_ReadByte(0x27445 + i, &nByte)) {
            FwkTrace_Printf(stderr, "KnxIpGen_IsConfigSecured(): Reading failed #%u\n", i + 1u);
            return false;
        }
        bSecured |= nByte != 0;
    }
    return bSecured;
}
