/*
 * Serves two function properties: one switches a 30-second diagnostic mode on and off and reports
 * it, the other dispatches group-object diagnostic services. Those services read an object's
 * configuration or value, set or send its value, queue a group read or write telegram 100 ms
 * later, or limit the accepted senders. Every property handler here answers in the request's
 * output elements and return code and returns true, so a failed service travels as a result code
 * and not as a failed call. The mode flag, its start time and the sender limit are file-level
 * state shared by the mode property, the sender filter and the limit service; switching the mode
 * on clears the limit.
 */
#include "KnxGrObjDiag.h"

#include "FwkPwrMgm.h"
#include "FwkTm.h"
#include "FwkTrace.h"
#include "KnxAl.h"
#include "KnxLc.h"
#include "KnxMsg.h"
#include "KnxPropCore.h"
#include "KnxRun.h"
#include "KnxTbl.h"

#include <cstring>

namespace {

// The mode lasts this long after it is switched on; the same number is reported as the remaining
// time at the start.
constexpr std::uint32_t g_cnDiagnosticModeSec = 30;
// Application load-control object; the mode can only be switched on while this object is loaded
// and running.
constexpr std::uint8_t g_cnAppObjectIdx = 4;
constexpr std::uint8_t g_cnRunStateRunning = 1;

// Result codes of the diagnostic-mode property.
constexpr std::uint8_t DIAG_RC_SUCCESS = 0x20;
// Answered for any diagnostic-mode request that is not a valid command or state read.
constexpr std::uint8_t DIAG_RC_NOT_EXECUTED = 0xA0;

// Result codes of the group object diagnostics.
constexpr std::uint8_t DIAG_RC_ACCEPTED = 0x00;
constexpr std::uint8_t DIAG_RC_VALUE = 0x21;
constexpr std::uint8_t DIAG_RC_BAD_GO = 0xA1;
constexpr std::uint8_t DIAG_RC_NOT_ENABLED = 0xA2;
constexpr std::uint8_t DIAG_RC_BAD_LENGTH = 0xA3;
constexpr std::uint8_t DIAG_RC_UNKNOWN_SERVICE = 0xF2;
constexpr std::uint8_t DIAG_RC_MODE_OFF = 0xF3;
// Also used when a value plus its four-octet header exceeds the room in the response.
constexpr std::uint8_t DIAG_RC_NO_ROOM = 0xF4;
constexpr std::uint8_t DIAG_RC_PARAM = 0xF8;
constexpr std::uint8_t DIAG_RC_NO_BUFFER = 0xF9;
constexpr std::uint8_t DIAG_RC_ERROR = 0xFF;

// Config answer: service echo, two octets of object number, flags, config byte, value type and
// four zero octets.
constexpr std::uint8_t g_cnGoConfigLength = 10;
constexpr std::uint32_t g_cnSendDelayMs = 100;
// Value octets a group telegram carries at most: L = 1 + value octets stays within the stack message.
constexpr std::uint8_t g_cnMaxTelegramValue = KNXMSG_LEN_MAX_SEND - KNXMSG_POS_DATA + 1;
static_assert(g_cnMaxTelegramValue == 54);

// While the mode is on, the timestamp (seconds) marks when it began, and a non-zero limit is the
// only sender CheckSenderFilter lets through.
bool_t m_bDiagnosticMode = false;
std::uint32_t m_nDiagnosticTimestamp = 0;
std::uint16_t m_nLimitSenderIa = 0;

void Trace(const char* sText) { FwkTrace_Printf(stderr, "%s", sText); }

// Records the result code, traces if given and always reports the request as handled, so a refused
// service is still answered.
bool_t Result(TAG_PROP_REQ* pReq, std::uint8_t nCode, const char* sTrace)
{
    if (sTrace != nullptr) {
        Trace(sTrace);
    }
    pReq->nReturnCode = nCode;
    return true;
}

// A request of the wrong length: nothing but the result code is answered.
bool_t LengthError(TAG_PROP_REQ* pReq, const char* sTrace)
{
    // Dropping the output also drops the service echo written by KnxGrObjDiag_OnGoDiagnostic.
    pReq->nDataLengthOut = 0;
    return Result(pReq, DIAG_RC_ERROR, sTrace);
}

// Object numbers and group addresses arrive high octet first, e.g. 0x01,0x2C gives 300.
std::uint16_t GetBe16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }

// Result 0x21 with object number, RAM flags and value. The value is read first so that a
// failure leaves the output as it was; a value that does not fit the response is refused.
bool_t ValueResponse(TAG_PROP_REQ* pReq, std::uint16_t nGoNo, const char* sGetError)
{
    // Example: a 2-octet value of object 0x0102 answers service echo, 0x01, 0x02, flags, v0, v1
    // with length 6, so nMaxDataInResp must be at least 6.
    const std::uint8_t nLength = KnxTbl_GetGoBufferLength(nGoNo);
    if (nLength + 4u > pReq->nMaxDataInResp) {
        return Result(pReq, DIAG_RC_NO_ROOM, "Error: value too long for the response in KnxGrObjDiag_OnGoDiagnostic\n");
    }
    std::uint8_t pValue[KNXTBL_MAX_VALUE_SIZE] = {};
    if (nLength > sizeof pValue || !KnxAl_GetValue(nGoNo, pValue, false)) {
        return Result(pReq, DIAG_RC_ERROR, sGetError);
    }
    std::uint8_t* pOut = pReq->pElementsOut;
    pOut[1] = static_cast<std::uint8_t>(nGoNo >> 8);
    pOut[2] = static_cast<std::uint8_t>(nGoNo);
    // Only the low four bits of the RAM flags are reported.
    pOut[3] = KnxAl_GetRamFlags(nGoNo) & 0x0F;
    std::memcpy(pOut + 4, pValue, nLength);
    pReq->nDataLengthOut = static_cast<std::uint8_t>(nLength + 4);
    return Result(pReq, DIAG_RC_VALUE, nullptr);
}

bool_t OnGetGoConfig(TAG_PROP_REQ* pReq)
{
    if (pReq->nDataLengthIn != 4) {
        return LengthError(pReq, nullptr);
    }
    // Octets 0 and 1 are the zero octet and the service number, already checked by the dispatcher;
    // the object number follows.
    const std::uint16_t nGoNo = GetBe16(pReq->pElementsIn + 2);
    if (!KnxAl_IsGoNoValid(nGoNo)) {
        return Result(pReq, DIAG_RC_BAD_GO, "Error: bad GO number in KnxGrObjDiag_OnGD_GetGoConfig\n");
    }
    std::uint8_t* pOut = pReq->pElementsOut;
    // Octets 6 to 9 stay zero; octet 0 keeps the service echo.
    std::memset(pOut + 1, 0, g_cnGoConfigLength - 1);
    pOut[1] = static_cast<std::uint8_t>(nGoNo >> 8);
    pOut[2] = static_cast<std::uint8_t>(nGoNo);
    // No security flags in this device; bit 2 tells whether the object has a sending address.
    pOut[3] = KnxTbl_GetSendConnNo(nGoNo) != 0 ? 0x04 : 0x00;
    pOut[4] = KnxTbl_GetGoConfigByte(nGoNo);
    pOut[5] = KnxTbl_GetGoValueType(nGoNo);
    pReq->nDataLengthOut = g_cnGoConfigLength;
    return Result(pReq, DIAG_RC_SUCCESS, nullptr);
}

bool_t OnGetGoValue(TAG_PROP_REQ* pReq)
{
    if (pReq->nDataLengthIn != 4) {
        return LengthError(pReq, nullptr);
    }
    const std::uint16_t nGoNo = GetBe16(pReq->pElementsIn + 2);
    if (!KnxAl_IsGoNoValid(nGoNo)) {
        return Result(pReq, DIAG_RC_BAD_GO, "Error: bad GO number in KnxGrObjDiag_OnGD_GetGoValue\n");
    }
    return ValueResponse(pReq, nGoNo, "Error: get value in KnxGrObjDiag_OnGD_GetGoValue\n");
}

