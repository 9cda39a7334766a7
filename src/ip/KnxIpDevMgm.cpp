#include "KnxIpDevMgm.h"

#include "FwkPwrMgm.h"
#include "FwkTm.h"
#include "FwkTrace.h"
#include "KnxIpConn.h"
#include "KnxIpCore.h"
#include "KnxIpInt.h"
#include "KnxMem.h"
#include "KnxTlc.h"

#include <cstring>

namespace {

// Low octets of the device-management services.
constexpr std::uint8_t DEVCFG_REQ = 0x10;
constexpr std::uint8_t DEVCFG_ACK = 0x11;
constexpr std::uint8_t CONN_HEADER_SIZE = 4;
constexpr std::uint16_t DEVCFG_HEADER_TOTAL = KNXIP_HEADER_SIZE + CONN_HEADER_SIZE;
constexpr vmmref_t REF_SEC_CONFIG = 0x27445;

// cEMI codes of the frames this module builds for the host dispatcher and the client.
constexpr std::uint8_t EMI_T_CONNECT_REQ = 0x43;
constexpr std::uint8_t EMI_T_DISCONNECT_REQ = 0x44;
constexpr std::uint8_t EMI_M_PROPINFO_IND = 0xF7;
constexpr std::uint8_t EMI_M_RESET_IND = 0xF0;
// Interface object type of the KNXnet/IP parameter object and its device-state property.
constexpr std::uint16_t IOT_KNXNETIP_PARAM = 0x000B;
constexpr std::uint8_t PID_KNXNETIP_DEVICE_STATE = 69;

TAG_CONNECTION m_sConnDevMgmt;
// cEMI message buffers: octet 0 the cEMI length (0 = empty), then the frame.
std::uint8_t m_pKnxNetBufferUpDevMgm[KNXIP_EMI_BUF_SIZE];
std::uint8_t m_pKnxNetBufferDnDevMgm[KNXIP_EMI_BUF_SIZE];
// A closed connection still to be reported to the host dispatcher. Kept apart from the
// receive buffer so that a connection opened before the host read it cannot overwrite it:
// the host must always see the disconnect (it ends transport-layer-local mode and the
// tool's authorization) before the next connect.
bool_t m_bDisconnectPending = false;

bool IsOpen() { return m_sConnDevMgmt.nConnType == KNXIP_CONN_TYPE_DEVMGM; }
// Ending, and nothing is left to deliver first.
bool IsDueToEnd() { return m_sConnDevMgmt.bEnding && m_pKnxNetBufferDnDevMgm[0] == 0; }
bool IsUdp() { return m_sConnDevMgmt.sCtrlHpai.nProtocol == KNXIP_HPAI_UDP; }
bool IsTcp() { return m_sConnDevMgmt.sCtrlHpai.nProtocol == KNXIP_HPAI_TCP; }

void Trace(const char* sText) { FwkTrace_Printf(stderr, "%s", sText); }

void ResetRecord()
{
    m_sConnDevMgmt = {};
    m_pKnxNetBufferUpDevMgm[0] = 0;
    m_pKnxNetBufferDnDevMgm[0] = 0;
}

// An 8-octet T_Connect.req / T_Disconnect.req: no additional information, control fields and
// addresses 0.
void PutTransportCtrl(std::uint8_t* pEmiBuf, std::uint8_t nCode)
{
    std::memset(pEmiBuf, 0, 9);
    pEmiBuf[0] = 8;
    pEmiBuf[1] = nCode;
}

void RestartConnTimeout() { m_sConnDevMgmt.nTimeout = FwkTm_GetTimeMs() + KNXIP_DEVMGM_CONN_TIMEOUT_MS; }

// Header and connection header of a device-management frame to the client.
void PutDevCfgHeader(TAG_KNX_IP_BUF* pBuf, std::uint8_t nService, std::uint8_t nSeq)
{
    std::uint8_t* p = pBuf->pBuffer;
    p[0] = KNXIP_HEADER_SIZE;
    p[1] = KNXIP_VERSION;
    p[2] = KNXIP_FAMILY_DEVMGM;
    p[3] = nService;
    KnxIp_PutU16(p + 4, DEVCFG_HEADER_TOTAL);
    p[6] = CONN_HEADER_SIZE;
    p[7] = m_sConnDevMgmt.nChannelId;
    p[8] = nSeq;
    p[9] = 0;
    pBuf->bIsSecure = m_sConnDevMgmt.bIsSecure;
    pBuf->nSecureSessionId = m_sConnDevMgmt.nSecureSessionId;
}

bool BuildRequest(TAG_KNX_IP_BUF* pBuf)
{
    PutDevCfgHeader(pBuf, DEVCFG_REQ, m_sConnDevMgmt.nSndSeq);
    if (!KnxIpConn_WriteEmiC(pBuf, m_pKnxNetBufferDnDevMgm, KNXIP_FAMILY_DEVMGM)) {
        m_pKnxNetBufferDnDevMgm[0] = 0;
        return false;
    }
    KnxIpConn_WriteHpaiToIpTl(pBuf, &m_sConnDevMgmt.sDataHpai);
    pBuf->nLength = KnxIp_GetU16(pBuf->pBuffer + 4);
    return true;
}

// DISCONNECT_REQUEST to the client's control endpoint, then the connection is closed.
void DisconnectClient(TAG_KNX_IP_BUF* pBuf)
{
    const TAG_CONNECTION sConn = m_sConnDevMgmt;
    KnxIpCore_PrepareDisconnReqStruct(&sConn, pBuf);
    pBuf->bIsSecure = sConn.bIsSecure;
    pBuf->nSecureSessionId = sConn.nSecureSessionId;
    KnxIpDevMgm_CloseConn(&m_sConnDevMgmt);
}

// A frame counts only when it comes from where the connection lives: over UDP from the
// client's data endpoint (acknowledgements also from its control endpoint), over TCP on the
// connection's own TCP connection. Anyone else guessing the one-octet channel is refused.
bool IsFromConnection(const TAG_KNX_IP_BUF* pBuf, bool bAck)
{
    const TAG_CONN_DATA& c = pBuf->sConnData;
    const TAG_CONNECTION& k = m_sConnDevMgmt;
    if (IsTcp()) {
        return c.nProtocol == KNXIP_PROT_TCP && c.nTcpConnNo == k.sCtrlHpai.nTcpConnNo;
    }
    if (c.nProtocol != KNXIP_PROT_UDP) {
        return false;
    }
    auto isFrom = [&c](const TAG_HPAI& h) {
        return std::memcmp(c.pSrcIpAddr, h.pIp, 4) == 0 && c.pSrcPort == h.pPort;
    };
    return isFrom(k.sDataHpai) || (bAck && isFrom(k.sCtrlHpai));
}

void OnRequest(TAG_KNX_IP_BUF* pBuf, std::uint8_t nSeq)
{
    TAG_CONNECTION& k = m_sConnDevMgmt;
    if (IsTcp()) {
        // The stream is held back while the receive buffer is full, so this is only a guard.
        if (m_pKnxNetBufferUpDevMgm[0] != 0) {
            Trace("KnxIpDevMgm_OnUpFrame(): Receive buffer not free\n");
            return;
        }
        KnxIpConn_ReadEmiC(pBuf, m_pKnxNetBufferUpDevMgm);
        KnxIpDevMgm_RetriggerTimer(&k);
        return;
    }
    if (nSeq == k.nExpSeq) {
        // Only a stored frame is acknowledged: one that finds the buffer full stays
        // unacknowledged, and the client repeats it.
        if (m_pKnxNetBufferUpDevMgm[0] != 0) {
            Trace("KnxIpDevMgm_OnUpFrame(): Receive buffer not free\n");
            return;
        }
        // A malformed cEMI frame (traced by the reader) is acknowledged all the same: it was
        // received and refused, and repeating it could never change that.
        if (!KnxIpConn_ReadEmiC(pBuf, m_pKnxNetBufferUpDevMgm)) {
            m_pKnxNetBufferUpDevMgm[0] = 0;
        }
        k.nAckSeq = nSeq;
        k.bSendAck = true;
        ++k.nExpSeq;
        KnxIpDevMgm_RetriggerTimer(&k);
        return;
    }
    if (nSeq == static_cast<std::uint8_t>(k.nExpSeq - 1)) {
        // Our acknowledgement was lost: acknowledge again, deliver nothing twice.
        Trace("KnxIpDevMgm_OnUpFrame(): Rep. rcvd.\n");
        k.nAckSeq = nSeq;
        k.bSendAck = true;
        return;
    }
    Trace("KnxIpDevMgm_OnUpFrame(): Inv. SeqNr.\n");
}

void OnAck(std::uint8_t nSeq)
{
    TAG_CONNECTION& k = m_sConnDevMgmt;
    if (!IsUdp()) {
        Trace("KnxIpDevMgm_OnUpFrame(): Inv. TL protocol\n");
        return;
    }
    if (nSeq != k.nSndSeq || k.nTransCount == 0) {
        Trace("KnxIpDevMgm_OnUpFrame(): Wrong seq.\n");
        return;
    }
    m_pKnxNetBufferDnDevMgm[0] = 0;
    k.nTransCount = 0;
    ++k.nSndSeq;
    KnxIpDevMgm_RetriggerTimer(&k);
}

// The open connection's time-out, or its acknowledgement's.
std::uint32_t MsUntilDue() { return IsOpen() ? FwkTm_GetMsUntilMs(m_sConnDevMgmt.nTimeout) : FWK_NOT_DUE; }

}  // namespace

