#include "KnxMsg.h"

#include "FwkPwrMgm.h"
#include "FwkTm.h"
#include "FwkTrace.h"
#include "KnxAl.h"
#include "KnxMDis.h"
#include "KnxMem.h"
#include "KnxNl.h"
#include "KnxRun.h"
#include "KnxTlc.h"
#include "KnxTlg.h"

#include <array>
#include <cstring>

namespace {

using msg_t = std::array<std::uint8_t, KNXMSG_SIZE>;

// Deadlines must stay less than 2^31 ms ahead to be told apart from past ones.
constexpr std::uint32_t g_cnMaxDelayMs = 0x7FFFFFFF;

msg_t m_pBufferUp{};
msg_t m_pBufferDn{};
msg_t m_pDelayedBufferDn{};
std::uint32_t m_nDelayedTime = 0;
// The layers the stack connected, and those the dispatch calls now (tests put fakes in).
const TAG_KNX_MSG_LAYERS* m_pConnected = nullptr;
const TAG_KNX_MSG_LAYERS* m_pLayers = nullptr;

bool IsFree(const msg_t& msg) { return msg[KNXMSG_POS_LEN] == 0; }
void Free(msg_t& msg) { msg[KNXMSG_POS_LEN] = 0; }

void Trace(const char* sText) { FwkTrace_Printf(stderr, "%s", sText); }

bool IsInRange(std::uint8_t nCode, std::uint8_t nFirst, std::uint8_t nLast)
{
    return nCode >= nFirst && nCode <= nLast;
}

// Codes the medium may deliver upwards.
bool IsMediumUpCode(std::uint8_t nCode)
{
    return nCode == MC_L_SERVICE_IND || nCode == MC_L_DATA_IND || nCode == MC_L_DATA_CON || nCode == MC_MEDIA_IND ||
           nCode == MC_M_RESET_IND;
}

// A frame with control fields is exactly 20 + L bytes long; the layers above rely on it.
bool HasConsistentLength(const msg_t& msg)
{
    const std::uint8_t nLen = msg[KNXMSG_POS_LEN];
    return nLen >= KNXMSG_LEN_BASE && nLen == KNXMSG_LEN_BASE + msg[KNXMSG_POS_L];
}

// Every fetched message must fit the record; frames from the medium must also be consistent.
bool IsFetchedUpFrameSound(bool bFromMedium)
{
    const std::uint8_t nLen = m_pBufferUp[KNXMSG_POS_LEN];
    const std::uint8_t nCode = m_pBufferUp[KNXMSG_POS_CODE];
    if (nLen > KNXMSG_LEN_MAX_RECEIVED ||
        (bFromMedium && (nCode == MC_L_DATA_IND || nCode == MC_L_DATA_CON) && !HasConsistentLength(m_pBufferUp))) {
        FwkTrace_Printf(stderr, "KnxMsg_FetchUpFrame: Invalid frame length: %u\n", static_cast<unsigned>(nLen));
        Free(m_pBufferUp);
        return false;
    }
    return true;
}

void KnxMsg_FetchUpFrame()
{
    // A message in the buffer is never overwritten by a fetch.
    if (!IsFree(m_pBufferUp)) {
        Trace("KnxMsg_FetchUpFrame(): Buffer not free\n");
        return;
    }
    if (m_pLayers->pfnTlcGetUpFrame(m_pBufferUp.data()) && IsFetchedUpFrameSound(false)) {
        return;
    }
    if (m_pLayers->pfnMDisRead(m_pBufferUp.data()) && !IsFree(m_pBufferUp)) {
        const std::uint8_t nCode = m_pBufferUp[KNXMSG_POS_CODE];
        if (!IsMediumUpCode(nCode)) {
            FwkTrace_Printf(stderr, "KnxMsg_FetchUpFrame: Unexpected service code: 0x%02X\n",
                            static_cast<unsigned>(nCode));
            Free(m_pBufferUp);
        } else if (IsFetchedUpFrameSound(true)) {
            return;
        }
    }
    if (m_pLayers->pfnHDisReadTllData(m_pBufferUp.data())) {
        IsFetchedUpFrameSound(false);
    }
}

void KnxMsg_ProcessUpFrame()
{
    if (IsFree(m_pBufferUp)) {
        return;
    }
    std::uint8_t* pMsg = m_pBufferUp.data();
    const std::uint8_t nCode = m_pBufferUp[KNXMSG_POS_CODE];
    if (nCode == MC_L_SERVICE_IND) {
        m_pLayers->pfnCallAppEntry(CB_MSG_LL_SERV, pMsg + KNXMSG_POS_CTRL1);
        m_pLayers->pfnMgmOnUpFrame(pMsg);
        Free(m_pBufferUp);
        return;
    }
    if (nCode == MC_M_RESET_IND) {
        // Buffers first, event last: what the application queues in answer to the reset survives.
        m_pLayers->pfnTlcInit();
        KnxMsg_Init();
        m_pLayers->pfnCallAppEntry(CB_MSG_BUS_RESET, nullptr);
        return;
    }
    if (IsInRange(nCode, 0x20, 0x2F)) {
        m_pLayers->pfnNlOnUpFrame(pMsg);
    } else if (IsInRange(nCode, 0x30, 0x3F)) {
        m_pLayers->pfnTlgOnUpFrame(pMsg);
    } else if (IsInRange(nCode, 0x40, 0x4F)) {
        m_pLayers->pfnTlcOnUpFrame(pMsg);
    } else if (IsInRange(nCode, 0x70, 0x7F)) {
        m_pLayers->pfnAlOnUpFrame(pMsg);
    } else if (IsInRange(nCode, 0x80, 0x9F)) {
        m_pLayers->pfnMgmOnUpFrame(pMsg);
    } else if (IsInRange(nCode, 0xD0, 0xEF)) {
        m_pLayers->pfnCallAppEntry(CB_MSG_USER_MSG, pMsg);
        Free(m_pBufferUp);
    }
    // No message stays for a second pass under the same code.
    if (!IsFree(m_pBufferUp) && m_pBufferUp[KNXMSG_POS_CODE] == nCode) {
        Trace("KnxMsg_ProcessUpFrame(): Service untouched\n");
        Free(m_pBufferUp);
    }
}

// Hands the down message to the medium; false when the medium is busy and it stays for a retry.
bool WriteToMedium()
{
    const std::uint8_t nLen = m_pBufferDn[KNXMSG_POS_LEN];
    // The medium tag at byte 76 would overwrite frame data of a longer frame.
    if (nLen > KNXMSG_LEN_MAX_SEND) {
        FwkTrace_Printf(stderr, "KnxMsg_ProcessDownFrame(): Frame too long: %u\n", static_cast<unsigned>(nLen));
        Free(m_pBufferDn);
        return true;
    }
    if (m_pBufferDn[KNXMSG_POS_CODE] == MC_L_DATA_REQ && !HasConsistentLength(m_pBufferDn)) {
        FwkTrace_Printf(stderr, "KnxMsg_ProcessDownFrame(): Invalid frame length: %u\n", static_cast<unsigned>(nLen));
        Free(m_pBufferDn);
        return true;
    }
    if (m_pLayers->pfnMDisWrite(m_pBufferDn.data()) == 1) {
        return false;
    }
    Free(m_pBufferDn);
    return true;
}

void KnxMsg_ProcessDownFrame()
{
    if (IsFree(m_pBufferDn)) {
        return;
    }
    std::uint8_t* pMsg = m_pBufferDn.data();
    const std::uint8_t nCode = m_pBufferDn[KNXMSG_POS_CODE];
    if (nCode == MC_MEDIA_REQ) {
        WriteToMedium();
        return;
    }
    if (IsInRange(nCode, 0x10, 0x1F)) {
        if (nCode == MC_L_DATA_REQ && m_pBufferDn[KNXMSG_POS_SRC] == 0 && m_pBufferDn[KNXMSG_POS_SRC + 1] == 0) {
            const std::uint16_t nIndAddr = m_pLayers->pfnGetIndAddr();
            m_pBufferDn[KNXMSG_POS_SRC] = static_cast<std::uint8_t>(nIndAddr >> 8);
            m_pBufferDn[KNXMSG_POS_SRC + 1] = static_cast<std::uint8_t>(nIndAddr);
        }
        WriteToMedium();
        return;
    }
    if (IsInRange(nCode, 0x20, 0x2F)) {
        m_pLayers->pfnNlOnDownFrame(pMsg);
    } else if (IsInRange(nCode, 0x30, 0x3F)) {
        m_pLayers->pfnTlgOnDownFrame(pMsg);
    } else if (IsInRange(nCode, 0x40, 0x4F)) {
        if (m_pLayers->pfnHDisWillAcceptFrame(pMsg)) {
            const std::uint8_t nResult = m_pLayers->pfnHDisWriteTllData(pMsg);
            if (nResult == HDIS_WRITE_DONE) {
                Free(m_pBufferDn);
            } else if (nResult == HDIS_WRITE_BUSY) {
                // The host is busy: the request stays for the next pass, as for a busy medium.
                return;
            }
        } else {
            m_pLayers->pfnTlcOnDownFrame(pMsg);
        }
    } else if (IsInRange(nCode, 0x80, 0x9F)) {
        m_pLayers->pfnMgmOnDownFrame(pMsg);
    } else {
        Trace("Error: Unknown dest. in StackDown\n");
        Free(m_pBufferDn);
    }
    if (!IsFree(m_pBufferDn) && m_pBufferDn[KNXMSG_POS_CODE] == nCode) {
        Trace("KnxMsg_ProcessDownFrame(): Service untouched\n");
        Free(m_pBufferDn);
    }
}

void KnxMsg_FetchDownFrame()
{
    if (!IsFree(m_pBufferDn)) {
        Trace("KnxMsg_FetchDownFrame(): Buffer not free\n");
        return;
    }
    // Transport-layer control frames and repetitions reach the medium in the pass they are fetched.
    if (m_pLayers->pfnTlcGetDownFrame(m_pBufferDn.data())) {
        KnxMsg_ProcessDownFrame();
        KnxMsg_ProcessDownFrame();
        if (!IsFree(m_pBufferDn)) {
            return;
        }
    }
    // Management responses wait while the transport layer waits for its acknowledgement.
    if (!m_pLayers->pfnTlcIsWaiting() && m_pLayers->pfnMgmGetDownFrame(m_pBufferDn.data())) {
        return;
    }
    if (m_pLayers->pfnAlGetDownFrame(m_pBufferDn.data())) {
        return;
    }
    if (!IsFree(m_pDelayedBufferDn) && FwkTm_IsExpiredMs(m_nDelayedTime)) {
        m_pBufferDn = m_pDelayedBufferDn;
        Free(m_pDelayedBufferDn);
    }
}

// Work for the next pass: a frame to take up, a frame to send down that the medium can take,
// or a management answer no acknowledgement holds back.
bool_t HasWork()
{
    if (!IsFree(m_pBufferUp)) {
        return true;
    }
    if (!IsFree(m_pBufferDn)) {
        return m_pBufferDn[KNXMSG_POS_CODE] != MC_L_DATA_REQ || m_pLayers->pfnMDisIsSendBufferFree();
    }
    return !m_pLayers->pfnMgmIsIdle() && !m_pLayers->pfnTlcIsWaiting();
}

std::uint32_t MsUntilDue() { return IsFree(m_pDelayedBufferDn) ? FWK_NOT_DUE : FwkTm_GetMsUntilMs(m_nDelayedTime); }

// A message taken from outside must be in use and fit the record.
bool IsUsableMessage(const std::uint8_t* pBuffer, const char* sFunction)
{
    const std::uint8_t nLen = pBuffer[KNXMSG_POS_LEN];
    if (nLen == 0 || nLen > KNXMSG_LEN_MAX_RECEIVED) {
        FwkTrace_Printf(stderr, "%s(): Invalid length: %u\n", sFunction, static_cast<unsigned>(nLen));
        return false;
    }
    return true;
}

}  // namespace

