/*
 * Answers KNXnet/IP core requests (search, extended search, description, device-management
 * connect, connection state and disconnect) by holding one pending response at a time.
 * KnxIpCore_OnUpFrame checks a request and records the answer in m_pServiceDown, with its
 * destination in m_nHpaiControl or, for a successful connect, in the new connection.
 * KnxIpCore_GetDownFrame later builds that frame once it may leave on the transport being polled,
 * then clears the record. Search answers are held back in a delayed state until their timestamp
 * expires, and MsUntilDue reports that wait to power management. KnxIpCore_OnDisconnectViaTcp
 * drops an answer whose TCP destination has gone.
 */
#include "KnxIpCore.h"

#include "FwkPwrMgm.h"
#include "FwkTm.h"
#include "FwkTrace.h"
#include "IpStack.h"
#include "KnxIpConn.h"
#include "KnxIpGen.h"
#include "KnxIpInt.h"
#include "KnxMDis.h"
#include "KnxMem.h"
#include "KnxPrg.h"
#include "KnxRun.h"

#include <cstring>

namespace {

// The single pending response; a request arriving while it is set is dropped, not queued.
struct TAG_KNXNET_SERVICE {
    std::uint8_t nKnxNetService;
    std::uint8_t nErrorCode;
    std::uint8_t nChannelId;
    // Bit n-1 set for each DIB type n in the range 1 to 8 that an extended search asked for.
    std::uint8_t nRequestedDibs;
    // 0 for no held-back search answer, 1 for a plain search response, 2 for an extended one.
    std::uint8_t nDelayedSearchRespState;
    std::uint32_t nDelayedSearchRespTm;
    TAG_CONNECTION* pConnPtr;
    bool_t bIsSecure;
    std::uint16_t nSecureSessionId;
};

TAG_KNXNET_SERVICE m_pServiceDown;
// Destination of every response except a successful connect's, which goes to the new connection's
// control HPAI.
TAG_HPAI m_nHpaiControl;

inline constexpr vmmref_t REF_FRIENDLY_NAME = 0x27365;
inline constexpr vmmref_t REF_PROJECT_ID = 0x2738D;
inline constexpr vmmref_t REF_SEC_CONFIG = 0x27445;
inline constexpr std::uint8_t FRIENDLY_NAME_SIZE = 30;
inline constexpr std::uint8_t DIB_DEVICE_INFO_SIZE = 54;
inline constexpr std::uint8_t DIB_EXT_DEVICE_INFO_SIZE = 8;
inline constexpr std::uint8_t MEDIUM_RF = 0x10;
inline constexpr std::uint8_t CONN_TYPE_DEVMGM = 3;

// The KNX side counts as connected while the RF link is open.
bool_t IsKnxConnected() { return KnxMDis_GetConnState() == 1; }

// nTotal counts the header too, so callers pass it only after the body is complete.
void PutHeader(TAG_KNX_IP_BUF* pBuf, std::uint8_t nService, std::uint16_t nTotal)
{
    std::uint8_t* p = pBuf->pBuffer;
    p[0] = KNXIP_HEADER_SIZE;
    p[1] = KNXIP_VERSION;
    p[2] = KNXIP_FAMILY_CORE;
    p[3] = nService;
    KnxIp_PutU16(p + 4, nTotal);
}

// Each DIB writer appends at frame offset nPos and returns the new offset.
std::uint16_t PutDibDeviceInfo(std::uint8_t* p, std::uint16_t nPos)
{
    std::uint8_t* d = p + nPos;
    // Cleared first so any field a reader leaves unwritten goes out as zero.
    std::memset(d, 0, DIB_DEVICE_INFO_SIZE);
    d[0] = DIB_DEVICE_INFO_SIZE;
    d[1] = 0x01;
    d[2] = MEDIUM_RF;
    d[3] = KnxPrg_IsProgMode() ? 1 : 0;
    KnxMem_GetIndAddr(d + 4);
    // The project installation identifier goes out in the reverse of its stored order.
    KnxMem_ReadByte(REF_PROJECT_ID + 1, d + 6);
    KnxMem_ReadByte(REF_PROJECT_ID, d + 7);
    KnxMem_GetSerialNum(d + 8);
    std::memcpy(d + 14, IpStack_GetIpSettings()->pMcRoutIpAddr, 4);
    IpStack_GetDeviceMacAddr(d + 18);
    KnxMem_ReadArea(REF_FRIENDLY_NAME, d + 24, FRIENDLY_NAME_SIZE);
    return static_cast<std::uint16_t>(nPos + DIB_DEVICE_INFO_SIZE);
}

// Only the families served: a tool that reads routing or security here would try them.
std::uint16_t PutDibFamilies(std::uint8_t* p, std::uint16_t nPos)
{
    // Length 6, DIB type 0x02, then two family/version pairs: core version 2 and device management
    // version 2.
    static constexpr std::uint8_t pFamilies[] = {6, 0x02, KNXIP_FAMILY_CORE, 2, KNXIP_FAMILY_DEVMGM, 2};
    std::memcpy(p + nPos, pFamilies, sizeof pFamilies);
    return static_cast<std::uint16_t>(nPos + sizeof pFamilies);
}

std::uint16_t PutDibSecuredFamilies(std::uint8_t* p, std::uint16_t nPos)
{
    std::uint8_t nSecured = 0;
    KnxMem_ReadByte(REF_SEC_CONFIG, &nSecured);
    std::uint8_t* d = p + nPos;
    // The DIB is 2 octets (length and type) when no security is configured, and 4 when one
    // family/version pair follows.
    d[0] = nSecured != 0 ? 4 : 2;
    d[1] = 0x06;
    if (nSecured != 0) {
        d[2] = 0x03;
        d[3] = 1;
    }
    return static_cast<std::uint16_t>(nPos + d[0]);
}

std::uint16_t PutDibExtDeviceInfo(std::uint8_t* p, std::uint16_t nPos)
{
    std::uint8_t* d = p + nPos;
    d[0] = DIB_EXT_DEVICE_INFO_SIZE;
    d[1] = 0x08;
    // 0 while the RF link is open, 1 otherwise.
    d[2] = IsKnxConnected() ? 0 : 1;
    d[3] = 0;
    KnxIp_PutU16(d + 4, 0x0037);
    KnxIp_PutU16(d + 6, 0x27B0);
    return static_cast<std::uint16_t>(nPos + DIB_EXT_DEVICE_INFO_SIZE);
}

// The manufacturer DIB comes from the application slots; what they append is accepted only
// when it is a well-formed structure that fits the frame.
std::uint16_t PutDibMfr(TAG_KNX_IP_BUF* pBuf, std::uint16_t nPos)
{
    // The callback sees the body length so far, e.g. search: 6 header + 8 HPAI + 54 + 6 = offset
    // 74, so nLength 68; it appends at octet 74.
    pBuf->nLength = static_cast<std::uint16_t>(nPos - KNXIP_HEADER_SIZE);
    const std::uint16_t nBefore = pBuf->nLength;
    std::uint16_t nAfter = nBefore;
    if (KnxRun_CallAppEntry(CB_DIB_MFR, pBuf) == 0) {
        nAfter = pBuf->nLength;
    }
    // The buffer length is only borrowed here; the real frame length is set when the frame is
    // finished.
    pBuf->nLength = 0;
    // Room is kept for the DIBs that follow (secured families and extended information).
    constexpr std::uint16_t nReserve = 4 + DIB_EXT_DEVICE_INFO_SIZE;
    if (nAfter == nBefore) {
        return nPos;
    }
    const std::uint16_t nAdded = static_cast<std::uint16_t>(nAfter - nBefore);
    // Example: a 10-octet DIB gives nAfter 78, octet 74 must hold 10, and 6 + 78 + 12 must fit
    // KNXIP_BUF_SIZE; the new offset is then 84.
    if (nAfter < nBefore || KNXIP_HEADER_SIZE + nAfter + nReserve > KNXIP_BUF_SIZE ||
        pBuf->pBuffer[nPos] != nAdded || nAdded < 2) {
        FwkTrace_Printf(stderr, "%s", "KnxIpCore_GetDownFrame(): Manufacturer DIB refused\n");
        return nPos;
    }
    return static_cast<std::uint16_t>(KNXIP_HEADER_SIZE + nAfter);
}

void ClearPending()
{
    m_pServiceDown.nKnxNetService = 0;
    m_pServiceDown.nErrorCode = 0;
    m_pServiceDown.nChannelId = 0;
    m_pServiceDown.pConnPtr = nullptr;
}

// Busy while a response is built and waiting, or while a search answer is still held back.
bool IsPending() { return m_pServiceDown.nKnxNetService != 0 || m_pServiceDown.nDelayedSearchRespState != 0; }

void SetPending(std::uint8_t nService, std::uint8_t nError, std::uint8_t nChannel, TAG_CONNECTION* pConn)
{
    m_pServiceDown.nKnxNetService = nService;
    m_pServiceDown.nErrorCode = nError;
    m_pServiceDown.nChannelId = nChannel;
    m_pServiceDown.pConnPtr = pConn;
}

std::uint8_t ServiceOf(const TAG_KNX_IP_BUF* pBuf) { return pBuf->pBuffer[3]; }
std::uint16_t TotalOf(const TAG_KNX_IP_BUF* pBuf) { return KnxIp_GetU16(pBuf->pBuffer + 4); }

// False when the extended search is not to be answered.
bool IsSearchExtAllowed(const TAG_KNX_IP_BUF* pBuf)
{
    const std::uint16_t nTotal = TotalOf(pBuf);
    // Extended search parameters start after the 6-octet header and the 8-octet control HPAI.
    if (nTotal < 14) {
        FwkTrace_Printf(stderr, "%s", "KnxIpCore_IsSearchExtAllowed(): Illegal length\n");
        return false;
    }
    m_pServiceDown.nRequestedDibs = 0;
    KnxIpRd rd(pBuf->pBuffer + 14, static_cast<std::uint16_t>(nTotal - 14));
    while (rd.Remaining() > 0) {
        // nAvail is taken before the length octet is read, so it is compared with the full SRP
        // length including that octet.
        const std::uint16_t nAvail = rd.Remaining();
        const std::uint8_t nLen = rd.U8();
        // An SRP shorter than 2 or longer than 8 ends the parsing and the search is answered with
        // the DIB mask gathered so far.
        if (nLen < 2) {
            FwkTrace_Printf(stderr, "%s", "KnxIpCore_ReadSrp(): SRP too short\n");
            return true;
        }
        if (nLen > 8) {
            FwkTrace_Printf(stderr, "%s", "KnxIpCore_ReadSrp(): Too much data\n");
            return true;
        }
        if (nLen > nAvail) {
            FwkTrace_Printf(stderr, "%s", "KnxIpCore_IsSearchExtAllowed(): SRP Size\n");
            return false;
        }
        const std::uint8_t nType = rd.U8();
        std::uint8_t pData[8] = {};
        const std::uint8_t nData = static_cast<std::uint8_t>(nLen - 2);
        rd.Bytes(pData, nData);
        if (!rd.Ok()) {
            return false;
        }
        // Bit 7 of the type marks the SRP as mandatory: an unknown type with that bit set
        // suppresses the answer, without it the SRP is skipped.
        switch (nType & 0x7F) {
        case 1:
            if (nLen != 2 || !KnxPrg_IsProgMode()) {
                return false;
            }
            break;
        case 2: {
            std::uint8_t pMac[6];
            IpStack_GetDeviceMacAddr(pMac);
            if (nLen != 8 || std::memcmp(pData, pMac, 6) != 0) {
                return false;
            }
            break;
        }
        case 3:
            if (nLen != 4 || !KnxIpGen_IsServiceSupported(pData[0], pData[1])) {
                return false;
            }
            break;
        case 4:
            // Example: data {1, 2, 6} sets bits 0, 1 and 5, giving 0x23; values outside 1 to 8 are
            // ignored.
            for (std::uint8_t i = 0; i < nData; ++i) {
                if (pData[i] >= 1 && pData[i] <= 8) {
                    m_pServiceDown.nRequestedDibs |= static_cast<std::uint8_t>(1u << (pData[i] - 1));
                }
            }
            break;
        default:
            FwkTrace_Printf(stderr, "%s", "KnxIpCore_SrpIsToDiscard(): Unsupported SRP\n");
            if ((nType & 0x80) != 0) {
                return false;
            }
            break;
        }
    }
    return true;
}

void OnSearch(TAG_KNX_IP_BUF* pBuf, bool bExtended)
{
    const TAG_CONN_DATA& c = pBuf->sConnData;
    // A multicast search counts only when sent to the system multicast address.
    if (c.nAddrMode == KNXIP_ADDR_MULTICAST) {
        if (std::memcmp(c.pDstIpAddr, IpStack_GetIpSettings()->pMcSystemIpAddr, 4) != 0) {
            FwkTrace_Printf(stderr, "%s", "Search.Req: Illegal multicast address\n");
            return;
        }
    } else if (c.nAddrMode != KNXIP_ADDR_UNICAST) {
        FwkTrace_Printf(stderr, "%s", "Search.Req: Illegal addressing mode\n");
        return;
    }
    TAG_HPAI sHpai{};
    if (!KnxIpConn_ReadHpai(pBuf, 0, &sHpai)) {
        FwkTrace_Printf(stderr, "%s", "Search.Req: Reading of control HPAI failed\n");
        return;
    }
    if (!bExtended) {
        // A plain search is answered only over UDP; the extended search has no such check.
        if (sHpai.nProtocol == KNXIP_HPAI_TCP) {
            FwkTrace_Printf(stderr, "%s", "Search.Req: via TCP!\n");
            return;
        }
        m_nHpaiControl = sHpai;
        m_pServiceDown.nDelayedSearchRespTm = FwkTm_GetTimeMs();
        // The answer is not built now; KnxIpCore_GetDownFrame turns this state into a search
        // response once the timestamp has expired.
        m_pServiceDown.nDelayedSearchRespState = 1;
        return;
    }
    if (!IsSearchExtAllowed(pBuf)) {
        FwkTrace_Printf(stderr, "%s", "KnxIpCore_OnUpFrame(): No SearchExtResp.\n");
        return;
    }
    m_nHpaiControl = sHpai;
    m_pServiceDown.nDelayedSearchRespTm = FwkTm_GetTimeMs();
    m_pServiceDown.nDelayedSearchRespState = 2;
}

void OnConnectReq(TAG_KNX_IP_BUF* pBuf, const TAG_HPAI& sCtrl)
{
    TAG_HPAI sData{};
    const std::uint8_t* p = pBuf->pBuffer;
    // The body holds the control HPAI at octets 6 to 13, the data HPAI at 14 to 21 and the CRI at
    // 22 and 23, hence the 24-octet minimum.
    if (pBuf->nLength < 24 || p[14] != KNXIP_HPAI_SIZE || (p[15] != KNXIP_HPAI_UDP && p[15] != KNXIP_HPAI_TCP) ||
        !KnxIpConn_ReadHpai(pBuf, 8, &sData)) {
        return;
    }
    const std::uint8_t nCriLen = p[22];
    const std::uint8_t nType = p[23];
    m_nHpaiControl = sCtrl;
    // Only a wrong connection type is answered with an error; a bad CRI length or total length is
    // dropped with no response.
    if (nType != CONN_TYPE_DEVMGM) {
        FwkTrace_Printf(stderr, "%s", "KnxIpCore_OnUpConnectReq(); Protocol error");
        SetPending(KNXIP_CONNECT_RES, KNXIP_E_CONNECTION_TYPE, 0, nullptr);
        return;
    }
    if (nCriLen != 2) {
        FwkTrace_Printf(stderr, "%s", "KnxIpCore_OnConnectDevMgm(); Protocol error");
        return;
    }
    if (TotalOf(pBuf) != 24) {
        FwkTrace_Printf(stderr, "%s", "KnxIpCore_OnConnectDevMgm(); Unexpected length\n");
        return;
    }
    TAG_CONNECTION* pConn = KnxIpDevMgm_OpenConn(&sCtrl, &sData);
    if (pConn == nullptr) {
        SetPending(KNXIP_CONNECT_RES, KNXIP_E_NO_MORE_CONNECTIONS, 0, nullptr);
    } else {
        SetPending(KNXIP_CONNECT_RES, KNXIP_E_NO_ERROR, pConn->nChannelId, pConn);
    }
}

// Channel and security checks shared by connection-state and disconnect requests.
TAG_CONNECTION* CheckChannel(const TAG_KNX_IP_BUF* pBuf, const char* sInvalidText, std::uint8_t* pnStatus)
{
    // Octet 6 is the channel id in both requests; every failure reports KNXIP_E_CONNECTION_ID.
    TAG_CONNECTION* pConn = KnxIpDevMgm_FindConn(pBuf->pBuffer[6]);
    if (pConn == nullptr) {
        FwkTrace_Printf(stderr, "%s\n", sInvalidText);
        *pnStatus = KNXIP_E_CONNECTION_ID;
        return nullptr;
    }
    if (pConn->bIsSecure && !pBuf->bIsSecure) {
        FwkTrace_Printf(stderr, "%s", "KnxIpCore_OnUpConnStateReq: Rcvd. req. not secure\n");
        *pnStatus = KNXIP_E_CONNECTION_ID;
        return nullptr;
    }
    if (pConn->bIsSecure && pConn->nSecureSessionId != pBuf->nSecureSessionId) {
        FwkTrace_Printf(stderr, "%s", "KnxIpCore_OnUpConnStateReq: Rcvd. session ID fail\n");
        *pnStatus = KNXIP_E_CONNECTION_ID;
        return nullptr;
    }
    *pnStatus = KNXIP_E_NO_ERROR;
    return pConn;
}

// A search answer held back by its random delay.
std::uint32_t MsUntilDue()
{
    const TAG_KNXNET_SERVICE& s = m_pServiceDown;
    return s.nDelayedSearchRespState != 0 ? FwkTm_GetMsUntilMs(s.nDelayedSearchRespTm) : FWK_NOT_DUE;
}

}  // namespace

