#include "KnxAl.h"

#include "FwkPwrMgm.h"
#include "FwkTm.h"
#include "FwkTrace.h"
#include "KnxAlQue.h"
#include "KnxMem.h"
#include "KnxMsg.h"
#include "KnxRam.h"
#include "KnxRun.h"
#include "KnxTbl.h"
#include "KnxTblAdv.h"

#include <array>
#include <cstring>

namespace {

// Default sender filter: admits every source address, so until KnxAl_ConnectSenderFilter is called
// no indication is dropped.
bool_t AnySender(std::uint16_t) { return true; }
// Group-object diagnostics' filter on the sender of group telegrams.
bool_t (*m_pfnCheckSenderFilter)(std::uint16_t) = AnySender;

// Memory locations of the telegram rate settings, read afresh by each rate check: the period and
// the most telegrams allowed in it.
constexpr vmmref_t g_cnRefRatePeriod = 0x23407;
constexpr vmmref_t g_cnRefRateMax = 0x23409;
// Group service codes as KnxAl_ApplyToObject forms them by joining the two low TPCI bits with the
// two high APCI bits: read, response and write.
constexpr std::uint16_t g_cnApciRead = 0x000;
constexpr std::uint16_t g_cnApciResponse = 0x040;
constexpr std::uint16_t g_cnApciWrite = 0x080;
// Config masks tested with KnxAl_IsEnabled, which needs every bit of a mask set; each includes
// GO_CFG_COMM, so an object without communication enabled passes none of them.
constexpr std::uint8_t g_cnCfgRead = GO_CFG_COMM | GO_CFG_READ;
constexpr std::uint8_t g_cnCfgWrite = GO_CFG_COMM | GO_CFG_WRITE;
// Taking in a response needs the write bit as well as the update bit.
constexpr std::uint8_t g_cnCfgUpdate = GO_CFG_COMM | GO_CFG_WRITE | GO_CFG_UPDATE;
constexpr std::uint8_t g_cnCfgTransmit = GO_CFG_COMM | GO_CFG_TRANSMIT;
// An object is read on init only with communication, read on init, transmit and update all
// enabled: it must be able to send the read and take in the response.
constexpr std::uint8_t g_cnCfgReadOnInit = GO_CFG_COMM | GO_CFG_READ_ON_INIT | GO_CFG_TRANSMIT | GO_CFG_UPDATE;
// The value state bits that KnxAl_SetUpdate replaces and KnxAl_GetValueIntern returns as its
// result.
constexpr std::uint8_t g_cnValueBits = GO_FLAG_UPDATED | GO_FLAG_VALID | GO_FLAG_CHANGED;
// A group request frame before its value: control fields, addresses, L = 1, TPCI and APCI.
constexpr std::uint8_t g_cnRequestFrameLength = 21;
// Read on init timing in milliseconds: the wait after KnxAl_Init, the wait for the read request to
// leave, and the wait for an answer; each ends only once strictly more has passed.
constexpr std::uint32_t g_cnRoiStartDelayMs = 4000;
constexpr std::uint32_t g_cnRoiSendTimeoutMs = 3000;
constexpr std::uint32_t g_cnRoiResponseTimeoutMs = 1000;

// Read on init states. WAIT_START leads to NEXT, which steps to the next object and either asks it
// through WAIT_SENT and WAIT_RESPONSE or moves on; past the last object it rests in IDLE. STOPPED
// is entered only from an unknown state and left only by KnxAl_Init or KnxAl_Close.
enum : std::uint8_t { ROI_WAIT_START = 1, ROI_STOPPED = 2, ROI_IDLE = 3, ROI_NEXT = 4, ROI_WAIT_SENT = 5, ROI_WAIT_RESPONSE = 6 };

// One flag byte per group object, indexed by object number 1..m_nGoCount with index 0 unused; null
// while the module is not open, which every KnxAl_IsActive check relies on.
std::uint8_t* m_pGoRamFlags = nullptr;
// Number of group objects; 0 before Init and after Close makes every object number invalid.
std::uint16_t m_nGoCount = 0;
// Per object, its own telegrams handed down and not yet confirmed. A confirmation names only the
// group address, and one object may have several telegrams on the way (written again while
// the last one was still being sent): the count tells its own confirmations from another
// object's, so that an older own value is never taken over as if it came from the bus.
std::array<std::uint8_t, KNXTBL_MAX_GO + 1> m_pUnconfirmed{};
// Telegram rate credits in milliseconds of elapsed time, capped at one period; each group telegram
// of an object takes period / max off.
std::uint16_t m_nSendCredits = 0;
// Time up to which credits have been granted; advanced by the delay just credited, so the next
// check counts on from there.
std::uint32_t m_nCreditsTimeStamp = 0;
// Read on init progress: its state, the object last taken up, and when the current wait began.
std::uint8_t m_ReadOnInitState = ROI_IDLE;
std::uint16_t m_ReadOnInitGoNo = 0;
std::uint32_t m_ReadOnInitTimeStamp = 0;
// Conversion buffer shared by all typed getters and setters; each call overwrites it.
std::uint8_t m_pValueBuffer[KNXTBL_MAX_VALUE_SIZE];
// Where the round-robin searches after a spilled queue resume: the last object found for sending
// and for update reporting.
std::uint16_t m_nNextSendSearchGoNo = 0;
std::uint16_t m_nNextUpdateSearchGoNo = 0;
// The answer to a GroupValue_Read, sent before the group objects' own telegrams and without
// counting against the telegram rate.
std::array<std::uint8_t, KNXMSG_SIZE> m_pResponse{};
// Object whose answer sits in m_pResponse; it is counted as handed down when the answer leaves.
std::uint16_t m_nResponseGoNo = 0;
// Test hook for update events; while null the events go to KnxRun_CallAppEntry.
std::uint8_t (*m_pfnAppEntry)(std::uint16_t, void*) = nullptr;
// Object number passed by address to the update callback; being file-scope, the pointer stays
// valid after KnxAl_ExtractValue returns.
std::uint16_t m_nEventGoNo = 0;

// Guard for public calls: false, with a trace naming the caller, until KnxAl_Init has set the flag
// pointer.
bool_t KnxAl_IsActive(const char* sFunction)
{
    if (m_pGoRamFlags == nullptr) {
        FwkTrace_Printf(stderr, "%s(): Module not active\n", sFunction);
        return false;
    }
    return true;
}

// Object numbers run from 1 to m_nGoCount; 0 stands for no object, as in the search results and in
// KnxTbl_GetNextRcvGo's end of list.
bool_t KnxAl_IsNoValid(std::uint16_t nGoNo) { return nGoNo != 0 && nGoNo <= m_nGoCount; }

// No range check here: callers must pass a valid object number while the module is open.
std::uint8_t KnxAl_GetTransState(std::uint16_t nGoNo) { return m_pGoRamFlags[nGoNo] & GO_FLAG_TRANS_MASK; }

void KnxAl_SetTransState(std::uint16_t nGoNo, std::uint8_t nState)
{
    // Replaces only the transmission state bits; the read request and value bits are kept.
    m_pGoRamFlags[nGoNo] = static_cast<std::uint8_t>((m_pGoRamFlags[nGoNo] & ~GO_FLAG_TRANS_MASK) | (nState & GO_FLAG_TRANS_MASK));
}

// True only when every bit of nConfig is set in the object's config byte; for example g_cnCfgRead
// needs both GO_CFG_COMM and GO_CFG_READ.
bool_t KnxAl_IsEnabled(std::uint16_t nGoNo, std::uint8_t nConfig)
{
    return (KnxTbl_GetGoConfigByte(nGoNo) & nConfig) == nConfig;
}

// Big-endian 16-bit field, as addresses lie in the frame: bytes 0x12, 0x34 give 0x1234.
std::uint16_t KnxAl_GetBe16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }

