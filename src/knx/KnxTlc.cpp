#include "KnxTlc.h"

#include "FwkPwrMgm.h"
#include "FwkTm.h"
#include "FwkTrace.h"
#include "KnxMsg.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>

namespace {

enum KNX_TL_STATE : std::uint8_t { TL_CLOSED = 0, TL_OPEN_IDLE = 1, TL_OPEN_WAIT = 2, TL_LOCKED = 3 };
constexpr std::size_t g_cnStateCount = 4;

// The events keep the standard's numbers; the numbers it has beyond these are frames this
// layer drops before they become events (wrong partner, NAK with another sequence number).
enum KNX_TL_EVENT : std::uint8_t {
    TL_E00,  // T_CONNECT from the partner
    TL_E01,  // T_CONNECT from another address
    TL_E02,  // T_DISCONNECT from the partner
    TL_E04,  // numbered data, expected sequence number
    TL_E05,  // numbered data, the previous sequence number again
    TL_E06,  // numbered data, any other sequence number
    TL_E08,  // T_ACK for the pending data frame
    TL_E09,  // T_ACK with another sequence number
    TL_E12,  // T_NAK for the pending data frame, repetitions left
    TL_E13,  // T_NAK for the pending data frame, repetitions used up
    TL_E15,  // T_Data_Connected.req from above
    TL_E16,  // connection time-out
    TL_E17,  // acknowledgement time-out, repetitions left
    TL_E18,  // acknowledgement time-out, repetitions used up
    TL_EVENT_COUNT
};

constexpr std::uint32_t g_cnAckTimeoutMs = 3000;
constexpr std::uint32_t g_cnConnectTimeoutMs = 6000;
constexpr std::uint8_t g_cnMaxRepetitions = 3;
constexpr std::uint8_t g_cnSeqMask = 0x0F;

constexpr std::uint8_t g_cnTpciSeqBits = 0x3C;
constexpr std::uint8_t g_cnTpciApciBits = 0x03;
constexpr std::uint8_t g_cnTpciNumbered = 0x40;
constexpr std::uint8_t g_cnTpciConnect = 0x80;
constexpr std::uint8_t g_cnTpciDisconnect = 0x81;
constexpr std::uint8_t g_cnTpciAck = 0xC2;
constexpr std::uint8_t g_cnTpciNak = 0xC3;
constexpr std::uint8_t g_cnTpciControlMask = 0xC3;

// Only priority and confirm survive upwards; a data indication keeps the priority alone.
constexpr std::uint8_t g_cnCtrl1UpMask = 0x0D;
constexpr std::uint8_t g_cnCtrl1PrioMask = 0x0C;
constexpr std::uint8_t g_cnCtrl1Request = 0x10;
constexpr std::uint8_t g_cnCtrl2Broadcast = 0x80;

// The length byte of the stored data frame carries the repetition mark in its top bit.
constexpr std::uint8_t g_cnRepeatMark = 0x80;
constexpr std::uint8_t g_cnLengthIndication = 18;
constexpr std::uint8_t g_cnMinFrameLength = 8;

// A control frame is the message record up to and including the TPCI.
constexpr std::size_t g_cnCtrlFrameSize = KNXMSG_POS_TPCI + 1;
static_assert(g_cnCtrlFrameSize == 21);
static_assert(KNXMSG_LEN_MAX_SEND < g_cnRepeatMark, "the mark bit is never part of a real length");

struct TAG_TL_TRANSITION {
    void (*pfnAction)(std::uint8_t* pFrame);
    std::uint8_t nNextState;
};
constexpr std::uint8_t TL_KEEP = 0xFF;  // the transition leaves the state as it is

std::uint8_t m_nTlState = TL_CLOSED;
std::uint16_t m_nConnAddr = 0;
std::uint8_t m_nTlSeqNoSend = 0;
std::uint8_t m_nTlSeqNoRcv = 0;
std::uint8_t m_nTlRepCount = 0;
std::uint32_t m_nTimeConnect = 0;
std::uint32_t m_nTimeAck = 0;
std::array<std::uint8_t, KNXMSG_SIZE> m_pDataBuffer{};
std::array<std::uint8_t, g_cnCtrlFrameSize> m_pCtrlBuffer{};

void KnxTlc_Trace(const char* sText) { FwkTrace_Printf(stderr, "%s", sText); }

bool KnxTlc_IsInUse(const std::uint8_t* pFrame) { return pFrame[KNXMSG_POS_LEN] != 0; }

std::uint8_t KnxTlc_GetSeqNo(const std::uint8_t* pFrame)
{
    return static_cast<std::uint8_t>((pFrame[KNXMSG_POS_TPCI] & g_cnTpciSeqBits) >> 2);
}

bool KnxTlc_IsTimeUp(std::uint32_t nSince, std::uint32_t nLimitMs) { return FwkTm_GetDelayMs(nSince) > nLimitMs; }

bool KnxTlc_IsDownCode(std::uint8_t nCode) { return nCode >= 0x20 && nCode <= 0x2F; }
bool KnxTlc_IsUpCode(std::uint8_t nCode) { return nCode >= 0x80 && nCode <= 0x8F; }

// Control frames occupy the first 21 bytes; everything not set here is 0.
void KnxTlc_BuildCtrlFrame(std::uint8_t* pFrame, std::uint8_t nLength, std::uint8_t nCode, std::uint8_t nCtrl1)
{
    std::memset(pFrame, 0, g_cnCtrlFrameSize);
    pFrame[KNXMSG_POS_LEN] = nLength;
    pFrame[KNXMSG_POS_CODE] = nCode;
    pFrame[KNXMSG_POS_CTRL1] = nCtrl1;
}

void KnxTlc_BuildTDisconnectReq(std::uint8_t* pFrame, std::uint16_t nDest)
{
    KnxTlc_BuildCtrlFrame(pFrame, KNXMSG_LEN_BASE, MC_N_DATA_INDIVIDUAL_REQ, g_cnCtrl1Request);
    KnxMsg_SetAddr(pFrame, KNXMSG_POS_DST, nDest);
    pFrame[KNXMSG_POS_TPCI] = g_cnTpciDisconnect;
}

void KnxTlc_BuildTDisconnectInd(std::uint8_t* pFrame)
{
    KnxTlc_BuildCtrlFrame(pFrame, g_cnLengthIndication, MC_T_DISCONNECT_IND, 0x00);
}

// Control field 1 tells a connection of the host (0x10) from one of a partner (0x00).
void KnxTlc_BuildTConnectInd(std::uint8_t* pFrame, std::uint8_t nCtrl1)
{
    KnxTlc_BuildCtrlFrame(pFrame, g_cnLengthIndication, MC_T_CONNECT_IND, nCtrl1);
}

// Queues a T_ACK, or a T_NAK, for the sequence number of the received frame.
void KnxTlc_SendTAck(const std::uint8_t* pFrame, bool bAck)
{
    const std::uint8_t nTpci = pFrame[KNXMSG_POS_TPCI];
    KnxTlc_BuildCtrlFrame(m_pCtrlBuffer.data(), KNXMSG_LEN_BASE, MC_N_DATA_INDIVIDUAL_REQ, g_cnCtrl1Request);
    KnxMsg_SetAddr(m_pCtrlBuffer.data(), KNXMSG_POS_DST, m_nConnAddr);
    m_pCtrlBuffer[KNXMSG_POS_TPCI] =
        static_cast<std::uint8_t>((nTpci & g_cnTpciSeqBits) | (bAck ? g_cnTpciAck : g_cnTpciNak));
}

// A frame fetched from the layer: its 21 bytes, the rest of the record cleared.
void KnxTlc_DeliverCtrlFrame(std::uint8_t* pBuffer)
{
    std::memset(pBuffer, 0, KNXMSG_SIZE);
    std::memcpy(pBuffer, m_pCtrlBuffer.data(), g_cnCtrlFrameSize);
    KnxMsg_Free(m_pCtrlBuffer.data());
}

// The partner is gone; a stored data frame must not be repeated into the next connection.
void KnxTlc_CloseConnection()
{
    m_nConnAddr = 0;
    KnxMsg_Free(m_pDataBuffer.data());
}

void KnxTlc_DoA00None(std::uint8_t* pFrame) { KnxMsg_Free(pFrame); }

void KnxTlc_DoA01ConnectInd(std::uint8_t* pFrame)
{
    m_nConnAddr = KnxMsg_GetAddr(pFrame, KNXMSG_POS_SRC);
    m_nTlSeqNoSend = 0;
    m_nTlSeqNoRcv = 0;
    m_nTimeConnect = FwkTm_GetTimeMs();
    KnxTlc_BuildTConnectInd(pFrame, 0x00);
}

void KnxTlc_DoA02SendTAckDataInd(std::uint8_t* pFrame)
{
    KnxTlc_SendTAck(pFrame, true);
    pFrame[KNXMSG_POS_CODE] = MC_T_DATA_CONNECTED_IND;
    pFrame[KNXMSG_POS_ADDINFO_LEN] = 0;
    pFrame[KNXMSG_POS_CTRL1] &= g_cnCtrl1PrioMask;
    KnxMsg_SetAddr(pFrame, KNXMSG_POS_SRC, 0x0000);
    KnxMsg_SetAddr(pFrame, KNXMSG_POS_DST, 0x0000);
    pFrame[KNXMSG_POS_TPCI] &= g_cnTpciApciBits;
    m_nTlSeqNoRcv = (m_nTlSeqNoRcv + 1) & g_cnSeqMask;
    m_nTimeConnect = FwkTm_GetTimeMs();
}

// The partner missed our T_ACK and sent the frame again: acknowledge, but deliver it only once.
void KnxTlc_DoA03RepeatTAck(std::uint8_t* pFrame)
{
    KnxTlc_SendTAck(pFrame, true);
    KnxMsg_Free(pFrame);
    m_nTimeConnect = FwkTm_GetTimeMs();
}

void KnxTlc_DoA04SendTNAck(std::uint8_t* pFrame)
{
    KnxTlc_SendTAck(pFrame, false);
    KnxMsg_Free(pFrame);
    m_nTimeConnect = FwkTm_GetTimeMs();
}

void KnxTlc_DoA05DisconnectInd(std::uint8_t* pFrame)
{
    KnxTlc_BuildTDisconnectInd(pFrame);
    KnxTlc_CloseConnection();
}

// Closed from below or by the acknowledgement time-out: indication up in the frame, T_DISCONNECT
// down through the control buffer.
void KnxTlc_DoA06UpCloseConnection(std::uint8_t* pFrame)
{
    KnxTlc_BuildTDisconnectInd(pFrame);
    KnxTlc_BuildTDisconnectReq(m_pCtrlBuffer.data(), m_nConnAddr);
    KnxTlc_CloseConnection();
}

// Closed by the connection time-out while fetching downwards: the other way round.
void KnxTlc_DoA06DnCloseConnection(std::uint8_t* pFrame)
{
    KnxTlc_BuildTDisconnectInd(m_pCtrlBuffer.data());
    KnxTlc_BuildTDisconnectReq(pFrame, m_nConnAddr);
    KnxTlc_CloseConnection();
}

void KnxTlc_DoA07DataReq(std::uint8_t* pFrame)
{
    pFrame[KNXMSG_POS_CODE] = MC_N_DATA_INDIVIDUAL_REQ;
    KnxMsg_SetAddr(pFrame, KNXMSG_POS_DST, m_nConnAddr);
    pFrame[KNXMSG_POS_TPCI] |= static_cast<std::uint8_t>(g_cnTpciNumbered | (m_nTlSeqNoSend << 2));
    std::memcpy(m_pDataBuffer.data(), pFrame, KNXMSG_SIZE);
    m_nTlRepCount = 0;
    m_nTimeAck = FwkTm_GetTimeMs();
    m_nTimeConnect = m_nTimeAck;
}

void KnxTlc_DoA08bDataCon()
{
    m_nTlSeqNoSend = (m_nTlSeqNoSend + 1) & g_cnSeqMask;
    m_nTimeConnect = FwkTm_GetTimeMs();
}

// The acknowledged frame goes back up in place of the T_ACK as its confirmation.
void KnxTlc_DoA08DataCon(std::uint8_t* pFrame)
{
    if (KnxTlc_IsInUse(m_pDataBuffer.data())) {
        std::memcpy(pFrame, m_pDataBuffer.data(), KNXMSG_SIZE);
        pFrame[KNXMSG_POS_LEN] &= static_cast<std::uint8_t>(~g_cnRepeatMark);
        pFrame[KNXMSG_POS_CODE] = MC_T_DATA_CONNECTED_CON;
        KnxMsg_SetAddr(pFrame, KNXMSG_POS_DST, 0x0000);
        pFrame[KNXMSG_POS_TPCI] &= g_cnTpciApciBits;
        KnxMsg_Free(m_pDataBuffer.data());
    } else {
        KnxMsg_Reject(pFrame, "Error: No tel. for TData.con\n");
    }
    KnxTlc_DoA08bDataCon();
}

// The down fetch sends the marked frame again.
void KnxTlc_DoA09DataRepeat(std::uint8_t* pFrame)
{
    KnxMsg_Free(pFrame);
    if (KnxTlc_IsInUse(m_pDataBuffer.data())) {
        m_pDataBuffer[KNXMSG_POS_LEN] |= g_cnRepeatMark;
    } else {
        KnxTlc_Trace("Fatal Error: No tel. to repeat\n");
    }
    ++m_nTlRepCount;
    m_nTimeAck = FwkTm_GetTimeMs();
    m_nTimeConnect = m_nTimeAck;
}

// One connection at a time: anyone else who connects is told to go away.
void KnxTlc_DoA10Reject(std::uint8_t* pFrame)
{
    KnxTlc_BuildTDisconnectReq(m_pCtrlBuffer.data(), KnxMsg_GetAddr(pFrame, KNXMSG_POS_SRC));
    KnxMsg_Free(pFrame);
}

// Only one data frame may be on its way; a second request is lost, not queued.
void KnxTlc_DoRefuseDataReq(std::uint8_t* pFrame)
{
    KnxMsg_Reject(pFrame, "Error: Unexpected T_Data.req\n");
}

constexpr TAG_TL_TRANSITION g_csDrop = {KnxTlc_DoA00None, TL_KEEP};
constexpr TAG_TL_TRANSITION g_csReject = {KnxTlc_DoA10Reject, TL_KEEP};
constexpr TAG_TL_TRANSITION g_csDisconnectInd = {KnxTlc_DoA05DisconnectInd, TL_CLOSED};
constexpr TAG_TL_TRANSITION g_csUpClose = {KnxTlc_DoA06UpCloseConnection, TL_CLOSED};
constexpr TAG_TL_TRANSITION g_csDnClose = {KnxTlc_DoA06DnCloseConnection, TL_CLOSED};
constexpr TAG_TL_TRANSITION g_csRepeat = {KnxTlc_DoA09DataRepeat, TL_KEEP};
constexpr TAG_TL_TRANSITION g_csRefuse = {KnxTlc_DoRefuseDataReq, TL_KEEP};

// One row per event; the columns are TL_CLOSED, TL_OPEN_IDLE, TL_OPEN_WAIT and TL_LOCKED. Received
// frames never reach the TL_LOCKED column, the locked layer answers them before; no time-out runs there.
using TransitionRow = std::array<TAG_TL_TRANSITION, g_cnStateCount>;
constexpr std::array<TransitionRow, TL_EVENT_COUNT> g_csTransitions = {{
    /* E00 */ {{{KnxTlc_DoA01ConnectInd, TL_OPEN_IDLE}, g_csDrop, g_csDrop, g_csDrop}},
    /* E01 */ {{{KnxTlc_DoA01ConnectInd, TL_OPEN_IDLE}, g_csReject, g_csReject, g_csDrop}},
    /* E02 */ {{g_csDrop, g_csDisconnectInd, g_csDisconnectInd, g_csDrop}},
    /* E04 */ {{g_csDrop, {KnxTlc_DoA02SendTAckDataInd, TL_KEEP}, {KnxTlc_DoA02SendTAckDataInd, TL_KEEP}, g_csDrop}},
    /* E05 */ {{g_csDrop, {KnxTlc_DoA03RepeatTAck, TL_KEEP}, {KnxTlc_DoA03RepeatTAck, TL_KEEP}, g_csDrop}},
    /* E06 */ {{g_csDrop, {KnxTlc_DoA04SendTNAck, TL_KEEP}, {KnxTlc_DoA04SendTNAck, TL_KEEP}, g_csDrop}},
    /* E08 */ {{g_csDrop, g_csDrop, {KnxTlc_DoA08DataCon, TL_OPEN_IDLE}, g_csDrop}},
    /* E09 */ {{g_csDrop, g_csDrop, g_csUpClose, g_csDrop}},
    /* E12 */ {{g_csDrop, g_csUpClose, g_csRepeat, g_csDrop}},
    /* E13 */ {{g_csDrop, g_csUpClose, g_csUpClose, g_csDrop}},
    /* E15 */ {{g_csDrop, {KnxTlc_DoA07DataReq, TL_OPEN_WAIT}, g_csRefuse, g_csRefuse}},
    /* E16 */ {{g_csDrop, g_csDnClose, g_csDnClose, g_csDrop}},
    /* E17 */ {{g_csDrop, g_csDrop, g_csRepeat, g_csDrop}},
    /* E18 */ {{g_csDrop, g_csDrop, g_csUpClose, g_csDrop}},
}};

// pFrame is the frame that raised the event, or for a time-out the buffer being fetched into.
void KnxTlc_OnEvent(KNX_TL_EVENT nEvent, std::uint8_t* pFrame)
{
    const TAG_TL_TRANSITION& sTransition = g_csTransitions[nEvent][m_nTlState];
    sTransition.pfnAction(pFrame);
    if (sTransition.nNextState != TL_KEEP) {
        m_nTlState = sTransition.nNextState;
    }
}

bool KnxTlc_IsFromPartner(const std::uint8_t* pFrame) { return KnxMsg_GetAddr(pFrame, KNXMSG_POS_SRC) == m_nConnAddr; }

void KnxTlc_OnNumDataInd(std::uint8_t* pFrame)
{
    if (m_nTlState == TL_LOCKED) {
        KnxMsg_Reject(pFrame, "KnxTlc_OnNumDataInd(): TL locked, Skip NDT\n");
        return;
    }
    if (!KnxTlc_IsFromPartner(pFrame)) {
        KnxMsg_Reject(pFrame, "KnxTlc_OnNumDataInd(): wrong source address ignored!\n");
        return;
    }
    const std::uint8_t nSeqNo = KnxTlc_GetSeqNo(pFrame);
    if (nSeqNo == m_nTlSeqNoRcv) {
        KnxTlc_OnEvent(TL_E04, pFrame);
    } else if (nSeqNo == ((m_nTlSeqNoRcv - 1) & g_cnSeqMask)) {
        KnxTlc_OnEvent(TL_E05, pFrame);
    } else {
        KnxTlc_OnEvent(TL_E06, pFrame);
    }
}

void KnxTlc_OnNumControlInd(std::uint8_t* pFrame)
{
    if (m_nTlState == TL_LOCKED) {
        KnxMsg_Reject(pFrame, "KnxTlc_OnNumControlInd(): TL locked, skip NCT\n");
        return;
    }
    const std::uint8_t nKind = pFrame[KNXMSG_POS_TPCI] & g_cnTpciControlMask;
    const bool bForPending = KnxTlc_IsFromPartner(pFrame) && KnxTlc_GetSeqNo(pFrame) == m_nTlSeqNoSend;
    if (nKind == g_cnTpciAck) {
        if (!KnxTlc_IsFromPartner(pFrame)) {
            KnxMsg_Free(pFrame);
        } else {
            KnxTlc_OnEvent(bForPending ? TL_E08 : TL_E09, pFrame);
        }
    } else if (nKind == g_cnTpciNak) {
        if (!bForPending) {
            KnxMsg_Free(pFrame);
        } else {
            KnxTlc_OnEvent(m_nTlRepCount < g_cnMaxRepetitions ? TL_E12 : TL_E13, pFrame);
        }
    } else {
        KnxMsg_Reject(pFrame, "KnxTlc_OnNumControlInd(): Ill. TPDU #1\n");
    }
}

void KnxTlc_OnUnumControlInd(std::uint8_t* pFrame)
{
    const std::uint8_t nTpci = pFrame[KNXMSG_POS_TPCI];
    if (nTpci == g_cnTpciConnect) {
        if (m_nTlState == TL_LOCKED) {
            // The host's connection uses our address; nobody else may open one on it.
            KnxTlc_Trace("KnxTlc_OnUnumControlInd(): TL locked, defend IA\n");
            KnxTlc_DoA10Reject(pFrame);
        } else {
            KnxTlc_OnEvent(KnxTlc_IsFromPartner(pFrame) ? TL_E00 : TL_E01, pFrame);
        }
    } else if (nTpci == g_cnTpciDisconnect) {
        if (m_nTlState == TL_LOCKED) {
            KnxMsg_Reject(pFrame, "KnxTlc_OnUnumControlInd(): TL locked, skip close\n");
        } else if (!KnxTlc_IsFromPartner(pFrame)) {
            KnxMsg_Free(pFrame);
        } else {
            KnxTlc_OnEvent(TL_E02, pFrame);
        }
    } else {
        KnxMsg_Reject(pFrame, "KnxTlc_OnUnumControlInd(): Ill. TPDU #2\n");
    }
}

// Connectionless data only carries the two APCI bits in its TPCI.
bool_t KnxTlc_PassConnectionless(std::uint8_t* pFrame, std::uint8_t nCode)
{
    if (pFrame[KNXMSG_POS_TPCI] > g_cnTpciApciBits) {
        return KnxMsg_Reject(pFrame, "KnxTlc_OnUpFrame(): Ill. TPDU conn. less\n");
    }
    pFrame[KNXMSG_POS_CODE] = nCode;
    return true;
}

bool_t KnxTlc_PassDown(std::uint8_t* pFrame, std::uint8_t nCode, std::uint8_t nCtrl2)
{
    pFrame[KNXMSG_POS_CODE] = nCode;
    pFrame[KNXMSG_POS_CTRL2] = nCtrl2;
    return true;
}

}  // namespace