bool_t KnxIpCore_Init()
{
    // Registered with no job-pending callback, so only the delayed search timeout is reported; the
    // state is reset after registering.
    FwkPwrMgm_RegisterWork({"the KNXnet/IP core services", nullptr, MsUntilDue});
    m_pServiceDown = {};
    m_nHpaiControl = {};
    return true;
}

void KnxIpCore_OnUpFrame(TAG_KNX_IP_BUF* pBuf)
{
    // The client's answer to a DISCONNECT_REQUEST of the device: nothing more to do.
    if (ServiceOf(pBuf) == KNXIP_DISCONNECT_RES) {
        return;
    }
    // Checked after the disconnect response test, so those answers are never traced as busy.
    if (IsPending()) {
        FwkTrace_Printf(stderr, "%s", "KnxIpCore_OnUpFrame() Busy\n");
        return;
    }
    const std::uint8_t nService = ServiceOf(pBuf);
    if (nService == KNXIP_SEARCH_REQ || nService == KNXIP_SEARCH_EXT_REQ) {
        OnSearch(pBuf, nService == KNXIP_SEARCH_EXT_REQ);
        return;
    }
    if (nService != KNXIP_DESCRIPTION_REQ && nService != KNXIP_CONNECT_REQ && nService != KNXIP_CONNSTATE_REQ &&
        nService != KNXIP_DISCONNECT_REQ) {
        FwkTrace_Printf(stderr, "%s", "KnxIpCore_OnUpFrame(): Unknown request\n");
        return;
    }
    // The four remaining requests are answered only when unicast.
    if (pBuf->sConnData.nAddrMode != KNXIP_ADDR_UNICAST) {
        return;
    }
    // These carry channel id and a reserved octet first, so their control HPAI starts 2 octets
    // into the body.
    const bool bChannelFirst = nService == KNXIP_CONNSTATE_REQ || nService == KNXIP_DISCONNECT_REQ;
    if (bChannelFirst && pBuf->nLength < 8) {
        return;
    }
    TAG_HPAI sHpai{};
    if (!KnxIpConn_ReadHpai(pBuf, bChannelFirst ? 2 : 0, &sHpai)) {
        return;
    }
    switch (nService) {
    case KNXIP_DESCRIPTION_REQ:
        m_nHpaiControl = sHpai;
        SetPending(KNXIP_DESCRIPTION_RES, KNXIP_E_NO_ERROR, 0, nullptr);
        break;
    case KNXIP_CONNECT_REQ:
        OnConnectReq(pBuf, sHpai);
        break;
    case KNXIP_CONNSTATE_REQ: {
        m_nHpaiControl = sHpai;
        std::uint8_t nStatus = 0;
        TAG_CONNECTION* pConn = CheckChannel(pBuf, "KnxIpCore_OnUpConnStateReq: Invalid Channel ID", &nStatus);
        if (pConn != nullptr) {
            if (!KnxIpConn_CheckCtrlHpai(pBuf, &pConn->sCtrlHpai)) {
                FwkTrace_Printf(stderr, "%s", "KnxIpCore_OnUpConnStateReq: Invalid HPAI\n");
                nStatus = KNXIP_E_DATA_CONNECTION;
            } else {
                KnxIpDevMgm_RetriggerTimer(pConn);
                // A valid channel from the right endpoint restarts the connection timeout, and the
                // status then reflects the RF link.
                nStatus = IsKnxConnected() ? KNXIP_E_NO_ERROR : KNXIP_E_KNX_CONNECTION;
            }
        }
        // The requested channel octet is echoed even when the channel is unknown.
        SetPending(KNXIP_CONNSTATE_RES, nStatus, pBuf->pBuffer[6], nullptr);
        break;
    }
    case KNXIP_DISCONNECT_REQ: {
        m_nHpaiControl = sHpai;
        std::uint8_t nStatus = 0;
        TAG_CONNECTION* pConn = CheckChannel(pBuf, "KnxIpCore_OnUpDisconnectReq(): Invalid Channel ID", &nStatus);
        if (pConn != nullptr) {
            if (!KnxIpConn_CheckCtrlHpai(pBuf, &pConn->sCtrlHpai)) {
                FwkTrace_Printf(stderr, "%s", "KnxIpCore_OnUpDisconnectReq(): Hpai failed\n");
                nStatus = KNXIP_E_DATA_CONNECTION;
            } else {
                KnxIpDevMgm_CloseConn(pConn);
            }
        }
        SetPending(KNXIP_DISCONNECT_RES, nStatus, pBuf->pBuffer[6], nullptr);
        break;
    }
    default:
        break;
    }
    // The response inherits the request's security flag and session, including after an early
    // return in OnConnectReq that left nothing pending.
    m_pServiceDown.bIsSecure = pBuf->bIsSecure;
    m_pServiceDown.nSecureSessionId = pBuf->nSecureSessionId;
}

