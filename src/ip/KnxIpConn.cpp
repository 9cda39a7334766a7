/*
 * Reads and writes the HPAI endpoint structures and cEMI frames inside KNXnet/IP frames, and hands
 * out channel identifiers. ReadWire underlies both ReadHpai and CheckCtrlHpai, bounding every read
 * by the received length. A UDP HPAI with a zero address or port falls back to the sender's
 * address or port from the frame's connection data. A TCP HPAI must be all zero and binds the
 * endpoint to the frame's TCP connection slot. ReadEmiC and WriteEmiC move cEMI frames between the
 * frame body, at offset 10 for device management and tunnelling or 6 for routing, and the
 * length-prefixed cEMI buffer.
 */
#include "KnxIpConn.h"

#include "FwkTrace.h"
#include "IpStack.h"
#include "KnxIpInt.h"

#include <cstring>

namespace {

// The last channel id handed out; each GetNewChannelId call increments it first, so the first id
// after Init is 1.
std::uint8_t m_nChannelId = 0;

// The HPAI as it stands in the frame: length octet, protocol code, address and port, before any
// connection data replaces zeros.
struct HpaiWire {
    std::uint8_t nLength;
    std::uint8_t nCode;
    std::uint8_t pIp[4];
    std::uint16_t nPort;
};

// Reads one HPAI structure at frame offset nOffset within the received length.
bool ReadWire(const TAG_KNX_IP_BUF* pBuf, std::uint16_t nOffset, HpaiWire* pWire)
{
    if (nOffset > pBuf->nLength) {
        return false;
    }
    // The reader sees only the octets from nOffset to the end of what was received, so a truncated
    // frame makes rd fail instead of reading past it.
    KnxIpRd rd(pBuf->pBuffer + nOffset, static_cast<std::uint16_t>(pBuf->nLength - nOffset));
    pWire->nLength = rd.U8();
    // After the length octet, Remaining() + 1 is what is left from nOffset; the whole HPAI must
    // fit there, and its length octet must be exactly the HPAI size.
    if (!rd.Ok() || pWire->nLength != KNXIP_HPAI_SIZE || rd.Remaining() + 1 < KNXIP_HPAI_SIZE) {
        return false;
    }
    pWire->nCode = rd.U8();
    rd.Bytes(pWire->pIp, 4);
    pWire->nPort = rd.U16();
    return rd.Ok();
}

bool IsZero(const std::uint8_t* p) { return p[0] == 0 && p[1] == 0 && p[2] == 0 && p[3] == 0; }

}  // namespace

bool_t KnxIpConn_Init()
{
    m_nChannelId = 0;
    return true;
}

bool_t KnxIpConn_ReadHpai(const TAG_KNX_IP_BUF* pBuf, std::uint16_t nPos, TAG_HPAI* pHpai)
{
    HpaiWire w{};
    if (!ReadWire(pBuf, static_cast<std::uint16_t>(KNXIP_HEADER_SIZE + nPos), &w)) {
        return false;
    }
    if (w.nCode != KNXIP_HPAI_UDP && w.nCode != KNXIP_HPAI_TCP) {
        FwkTrace_Printf(stderr, "KnxIpConn_ReadHpai(): Illegal protocol code %u\n", w.nCode);
        return false;
    }
    const TAG_CONN_DATA& c = pBuf->sConnData;
    // The protocol code must match the transport the frame actually came on: a UDP frame may not
    // name a TCP endpoint, nor the reverse.
    if (c.nProtocol == KNXIP_PROT_UDP) {
        if (w.nCode != KNXIP_HPAI_UDP) {
            FwkTrace_Printf(stderr, "%s", "KnxIpConn_ReadHpai(): Prot. code not UDP\n");
            return false;
        }
    } else if (c.nProtocol == KNXIP_PROT_TCP) {
        if (w.nCode != KNXIP_HPAI_TCP) {
            FwkTrace_Printf(stderr, "%s", "KnxIpConn_ReadHpai(): Prot. code not TCP\n");
            return false;
        }
    } else {
        FwkTrace_Printf(stderr, "%s", "KnxIpConn_ReadHpai(): Illegal IP protocol\n");
        return false;
    }
    TAG_HPAI h{};
    h.nProtocol = w.nCode;
    if (w.nCode == KNXIP_HPAI_UDP) {
        h.bUseNatForIpAddr = IsZero(w.pIp);
        std::memcpy(h.pIp, h.bUseNatForIpAddr ? c.pSrcIpAddr : w.pIp, 4);
        h.bUseNatForPort = w.nPort == 0;
        h.pPort = h.bUseNatForPort ? c.pSrcPort : w.nPort;
    } else {
        // A TCP endpoint is the connection itself, so its address and port must be zero; the slot
        // number and the peer's address come from the connection data.
        if (!IsZero(w.pIp) || w.nPort != 0) {
            FwkTrace_Printf(stderr, "%s", "KnxIpNetCore_ReadHpai: bad TCP HPAI\n");
            return false;
        }
        h.nTcpConnNo = c.nTcpConnNo;
        std::memcpy(h.pIp, c.pSrcIpAddr, 4);
        h.pPort = c.pSrcPort;
    }
    *pHpai = h;
    return true;
}