namespace {

// A control frame or a repetition waits to go down.
bool_t HasWork()
{
    return KnxTlc_IsInUse(m_pCtrlBuffer.data()) || (m_pDataBuffer[KNXMSG_POS_LEN] & g_cnRepeatMark) != 0;
}

// The time-outs of an open connection fire once more than their limit has passed.
std::uint32_t MsUntilDue()
{
    if (!KnxTlc_IsConnected()) {
        return FWK_NOT_DUE;
    }
    const std::uint32_t nConnect = FwkTm_GetMsUntilMs(m_nTimeConnect + g_cnConnectTimeoutMs + 1);
    return KnxTlc_IsWaiting() ? std::min(nConnect, FwkTm_GetMsUntilMs(m_nTimeAck + g_cnAckTimeoutMs + 1)) : nConnect;
}

}  // namespace

bool_t KnxTlc_Init()
{
    FwkPwrMgm_RegisterWork({"the transport layer", HasWork, MsUntilDue});
    m_nTlState = TL_CLOSED;
    m_nConnAddr = 0;
    m_nTlSeqNoSend = 0;
    m_nTlSeqNoRcv = 0;
    m_nTlRepCount = 0;
    m_nTimeConnect = 0;
    m_nTimeAck = 0;
    m_pDataBuffer.fill(0);
    m_pCtrlBuffer.fill(0);
    return true;
}