bool_t KnxIpCore_GetDownFrame(TAG_KNX_IP_BUF* pBuf, std::uint8_t nTransport, std::uint8_t nTcpConnNo)
{
    TAG_KNXNET_SERVICE& s = m_pServiceDown;
    // A held-back search becomes the pending response only when no other response is waiting and
    // its timestamp has expired.
    if (s.nKnxNetService == 0 && s.nDelayedSearchRespState != 0 && FwkTm_IsExpiredMs(s.nDelayedSearchRespTm)) {
        s.nKnxNetService = s.nDelayedSearchRespState == 1 ? KNXIP_SEARCH_RES : KNXIP_SEARCH_EXT_RES;
        s.nDelayedSearchRespState = 0;
    }
    if (s.nKnxNetService == 0) {
        return false;
    }
    const bool bConnOk = s.nKnxNetService == KNXIP_CONNECT_RES && s.nErrorCode == 0 && s.pConnPtr != nullptr;
    const TAG_HPAI& sTo = bConnOk ? s.pConnPtr->sCtrlHpai : m_nHpaiControl;
    // When the destination is not on this transport, the response stays pending for a later poll
    // of the other transport.
    if (!KnxIpConn_IsAllowedToSend(&sTo, nTransport, nTcpConnNo)) {
        return false;
    }
    std::uint8_t* p = pBuf->pBuffer;
    std::uint16_t nPos = KNXIP_HEADER_SIZE;
    switch (s.nKnxNetService) {
    case KNXIP_SEARCH_RES:
    case KNXIP_SEARCH_EXT_RES: {
        const bool bExt = s.nKnxNetService == KNXIP_SEARCH_EXT_RES;
        nPos = static_cast<std::uint16_t>(nPos + KnxIpConn_WriteHpai(pBuf, 0, &m_nHpaiControl));
        nPos = PutDibDeviceInfo(p, nPos);
        nPos = PutDibFamilies(p, nPos);
        nPos = PutDibMfr(pBuf, nPos);
        if (bExt) {
            // Bit 5 is DIB type 6, so secured families go out only when asked for and the
            // configuration is secured.
            if ((s.nRequestedDibs & (1u << 5)) != 0 && KnxIpGen_IsConfigSecured()) {
                nPos = PutDibSecuredFamilies(p, nPos);
            }
            nPos = PutDibExtDeviceInfo(p, nPos);
        }
        break;
    }
    case KNXIP_DESCRIPTION_RES:
        nPos = PutDibDeviceInfo(p, nPos);
        nPos = PutDibFamilies(p, nPos);
        nPos = PutDibExtDeviceInfo(p, nPos);
        break;
    case KNXIP_CONNECT_RES:
        // A failed connect reports channel 0 and ends at 8 octets; a successful one adds the data
        // HPAI and a 2-octet CRD, 18 octets in all.
        p[6] = bConnOk ? s.nChannelId : 0;
        p[7] = s.nErrorCode;
        nPos = 8;
        if (bConnOk) {
            nPos = static_cast<std::uint16_t>(nPos + KnxIpConn_WriteHpai(pBuf, 2, &s.pConnPtr->sDataHpai));
            p[nPos++] = 2;
            p[nPos++] = CONN_TYPE_DEVMGM;
        }
        break;
    case KNXIP_CONNSTATE_RES:
    case KNXIP_DISCONNECT_RES:
        p[6] = s.nChannelId;
        p[7] = s.nErrorCode;
        nPos = 8;
        break;
    default:
        FwkTrace_Printf(stderr, "%s", "KnxIpCore_GetDownService: Illegal state\n");
        ClearPending();
        return false;
    }
    // The header is written last because nPos is the total length only now, e.g. 74 for a
    // description response (6 + 54 + 6 + 8).
    PutHeader(pBuf, s.nKnxNetService, nPos);
    KnxIpConn_WriteHpaiToIpTl(pBuf, &sTo);
    pBuf->nLength = nPos;
    pBuf->bIsSecure = s.bIsSecure;
    pBuf->nSecureSessionId = s.nSecureSessionId;
    // ClearPending keeps the delayed search state, so a search held back behind this response is
    // still answered later.
    ClearPending();
    return true;
}