// Transmit or read request: queue the object unless it may not send.
bool_t KnxAl_Request(std::uint16_t nGoNo, bool_t bRead)
{
    // The read request bit is set or cleared before queueing, so a write requested while a read
    // waits turns it into a write, and the reverse.
    if (bRead) {
        m_pGoRamFlags[nGoNo] |= GO_FLAG_READ_REQ;
    } else {
        m_pGoRamFlags[nGoNo] &= static_cast<std::uint8_t>(~GO_FLAG_READ_REQ);
    }
    // With transmit disabled the object stays out of the queue and its state shows the failure.
    if (!KnxAl_IsEnabled(nGoNo, g_cnCfgTransmit)) {
        KnxAl_SetTransState(nGoNo, GO_TRANS_IDLE_ERROR);
        FwkTrace_Printf(stderr, "%s", "Error: Transmit disabled\n");
        return false;
    }
    // Queued first, then marked REQUEST; the spilled-queue search and KnxAl_GetDownFrame rely on
    // that state.
    KnxAlQue_SetTransmit(nGoNo);
    KnxAl_SetTransState(nGoNo, GO_TRANS_REQUEST);
    return true;
}

// Fills the common header of a group telegram: fixed length, L = 1, no additional info, and the
// object's send group address as destination.
bool_t KnxAl_BuildRequestFrame(std::uint16_t nGoNo, std::uint8_t* pFrame)
{
    if (!KnxAl_IsNoValid(nGoNo)) {
        FwkTrace_Printf(stderr, "%s", "Error: Inv. GoNo in BuildReq.\n");
        return false;
    }
    const std::uint16_t nConnNo = KnxTbl_GetSendConnNo(nGoNo);
    // An object without a send group address cannot transmit; callers then set its error state.
    if (nConnNo == 0) {
        return false;
    }
    // Clearing the whole message first leaves TPCI, APCI and data zero for the caller to fill.
    std::memset(pFrame, 0, KNXMSG_SIZE);
    pFrame[KNXMSG_POS_LEN] = g_cnRequestFrameLength;
    pFrame[KNXMSG_POS_CODE] = MC_T_DATA_GROUP_REQ;
    pFrame[KNXMSG_POS_ADDINFO_LEN] = 0;
    // The object's priority goes into bits 2 and 3 of the first control field.
    pFrame[KNXMSG_POS_CTRL1] = static_cast<std::uint8_t>(((KnxTbl_GetGoConfigByte(nGoNo) & GO_CFG_PRIO_MASK) << 2) | 0x10);
    pFrame[KNXMSG_POS_CTRL2] = 0;
    pFrame[KNXMSG_POS_DST] = static_cast<std::uint8_t>(nConnNo >> 8);
    pFrame[KNXMSG_POS_DST + 1] = static_cast<std::uint8_t>(nConnNo);
    pFrame[KNXMSG_POS_L] = 1;
    return true;
}

// An APDU length of 1 means a value of up to six bits carried in the APCI byte; longer values
// follow as nApduLength - 1 data bytes.
bool_t KnxAl_AddValueToFrame(std::uint16_t nGoNo, std::uint8_t* pFrame)
{
    const std::uint8_t nApduLength = KnxTbl_GetGoApduLength(nGoNo);
    const vmmref_t nRef = KnxTbl_GetGoValueRef(nGoNo);
    if (nApduLength == 0 || nRef == 0) {
        return false;
    }
    if (nApduLength == 1) {
        std::uint8_t nValue = 0;
        if (!KnxMem_ReadByte(nRef, &nValue)) {
            return false;
        }
        // ORed in: the memset in KnxAl_BuildRequestFrame left the low six bits zero, and the
        // caller has already put the APCI code into the high bits.
        pFrame[KNXMSG_POS_APCI] |= nValue & 0x3F;
        return true;
    }
    // Example: an APDU length of 3 copies two data bytes and raises the length byte from 21 to 23
    // and L from 1 to 3.
    const std::uint8_t nSize = static_cast<std::uint8_t>(nApduLength - 1);
    if (!KnxMem_ReadArea(nRef, pFrame + KNXMSG_POS_DATA, nSize)) {
        return false;
    }
    pFrame[KNXMSG_POS_LEN] = static_cast<std::uint8_t>(pFrame[KNXMSG_POS_LEN] + nSize);
    pFrame[KNXMSG_POS_L] = static_cast<std::uint8_t>(pFrame[KNXMSG_POS_L] + nSize);
    return true;
}

bool_t KnxAl_BuildResponse(std::uint16_t nGoNo, const std::uint8_t* pRequest)
{
    // Only one answer can wait; a second read before the first answer is fetched replaces it.
    if (m_pResponse[KNXMSG_POS_LEN] != 0) {
        FwkTrace_Printf(stderr, "%s", "KnxAl_BuildResponse() AL buffer not free\n");
        // The overwritten answer is never confirmed: its object must not stay transmitting.
        if (KnxAl_IsNoValid(m_nResponseGoNo) && KnxAl_GetTransState(m_nResponseGoNo) == GO_TRANS_TRANSMITTING) {
            KnxAl_SetTransState(m_nResponseGoNo, GO_TRANS_IDLE_ERROR);
        }
        m_pResponse.fill(0);
    }
    std::uint8_t* pFrame = m_pResponse.data();
    if (!KnxAl_BuildRequestFrame(nGoNo, pFrame)) {
        KnxAl_SetTransState(nGoNo, GO_TRANS_IDLE_ERROR);
        return false;
    }
    // The answer keeps the priority of the read it answers rather than the object's own.
    pFrame[KNXMSG_POS_CTRL1] = static_cast<std::uint8_t>((pRequest[KNXMSG_POS_CTRL1] & 0x0C) | 0x10);
    pFrame[KNXMSG_POS_CTRL2] = 0;
    pFrame[KNXMSG_POS_TPCI] = 0x00;
    // Response code in the APCI byte; KnxAl_AddValueToFrame may add a short value into its low
    // bits.
    pFrame[KNXMSG_POS_APCI] = 0x40;
    if (!KnxAl_AddValueToFrame(nGoNo, pFrame)) {
        FwkTrace_Printf(stderr, "%s", "KnxAl_BuildResponse() add data bytes failed\n");
        m_pResponse.fill(0);
        KnxAl_SetTransState(nGoNo, GO_TRANS_IDLE_ERROR);
        return false;
    }
    // The answer is confirmed like any own telegram, so the object stays TRANSMITTING until then.
    KnxAl_SetTransState(nGoNo, GO_TRANS_TRANSMITTING);
    m_nResponseGoNo = nGoNo;
    return true;
}