bool_t KnxTlc_IsConnected() { return m_nTlState == TL_OPEN_IDLE || m_nTlState == TL_OPEN_WAIT; }
bool_t KnxTlc_IsWaiting() { return m_nTlState == TL_OPEN_WAIT; }
bool_t KnxTlc_IsLocked() { return m_nTlState == TL_LOCKED; }


bool_t KnxTlc_CheckTelegramLength(const std::uint8_t* pBuffer)
{
    const unsigned nLength = pBuffer[KNXMSG_POS_LEN];
    if (nLength >= g_cnMinFrameLength && nLength == KNXMSG_LEN_BASE + unsigned{pBuffer[KNXMSG_POS_L]}) {
        return true;
    }
    KnxTlc_Trace("Error: Length incons.\n");
    return false;
}

bool_t KnxTlc_OnUpFrame(std::uint8_t* pBufferUp)
{
    if (!KnxTlc_CheckTelegramLength(pBufferUp)) {
        KnxMsg_Free(pBufferUp);
        return false;
    }
    pBufferUp[KNXMSG_POS_CTRL1] &= g_cnCtrl1UpMask;
    const std::uint8_t nTpci = pBufferUp[KNXMSG_POS_TPCI];
    switch (pBufferUp[KNXMSG_POS_CODE]) {
        case MC_N_DATA_SYSTEMBROADCAST_CON:
            return KnxTlc_PassConnectionless(pBufferUp, MC_T_DATA_SYSTEMBROADCAST_CON);
        case MC_N_DATA_INDIVIDUAL_IND:
            if (nTpci < 0x40) {
                if (m_nTlState == TL_LOCKED) {
                    return KnxMsg_Reject(pBufferUp, "KnxTlc_OnUpFrame(): TL locked, skip UDT\n");
                }
                return KnxTlc_PassConnectionless(pBufferUp, MC_T_DATA_INDIVIDUAL_IND);
            }
            if (nTpci < 0x80) {
                KnxTlc_OnNumDataInd(pBufferUp);
            } else if (nTpci < 0xC0) {
                KnxTlc_OnUnumControlInd(pBufferUp);
            } else {
                KnxTlc_OnNumControlInd(pBufferUp);
            }
            // Every event either rewrites the frame for the layer above or drops it.
            return KnxTlc_IsInUse(pBufferUp);
        case MC_N_DATA_SYSTEMBROADCAST_IND:
            return KnxTlc_PassConnectionless(pBufferUp, MC_T_DATA_SYSTEMBROADCAST_IND);
        case MC_N_DATA_BROADCAST_IND:
            return KnxTlc_PassConnectionless(pBufferUp, MC_T_DATA_BROADCAST_IND);
        case MC_N_DATA_INDIVIDUAL_CON:
            // Our own numbered frames are confirmed by the partner's T_ACK, not by the link.
            if (nTpci >= 0x40) {
                KnxMsg_Free(pBufferUp);
                return false;
            }
            return KnxTlc_PassConnectionless(pBufferUp, MC_T_DATA_INDIVIDUAL_CON);
        case MC_N_DATA_BROADCAST_CON:
            return KnxTlc_PassConnectionless(pBufferUp, MC_T_DATA_BROADCAST_CON);
        default:
            return KnxMsg_Reject(pBufferUp, "KnxTlc_OnUpFrame(): Unknown service\n");
    }
}