bool_t KnxMsg_Reject(std::uint8_t* pMsg, const char* sTrace)
{
    Trace(sTrace);
    KnxMsg_Free(pMsg);
    return false;
}

void KnxMsg_Connect(const TAG_KNX_MSG_LAYERS& sLayers)
{
    m_pConnected = &sLayers;
    m_pLayers = &sLayers;
}

bool_t KnxMsg_Init()
{
    if (m_pLayers == nullptr) {
        Trace("Error: KnxMsg_Init(): no layers connected\n");
        return false;
    }
    FwkPwrMgm_RegisterWork({"the message buffers", HasWork, MsUntilDue});
    m_pBufferUp.fill(0);
    m_pBufferDn.fill(0);
    m_pDelayedBufferDn.fill(0);
    m_nDelayedTime = 0;
    return true;
}

bool_t KnxMsg_IsIdle() { return IsFree(m_pBufferUp) && IsFree(m_pBufferDn) && IsFree(m_pDelayedBufferDn); }

void KnxMsg_Process()
{
    if (m_pLayers == nullptr) {
        return;
    }
    // A fetched message is dispatched on the next pass, not in the one that fetched it.
    if (!IsFree(m_pBufferUp)) {
        KnxMsg_ProcessUpFrame();
    } else {
        KnxMsg_FetchUpFrame();
    }
    if (!IsFree(m_pBufferDn)) {
        KnxMsg_ProcessDownFrame();
    } else {
        KnxMsg_FetchDownFrame();
    }
}