// Stores a received value and raises an update event; a telegram whose L differs from the object's
// APDU length is ignored without any event.
void KnxAl_ExtractValue(std::uint16_t nGoNo, const std::uint8_t* pFrame)
{
    if (!KnxAl_IsNoValid(nGoNo)) {
        FwkTrace_Printf(stderr, "%s", "KnxAl_ExtractValue(): Inv. GoNo\n");
        return;
    }
    const std::uint8_t nApduLength = pFrame[KNXMSG_POS_L];
    const vmmref_t nRef = KnxTbl_GetGoValueRef(nGoNo);
    if (nApduLength != KnxTbl_GetGoApduLength(nGoNo) || nRef == 0) {
        return;
    }
    // UPDATED when the value equals the stored one, CHANGED when it differs; memory is written
    // only in the second case.
    std::uint8_t nEvent = GO_UPD_UPDATED;
    if (nApduLength == 1) {
        const std::uint8_t nValue = pFrame[KNXMSG_POS_APCI] & 0x3F;
        std::uint8_t nStored = 0;
        if (!KnxMem_ReadByte(nRef, &nStored)) {
            return;
        }
        if (nValue != nStored) {
            nEvent = GO_UPD_CHANGED;
            KnxMem_WriteByte(nRef, nValue);
        }
    } else {
        const std::uint8_t nSize = static_cast<std::uint8_t>(nApduLength - 1);
        // Sized for the largest value; the table's APDU length must keep nSize within
        // KNXTBL_MAX_VALUE_SIZE.
        std::uint8_t pStored[KNXTBL_MAX_VALUE_SIZE];
        if (!KnxMem_ReadArea(nRef, pStored, nSize)) {
            return;
        }
        if (std::memcmp(pStored, pFrame + KNXMSG_POS_DATA, nSize) != 0) {
            nEvent = GO_UPD_CHANGED;
            KnxMem_WriteArea(nRef, pFrame + KNXMSG_POS_DATA, nSize);
        }
    }
    // Queue and flags are set before the application is called, so the callback already finds the
    // object updated.
    KnxAl_SetUpdate(nGoNo, nEvent);
    m_nEventGoNo = nGoNo;
    if (m_pfnAppEntry != nullptr) {
        m_pfnAppEntry(CB_AL_GO_UPD, &m_nEventGoNo);
    } else {
        KnxRun_CallAppEntry(CB_AL_GO_UPD, &m_nEventGoNo);
    }
}

// A telegram for one receiving object as if it came from the bus; false ends the handling
// of the telegram (read answered, or no group service).
bool_t KnxAl_ApplyToObject(std::uint16_t nGoNo, const std::uint8_t* pFrame)
{
    // An object without communication is skipped, and the telegram still goes on to the other
    // objects on the address.
    if (!KnxAl_IsEnabled(nGoNo, GO_CFG_COMM)) {
        return true;
    }
    // Example: a TPCI byte 0x00 and an APCI byte 0x81 give 0x080, a write whose short value is 1.
    const std::uint16_t nApci =
        static_cast<std::uint16_t>(((pFrame[KNXMSG_POS_TPCI] & 0x03) << 8) | (pFrame[KNXMSG_POS_APCI] & 0xC0));
    switch (nApci) {
    case g_cnApciRead:
        // A read carries no data and its low APCI bits must be zero; anything else is dropped for
        // every object on the address.
        if (pFrame[KNXMSG_POS_L] != 1) {
            FwkTrace_Printf(stderr, "%s", "Error: Invalid length of APDU\n");
            return false;
        }
        if ((pFrame[KNXMSG_POS_APCI] & 0x0F) != 0) {
            return false;
        }
        // Only the first readable object on the address answers; returning false stops the loop,
        // so one read yields one response.
        if (KnxAl_IsEnabled(nGoNo, g_cnCfgRead)) {
            KnxAl_BuildResponse(nGoNo, pFrame);
            return false;
        }
        return true;
    // Written values are taken only by objects with write enabled; others ignore them.
    case g_cnApciWrite:
        if (KnxAl_IsEnabled(nGoNo, g_cnCfgWrite)) {
            KnxAl_ExtractValue(nGoNo, pFrame);
        }
        return true;
    case g_cnApciResponse:
        if (KnxAl_IsEnabled(nGoNo, g_cnCfgUpdate)) {
            KnxAl_ExtractValue(nGoNo, pFrame);
        }
        return true;
    default:
        FwkTrace_Printf(stderr, "%s", "Error: No group APCI\n");
        return false;
    }
}

// Length byte and L agree and the APDU fits into a received message.
bool_t KnxAl_IsFrameSound(const std::uint8_t* pFrame)
{
    // Rejects L = 0, a length byte beyond what a received message can hold, and an L whose APDU
    // would reach past the length byte; for example L = 3 needs a length byte of at least
    // KNXMSG_LEN_BASE + 3.
    const std::uint8_t nL = pFrame[KNXMSG_POS_L];
    const std::uint8_t nLength = pFrame[KNXMSG_POS_LEN];
    if (nL == 0 || nLength > KNXMSG_LEN_MAX_RECEIVED || KNXMSG_LEN_BASE + nL > nLength) {
        FwkTrace_Printf(stderr, "%s", "KnxAl_OnUpFrame(): Invalid frame length\n");
        return false;
    }
    return true;
}

void KnxAl_OnGroupDataInd(const std::uint8_t* pFrame)
{
    // The sender filter sees the source address before any object does; a rejected telegram
    // reaches none of them.
    if (!m_pfnCheckSenderFilter(KnxAl_GetBe16(pFrame + KNXMSG_POS_SRC))) {
        FwkTrace_Printf(stderr, "%s", "Warning: frame rejected in KnxAl_OnGroupDataInd\n");
        return;
    }
    const std::uint16_t nConnNo = KnxAl_GetBe16(pFrame + KNXMSG_POS_DST);
    // 0xFFFF is the index the walk starts from; KnxTbl_GetNextRcvGo yields each receiving object
    // of the address in turn and 0 at the end.
    std::uint16_t nIndex = 0xFFFF;
    for (std::uint16_t nGoNo; (nGoNo = KnxTbl_GetNextRcvGo(nConnNo, &nIndex)) != 0;) {
        if (!KnxAl_ApplyToObject(nGoNo, pFrame)) {
            return;
        }
    }
}

// An object's own telegram is on its way down to the medium.
void KnxAl_NoteHandedDown(std::uint16_t nGoNo)
{
    // The count stops at 0xFF rather than wrapping to 0.
    if (KnxAl_IsNoValid(nGoNo) && m_pUnconfirmed[nGoNo] < 0xFF) {
        ++m_pUnconfirmed[nGoNo];
    }
}

// Whether the confirmation on nConnNo is one of the object's own telegrams (then counted off).
bool_t KnxAl_TakeOwnConfirmation(std::uint16_t nGoNo, std::uint16_t nConnNo)
{
    // Only an object with own telegrams outstanding and whose send address is the confirmed
    // address can claim the confirmation.
    if (m_pUnconfirmed[nGoNo] == 0 || KnxTbl_GetSendConnNo(nGoNo) != nConnNo) {
        return false;
    }
    --m_pUnconfirmed[nGoNo];
    return true;
}

// The confirmation's result ends the object's transmission.
void KnxAl_EndTransmission(std::uint16_t nGoNo, const std::uint8_t* pFrame)
{
    // Bit 0 of the confirmation's first control field marks a failed transmission.
    KnxAl_SetTransState(nGoNo, (pFrame[KNXMSG_POS_CTRL1] & 0x01) != 0 ? GO_TRANS_IDLE_ERROR : GO_TRANS_IDLE_OK);
}

// Walks the receiving objects of the confirmed group address: each either claims the confirmation
// as its own, ends a transmission, or takes the value as if it had been received.
void KnxAl_OnGroupDataCon(const std::uint8_t* pFrame)
{
    const std::uint16_t nConnNo = KnxAl_GetBe16(pFrame + KNXMSG_POS_DST);
    std::uint16_t nIndex = 0xFFFF;
    for (std::uint16_t nGoNo; (nGoNo = KnxTbl_GetNextRcvGo(nConnNo, &nIndex)) != 0;) {
        if (!KnxAl_IsNoValid(nGoNo)) {
            continue;
        }
        if (KnxAl_TakeOwnConfirmation(nGoNo, nConnNo)) {
            // The last of its telegrams ends the transmission; an earlier one changes nothing.
            if (m_pUnconfirmed[nGoNo] == 0 && KnxAl_GetTransState(nGoNo) == GO_TRANS_TRANSMITTING) {
                KnxAl_EndTransmission(nGoNo, pFrame);
            }
            continue;
        }
        // No own telegram outstanding: an object still TRANSMITTING is ended anyway, and one in
        // REQUEST keeps its pending send untouched.
        switch (KnxAl_GetTransState(nGoNo)) {
        case GO_TRANS_TRANSMITTING:
            KnxAl_EndTransmission(nGoNo, pFrame);
            break;
        case GO_TRANS_REQUEST:
            break;
        default:
            // Other local objects on the group address take over what the device itself sent.
            if (!KnxAl_ApplyToObject(nGoNo, pFrame)) {
                return;
            }
            break;
        }
    }
}