bool_t KnxTlc_OnDownFrame(std::uint8_t* pBufferDn)
{
    switch (pBufferDn[KNXMSG_POS_CODE]) {
        case MC_T_DATA_CONNECTED_REQ:
            KnxTlc_OnEvent(TL_E15, pBufferDn);
            return KnxTlc_IsInUse(pBufferDn);
        case MC_T_DATA_SYSTEMBROADCAST_REQ:
            return KnxTlc_PassDown(pBufferDn, MC_N_DATA_SYSTEMBROADCAST_REQ, g_cnCtrl2Broadcast);
        case MC_T_DATA_INDIVIDUAL_REQ:
            return KnxTlc_PassDown(pBufferDn, MC_N_DATA_INDIVIDUAL_REQ, 0x00);
        case MC_T_DATA_BROADCAST_REQ:
            return KnxTlc_PassDown(pBufferDn, MC_N_DATA_BROADCAST_REQ, g_cnCtrl2Broadcast);
        default:
            KnxTlc_Trace("KnxTlc_OnDownFrame(): Ill. serv.\n");
            return false;
    }
}

bool_t KnxTlc_GetUpFrame(std::uint8_t* pBufferUp)
{
    if (KnxTlc_IsInUse(m_pCtrlBuffer.data())) {
        const std::uint8_t nCode = m_pCtrlBuffer[KNXMSG_POS_CODE];
        if (KnxTlc_IsUpCode(nCode)) {
            KnxTlc_DeliverCtrlFrame(pBufferUp);
            return true;
        }
        if (KnxTlc_IsDownCode(nCode)) {
            return false;
        }
        KnxTlc_Trace("KnxTlc_GetUpFrame(): Unexp. service\n");
        KnxMsg_Free(m_pCtrlBuffer.data());
    }
    if (m_nTlState == TL_OPEN_WAIT && KnxTlc_IsTimeUp(m_nTimeAck, g_cnAckTimeoutMs)) {
        // A repetition is only marked here; the down fetch sends it. The last time-out closes.
        std::memset(pBufferUp, 0, KNXMSG_SIZE);
        KnxTlc_OnEvent(m_nTlRepCount < g_cnMaxRepetitions ? TL_E17 : TL_E18, pBufferUp);
        return KnxTlc_IsInUse(pBufferUp);
    }
    return false;
}