bool_t OnSetGoValue(TAG_PROP_REQ* pReq)
{
    if (pReq->nDataLengthIn < 4) {
        return LengthError(pReq, nullptr);
    }
    const std::uint16_t nGoNo = GetBe16(pReq->pElementsIn + 2);
    if (!KnxAl_IsGoNoValid(nGoNo)) {
        return Result(pReq, DIAG_RC_BAD_GO, "Error: bad GO number in KnxGrObjDiag_OnGD_SetGoValue\n");
    }
    // The object needs both the communication and the write flag in its configuration.
    if (!KnxAl_IsGoConfigEnabled(nGoNo, GO_CFG_COMM | GO_CFG_WRITE)) {
        return Result(pReq, DIAG_RC_NOT_ENABLED, "Error: GO not wr.en. in KnxGrObjDiag_OnGD_SetGoValue\n");
    }
    // The value is exactly the object's buffer, so no more than that is ever copied.
    if (pReq->nDataLengthIn - 4u != KnxTbl_GetGoBufferLength(nGoNo)) {
        return Result(pReq, DIAG_RC_BAD_LENGTH, "Error: invalid length in KnxGrObjDiag_OnGD_SetGoValue\n");
    }
    if (!KnxAl_SetValue(nGoNo, pReq->pElementsIn + 4, false)) {
        return Result(pReq, DIAG_RC_ERROR, "Error: set value in KnxGrObjDiag_OnGD_SetGoValue\n");
    }
    // A failure here comes after the value is already stored, yet it is answered as an error.
    if (!KnxAl_SetUpdate(nGoNo, GO_UPD_CHANGED)) {
        return Result(pReq, DIAG_RC_ERROR, "Error: set update in KnxGrObjDiag_OnGD_SetGoValue\n");
    }
    // The value is read back, so the answer shows what the object holds after the write.
    return ValueResponse(pReq, nGoNo, "Error: get value in KnxGrObjDiag_OnGD_SetGoValue\n");
}

bool_t OnSendGoValue(TAG_PROP_REQ* pReq)
{
    if (pReq->nDataLengthIn != 4) {
        return LengthError(pReq, nullptr);
    }
    const std::uint16_t nGoNo = GetBe16(pReq->pElementsIn + 2);
    if (!KnxAl_IsGoNoValid(nGoNo)) {
        return Result(pReq, DIAG_RC_BAD_GO, "Error: bad GO number in KnxGrObjDiag_OnGD_SendGoValue\n");
    }
    if (!KnxAl_IsGoConfigEnabled(nGoNo, GO_CFG_COMM | GO_CFG_TRANSMIT)) {
        return Result(pReq, DIAG_RC_NOT_ENABLED, "Error: not send. in KnxGrObjDiag_OnGD_SendGoValue\n");
    }
    // Only the request is made here; the answer carries the object's current value.
    if (!KnxAl_RequestValueWrite(nGoNo)) {
        return Result(pReq, DIAG_RC_ERROR, "Error: send value in KnxGrObjDiag_OnGD_SendGoValue\n");
    }
    return ValueResponse(pReq, nGoNo, "Error: get value in KnxGrObjDiag_OnGD_SetGoValue\n");
}

// A T_Data_GroupAddr.req in the delayed buffer, sent 100 ms later; false when it could not be queued.
bool_t QueueGroupTelegram(std::uint8_t* pMsg, std::uint16_t nGroupAddr, std::uint8_t nApci,
                          const std::uint8_t* pValue, std::uint8_t nValueLength)
{
    // The whole buffer is cleared so every field not set below starts at zero.
    std::memset(pMsg, 0, KNXMSG_SIZE);
    pMsg[KNXMSG_POS_CODE] = MC_T_DATA_GROUPADDR_REQ;
    pMsg[KNXMSG_POS_ADDINFO_LEN] = 0;
    pMsg[KNXMSG_POS_CTRL1] = 0x1C;
    // Source address 0 is written; the destination is the group address from the request.
    KnxMsg_SetAddr(pMsg, KNXMSG_POS_SRC, 0);
    KnxMsg_SetAddr(pMsg, KNXMSG_POS_DST, nGroupAddr);
    pMsg[KNXMSG_POS_TPCI] = 0x00;
    pMsg[KNXMSG_POS_APCI] = nApci;
    // With no value octets the telegram carries only the APCI octet and L is 1; with 3 value
    // octets L is 4 and LEN is KNXMSG_LEN_BASE + 4.
    if (nValueLength > 0) {
        std::memcpy(pMsg + KNXMSG_POS_DATA, pValue, nValueLength);
    }
    pMsg[KNXMSG_POS_L] = static_cast<std::uint8_t>(1 + nValueLength);
    pMsg[KNXMSG_POS_LEN] = static_cast<std::uint8_t>(KNXMSG_LEN_BASE + 1 + nValueLength);
    // On failure the buffer is given back here, so callers must not free it again.
    if (!KnxMsg_WriteDelayedDnMsg(pMsg, g_cnSendDelayMs)) {
        KnxMsg_Free(pMsg);
        return false;
    }
    return true;
}