// Credits grow with the time passed, up to one period; false while a telegram costs more.
bool_t KnxAl_CheckTelRateLimitation(std::uint16_t* pnCost)
{
    // The settings are read on each check, so new values in memory apply at once; zero in either
    // turns the limit off at no cost.
    std::uint16_t nPeriod = 0;
    std::uint16_t nMax = 0;
    KnxMem_ReadUint16(g_cnRefRatePeriod, &nPeriod);
    KnxMem_ReadUint16(g_cnRefRateMax, &nMax);
    // Example: period 1000 and max 20 give a cost of 50; with full credits 20 telegrams may leave
    // at once, then one more per 50 ms.
    const std::uint32_t nElapsed = FwkTm_GetDelayMs(m_nCreditsTimeStamp);
    m_nCreditsTimeStamp += nElapsed;
    // Summed in 32 bits so the addition cannot wrap before the cap; the 0xFFFF set by Init is cut
    // down to one period on the first check.
    const std::uint32_t nCredits = m_nSendCredits + nElapsed;
    m_nSendCredits = static_cast<std::uint16_t>(nCredits > nPeriod ? nPeriod : nCredits);
    *pnCost = 0;
    if (nPeriod == 0 || nMax == 0) {
        return true;
    }
    *pnCost = static_cast<std::uint16_t>(nPeriod / nMax);
    return m_nSendCredits >= *pnCost;
}

// Round-robin over the objects after *pnPos, wrapping, up to G objects.
template <typename Pred>
std::uint16_t KnxAl_SearchRoundRobin(std::uint16_t* pnPos, Pred bMatches)
{
    // Starts after *pnPos and tries each object once, wrapping from the last to 1, and moves
    // *pnPos only on a match; with 5 objects and *pnPos = 4 it tries 5, 1, 2, 3, 4.
    std::uint16_t nGoNo = *pnPos;
    for (std::uint16_t n = 0; n < m_nGoCount; ++n) {
        nGoNo = nGoNo >= m_nGoCount ? 1 : static_cast<std::uint16_t>(nGoNo + 1);
        if (bMatches(nGoNo)) {
            *pnPos = nGoNo;
            return nGoNo;
        }
    }
    return 0;
}

std::uint16_t KnxAl_SearchNextSendObject()
{
    // After the transmit queue spilled, objects are found by their REQUEST state instead.
    const std::uint16_t nGoNo = KnxAl_SearchRoundRobin(&m_nNextSendSearchGoNo, [](std::uint16_t n) {
        return KnxAl_GetTransState(n) == GO_TRANS_REQUEST && KnxAl_IsEnabled(n, g_cnCfgTransmit);
    });
    // When no object waits, the spilled transmit queue is cleared.
    if (nGoNo == 0) {
        KnxAlQue_ClearTransQueue();
    }
    return nGoNo;
}

std::uint16_t KnxAl_GetNextSendObject()
{
    std::uint16_t nGoNo = 0;
    switch (KnxAlQue_GetNextSendObject(&nGoNo)) {
    case QUEUE_SPILLED:
        FwkTrace_Printf(stderr, "%s", "KnxAlQue_GetNextSendObject(): Warning Queue spilled\n");
        return KnxAl_SearchNextSendObject();
    case QUEUE_VALID:
        // Clears the queue entry and sets IDLE_OK; KnxAl_GetDownFrame then moves the object on to
        // TRANSMITTING.
        KnxAl_ClearTransmitReq(nGoNo);
        // An object failing these checks has already lost its queue entry, and nothing is sent in
        // this call.
        if (!KnxAl_IsNoValid(nGoNo) || !KnxAl_IsEnabled(nGoNo, g_cnCfgTransmit)) {
            FwkTrace_Printf(stderr, "%s", "Error: Config flags inconsistent\n");
            return 0;
        }
        return nGoNo;
    default:
        return 0;
    }
}

namespace {

// Read on init's next step runs at once; its waits end when more than their limit has passed.
std::uint32_t MsUntilDue()
{
    std::uint32_t nLimitMs = 0;
    switch (m_ReadOnInitState) {
    case ROI_WAIT_START:
        nLimitMs = g_cnRoiStartDelayMs;
        break;
    case ROI_WAIT_SENT:
        nLimitMs = g_cnRoiSendTimeoutMs;
        break;
    case ROI_WAIT_RESPONSE:
        nLimitMs = g_cnRoiResponseTimeoutMs;
        break;
    default:
        // Other states have no timed wait.
        return FWK_NOT_DUE;
    }
    // Plus 1 because the waits end only when strictly more than the limit has passed: a start wait
    // begun at 1000 with the 4000 ms delay is due at 5001.
    return FwkTm_GetMsUntilMs(m_ReadOnInitTimeStamp + nLimitMs + 1);
}

// Queued transmissions and updates, a response to send, or read on init's next step.
bool_t HasWork() { return !KnxAl_IsIdle() || m_ReadOnInitState == ROI_NEXT; }

}  // namespace

// Advances read on init by at most one step per call; it is called from KnxAl_GetDownFrame only
// when the rate allows and nothing else is to be sent.
void KnxAl_ProcessReadOnInit()
{
    switch (m_ReadOnInitState) {
    case ROI_WAIT_START:
        if (FwkTm_GetDelayMs(m_ReadOnInitTimeStamp) > g_cnRoiStartDelayMs) {
            m_ReadOnInitGoNo = 0;
            m_ReadOnInitState = ROI_NEXT;
        }
        break;
    case ROI_STOPPED:
    case ROI_IDLE:
        break;
    case ROI_NEXT:
        // One object per call; only objects without a valid value and with all read on init bits
        // enabled are read.
        ++m_ReadOnInitGoNo;
        if (m_ReadOnInitGoNo > m_nGoCount) {
            m_ReadOnInitGoNo = 0;
            m_ReadOnInitState = ROI_IDLE;
        } else if ((m_pGoRamFlags[m_ReadOnInitGoNo] & GO_FLAG_VALID) == 0 &&
                   KnxAl_IsEnabled(m_ReadOnInitGoNo, g_cnCfgReadOnInit)) {
            // A failed request leaves the state at NEXT, so the next call moves on to the
            // following object.
            if (KnxAl_RequestValueRead(m_ReadOnInitGoNo)) {
                m_ReadOnInitState = ROI_WAIT_SENT;
                m_ReadOnInitTimeStamp = FwkTm_GetTimeMs();
            } else {
                FwkTrace_Printf(stderr, "Error: ROI failed %u\n", static_cast<unsigned>(m_ReadOnInitGoNo));
            }
        }
        break;
    case ROI_WAIT_SENT:
        // The request has left once the object's transmission state is GO_TRANS_IDLE_ERROR or
        // lower.
        if (KnxAl_GetTransState(m_ReadOnInitGoNo) <= GO_TRANS_IDLE_ERROR) {
            m_ReadOnInitState = ROI_WAIT_RESPONSE;
            m_ReadOnInitTimeStamp = FwkTm_GetTimeMs();
        } else if (FwkTm_GetDelayMs(m_ReadOnInitTimeStamp) > g_cnRoiSendTimeoutMs) {
            FwkTrace_Printf(stderr, "%s", "ROI send timeout\n");
            m_ReadOnInitState = ROI_NEXT;
        }
        break;
    case ROI_WAIT_RESPONSE:
        // A response that makes the value valid ends the wait early; a timeout moves on without
        // asking again.
        if ((m_pGoRamFlags[m_ReadOnInitGoNo] & GO_FLAG_VALID) != 0) {
            m_ReadOnInitState = ROI_NEXT;
        } else if (FwkTm_GetDelayMs(m_ReadOnInitTimeStamp) > g_cnRoiResponseTimeoutMs) {
            FwkTrace_Printf(stderr, "%s", "Warning: No response in ROI\n");
            m_ReadOnInitState = ROI_NEXT;
        }
        break;
    default:
        FwkTrace_Printf(stderr, "%s", "KnxAl_ProcessReadOnInit: Unknown state\n");
        // An unknown state stops read on init until KnxAl_Init or KnxAl_Close sets it again.
        m_ReadOnInitState = ROI_STOPPED;
        break;
    }
}