bool_t KnxIpDevMgm_Init()
{
    FwkPwrMgm_RegisterWork({"the device-management connection", KnxIpDevMgm_IsJobPending, MsUntilDue});
    if (IsOpen()) {
        KnxIpDevMgm_CloseConn(&m_sConnDevMgmt);
    }
    ResetRecord();
    return true;
}

TAG_CONNECTION* KnxIpDevMgm_OpenConn(const TAG_HPAI* pCtrlHpai, const TAG_HPAI* pDataHpai)
{
    if (KnxTlc_IsConnected()) {
        Trace("KnxIpDevMgm_OpenConn(): Pending TL conn.\n");
        return nullptr;
    }
    if (IsOpen()) {
        Trace("KnxIpDevMgm_OpenConn(): No new conn. possible\n");
        return nullptr;
    }
    if (pCtrlHpai == nullptr || pDataHpai == nullptr) {
        Trace("KnxIpDevMgm_OpenConn(): Hpai failed\n");
        return nullptr;
    }
    std::uint8_t nSecConfig = 0;
    if (!KnxMem_ReadByte(REF_SEC_CONFIG, &nSecConfig)) {
        Trace("KnxIpDevMgm_OpenConn(): Reading failed\n");
        return nullptr;
    }
    // Secured requests never reach this server, so a configuration that asks for them
    // refuses every connection.
    if (nSecConfig != 0) {
        Trace("KnxIpDevMgm_OpenConn(): No secure conn.\n");
        return nullptr;
    }
    ResetRecord();
    TAG_CONNECTION& k = m_sConnDevMgmt;
    k.nConnType = KNXIP_CONN_TYPE_DEVMGM;
    // Channel 0 is the "no channel" of error responses, so it is never handed out.
    k.nChannelId = KnxIpConn_GetNewChannelId();
    if (k.nChannelId == 0) {
        k.nChannelId = KnxIpConn_GetNewChannelId();
    }
    k.sCtrlHpai = *pCtrlHpai;
    k.sDataHpai = *pDataHpai;
    RestartConnTimeout();
    PutTransportCtrl(m_pKnxNetBufferUpDevMgm, EMI_T_CONNECT_REQ);
    return &k;
}

