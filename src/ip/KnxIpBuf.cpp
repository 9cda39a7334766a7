#include "KnxIpBuf.h"

#include "FwkTrace.h"
#include "IpMsg.h"
#include "IpStack.h"
#include "IpTcp.h"
#include "KnxIpCore.h"
#include "KnxIpDevMgm.h"
#include "KnxIpInt.h"
#include "KnxIpStrm.h"

#include <atomic>
#include <cstring>
#include <mutex>

namespace {

// Received UDP datagrams wait in a ring, oldest first, in place of a single buffer: one
// that comes while the main loop is busy is kept instead of replacing the one before. It is
// filled at the tail under m_mutexIn and taken from the head without a lock. Both counters
// only grow; their difference is the count.
inline constexpr std::uint8_t UDP_IN_QUEUE_SIZE = 32;
TAG_KNX_IP_BUF m_pKnxIpBufferInUdp[UDP_IN_QUEUE_SIZE];
std::atomic<std::uint32_t> m_nUdpInHead{0};
std::atomic<std::uint32_t> m_nUdpInTail{0};
TAG_KNX_IP_BUF m_pKnxIpBufferOutUdp;
TAG_KNX_IP_BUF m_pKnxIpBufferOutTcp[KNXIP_TCP_CONN_COUNT];
TAG_CONN_DATA m_pConnDataUdp;
TAG_CONN_DATA m_pConnDataTcp[KNXIP_TCP_CONN_COUNT];
// Guards the filling of the UDP receive ring and all connection data against the TCP threads.
std::mutex m_mutexIn;
// Ends of TCP connections, bit n for slot n, handled on the main loop: one load per pass while
// none has ended.
std::atomic<std::uint16_t> m_nDisconnectedMask{0};
// Counts the connections accepted into each slot, so that what concerns one connection (a
// close request) is never applied to the next one in its slot. Never reset.
std::atomic<std::uint32_t> m_pnTcpConnSerial[KNXIP_TCP_CONN_COUNT];

void Empty(TAG_KNX_IP_BUF& sBuf)
{
    sBuf.nLength = 0;
    sBuf.bIsSecure = false;
    sBuf.nSecureSessionId = 0;
}

bool_t WriteInto(TAG_KNX_IP_BUF& sTo, const TAG_KNX_IP_BUF* pFrom)
{
    if (pFrom->nLength > KNXIP_BUF_SIZE) {
        FwkTrace_Printf(stderr, "%s", "KnxIpBuf_Write(): Frame too long\n");
        return false;
    }
    if (sTo.nLength != 0) {
        FwkTrace_Printf(stderr, "%s", "KnxIpBuf_Write(): Buffer not empty\n");
    }
    sTo.sConnData = pFrom->sConnData;
    sTo.bIsSecure = pFrom->bIsSecure;
    sTo.nSecureSessionId = pFrom->nSecureSessionId;
    std::memcpy(sTo.pBuffer, pFrom->pBuffer, pFrom->nLength);
    sTo.nLength = pFrom->nLength;
    return true;
}

void FillIpHeader(std::uint8_t* pIpMsg, const TAG_CONN_DATA& sConn, std::uint8_t nType)
{
    std::memset(pIpMsg, 0, IPMSG_POS_UDP_DATA);
    pIpMsg[IPMSG_POS_TYPE] = nType;
    pIpMsg[IPMSG_POS_ADDR_MODE] = sConn.nAddrMode;
    pIpMsg[IPMSG_POS_IHL] = 5;
    pIpMsg[IPMSG_POS_PROTOCOL] = sConn.nProtocol;
    std::memcpy(pIpMsg + IPMSG_POS_SRC_IP, sConn.pSrcIpAddr, 4);
    std::memcpy(pIpMsg + IPMSG_POS_DST_IP, sConn.pDstIpAddr, 4);
    KnxIp_PutU16(pIpMsg + IPMSG_POS_SRC_PORT, sConn.pSrcPort);
    KnxIp_PutU16(pIpMsg + IPMSG_POS_DST_PORT, sConn.pDstPort);
}

}  // namespace