bool_t OnSendGroupValueWrite(TAG_PROP_REQ* pReq)
{
    const std::uint8_t nLength = pReq->nDataLengthIn;
    const std::uint8_t* pIn = pReq->pElementsIn;
    // Input is zero, service, flags, two address octets and at least one value octet: 6 to 59
    // octets, since 59 - 5 = 54 value octets.
    if (nLength < 6 || nLength - 5u > g_cnMaxTelegramValue) {
        return LengthError(pReq, "Error: data len in KnxGrObjDiag_OnGD_SendGroupValueWrite\n");
    }
    const std::uint8_t nFlags = pIn[2];
    const std::uint16_t nGroupAddr = GetBe16(pIn + 3);
    const std::uint8_t nSecurity = nFlags & 0x03;
    // The group address must be in the address table and flag bits 2 to 6 clear; security field 2
    // is refused here, and 1 and 3 just below because no key is kept, so only 0 passes.
    if (KnxTbl_GetConnNo(nGroupAddr) == 0 || (nFlags & 0x7C) != 0 || nSecurity == 2) {
        return Result(pReq, DIAG_RC_PARAM, "Error: param in KnxGrObjDiag_OnGD_SendGroupValueWrite\n");
    }
    if (nSecurity != 0) {
        return Result(pReq, DIAG_RC_PARAM, "Error: no key in KnxGrObjDiag_OnGD_SendGroupValueWrite\n");
    }
    // The buffer is taken only after every check, so a refused request uses none.
    std::uint8_t* pMsg = KnxMsg_GetDelayedDnBufferFree();
    if (pMsg == nullptr) {
        return Result(pReq, DIAG_RC_NO_BUFFER, "Error: no buffer in KnxGrObjDiag_OnGD_SendGroupValueWrite\n");
    }
    const auto nValueLength = static_cast<std::uint8_t>(nLength - 5);
    // One value octet below 64 without flag bit 7 fits the APCI octet's low six bits: value 0x01
    // gives APCI 0x81 and L 1, while 0x40, a second value octet or bit 7 puts the value in the
    // data after APCI 0x80.
    const bool_t bInData = (nFlags & 0x80) != 0 || nLength > 6 || pIn[5] >= 64;
    const bool_t bQueued = bInData ? QueueGroupTelegram(pMsg, nGroupAddr, 0x80, pIn + 5, nValueLength)
                                   : QueueGroupTelegram(pMsg, nGroupAddr, static_cast<std::uint8_t>(0x80 | pIn[5]),
                                                        nullptr, 0);
    // On success the answer keeps result 0x00 and the service echo set by the dispatcher.
    return bQueued ? true : Result(pReq, DIAG_RC_ERROR, nullptr);
}