bool_t KnxIpDevMgm_CloseConn(TAG_CONNECTION* pConn)
{
    if (!IsOpen() || (pConn != nullptr && pConn != &m_sConnDevMgmt)) {
        Trace("KnxIpDevMgm_CloseConn(): Not open\n");
        return false;
    }
    ResetRecord();
    m_bDisconnectPending = true;
    return true;
}

void KnxIpDevMgm_EndConn()
{
    if (IsOpen()) {
        m_sConnDevMgmt.bEnding = true;
    }
}

void KnxIpDevMgm_CloseConnViaTcp(std::uint8_t nTcpConnNo)
{
    if (KnxIpDevMgm_IsConnectedViaTcp(nTcpConnNo)) {
        KnxIpDevMgm_CloseConn(&m_sConnDevMgmt);
    }
}

TAG_CONNECTION* KnxIpDevMgm_FindConn(std::uint8_t nChannelId)
{
    return IsOpen() && m_sConnDevMgmt.nChannelId == nChannelId ? &m_sConnDevMgmt : nullptr;
}

bool_t KnxIpDevMgm_IsConnected() { return IsOpen(); }

bool_t KnxIpDevMgm_IsConnectedViaTcp(std::uint8_t nTcpConnNo)
{
    return IsOpen() && IsTcp() && m_sConnDevMgmt.sCtrlHpai.nTcpConnNo == nTcpConnNo;
}