// Reads the object's value into the conversion buffer when its size is the datapoint's.
gvdr_t KnxAl_GetValueIntern(std::uint16_t nGoNo, unsigned nSize)
{
    // Copies the raw value into m_pValueBuffer and returns the object's valid, updated and changed
    // bits; the update flag is left set.
    if (!KnxAl_IsActive("KnxAl_GetValueIntern")) {
        return GVDR_ERROR;
    }
    if (!KnxAl_IsNoValid(nGoNo)) {
        FwkTrace_Printf(stderr, "%s", "KnxAl_GetValue(): Inv. GoNo\n");
        return GVDR_ERROR;
    }
    // A getter for a datapoint whose size differs from the object's buffer length fails instead of
    // reading a different number of bytes.
    if (KnxTbl_GetGoBufferLength(nGoNo) != nSize) {
        FwkTrace_Printf(stderr, "%s", "KnxAl_GetValueIntern() size does not match\n");
        return GVDR_ERROR;
    }
    if (!KnxAl_GetValue(nGoNo, m_pValueBuffer, false)) {
        return GVDR_ERROR;
    }
    return static_cast<gvdr_t>(m_pGoRamFlags[nGoNo] & g_cnValueBits);
}

// The setters' counterpart: the object's size must be the datapoint's.
bool_t KnxAl_CheckSetSize(std::uint16_t nGoNo, unsigned nSize)
{
    // The traces name the setters, whose shared check this is.
    if (!KnxAl_IsActive("KnxAl_SetValue")) {
        return false;
    }
    if (!KnxAl_IsNoValid(nGoNo)) {
        FwkTrace_Printf(stderr, "%s", "KnxAl_SetValue(): Inv. GoNo\n");
        return false;
    }
    if (KnxTbl_GetGoBufferLength(nGoNo) != nSize) {
        FwkTrace_Printf(stderr, "%s", "KnxAl_SetValueIntern() size does not match\n");
        return false;
    }
    return true;
}

template <typename T, typename Conv>
gvdr_t KnxAl_GetTyped(std::uint16_t nGoNo, unsigned nSize, T* pValue, Conv fnConvert)
{
    const gvdr_t nState = KnxAl_GetValueIntern(nGoNo, nSize);
    // A null target or a failed conversion also yields GVDR_ERROR, although the raw value was
    // read.
    if (nState == GVDR_ERROR || pValue == nullptr || !fnConvert(m_pValueBuffer, pValue)) {
        return GVDR_ERROR;
    }
    return nState;
}

template <typename T, typename Conv>
bool_t KnxAl_SetTyped(std::uint16_t nGoNo, unsigned nSize, T value, Conv fnConvert, bool_t bSetTrans)
{
    // The value is converted into the shared buffer before anything is written, so a failed
    // conversion leaves the object untouched.
    if (!KnxAl_CheckSetSize(nGoNo, nSize) || !fnConvert(value, m_pValueBuffer)) {
        return false;
    }
    return KnxAl_SetValue(nGoNo, m_pValueBuffer, bSetTrans);
}

}  // namespace

void KnxAl_ConnectSenderFilter(bool_t (*pfnCheckSenderFilter)(std::uint16_t nSenderAddr))
{
    // KnxAl_OnGroupDataInd calls this filter with the source address of every indication.
    m_pfnCheckSenderFilter = pfnCheckSenderFilter;
}

bool_t KnxAl_Init()
{
    // Registration comes first, so HasWork and MsUntilDue are known to power management even when
    // the checks below fail.
    FwkPwrMgm_RegisterWork({"the application layer", HasWork, MsUntilDue});
    m_pGoRamFlags = nullptr;
    m_nGoCount = 0;
    m_ReadOnInitState = ROI_IDLE;
    m_ReadOnInitGoNo = 0;
    m_nNextSendSearchGoNo = 0;
    m_nNextUpdateSearchGoNo = 0;
    m_pResponse.fill(0);
    m_nResponseGoNo = 0;
    // A full period of credits: a burst may leave right away.
    m_nSendCredits = 0xFFFF;
    m_nCreditsTimeStamp = FwkTm_GetTimeMs();
    KnxAlQue_Init();
    // Load states and checksums must all pass; otherwise the flag pointer stays null and the
    // module stays inactive.
    if (!KnxRun_CheckLoadStates() || !KnxTblAdv_CheckLoadStateAdvTables() || !KnxMem_CheckAllChecksums()) {
        FwkTrace_Printf(stderr, "%s", "KnxAl_Init() Init or check load states error!\n");
        return false;
    }
    const std::uint16_t nGoCount = KnxTbl_GetGoCount();
    if (nGoCount > KNXTBL_MAX_GO) {
        FwkTrace_Printf(stderr, "%s", "KnxAl_Init() GO count out of range!\n");
        return false;
    }
    // One flag byte more than objects, for the unused index 0.
    std::uint8_t* pFlags = KnxRam_GetPointer(REF_GO_RAM_FLAGS, nGoCount + 1u);
    if (pFlags == nullptr) {
        FwkTrace_Printf(stderr, "%s", "KnxAl_Init() Failed to get pointer to RAM flags\n");
        return false;
    }
    std::memset(pFlags, 0, nGoCount + 1u);
    // The flag pointer is set last: only full success makes the module active.
    m_pGoRamFlags = pFlags;
    m_nGoCount = nGoCount;
    m_pUnconfirmed.fill(0);
    // Read on init's start delay counts from here.
    m_ReadOnInitState = ROI_WAIT_START;
    m_ReadOnInitTimeStamp = FwkTm_GetTimeMs();
    return true;
}

bool_t KnxAl_Close()
{
    // Nulling the flag pointer makes every guarded call fail until the next KnxAl_Init; the flag
    // memory itself is not touched.
    m_nGoCount = 0;
    m_pGoRamFlags = nullptr;
    m_ReadOnInitState = ROI_IDLE;
    m_pResponse.fill(0);
    m_nResponseGoNo = 0;
    // Nothing could drain the queues while closed, and the soft start waits for them.
    KnxAlQue_ClearTransQueue();
    KnxAlQue_ClearUpdateQueue();
    return true;
}

bool_t KnxAl_IsOpen() { return m_pGoRamFlags != nullptr; }

bool_t KnxAl_IsIdle()
{
    // Read on init is not counted here; HasWork adds it.
    return KnxAlQue_GetTransmitCount() == 0 && KnxAlQue_GetUpdateCount() == 0 && m_pResponse[KNXMSG_POS_LEN] == 0;
}

void KnxAl_OnUpFrame(std::uint8_t* pBufferUp)
{
    // The length byte is zeroed at the end on every path, so the up buffer is handed back free
    // even when the frame is refused.
    if (!KnxAl_IsOpen()) {
        FwkTrace_Printf(stderr, "%s", "KnxAl_OnUpFrame(): Module not active\n");
    } else if (pBufferUp[KNXMSG_POS_CODE] == MC_T_DATA_GROUP_IND) {
        if (KnxAl_IsFrameSound(pBufferUp)) {
            KnxAl_OnGroupDataInd(pBufferUp);
        }
    } else if (pBufferUp[KNXMSG_POS_CODE] == MC_T_DATA_GROUP_CON) {
        if (KnxAl_IsFrameSound(pBufferUp)) {
            KnxAl_OnGroupDataCon(pBufferUp);
        }
    } else {
        FwkTrace_Printf(stderr, "%s", "KnxAl_OnUpFrame(): Illegal service code\n");
    }
    pBufferUp[KNXMSG_POS_LEN] = 0;
}