bool_t OnSendGroupValueRead(TAG_PROP_REQ* pReq)
{
    if (pReq->nDataLengthIn != 5) {
        return LengthError(pReq, "Error: data len in KnxGrObjDiag_OnGD_SendGroupValueRead\n");
    }
    const std::uint8_t nFlags = pReq->pElementsIn[2];
    const std::uint16_t nGroupAddr = GetBe16(pReq->pElementsIn + 3);
    // Flags of 4 or more carry bits outside the security field and get the same code as an unknown
    // address.
    if (KnxTbl_GetConnNo(nGroupAddr) == 0 || nFlags >= 4 || (nFlags & 0x03) == 2) {
        return Result(pReq, DIAG_RC_PARAM, "Error: param in KnxGrObjDiag_OnGD_SendGroupValueRead\n");
    }
    if ((nFlags & 0x03) != 0) {
        return Result(pReq, DIAG_RC_PARAM, "Error: no key in KnxGrObjDiag_OnGD_SendGroupValueRead\n");
    }
    std::uint8_t* pMsg = KnxMsg_GetDelayedDnBufferFree();
    if (pMsg == nullptr) {
        return Result(pReq, DIAG_RC_NO_BUFFER, "Error: no buffer in KnxGrObjDiag_OnGD_SendGroupValueRead\n");
    }
    // APCI 0x00 with no value octets gives a telegram with L 1.
    return QueueGroupTelegram(pMsg, nGroupAddr, 0x00, nullptr, 0) ? true : Result(pReq, DIAG_RC_ERROR, nullptr);
}

bool_t OnLimitSenders(TAG_PROP_REQ* pReq)
{
    if (pReq->nDataLengthIn != 4) {
        return LengthError(pReq, "Error: data len in KnxGrObjDiag_OnGD_LimitSenders\n");
    }
    // The limit is only taken while the mode is on; this call also ends a mode whose 30 s have
    // passed.
    if (!KnxGrObjDiag_IsInDiagnosticMode()) {
        return Result(pReq, DIAG_RC_MODE_OFF, "Error: mode in KnxGrObjDiag_OnGD_LimitSenders\n");
    }
    // The address is stored before the zero check, so a request with 0 also clears any earlier
    // limit.
    m_nLimitSenderIa = GetBe16(pReq->pElementsIn + 2);
    if (m_nLimitSenderIa == 0) {
        return Result(pReq, DIAG_RC_ERROR, "Error: IA in KnxGrObjDiag_OnGD_LimitSenders\n");
    }
    return true;
}

// The user application is paused until diagnostic mode ends: the loop must not sleep past it.
std::uint32_t MsUntilDue()
{
    // Off gives FWK_NOT_DUE, so the mode asks for no wake-up; on gives the milliseconds until the
    // second at which it ends.
    return m_bDiagnosticMode ? FwkTm_GetMsUntilSec(m_nDiagnosticTimestamp + g_cnDiagnosticModeSec) : FWK_NOT_DUE;
}

}  // namespace

bool_t KnxGrObjDiag_Init()
{
    // The mode starts off; the timestamp is only read while the mode is on, so it is left as is.
    m_bDiagnosticMode = false;
    m_nLimitSenderIa = 0;
    return true;
}

bool_t KnxGrObjDiag_IsInDiagnosticMode()
{
    // Expiry is checked on demand: the flag stays set until some caller asks after the 30 s.
    if (m_bDiagnosticMode && FwkTm_GetDelaySec(m_nDiagnosticTimestamp) >= g_cnDiagnosticModeSec) {
        m_bDiagnosticMode = false;
    }
    return m_bDiagnosticMode;
}

bool_t KnxGrObjDiag_CheckSenderFilter(std::uint16_t nSenderAddr)
{
    // Everything passes when the mode is off or no limit is set; with limit 0x1105, sender 0x1106
    // is rejected and 0x1105 accepted.
    return !(m_bDiagnosticMode && m_nLimitSenderIa != 0 && nSenderAddr != m_nLimitSenderIa);
}

