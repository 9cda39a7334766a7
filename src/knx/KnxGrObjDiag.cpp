/*
 * Keeps a timed diagnostic mode for group objects, switched by a property handler and ended by the
 * first query made 30 or more seconds after it started. OnPropOpMode turns the mode on or off on a
 * write, and on a read reports it with the seconds left. IsInDiagnosticMode ends an expired mode
 * and, while the mode lasts, keeps the power manager from sleeping past its end. CheckSenderFilter
 * passes every sender unless the mode is on and a sender address is set. The flag, the start
 * second and that address form the state the three share.
 */
#include "KnxGrObjDiag.h"

#include "FwkPwrMgm.h"
#include "FwkTm.h"
#include "KnxLc.h"
#include "KnxPropCore.h"
#include "KnxRun.h"

namespace {

// Length of the mode; it is also sent as the timeout byte when the mode starts.
constexpr std::uint32_t g_cnDiagnosticModeSec = 30;
// Index passed to the load-state and run-state checks, which must show a running application
// before a write may change the mode.
constexpr std::uint8_t g_cnAppObjectIdx = 4;
constexpr std::uint8_t g_cnRunStateRunning = 1;

// Result codes of the diagnostic-mode property.
constexpr std::uint8_t DIAG_RC_SUCCESS = 0x20;
constexpr std::uint8_t DIAG_RC_NOT_EXECUTED = 0xA0;

bool_t m_bDiagnosticMode = false;
// Start second from FwkTm_GetTimeSec; Init does not reset it, and it is read only while the mode
// is on.
std::uint32_t m_nDiagnosticTimestamp = 0;
// Zero lets every sender through CheckSenderFilter.
std::uint16_t m_nLimitSenderIa = 0;

}  // namespace

bool_t KnxGrObjDiag_Init()
{
    m_bDiagnosticMode = false;
    m_nLimitSenderIa = 0;
    return true;
}

bool_t KnxGrObjDiag_IsInDiagnosticMode()
{
    // Expiry is checked only here, so the flag stays set until some call reaches this line;
    // CheckSenderFilter reads the flag as it is.
    if (m_bDiagnosticMode && FwkTm_GetDelaySec(m_nDiagnosticTimestamp) >= g_cnDiagnosticModeSec) {
        m_bDiagnosticMode = false;
    }
    if (m_bDiagnosticMode) {
        // The user application is paused until then: the loop must not sleep past it.
        FwkPwrMgm_WakeAtSec(m_nDiagnosticTimestamp + g_cnDiagnosticModeSec);
    }
    return m_bDiagnosticMode;
}

bool_t KnxGrObjDiag_CheckSenderFilter(std::uint16_t nSenderAddr)
{
    return !(m_bDiagnosticMode && m_nLimitSenderIa != 0 && nSenderAddr != m_nLimitSenderIa);
}

bool_t KnxGrObjDiag_OnPropOpMode(TAG_PROP_REQ* pPropReq)
{
    std::uint8_t* pOut = pPropReq->pElementsOut;
    const std::uint8_t* pIn = pPropReq->pElementsIn;
    // The default reply is NOT_EXECUTED with three output bytes, and every early return below
    // keeps it.
    pPropReq->nReturnCode = DIAG_RC_NOT_EXECUTED;
    pPropReq->nDataLengthOut = 3;
    pOut[0] = 0x00;
    pOut[1] = 0x00;
    pOut[2] = 0xFF;
    if (pPropReq->nDataLengthIn <= 1) {
        return true;
    }
    // Byte 0 of the reply echoes the second input byte; only requests whose first two bytes are
    // zero are served.
    pOut[0] = pIn[1];
    if (pIn[0] != 0 || pIn[1] != 0) {
        return true;
    }
    if (pPropReq->bWrite) {
        const bool_t bRunning = KnxLc_GetLoadState(g_cnAppObjectIdx) == LC_STATE_LOADED &&
                                KnxRun_GetKnxRunState(g_cnAppObjectIdx) == g_cnRunStateRunning;
        // A write needs a loaded, running application and exactly three bytes; the third byte
        // selects 0 = leave or 1 = enter, and any other value stays NOT_EXECUTED.
        if (!bRunning || pPropReq->nDataLengthIn != 3) {
            return true;
        }
        if (pIn[2] == 0) {
            pPropReq->nReturnCode = DIAG_RC_SUCCESS;
            m_bDiagnosticMode = false;
        } else if (pIn[2] == 1) {
            pPropReq->nReturnCode = DIAG_RC_SUCCESS;
            pOut[1] = 0x01;
            pOut[2] = static_cast<std::uint8_t>(g_cnDiagnosticModeSec);
            m_bDiagnosticMode = true;
            // Entering restarts the 30 seconds and clears any sender limit.
            m_nDiagnosticTimestamp = FwkTm_GetTimeSec();
            m_nLimitSenderIa = 0;
        }
        return true;
    }
    // A read must be exactly two bytes; it succeeds even when the mode is off, then answering 0 in
    // byte 1 and keeping the default third byte.
    if (pPropReq->nDataLengthIn == 2) {
        pPropReq->nReturnCode = DIAG_RC_SUCCESS;
        if (KnxGrObjDiag_IsInDiagnosticMode()) {
            pOut[1] = 1;
            // Seconds left: a mode started at second 100 and read at 112 gives 30 - 12 = 18;
            // IsInDiagnosticMode has already ended any mode 30 or more seconds old, so the value
            // stays within 1-30.
            pOut[2] = static_cast<std::uint8_t>(g_cnDiagnosticModeSec - FwkTm_GetDelaySec(m_nDiagnosticTimestamp));
        }
    }
    return true;
}

// The diagnostic sub-commands are being built; until then the function is not executed.
bool_t KnxGrObjDiag_OnGoDiagnostic(TAG_PROP_REQ* pPropReq)
{
    // Every request gets NOT_EXECUTED and no output bytes.
    pPropReq->nReturnCode = DIAG_RC_NOT_EXECUTED;
    pPropReq->nDataLengthOut = 0;
    return true;
}