bool_t KnxAl_GetDownFrame(std::uint8_t* pBufferDn)
{
    if (!KnxAl_IsOpen()) {
        return false;
    }
    // A waiting answer goes first and bypasses the rate check and the credits.
    if (m_pResponse[KNXMSG_POS_LEN] != 0) {
        std::memcpy(pBufferDn, m_pResponse.data(), KNXMSG_SIZE);
        m_pResponse.fill(0);
        KnxAl_NoteHandedDown(m_nResponseGoNo);
        return true;
    }
    std::uint16_t nCost = 0;
    // Over the rate nothing is sent, and read on init does not advance either.
    if (!KnxAl_CheckTelRateLimitation(&nCost)) {
        return false;
    }
    const std::uint16_t nGoNo = KnxAl_GetNextSendObject();
    if (nGoNo == 0) {
        KnxAl_ProcessReadOnInit();
        return false;
    }
    // Credits are spent once an object is chosen, even if building its frame fails below.
    m_nSendCredits = static_cast<std::uint16_t>(m_nSendCredits - nCost);
    if (!KnxAl_BuildRequestFrame(nGoNo, pBufferDn)) {
        KnxAl_SetTransState(nGoNo, GO_TRANS_IDLE_ERROR);
        pBufferDn[KNXMSG_POS_LEN] = 0;
        return false;
    }
    KnxAl_SetTransState(nGoNo, GO_TRANS_TRANSMITTING);
    pBufferDn[KNXMSG_POS_TPCI] = 0x00;
    // A read request goes out as a read without value, with L = 1.
    if ((m_pGoRamFlags[nGoNo] & GO_FLAG_READ_REQ) != 0) {
        pBufferDn[KNXMSG_POS_APCI] = 0x00;
        KnxAl_NoteHandedDown(nGoNo);
        return true;
    }
    // Write code; KnxAl_AddValueToFrame ORs a short value into the low bits.
    pBufferDn[KNXMSG_POS_APCI] = 0x80;
    if (!KnxAl_AddValueToFrame(nGoNo, pBufferDn)) {
        KnxAl_SetTransState(nGoNo, GO_TRANS_IDLE_ERROR);
        pBufferDn[KNXMSG_POS_LEN] = 0;
        return false;
    }
    KnxAl_NoteHandedDown(nGoNo);
    return true;
}

bool_t KnxAl_IsGoConfigEnabled(std::uint16_t nGoNo, std::uint8_t nConfig)
{
    return KnxAl_IsEnabled(nGoNo, nConfig);
}

bool_t KnxAl_IsGoNoValid(std::uint16_t nGoNo) { return KnxAl_IsNoValid(nGoNo); }

// These three value queries return false while closed or for an invalid number, without a trace.
bool_t KnxAl_IsGoValueValid(std::uint16_t nGoNo)
{
    return KnxAl_IsOpen() && KnxAl_IsNoValid(nGoNo) && (m_pGoRamFlags[nGoNo] & GO_FLAG_VALID) != 0;
}

bool_t KnxAl_IsGoValueUpdated(std::uint16_t nGoNo)
{
    return KnxAl_IsOpen() && KnxAl_IsNoValid(nGoNo) && (m_pGoRamFlags[nGoNo] & GO_FLAG_UPDATED) != 0;
}

bool_t KnxAl_IsGoValueChanged(std::uint16_t nGoNo)
{
    return KnxAl_IsOpen() && KnxAl_IsNoValid(nGoNo) && (m_pGoRamFlags[nGoNo] & GO_FLAG_CHANGED) != 0;
}

// Queues a read on the object's send group address; an answer on the bus reaches the object
// through KnxAl_OnUpFrame as a response.
bool_t KnxAl_RequestValueRead(std::uint16_t nGoNo)
{
    if (!KnxAl_IsActive("KnxAl_RequestValueRead")) {
        return false;
    }
    if (!KnxAl_IsNoValid(nGoNo)) {
        FwkTrace_Printf(stderr, "%s", "KnxAl_RequestValueRead() Invalid GoNo in request\n");
        return false;
    }
    return KnxAl_Request(nGoNo, true);
}

bool_t KnxAl_RequestValueWrite(std::uint16_t nGoNo)
{
    if (!KnxAl_IsActive("KnxAl_RequestValueWrite")) {
        return false;
    }
    if (!KnxAl_IsNoValid(nGoNo)) {
        FwkTrace_Printf(stderr, "%s", "KnxAl_RequestValueWrite(): Invalid GoNo in request\n");
        return false;
    }
    return KnxAl_Request(nGoNo, false);
}

// Drops a pending transmission and reports IDLE_OK; the read request bit is left as it is.
bool_t KnxAl_ClearTransmitReq(std::uint16_t nGoNo)
{
    if (!KnxAl_IsActive("KnxAl_ClearTransmitReq")) {
        return false;
    }
    if (!KnxAl_IsNoValid(nGoNo)) {
        FwkTrace_Printf(stderr, "%s", "KnxAl_ClearTransmitReq(): Inv. GoNo\n");
        return false;
    }
    KnxAlQue_ClearTransmit(nGoNo);
    KnxAl_SetTransState(nGoNo, GO_TRANS_IDLE_OK);
    return true;
}

// Sets every object to IDLE_OK, including any in TRANSMITTING, and empties the transmit queue.
bool_t KnxAl_ClearAllTransmitReq()
{
    if (!KnxAl_IsActive("KnxAl_ClearAllTransmitReq")) {
        return false;
    }
    for (std::uint16_t nGoNo = 1; nGoNo <= m_nGoCount; ++nGoNo) {
        KnxAl_SetTransState(nGoNo, GO_TRANS_IDLE_OK);
    }
    KnxAlQue_ClearTransQueue();
    return true;
}

std::uint16_t KnxAl_GetTransmitCount() { return KnxAlQue_GetTransmitCount(); }

// Names the next updated object and leaves its UPDATED flag set for the caller to clear, for
// example through KnxAl_GetValue with bClearUpdate; after a spilled queue the flags are searched
// round-robin.
bool_t KnxAl_GetUpdatedGo(std::uint16_t* pnGoNo)
{
    if (!KnxAl_IsActive("KnxAl_GetUpdatedGo") || pnGoNo == nullptr) {
        return false;
    }
    std::uint16_t nGoNo = 0;
    switch (KnxAlQue_GetUpdatedGo(&nGoNo)) {
    case QUEUE_SPILLED:
        FwkTrace_Printf(stderr, "%s", "KnxAlQue_GetUpdatedGo(): Warning Queue spilled\n");
        nGoNo = KnxAl_SearchRoundRobin(&m_nNextUpdateSearchGoNo,
                                       [](std::uint16_t n) { return (m_pGoRamFlags[n] & GO_FLAG_UPDATED) != 0; });
        if (nGoNo == 0) {
            KnxAlQue_ClearUpdateQueue();
            return false;
        }
        *pnGoNo = nGoNo;
        return true;
    case QUEUE_VALID:
        if (!KnxAl_IsNoValid(nGoNo) || (m_pGoRamFlags[nGoNo] & GO_FLAG_UPDATED) == 0) {
            FwkTrace_Printf(stderr, "%s", "Error: Ram flags update inconsistent\n");
        }
        *pnGoNo = nGoNo;
        return true;
    default:
        return false;
    }
}