bool_t KnxIpCore_IsJobPending() { return IsPending(); }

// Only the held-back search counts here, not a response already waiting.
bool_t KnxIpCore_IsIdle() { return m_pServiceDown.nDelayedSearchRespState == 0; }

void KnxIpCore_PrepareDisconnReqStruct(const TAG_CONNECTION* pConn, TAG_KNX_IP_BUF* pBuf)
{
    std::uint8_t* p = pBuf->pBuffer;
    p[6] = pConn->nChannelId;
    p[7] = 0;
    KnxIpConn_WriteHpai(pBuf, 2, &pConn->sDataHpai);
    // 16 octets: 6 header, channel, reserved octet and the 8-octet HPAI; the frame is addressed to
    // the control HPAI.
    PutHeader(pBuf, KNXIP_DISCONNECT_REQ, 16);
    KnxIpConn_WriteHpaiToIpTl(pBuf, &pConn->sCtrlHpai);
    pBuf->nLength = 16;
}

void KnxIpCore_OnDisconnectViaTcp(std::uint8_t nTcpConnNo)
{
    const TAG_KNXNET_SERVICE& s = m_pServiceDown;
    const bool bConnOk = s.nKnxNetService == KNXIP_CONNECT_RES && s.nErrorCode == 0 && s.pConnPtr != nullptr;
    const TAG_HPAI& sTo = bConnOk ? s.pConnPtr->sCtrlHpai : m_nHpaiControl;
    // The same destination choice as KnxIpCore_GetDownFrame decides whether the ended TCP
    // connection was this response's target.
    if (IsPending() && sTo.nProtocol == KNXIP_HPAI_TCP && sTo.nTcpConnNo == nTcpConnNo) {
        ClearPending();
        // ClearPending leaves the delayed search state alone, so it is reset here to drop a
        // held-back search as well.
        m_pServiceDown.nDelayedSearchRespState = 0;
    }
}