bool_t KnxIpConn_CheckCtrlHpai(const TAG_KNX_IP_BUF* pBuf, const TAG_HPAI* pHpai)
{
    HpaiWire w{};
    // The control HPAI sits at frame offset 8, after the 6-octet header and two further octets.
    if (!ReadWire(pBuf, 8, &w) || (w.nCode != KNXIP_HPAI_UDP && w.nCode != KNXIP_HPAI_TCP)) {
        return false;
    }
    const TAG_CONN_DATA& c = pBuf->sConnData;
    if (pHpai->nProtocol == KNXIP_HPAI_TCP) {
        if (c.nProtocol != KNXIP_PROT_TCP || c.nTcpConnNo != pHpai->nTcpConnNo) {
            FwkTrace_Printf(stderr, "%s", "KnxIpNetCore_CheckCtrlHpai: bad TCP conn. no.\n");
            return false;
        }
        if (!IsZero(w.pIp) || w.nPort != 0) {
            FwkTrace_Printf(stderr, "%s", "KnxIpNetCore_CheckCtrlHpai: bad TCP HPAI\n");
            return false;
        }
        return true;
    }
    // A remembered UDP endpoint is only reachable by a UDP frame.
    if (c.nProtocol != KNXIP_PROT_UDP) {
        return false;
    }
    // Zeros are replaced as in ReadHpai, so a NAT client matches its remembered endpoint as long
    // as it keeps sending from the same address and port.
    const std::uint8_t* pIp = IsZero(w.pIp) ? c.pSrcIpAddr : w.pIp;
    const std::uint16_t nPort = w.nPort == 0 ? c.pSrcPort : w.nPort;
    return std::memcmp(pIp, pHpai->pIp, 4) == 0 && nPort == pHpai->pPort;
}

std::uint8_t KnxIpConn_WriteHpai(TAG_KNX_IP_BUF* pBuf, std::uint16_t nPos, const TAG_HPAI* pHpai)
{
    std::uint8_t* p = pBuf->pBuffer + KNXIP_HEADER_SIZE + nPos;
    p[0] = KNXIP_HPAI_SIZE;
    p[1] = pHpai->nProtocol;
    // Zeros are written for NAT or TCP endpoints; otherwise the device's own address and port 3671
    // are written.
    if (pHpai->bUseNatForIpAddr || pHpai->bUseNatForPort || pHpai->nProtocol == KNXIP_HPAI_TCP) {
        std::memset(p + 2, 0, 6);
    } else {
        IpStack_GetDeviceIpAddr(p + 2);
        KnxIp_PutU16(p + 6, KNXIP_PORT);
    }
    return KNXIP_HPAI_SIZE;
}

void KnxIpConn_WriteHpaiToIpTl(TAG_KNX_IP_BUF* pBuf, const TAG_HPAI* pHpai)
{
    TAG_CONN_DATA& c = pBuf->sConnData;
    // Replies always leave from the device's address and port 3671 towards the remembered
    // endpoint; a TCP endpoint keeps its connection slot.
    IpStack_GetDeviceIpAddr(c.pSrcIpAddr);
    c.pSrcPort = KNXIP_PORT;
    std::memcpy(c.pDstIpAddr, pHpai->pIp, 4);
    c.pDstPort = pHpai->pPort;
    c.nAddrMode = KNXIP_ADDR_UNICAST;
    if (pHpai->nProtocol == KNXIP_HPAI_TCP) {
        c.nProtocol = KNXIP_PROT_TCP;
        c.nTcpConnNo = pHpai->nTcpConnNo;
    } else {
        c.nProtocol = KNXIP_PROT_UDP;
        c.nTcpConnNo = 0;
    }
}