bool_t KnxIpBuf_Init()
{
    {
        std::lock_guard lock(m_mutexIn);
        for (auto& sIn : m_pKnxIpBufferInUdp) {
            Empty(sIn);
        }
        m_nUdpInHead = m_nUdpInTail.load();
        m_pConnDataUdp = {};
        for (auto& s : m_pConnDataTcp) {
            s = {};
        }
    }
    m_nDisconnectedMask = 0;
    Empty(m_pKnxIpBufferOutUdp);
    for (auto& s : m_pKnxIpBufferOutTcp) {
        Empty(s);
    }
    return KnxIpStrm_Init();
}

bool_t KnxIpBuf_OnUpFrameKNXnetIP(const TAG_CONN_DATA* pConnData, const std::uint8_t* pFrame, std::uint32_t nSize)
{
    if (nSize > KNXIP_BUF_SIZE) {
        FwkTrace_Printf(stderr, "%s", "KnxIpBuf_ReadInternUdp(): Length exceeds buffer size\n");
        return false;
    }
    // Only the octets received are kept; the header's total length is compared with them
    // when the frame is dispatched.
    std::lock_guard lock(m_mutexIn);
    // A full queue refuses the newest datagram; the socket reader traces it.
    const std::uint32_t nTail = m_nUdpInTail.load(std::memory_order_relaxed);
    if (nTail - m_nUdpInHead.load() >= UDP_IN_QUEUE_SIZE) {
        return false;
    }
    m_pConnDataUdp = *pConnData;
    m_pConnDataUdp.nProtocol = KNXIP_PROT_UDP;
    TAG_KNX_IP_BUF& sIn = m_pKnxIpBufferInUdp[nTail % UDP_IN_QUEUE_SIZE];
    std::memcpy(sIn.pBuffer, pFrame, nSize);
    sIn.sConnData = m_pConnDataUdp;
    sIn.bIsSecure = false;
    sIn.nSecureSessionId = 0;
    sIn.nLength = static_cast<std::uint16_t>(nSize);
    // Published whole: the main loop sees the slot only after it was filled.
    m_nUdpInTail.store(nTail + 1);
    return true;
}

std::uint8_t KnxIpBuf_GetUdpInRoom()
{
    return static_cast<std::uint8_t>(UDP_IN_QUEUE_SIZE - (m_nUdpInTail.load() - m_nUdpInHead.load()));
}

void KnxIpBuf_SetConnDataTcp(std::uint8_t nConnNo, const TAG_CONN_DATA* pConnData)
{
    if (nConnNo >= KNXIP_TCP_CONN_COUNT) {
        return;
    }
    ++m_pnTcpConnSerial[nConnNo];
    std::lock_guard lock(m_mutexIn);
    m_pConnDataTcp[nConnNo] = *pConnData;
    m_pConnDataTcp[nConnNo].nProtocol = KNXIP_PROT_TCP;
    m_pConnDataTcp[nConnNo].nTcpConnNo = nConnNo;
    m_pConnDataTcp[nConnNo].nAddrMode = KNXIP_ADDR_UNICAST;
}

std::uint32_t KnxIpBuf_GetTcpConnSerial(std::uint8_t nConnNo)
{
    return nConnNo < KNXIP_TCP_CONN_COUNT ? m_pnTcpConnSerial[nConnNo].load() : 0;
}

void KnxIpBuf_OnDisconnectViaTcp(std::uint8_t nConnNo)
{
    if (nConnNo >= KNXIP_TCP_CONN_COUNT) {
        return;
    }
    KnxIpStrm_Clear(nConnNo);
    m_nDisconnectedMask.fetch_or(static_cast<std::uint16_t>(1u << nConnNo));
}

void KnxIpBuf_HandleDisconnects()
{
    if (m_nDisconnectedMask.load() == 0) {
        return;
    }
    const std::uint16_t nEnded = m_nDisconnectedMask.exchange(0);
    for (std::uint8_t n = 0; n < KNXIP_TCP_CONN_COUNT; ++n) {
        if ((nEnded & (1u << n)) != 0) {
            // A close request for the connection that ended is done with.
            IpTcpKnxConn_TakeCloseReq(n);
            Empty(m_pKnxIpBufferOutTcp[n]);
            KnxIpCore_OnDisconnectViaTcp(n);
            KnxIpDevMgm_CloseConnViaTcp(n);
        }
    }
}