bool_t KnxTlc_GetDownFrame(std::uint8_t* pBufferDn)
{
    if (KnxTlc_IsInUse(m_pCtrlBuffer.data())) {
        const std::uint8_t nCode = m_pCtrlBuffer[KNXMSG_POS_CODE];
        if (KnxTlc_IsDownCode(nCode)) {
            KnxTlc_DeliverCtrlFrame(pBufferDn);
            return true;
        }
        if (KnxTlc_IsUpCode(nCode)) {
            return false;
        }
        KnxTlc_Trace("KnxTlc_GetDownFrame(): Unexp. service\n");
        KnxMsg_Free(m_pCtrlBuffer.data());
    }
    if (!KnxTlc_IsConnected()) {
        return false;
    }
    if ((m_pDataBuffer[KNXMSG_POS_LEN] & g_cnRepeatMark) != 0) {
        m_pDataBuffer[KNXMSG_POS_LEN] &= static_cast<std::uint8_t>(~g_cnRepeatMark);
        std::memcpy(pBufferDn, m_pDataBuffer.data(), KNXMSG_SIZE);
        return true;
    }
    if (KnxTlc_IsTimeUp(m_nTimeConnect, g_cnConnectTimeoutMs)) {
        std::memset(pBufferDn, 0, KNXMSG_SIZE);
        KnxTlc_OnEvent(TL_E16, pBufferDn);
        return KnxTlc_IsInUse(pBufferDn);
    }
    return false;
}

bool_t KnxTlc_Lock()
{
    if (m_nTlState == TL_LOCKED) {
        return true;
    }
    if (m_nTlState != TL_CLOSED) {
        KnxTlc_Trace("KnxTlc_Lock(): Lock failed\n");
        return false;
    }
    m_nTlState = TL_LOCKED;
    // Local management sees the host's use of the transport layer as a connection.
    KnxTlc_BuildTConnectInd(m_pCtrlBuffer.data(), g_cnCtrl1Request);
    return true;
}

bool_t KnxTlc_Unlock()
{
    if (m_nTlState == TL_LOCKED) {
        m_nTlState = TL_CLOSED;
        KnxTlc_BuildTDisconnectInd(m_pCtrlBuffer.data());
    }
    return true;
}