void KnxIpDevMgm_RetriggerTimer(TAG_CONNECTION* pConn)
{
    if (pConn != &m_sConnDevMgmt || !IsOpen()) {
        Trace("KnxIpDevMgm_RetriggerTimer: Invalid Conn.\n");
        return;
    }
    // While a frame waits for its acknowledgement the wait is the acknowledgement time-out.
    if (m_sConnDevMgmt.nTransCount == 0) {
        RestartConnTimeout();
    }
}

void KnxIpDevMgm_OnUpFrame(TAG_KNX_IP_BUF* pBuf)
{
    if (!IsOpen()) {
        return;
    }
    const TAG_CONNECTION& k = m_sConnDevMgmt;
    if (pBuf->sConnData.nAddrMode != KNXIP_ADDR_UNICAST) {
        Trace("KnxIpDevMgm_OnUpFrame(): Not ind. addressed\n");
        return;
    }
    if (pBuf->bIsSecure != k.bIsSecure) {
        Trace("KnxIpDevMgm_OnUpFrame(): Security flag error\n");
        return;
    }
    if (k.bIsSecure && pBuf->nSecureSessionId != k.nSecureSessionId) {
        Trace("KnxIpDevMgm_OnUpFrame(): Session ID error\n");
        return;
    }
    const std::uint8_t* p = pBuf->pBuffer;
    if (pBuf->nLength < DEVCFG_HEADER_TOTAL) {
        Trace("KnxIpDevMgm_OnUpFrame(): Frame too short\n");
        return;
    }
    if (p[6] != CONN_HEADER_SIZE || p[7] != k.nChannelId) {
        Trace("KnxIpDevMgm_OnUpFrame(): Wrong channel ID\n");
        return;
    }
    if (!IsUdp() && !IsTcp()) {
        Trace("KnxIpDevMgm_OnUpFrame(): Inv. TL protocol\n");
        return;
    }
    const std::uint8_t nService = p[3];
    if (!IsFromConnection(pBuf, nService == DEVCFG_ACK)) {
        Trace("KnxIpDevMgm_OnUpFrame(): Sender is not the connection's endpoint\n");
        return;
    }
    switch (nService) {
    case DEVCFG_REQ:
        OnRequest(pBuf, p[8]);
        break;
    case DEVCFG_ACK:
        OnAck(p[8]);
        break;
    default:
        Trace("Mgmt_OnUpFrame(): Unknown service\n");
        break;
    }
}