std::uint16_t KnxIpBuf_PeekUdpService()
{
    const std::uint32_t nHead = m_nUdpInHead.load(std::memory_order_relaxed);
    if (nHead == m_nUdpInTail.load()) {
        return 0;
    }
    const TAG_KNX_IP_BUF& sIn = m_pKnxIpBufferInUdp[nHead % UDP_IN_QUEUE_SIZE];
    return sIn.nLength >= KNXIP_HEADER_SIZE ? KnxIp_GetU16(sIn.pBuffer + 2) : 0;
}

std::uint16_t KnxIpBuf_Read(TAG_KNX_IP_BUF* pBuf, std::uint8_t nHold)
{
    Empty(*pBuf);
    const std::uint32_t nHead = m_nUdpInHead.load(std::memory_order_relaxed);
    if (nHold != KNXIP_HOLD_UDP && nHead != m_nUdpInTail.load()) {
        TAG_KNX_IP_BUF& sIn = m_pKnxIpBufferInUdp[nHead % UDP_IN_QUEUE_SIZE];
        *pBuf = sIn;
        Empty(sIn);
        m_nUdpInHead.store(nHead + 1);
        return pBuf->nLength;
    }
    for (std::uint8_t n = 0; n < KNXIP_TCP_CONN_COUNT; ++n) {
        if (n == nHold) {
            continue;
        }
        std::uint16_t nLength = 0;
        const std::uint8_t nResult = KnxIpStrm_CutFrame(n, pBuf->pBuffer, &nLength);
        if (nResult == KNXIP_STRM_BAD) {
            IpTcpKnxConn_SetCloseReq(n);
            continue;
        }
        if (nResult == KNXIP_STRM_FRAME) {
            std::lock_guard lock(m_mutexIn);
            pBuf->sConnData = m_pConnDataTcp[n];
            pBuf->nLength = nLength;
            return nLength;
        }
    }
    return 0;
}

bool_t KnxIpBuf_WriteUdp(const TAG_KNX_IP_BUF* pBuf) { return WriteInto(m_pKnxIpBufferOutUdp, pBuf); }

bool_t KnxIpBuf_WriteTcp(const TAG_KNX_IP_BUF* pBuf, std::uint8_t nConnNo)
{
    if (nConnNo >= KNXIP_TCP_CONN_COUNT) {
        FwkTrace_Printf(stderr, "%s", "KnxIpBuf_WriteTcp() Illegal connection number\n");
        return false;
    }
    return WriteInto(m_pKnxIpBufferOutTcp[nConnNo], pBuf);
}

bool_t KnxIpBuf_AddTcp(const TAG_KNX_IP_BUF* pBuf, std::uint8_t nConnNo)
{
    if (nConnNo >= KNXIP_TCP_CONN_COUNT) {
        FwkTrace_Printf(stderr, "%s", "KnxIpBuf_WriteTcp() Illegal connection number\n");
        return false;
    }
    TAG_KNX_IP_BUF& sTo = m_pKnxIpBufferOutTcp[nConnNo];
    if (pBuf->nLength > KnxIpBuf_GetCurrentBufferSizeTcp(nConnNo)) {
        FwkTrace_Printf(stderr, "%s", "KnxIpBuf_Assemble: Not enough buffer size available\n");
        return false;
    }
    if (sTo.nLength == 0) {
        sTo.sConnData = pBuf->sConnData;
    }
    std::memcpy(sTo.pBuffer + sTo.nLength, pBuf->pBuffer, pBuf->nLength);
    sTo.nLength = static_cast<std::uint16_t>(sTo.nLength + pBuf->nLength);
    return true;
}

std::uint16_t KnxIpBuf_GetCurrentBufferSizeTcp(std::uint8_t nConnNo)
{
    if (nConnNo >= KNXIP_TCP_CONN_COUNT) {
        return 0;
    }
    TAG_KNX_IP_BUF& s = m_pKnxIpBufferOutTcp[nConnNo];
    if (s.nLength > KNXIP_BUF_SIZE) {
        FwkTrace_Printf(stderr, "%s", "KnxIpBuf_GetCurrentBufferSize(): Excceding size\n");
        s.nLength = 0;
    }
    return static_cast<std::uint16_t>(KNXIP_BUF_SIZE - s.nLength);
}

bool_t KnxIpBuf_IsBufferOutUdpUsed() { return m_pKnxIpBufferOutUdp.nLength != 0; }