bool_t KnxAl_SetUpdate(std::uint16_t nGoNo, std::uint8_t nValueUpdateEvent)
{
    if (!KnxAl_IsActive("KnxAl_SetUpdate")) {
        return false;
    }
    if (!KnxAl_IsNoValid(nGoNo)) {
        FwkTrace_Printf(stderr, "%s", "KnxAl_SetUpdate(): Inv. GoNo\n");
        return false;
    }
    // Only the three update events are accepted; each replaces the value bits as a whole.
    if (nValueUpdateEvent != GO_UPD_INVALID && nValueUpdateEvent != GO_UPD_UPDATED &&
        nValueUpdateEvent != GO_UPD_CHANGED) {
        FwkTrace_Printf(stderr, "%s", "KnxAl_SetUpdate(): Illegal update event\n");
        return false;
    }
    KnxAlQue_SetUpdate(nGoNo);
    // Only the value state changes: a pending read or a transmission in flight stays as it is.
    m_pGoRamFlags[nGoNo] = static_cast<std::uint8_t>((m_pGoRamFlags[nGoNo] & ~g_cnValueBits) | nValueUpdateEvent);
    return true;
}

bool_t KnxAl_ClearUpdate(std::uint16_t nGoNo)
{
    if (!KnxAl_IsActive("KnxAl_ClearUpdate")) {
        return false;
    }
    if (!KnxAl_IsNoValid(nGoNo)) {
        FwkTrace_Printf(stderr, "%s", "KnxAl_ClearUpdate(): Inv. GoNo\n");
        return false;
    }
    KnxAlQue_ClearUpdate(nGoNo);
    m_pGoRamFlags[nGoNo] &= static_cast<std::uint8_t>(~GO_FLAG_UPDATED);
    return true;
}

bool_t KnxAl_ClearAllUpdate()
{
    if (!KnxAl_IsActive("KnxAl_ClearAllUpdate")) {
        return false;
    }
    for (std::uint16_t nGoNo = 1; nGoNo <= m_nGoCount; ++nGoNo) {
        m_pGoRamFlags[nGoNo] &= static_cast<std::uint8_t>(~GO_FLAG_UPDATED);
    }
    KnxAlQue_ClearUpdateQueue();
    return true;
}

std::uint16_t KnxAl_GetUpdateCount() { return KnxAlQue_GetUpdateCount(); }

bool_t KnxAl_ClearState(std::uint16_t nGoNo)
{
    if (!KnxAl_IsActive("KnxAl_ClearState")) {
        return false;
    }
    if (!KnxAl_IsNoValid(nGoNo)) {
        FwkTrace_Printf(stderr, "%s", "KnxAl_ClearState(): GO no. not valid\n");
        return false;
    }
    // Queue entries are removed before the flags are zeroed, so no queue keeps an object whose
    // flags no longer show it waiting.
    if (KnxAl_GetTransState(nGoNo) == GO_TRANS_REQUEST) {
        KnxAl_ClearTransmitReq(nGoNo);
    }
    if ((m_pGoRamFlags[nGoNo] & GO_FLAG_UPDATED) != 0) {
        KnxAl_ClearUpdate(nGoNo);
    }
    m_pGoRamFlags[nGoNo] = 0;
    return true;
}

bool_t KnxAl_ClearAllStates()
{
    if (!KnxAl_IsActive("KnxAl_ClearAllStates")) {
        return false;
    }
    // Zeroes every flag byte, index 0 included, and empties both queues, so no removal per object
    // is needed.
    std::memset(m_pGoRamFlags, 0, m_nGoCount + 1u);
    KnxAlQue_ClearTransQueue();
    KnxAlQue_ClearUpdateQueue();
    return true;
}

std::uint8_t KnxAl_GetRamFlags(std::uint16_t nGoNo)
{
    if (!KnxAl_IsActive("KnxAl_GetRamFlags")) {
        return GO_UPD_ERROR;
    }
    if (!KnxAl_IsNoValid(nGoNo)) {
        FwkTrace_Printf(stderr, "%s", "KnxAl_GetRamFlags(): Inv. GoNo\n");
        return GO_UPD_ERROR;
    }
    // Only the low six flag bits are reported.
    return m_pGoRamFlags[nGoNo] & 0x3F;
}

// Sets the transmission state directly without touching the queue; only the bits within
// GO_FLAG_TRANS_MASK are taken from nStatus.
bool_t KnxAl_SetRamFlagsStatus(std::uint16_t nGoNo, std::uint8_t nStatus)
{
    if (!KnxAl_IsActive("KnxAl_SetRamFlagsStatus")) {
        return false;
    }
    if (!KnxAl_IsNoValid(nGoNo)) {
        FwkTrace_Printf(stderr, "%s", "KnxAl_SetRamFlagsStatus: Inv. GoNo\n");
        return false;
    }
    KnxAl_SetTransState(nGoNo, nStatus);
    return true;
}

bool_t KnxAl_GetValue(std::uint16_t nGoNo, std::uint8_t* pBuffer, bool_t bClearUpdate)
{
    if (!KnxAl_IsActive("KnxAl_GetValue")) {
        return false;
    }
    if (!KnxAl_IsNoValid(nGoNo) || pBuffer == nullptr) {
        FwkTrace_Printf(stderr, "%s", "KnxAl_GetValue(): Inv. GoNo\n");
        return false;
    }
    // The update flag and queue entry are cleared before the value is read.
    if (bClearUpdate) {
        KnxAl_ClearUpdate(nGoNo);
    }
    const vmmref_t nRef = KnxTbl_GetGoValueRef(nGoNo);
    const std::uint8_t nLength = KnxTbl_GetGoBufferLength(nGoNo);
    if (nRef == 0 || nLength == 0 || !KnxMem_ReadArea(nRef, pBuffer, nLength)) {
        FwkTrace_Printf(stderr, "%s", "Unable to get group object value\n");
        return false;
    }
    return true;
}

bool_t KnxAl_SetValue(std::uint16_t nGoNo, const std::uint8_t* pBuffer, bool_t bSetTrans)
{
    if (!KnxAl_IsActive("KnxAl_SetValue")) {
        return false;
    }
    if (!KnxAl_IsNoValid(nGoNo) || pBuffer == nullptr) {
        FwkTrace_Printf(stderr, "%s", "KnxAl_SetValue(): Inv. GoNo\n");
        return false;
    }
    const vmmref_t nRef = KnxTbl_GetGoValueRef(nGoNo);
    const std::uint8_t nLength = KnxTbl_GetGoBufferLength(nGoNo);
    if (nRef == 0 || nLength == 0 || !KnxMem_WriteArea(nRef, pBuffer, nLength)) {
        FwkTrace_Printf(stderr, "%s", "KnxAl_SetValue(): Unable to set group object value\n");
        return false;
    }
    // A pending update report is withdrawn, since the value now comes from the application itself.
    if ((m_pGoRamFlags[nGoNo] & GO_FLAG_UPDATED) != 0) {
        KnxAlQue_ClearUpdate(nGoNo);
    }
    // Valid, neither updated nor changed. A request or transmission in flight is kept: its
    // confirmation must still find the object transmitting.
    const std::uint8_t nTrans = KnxAl_GetTransState(nGoNo);
    const bool_t bInFlight = nTrans == GO_TRANS_TRANSMITTING || nTrans == GO_TRANS_REQUEST;
    m_pGoRamFlags[nGoNo] = static_cast<std::uint8_t>(
        GO_FLAG_VALID | (bInFlight ? (m_pGoRamFlags[nGoNo] & (GO_FLAG_TRANS_MASK | GO_FLAG_READ_REQ)) : 0));
    // With bSetTrans the object is queued as a write, which also clears a pending read request.
    return bSetTrans ? KnxAl_RequestValueWrite(nGoNo) : true;
}