bool_t KnxIpDevMgm_GetDownFrame(TAG_KNX_IP_BUF* pBuf, std::uint8_t nTransport, std::uint8_t nTcpConnNo)
{
    if (!IsOpen()) {
        return false;
    }
    TAG_CONNECTION& k = m_sConnDevMgmt;
    if (!KnxIpConn_IsAllowedToSend(&k.sCtrlHpai, nTransport, nTcpConnNo)) {
        return false;
    }
    if (k.bSendAck) {
        PutDevCfgHeader(pBuf, DEVCFG_ACK, k.nAckSeq);
        KnxIpConn_WriteHpaiToIpTl(pBuf, &k.sDataHpai);
        pBuf->nLength = DEVCFG_HEADER_TOTAL;
        k.bSendAck = false;
        return true;
    }
    if (m_pKnxNetBufferDnDevMgm[0] != 0 && IsUdp()) {
        if (k.nTransCount != 0) {
            if (!FwkTm_IsExpiredMs(k.nTimeout)) {
                return false;
            }
            if (k.nTransCount >= KNXIP_DEVMGM_MAX_SENDINGS) {
                Trace("KnxIpDevMgm_GetDownFrame(): No ACK\n");
                DisconnectClient(pBuf);
                return true;
            }
            Trace("KnxIpDevMgm_GetDownFrame(): Rep.\n");
        }
        if (!BuildRequest(pBuf)) {
            return false;
        }
        ++k.nTransCount;
        k.nTimeout = FwkTm_GetTimeMs() + KNXIP_DEVMGM_ACK_TIMEOUT_MS;
        return true;
    }
    if (m_pKnxNetBufferDnDevMgm[0] != 0 && IsTcp()) {
        const bool bBuilt = BuildRequest(pBuf);
        m_pKnxNetBufferDnDevMgm[0] = 0;
        k.nTransCount = 0;
        if (!bBuilt) {
            return false;
        }
        ++k.nSndSeq;
        RestartConnTimeout();
        return true;
    }
    if (IsDueToEnd()) {
        DisconnectClient(pBuf);
        return true;
    }
    if (FwkTm_IsExpiredMs(k.nTimeout)) {
        Trace("KnxIpDevMgm_GetDownFrame(): Conn. time out\n");
        DisconnectClient(pBuf);
        return true;
    }
    return false;
}

bool_t KnxIpDevMgm_IsJobPending()
{
    if (m_bDisconnectPending) {
        return true;
    }
    if (!IsOpen()) {
        return false;
    }
    // A frame waiting for its acknowledgement is no work: its time-out is registered.
    const bool bDnToSend = m_pKnxNetBufferDnDevMgm[0] != 0 && (IsTcp() || m_sConnDevMgmt.nTransCount == 0);
    return m_sConnDevMgmt.bSendAck || m_pKnxNetBufferUpDevMgm[0] != 0 || bDnToSend || IsDueToEnd();
}

bool_t KnxIpDevMgm_IsUpBufferFull() { return m_pKnxNetBufferUpDevMgm[0] != 0; }

bool_t KnxIpDevMgm_Read(std::uint8_t* pBuffer)
{
    if (m_bDisconnectPending) {
        m_bDisconnectPending = false;
        PutTransportCtrl(pBuffer, EMI_T_DISCONNECT_REQ);
        return true;
    }
    if (m_pKnxNetBufferUpDevMgm[0] == 0) {
        return false;
    }
    std::memcpy(pBuffer, m_pKnxNetBufferUpDevMgm, KNXIP_EMI_BUF_SIZE);
    m_pKnxNetBufferUpDevMgm[0] = 0;
    return true;
}

std::uint8_t KnxIpDevMgm_Write(const std::uint8_t* pBuffer)
{
    if (!IsOpen()) {
        return 2;
    }
    if (m_pKnxNetBufferDnDevMgm[0] != 0) {
        Trace("KnxIpDevMgm_Write(.): Send buffer not free\n");
        return 1;
    }
    const std::uint8_t nLen = pBuffer[0];
    if (nLen == 0 || nLen >= KNXIP_EMI_BUF_SIZE) {
        Trace("KnxIpDevMgm_Write(.): Illegal length\n");
        return 2;
    }
    std::memcpy(m_pKnxNetBufferDnDevMgm, pBuffer, nLen + 1u);
    if (pBuffer[1] == EMI_M_RESET_IND) {
        KnxIpDevMgm_EndConn();
    }
    return 0;
}

void KnxIpDevMgm_SendKnxConnState(std::uint8_t nState)
{
    if (!IsOpen()) {
        return;
    }
    if (m_pKnxNetBufferDnDevMgm[0] != 0) {
        Trace("KnxIpDevMgm_SendKnxConnState(): Buffer not free\n");
        return;
    }
    const std::uint8_t pFrame[] = {8,
                                   EMI_M_PROPINFO_IND,
                                   static_cast<std::uint8_t>(IOT_KNXNETIP_PARAM >> 8),
                                   static_cast<std::uint8_t>(IOT_KNXNETIP_PARAM),
                                   1,
                                   PID_KNXNETIP_DEVICE_STATE,
                                   0x10,
                                   0x01,
                                   nState};
    std::memcpy(m_pKnxNetBufferDnDevMgm, pFrame, sizeof pFrame);
}