bool_t KnxIpBuf_IsBufferOutTcpUsed(std::uint8_t nConnNo)
{
    return nConnNo < KNXIP_TCP_CONN_COUNT && m_pKnxIpBufferOutTcp[nConnNo].nLength != 0;
}

bool_t KnxIpBuf_IsBufferInUsed()
{
    return m_nUdpInHead.load() != m_nUdpInTail.load() || KnxIpStrm_IsJobPending();
}

void KnxIpBuf_CheckOutBuffer()
{
    const bool_t bAnyConn = IpIp_GetConnState();
    for (std::uint8_t n = 0; n < KNXIP_TCP_CONN_COUNT; ++n) {
        if (m_pKnxIpBufferOutTcp[n].nLength != 0 && !IpTcpConn_IsEstablished(0, n)) {
            FwkTrace_Printf(stderr, "%s", "KnxIpBuf_CheckOutBuffer() No conn. avail.\n");
            Empty(m_pKnxIpBufferOutTcp[n]);
        }
    }
    // Without any TCP connection the UDP send buffer is emptied too, as the shim's
    // connection state says; but a UDP frame never needs a TCP connection, so it stays
    // while the link is up.
    if (!bAnyConn && !IpStack_GetLinkState()) {
        Empty(m_pKnxIpBufferOutUdp);
    }
}

void KnxIpBuf_SetLength(TAG_KNX_IP_BUF* pBuf)
{
    if (pBuf->nLength != 0) {
        FwkTrace_Printf(stderr, "%s", "KnxIpBuf_SetLength(): Buffer not empty\n");
    }
    const std::uint16_t nTotal = KnxIp_GetU16(pBuf->pBuffer + 4);
    pBuf->nLength = nTotal <= KNXIP_BUF_SIZE ? nTotal : 0;
}

bool_t KnxIpBuf_GetDownFrameViaUdp(std::uint8_t* pIpMsg)
{
    TAG_KNX_IP_BUF& s = m_pKnxIpBufferOutUdp;
    if (s.nLength == 0) {
        return false;
    }
    if (s.nLength > KNXIP_BUF_SIZE) {
        FwkTrace_Printf(stderr, "%s", "KnxIpBuf_GetDownFrameViaUdp(): Frame too long #2\n");
        Empty(s);
        return false;
    }
    if (s.sConnData.nProtocol != KNXIP_PROT_UDP) {
        FwkTrace_Printf(stderr, "%s", "KnxIpBuf_GetDownFrameViaUdp(): Not a UDP frame\n");
        Empty(s);
        return false;
    }
    FillIpHeader(pIpMsg, s.sConnData, IPMSG_UDP);
    KnxIp_PutU16(pIpMsg + IPMSG_POS_UDP_LEN, static_cast<std::uint16_t>(s.nLength + 8));
    std::memcpy(pIpMsg + IPMSG_POS_UDP_DATA, s.pBuffer, s.nLength);
    Empty(s);
    return true;
}

bool_t KnxIpBuf_GetDownFrameViaTcp(std::uint8_t* pIpMsg, std::uint8_t nConnNo)
{
    if (nConnNo >= KNXIP_TCP_CONN_COUNT) {
        return false;
    }
    TAG_KNX_IP_BUF& s = m_pKnxIpBufferOutTcp[nConnNo];
    if (s.nLength == 0 || s.sConnData.nProtocol != KNXIP_PROT_TCP || s.sConnData.nTcpConnNo != nConnNo) {
        return false;
    }
    static_assert(IPMSG_POS_TCP_DATA + KNXIP_BUF_SIZE <= IPMSG_SIZE);
    if (s.nLength > KNXIP_BUF_SIZE) {
        FwkTrace_Printf(stderr, "%s", "KnxIpBuf_GetDownFrameViaTcp(): Frame too long\n");
        Empty(s);
        return false;
    }
    FillIpHeader(pIpMsg, s.sConnData, IPMSG_TCP);
    KnxIp_PutU16(pIpMsg + IPMSG_POS_IP_LEN, static_cast<std::uint16_t>(s.nLength + IPMSG_TCP_OVERHEAD));
    pIpMsg[IPMSG_POS_TCP_CONN] = nConnNo;
    pIpMsg[IPMSG_POS_TCP_CONN + 1] = 0;
    std::memcpy(pIpMsg + IPMSG_POS_TCP_DATA, s.pBuffer, s.nLength);
    Empty(s);
    return true;
}