bool_t KnxGrObjDiag_OnPropOpMode(TAG_PROP_REQ* pPropReq)
{
    std::uint8_t* pOut = pPropReq->pElementsOut;
    const std::uint8_t* pIn = pPropReq->pElementsIn;
    // Default answer: not executed, three octets of echo, mode 0 and time 0xFF; the paths below
    // only overwrite parts of it.
    pPropReq->nReturnCode = DIAG_RC_NOT_EXECUTED;
    pPropReq->nDataLengthOut = 3;
    pOut[0] = 0x00;
    pOut[1] = 0x00;
    pOut[2] = 0xFF;
    // A request of one octet or none gets the default answer with echo 0x00.
    if (pPropReq->nDataLengthIn <= 1) {
        return true;
    }
    pOut[0] = pIn[1];
    // Only octet 0 = 0 with service 0 is served; anything else keeps not executed with the service
    // echoed.
    if (pIn[0] != 0 || pIn[1] != 0) {
        return true;
    }
    if (pPropReq->bWrite) {
        // Switching is refused unless the application object is loaded and running and the command
        // is exactly three octets.
        const bool_t bRunning = KnxLc_GetLoadState(g_cnAppObjectIdx) == LC_STATE_LOADED &&
                                KnxRun_GetKnxRunState(g_cnAppObjectIdx) == g_cnRunStateRunning;
        if (!bRunning || pPropReq->nDataLengthIn != 3) {
            return true;
        }
        // Command 0 ends the mode and keeps mode 0 and time 0xFF; command 1 starts it, answering
        // mode 1 and 30 s, restarting the timer and clearing the sender limit; other commands stay
        // not executed.
        if (pIn[2] == 0) {
            pPropReq->nReturnCode = DIAG_RC_SUCCESS;
            m_bDiagnosticMode = false;
        } else if (pIn[2] == 1) {
            pPropReq->nReturnCode = DIAG_RC_SUCCESS;
            pOut[1] = 0x01;
            pOut[2] = static_cast<std::uint8_t>(g_cnDiagnosticModeSec);
            m_bDiagnosticMode = true;
            m_nDiagnosticTimestamp = FwkTm_GetTimeSec();
            // Registered each time the mode starts, so the power manager asks MsUntilDue before
            // the loop sleeps.
            FwkPwrMgm_RegisterWork({"group object diagnostics", nullptr, MsUntilDue});
            m_nLimitSenderIa = 0;
        }
        return true;
    }
    // A state read must be exactly two octets; while the mode is off it answers mode 0 and time
    // 0xFF.
    if (pPropReq->nDataLengthIn == 2) {
        pPropReq->nReturnCode = DIAG_RC_SUCCESS;
        if (KnxGrObjDiag_IsInDiagnosticMode()) {
            pOut[1] = 1;
            // Remaining seconds: a mode started 12 s ago gives 30 - 12 = 18; the expiry check just
            // above keeps the elapsed time below 30, so the result is 1 to 30.
            pOut[2] = static_cast<std::uint8_t>(g_cnDiagnosticModeSec - FwkTm_GetDelaySec(m_nDiagnosticTimestamp));
        }
    }
    return true;
}

bool_t KnxGrObjDiag_OnGoDiagnostic(TAG_PROP_REQ* pPropReq)
{
    const std::uint8_t* pIn = pPropReq->pElementsIn;
    // Octet 0 must be zero and octet 1 names the service; anything shorter or non-zero gets only
    // result 0xFF.
    if (pPropReq->nDataLengthIn <= 1 || pIn[0] != 0) {
        pPropReq->nDataLengthOut = 0;
        return Result(pPropReq, DIAG_RC_ERROR, nullptr);
    }
    // Preset result 0x00 with the service echo; services that queue a telegram or set the limit
    // keep this answer on success.
    pPropReq->nReturnCode = DIAG_RC_ACCEPTED;
    pPropReq->nDataLengthOut = 1;
    pPropReq->pElementsOut[0] = pIn[1];
    // Writes carry services 0 to 4 and reads 0 and 1; the same number means a different service in
    // each direction.
    if (pPropReq->bWrite) {
        switch (pIn[1]) {
        case 0: return OnSetGoValue(pPropReq);
        case 1: return OnSendGroupValueWrite(pPropReq);
        case 2: return OnSendGoValue(pPropReq);
        case 3: return OnSendGroupValueRead(pPropReq);
        case 4: return OnLimitSenders(pPropReq);
        default: break;
        }
    } else {
        switch (pIn[1]) {
        case 0: return OnGetGoConfig(pPropReq);
        case 1: return OnGetGoValue(pPropReq);
        default: break;
        }
    }
    // Reached for any service number not listed for the request's direction.
    return Result(pPropReq, DIAG_RC_UNKNOWN_SERVICE, nullptr);
}