bool_t KnxIpConn_ReadEmiC(const TAG_KNX_IP_BUF* pBuf, std::uint8_t* pEmiBuf)
{
    if (pBuf->nLength < KNXIP_HEADER_SIZE) {
        return false;
    }
    const std::uint16_t nTotal = KnxIp_GetU16(pBuf->pBuffer + 4);
    // The header's total length (octets 4 and 5) must be below 256 and no more than was received.
    if (nTotal >= 256 || nTotal > pBuf->nLength) {
        FwkTrace_Printf(stderr, "%s", "KnxIpConn_ReadEmiC: Tel. exceeds max. length\n");
        return false;
    }
    const std::uint8_t nFamily = pBuf->pBuffer[2];
    std::uint16_t nOffset = 0;
    if (nFamily == KNXIP_FAMILY_DEVMGM || nFamily == KNXIP_FAMILY_TUNNEL) {
        // The 10 covers the 6-octet header plus 4 more octets before the cEMI frame; routing
        // frames carry the cEMI right after the header.
        nOffset = 10;
    } else if (nFamily == KNXIP_FAMILY_ROUTING) {
        nOffset = 6;
    }
    // A cEMI frame holds at least its message code (M_Reset.req is nothing more).
    if (nOffset == 0 || nTotal < nOffset + 1) {
        FwkTrace_Printf(stderr, "%s", "KnxIpConn_ReadEmiC: Error in reading cEMI tel.\n");
        return false;
    }
    const std::uint16_t nEmiLen = static_cast<std::uint16_t>(nTotal - nOffset);
    // Local device-management frames (codes 0xF0 on) have no additional-information field:
    // their second octet is the high octet of the interface object type (or the object
    // server's subservice), which may well be non-zero.
    const bool bHasAddInfo = pBuf->pBuffer[nOffset] < 0xF0;
    // Other frames must carry an additional-information length of 0. For example, a code 0x11
    // followed by 0x00 passes, but 0x11 followed by 0x03 is refused.
    if (bHasAddInfo && (nEmiLen < 2 || pBuf->pBuffer[nOffset + 1] != 0)) {
        FwkTrace_Printf(stderr, "%s", "KnxIpConn_ReadEmiC: Unexpected Additional Info in tel.\n");
        return false;
    }
    // The cEMI frame plus its length octet must fit the 78-octet buffer, so at most 77 octets are
    // copied.
    if (nEmiLen >= KNXIP_EMI_BUF_SIZE) {
        FwkTrace_Printf(stderr, "%s", "KnxIpConn_ReadEmiC: Buffer too small\n");
        return false;
    }
    pEmiBuf[0] = static_cast<std::uint8_t>(nEmiLen);
    std::memcpy(pEmiBuf + 1, pBuf->pBuffer + nOffset, nEmiLen);
    return true;
}

bool_t KnxIpConn_WriteEmiC(TAG_KNX_IP_BUF* pBuf, const std::uint8_t* pEmiBuf, std::uint8_t nFamily)
{
    if (pEmiBuf == nullptr) {
        FwkTrace_Printf(stderr, "%s", "KnxIpConn_WriteEmiC: Buffer invalid\n");
        return false;
    }
    std::uint16_t nOffset = 0;
    if (nFamily == KNXIP_FAMILY_DEVMGM || nFamily == KNXIP_FAMILY_TUNNEL) {
        nOffset = 10;
    } else if (nFamily == KNXIP_FAMILY_ROUTING) {
        nOffset = 6;
    } else {
        FwkTrace_Printf(stderr, "%s", "KnxIpConn_WriteEmiC: Error in writing cEMI tel.\n");
        return false;
    }
    const std::uint8_t nEmiLen = pEmiBuf[0];
    if (nEmiLen >= KNXIP_EMI_BUF_SIZE) {
        FwkTrace_Printf(stderr, "%s", "KnxIpConn_WriteEmiC: Buffer invalid\n");
        return false;
    }
    std::memcpy(pBuf->pBuffer + nOffset, pEmiBuf + 1, nEmiLen);
    // The total length is rewritten from the cEMI length. For example, an 11-octet cEMI frame in a
    // tunnelling frame gives a total length of 21.
    KnxIp_PutU16(pBuf->pBuffer + 4, static_cast<std::uint16_t>(nEmiLen + nOffset));
    return true;
}

std::uint8_t KnxIpConn_GetNewChannelId() { return ++m_nChannelId; }

bool_t KnxIpConn_IsAllowedToSend(const TAG_HPAI* pHpai, std::uint8_t nTransport, std::uint8_t nTcpConnNo)
{
    // UDP sending is allowed only to UDP endpoints, and TCP sending only to the endpoint on the
    // same connection slot; any other transport value gives false.
    if (nTransport == 1) {
        return pHpai->nProtocol == KNXIP_HPAI_UDP;
    }
    return nTransport == 2 && pHpai->nProtocol == KNXIP_HPAI_TCP && pHpai->nTcpConnNo == nTcpConnNo;
}