// Single-byte getter without conversion; the object's buffer must be one byte long.
gvdr_t KnxAl_GetValueDptByte(std::uint16_t nGoNo, std::uint8_t* pnValue)
{
    return KnxAl_GetTyped(nGoNo, 1, pnValue, [](const std::uint8_t* p, std::uint8_t* pn) -> bool_t {
        *pn = p[0];
        return true;
    });
}
// Each typed getter checks the object's size against the datapoint's and converts from the shared
// buffer.
gvdr_t KnxAl_GetValueDpt07(std::uint16_t nGoNo, std::uint16_t* pnValue)
{
    return KnxAl_GetTyped(nGoNo, KNXDPT_SIZE_07, pnValue, KnxDpt_Dpt07ToUint16);
}
gvdr_t KnxAl_GetValueDpt08(std::uint16_t nGoNo, std::int16_t* pnValue)
{
    return KnxAl_GetTyped(nGoNo, KNXDPT_SIZE_08, pnValue, KnxDpt_Dpt08ToSint16);
}
gvdr_t KnxAl_GetValueDpt09(std::uint16_t nGoNo, float* pfValue)
{
    return KnxAl_GetTyped(nGoNo, KNXDPT_SIZE_09, pfValue, KnxDpt_Dpt09ToFloat32);
}
gvdr_t KnxAl_GetValueDpt09Sint32(std::uint16_t nGoNo, std::int32_t* pnValue)
{
    return KnxAl_GetTyped(nGoNo, KNXDPT_SIZE_09, pnValue, KnxDpt_Dpt09ToSint32);
}
gvdr_t KnxAl_GetValueDpt10(std::uint16_t nGoNo, TAG_TIME_OF_DAY* psValue)
{
    return KnxAl_GetTyped(nGoNo, KNXDPT_SIZE_10, psValue, KnxDpt_Dpt10ToTimeOfDay);
}
gvdr_t KnxAl_GetValueDpt11(std::uint16_t nGoNo, TAG_DATE* psValue)
{
    return KnxAl_GetTyped(nGoNo, KNXDPT_SIZE_11, psValue, KnxDpt_Dpt11ToDate);
}
gvdr_t KnxAl_GetValueDpt12(std::uint16_t nGoNo, std::uint32_t* pnValue)
{
    return KnxAl_GetTyped(nGoNo, KNXDPT_SIZE_12, pnValue, KnxDpt_Dpt12ToUint32);
}
gvdr_t KnxAl_GetValueDpt13(std::uint16_t nGoNo, std::int32_t* pnValue)
{
    return KnxAl_GetTyped(nGoNo, KNXDPT_SIZE_13, pnValue, KnxDpt_Dpt13ToSint32);
}
gvdr_t KnxAl_GetValueDpt14(std::uint16_t nGoNo, float* pfValue)
{
    return KnxAl_GetTyped(nGoNo, KNXDPT_SIZE_14, pfValue, KnxDpt_Dpt14ToFloat32);
}
gvdr_t KnxAl_GetValueDpt15(std::uint16_t nGoNo, TAG_ACCESS_DATA* psValue)
{
    return KnxAl_GetTyped(nGoNo, KNXDPT_SIZE_15, psValue, KnxDpt_Dpt15ToAccessData);
}
gvdr_t KnxAl_GetValueDpt19(std::uint16_t nGoNo, TAG_DATE_TIME* psValue)
{
    return KnxAl_GetTyped(nGoNo, KNXDPT_SIZE_19, psValue, KnxDpt_Dpt19ToDateTime);
}

// Single-byte setter without conversion; the object's buffer must be one byte long.
bool_t KnxAl_SetValueDptByte(std::uint16_t nGoNo, std::uint8_t nValue, bool_t bSetTrans)
{
    return KnxAl_SetTyped(nGoNo, 1, nValue, [](std::uint8_t n, std::uint8_t* p) -> bool_t {
        p[0] = n;
        return true;
    }, bSetTrans);
}
bool_t KnxAl_SetValueDpt07(std::uint16_t nGoNo, std::uint16_t nValue, bool_t bSetTrans)
{
    return KnxAl_SetTyped(nGoNo, KNXDPT_SIZE_07, nValue, KnxDpt_Uint16ToDpt07, bSetTrans);
}
bool_t KnxAl_SetValueDpt08(std::uint16_t nGoNo, std::int16_t nValue, bool_t bSetTrans)
{
    return KnxAl_SetTyped(nGoNo, KNXDPT_SIZE_08, nValue, KnxDpt_Sint16ToDpt08, bSetTrans);
}
bool_t KnxAl_SetValueDpt09(std::uint16_t nGoNo, float fValue, bool_t bSetTrans)
{
    return KnxAl_SetTyped(nGoNo, KNXDPT_SIZE_09, fValue, KnxDpt_Float32ToDpt09, bSetTrans);
}
bool_t KnxAl_SetValueSint32Dpt09(std::uint16_t nGoNo, std::int32_t nValue, bool_t bSetTrans)
{
    return KnxAl_SetTyped(nGoNo, KNXDPT_SIZE_09, nValue, KnxDpt_Sint32ToDpt09, bSetTrans);
}
// The struct setters reject a null pointer before any size check or conversion.
bool_t KnxAl_SetValueDpt10(std::uint16_t nGoNo, const TAG_TIME_OF_DAY* psValue, bool_t bSetTrans)
{
    return psValue != nullptr && KnxAl_SetTyped(nGoNo, KNXDPT_SIZE_10, psValue, KnxDpt_TimeOfDayToDpt10, bSetTrans);
}
bool_t KnxAl_SetValueDpt11(std::uint16_t nGoNo, const TAG_DATE* psValue, bool_t bSetTrans)
{
    return psValue != nullptr && KnxAl_SetTyped(nGoNo, KNXDPT_SIZE_11, psValue, KnxDpt_DateToDpt11, bSetTrans);
}
bool_t KnxAl_SetValueDpt12(std::uint16_t nGoNo, std::uint32_t nValue, bool_t bSetTrans)
{
    return KnxAl_SetTyped(nGoNo, KNXDPT_SIZE_12, nValue, KnxDpt_Uint32ToDpt12, bSetTrans);
}
bool_t KnxAl_SetValueDpt13(std::uint16_t nGoNo, std::int32_t nValue, bool_t bSetTrans)
{
    return KnxAl_SetTyped(nGoNo, KNXDPT_SIZE_13, nValue, KnxDpt_Sint32ToDpt13, bSetTrans);
}
bool_t KnxAl_SetValueDpt14(std::uint16_t nGoNo, float fValue, bool_t bSetTrans)
{
    return KnxAl_SetTyped(nGoNo, KNXDPT_SIZE_14, fValue, KnxDpt_Float32ToDpt14, bSetTrans);
}
bool_t KnxAl_SetValueDpt15(std::uint16_t nGoNo, const TAG_ACCESS_DATA* psValue, bool_t bSetTrans)
{
    return psValue != nullptr && KnxAl_SetTyped(nGoNo, KNXDPT_SIZE_15, psValue, KnxDpt_AccessDataToDpt15, bSetTrans);
}
bool_t KnxAl_SetValueDpt19(std::uint16_t nGoNo, const TAG_DATE_TIME* psValue, bool_t bSetTrans)
{
    return psValue != nullptr && KnxAl_SetTyped(nGoNo, KNXDPT_SIZE_19, psValue, KnxDpt_DateTimeToDpt19, bSetTrans);
}

// Sends update events to pfnAppEntry instead of KnxRun_CallAppEntry; passing nullptr restores the
// normal route.
void KnxAl_SetAppEntryForTest(std::uint8_t (*pfnAppEntry)(std::uint16_t nCode, void* pData))
{
    m_pfnAppEntry = pfnAppEntry;
}