bool_t KnxMsg_WriteUserMsg(const std::uint8_t* pBuffer)
{
    if (pBuffer == nullptr) {
        Trace("KnxMsg_WriteUserMsg(): No message\n");
        return false;
    }
    if (!IsFree(m_pBufferDn)) {
        Trace("KnxMsg_WriteUserMsg(): Buffer not free\n");
        return false;
    }
    if (!IsUsableMessage(pBuffer, "KnxMsg_WriteUserMsg")) {
        return false;
    }
    std::memcpy(m_pBufferDn.data(), pBuffer, KNXMSG_SIZE);
    return true;
}

std::uint8_t* KnxMsg_GetDelayedDnBufferFree()
{
    if (!IsFree(m_pDelayedBufferDn)) {
        Trace("KnxMsg_GetDelayedDnBufferFree(): Delayed buffer not free\n");
        return nullptr;
    }
    return m_pDelayedBufferDn.data();
}

std::uint8_t* KnxMsg_GetDelayedDnBufferUsed()
{
    if (IsFree(m_pDelayedBufferDn)) {
        Trace("KnxMsg_GetDelayedDnBufferUsed(): Delayed buffer free\n");
        return nullptr;
    }
    return m_pDelayedBufferDn.data();
}

bool_t KnxMsg_WriteDelayedDnMsg(const std::uint8_t* pBuffer, std::uint32_t nTimeMs)
{
    if (pBuffer == nullptr) {
        Trace("KnxMsg_WriteDelayedDnMsg(): No message\n");
        return false;
    }
    if (pBuffer != m_pDelayedBufferDn.data()) {
        if (!IsFree(m_pDelayedBufferDn)) {
            Trace("KnxMsg_WriteDelayedDnMsg(): Buffer not free\n");
            return false;
        }
        // An empty message would be "scheduled" and never sent.
        if (pBuffer[KNXMSG_POS_LEN] == 0) {
            Trace("KnxMsg_WriteDelayedDnMsg(): Buffer empty\n");
            return false;
        }
        if (!IsUsableMessage(pBuffer, "KnxMsg_WriteDelayedDnMsg")) {
            return false;
        }
        std::memcpy(m_pDelayedBufferDn.data(), pBuffer, KNXMSG_SIZE);
    } else {
        if (IsFree(m_pDelayedBufferDn)) {
            Trace("KnxMsg_WriteDelayedDnMsg(): Buffer empty\n");
            return false;
        }
        if (!IsUsableMessage(pBuffer, "KnxMsg_WriteDelayedDnMsg")) {
            Free(m_pDelayedBufferDn);
            return false;
        }
    }
    m_nDelayedTime = FwkTm_GetTimeMs() + (nTimeMs < g_cnMaxDelayMs ? nTimeMs : g_cnMaxDelayMs);
    return true;
}

void KnxMsg_CancelDelayedDnMsg()
{
    if (IsFree(m_pDelayedBufferDn)) {
        Trace("KnxMsg_CancelDelayedDnMsg(): Delayed buffer empty\n");
    }
    Free(m_pDelayedBufferDn);
}

const TAG_KNX_MSG_LAYERS& KnxMsg_GetRealLayers() { return *m_pConnected; }

void KnxMsg_SetLayersForTest(const TAG_KNX_MSG_LAYERS* pLayers)
{
    m_pLayers = pLayers != nullptr ? pLayers : m_pConnected;
}

std::uint8_t* KnxMsg_GetUpBufferForTest() { return m_pBufferUp.data(); }
std::uint8_t* KnxMsg_GetDnBufferForTest() { return m_pBufferDn.data(); }
