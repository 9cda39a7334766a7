/*
 * Drives the user application and the system application through their entry functions.
 * KnxRun_Init arms a delayed start. Each pass, KnxRun_Process handles a power failure, gives the
 * system app its main event, then steps the user app's state, starting it through
 * KnxRun_InitApplication once the delay is over. Management requests come in through
 * KnxRun_SetKnxRunState. The run state, the current user entry and the hooks from KnxRun_Connect
 * are shared by all of these; until KnxRun_Connect runs, the entries answer CB_NOT_HANDLED and the
 * check hooks answer false.
 */
#include "KnxRun.h"

#include "FwkPwrMgm.h"
#include "FwkTm.h"
#include "FwkTrace.h"
#include "KnxAl.h"
#include "KnxMDis.h"
#include "KnxMem.h"
#include "KnxRam.h"
#include "KnxTbl.h"
#include "KnxTblAdv.h"
#include "PfiRun.h"

namespace {

constexpr std::uint32_t g_cnSendBufferWaitMs = 1000;
constexpr std::uint32_t g_cnStartDelayMs = 1700;
constexpr std::uint32_t g_cnStartDelayPerAddrMs = 5;
constexpr std::uint8_t g_cnAppObjectIdx = 4;
constexpr std::uint8_t g_cnPeiObjectIdx = 5;
constexpr vmmref_t REF_APP_ID = 0x2345D;

// Stands in for an absent or dropped user entry and answers CB_NOT_HANDLED to everything, so
// KnxRun_CallAppEntry falls through to the system app.
std::uint8_t KnxRun_AppEntrySubstitute(std::uint16_t, void*) { return CB_NOT_HANDLED; }

bool_t No() { return false; }
void NoMasterReset(bool_t) {}
constexpr TAG_KNX_RUN_HOOKS g_csUnconnected = {
    KnxRun_AppEntrySubstitute, KnxRun_AppEntrySubstitute, nullptr, NoMasterReset, No, No, No};
TAG_KNX_RUN_HOOKS m_sHooks = g_csUnconnected;

std::uint8_t m_nRunStateApp1 = RUN_STOPPED;
// Absolute start deadline in ms, read only while the state is RUN_START_PENDING.
std::uint32_t m_nStartTime = 0;
AppEntry_t m_pfnAppEntry = KnxRun_AppEntrySubstitute;
bool_t m_bSoftStartPending = false;
bool_t m_bWasSoftRestart = false;

// The built-in slots, replaceable by tests only.
AppEntry_t m_pfnBuiltInApp = KnxRun_AppEntrySubstitute;
AppEntry_t m_pfnSystemApp = KnxRun_AppEntrySubstitute;

void Trace(const char* sText) { FwkTrace_Printf(stderr, "%s", sText); }

// Write back memory and offer both slots the save event while the board reports a power failure.
void HandlePowerFail()
{
    std::uint8_t nFlags = PfiRun_GetPowerFail();
    if (nFlags == 0) {
        return;
    }
    // Memory is written back before either app hears of the failure. The user app is told only
    // while running and the system app always, and the flags are cleared only after both.
    KnxMem_Flush();
    Trace("Warning KnxRun_Process: Power Failure\n");
    if (m_nRunStateApp1 == RUN_RUNNING) {
        m_pfnAppEntry(CB_RUN_SAVE, &nFlags);
    }
    m_pfnSystemApp(CB_RUN_SAVE, &nFlags);
    PfiRun_ClearPowerFail();
}

// The user application's delayed start; diagnostic mode holds it, and wakes the loop itself.
std::uint32_t MsUntilDue()
{
    if (m_nRunStateApp1 != RUN_START_PENDING || m_sHooks.pfnIsInDiagnosticMode()) {
        return FWK_NOT_DUE;
    }
    return FwkTm_GetMsUntilMs(m_nStartTime);
}

}  // namespace

void KnxRun_Connect(const TAG_KNX_RUN_HOOKS& sHooks)
{
    // The slots are reset to the hooks' apps, so connecting undoes any earlier
    // KnxRun_SetAppEntriesForTest.
    m_sHooks = sHooks;
    m_pfnBuiltInApp = sHooks.pfnBuiltInApp;
    m_pfnSystemApp = sHooks.pfnSystemApp;
}

bool_t KnxRun_CheckLoadStates() { return m_sHooks.pfnCheckLoadStates(); }
bool_t KnxRun_CheckLoadStatesFast() { return m_sHooks.pfnCheckLoadStatesFast(); }
void KnxRun_MasterReset(bool_t bResetIndAddr) { m_sHooks.pfnMasterReset(bResetIndAddr); }

bool_t KnxRun_Init()
{
    FwkPwrMgm_RegisterWork({"run control", nullptr, MsUntilDue});
    PfiRun_Init();
    m_bSoftStartPending = false;
    // After a master reset the user app is started and the reset hook runs with bResetIndAddr
    // true. Then a soft restart is requested, which halts the apps again, and Init carries on to
    // arm the delayed start below.
    if (PfiRun_CheckMasterReset()) {
        Trace("KnxRun_Init(): MasterReset\n");
        KnxRun_InitApplication();
        m_sHooks.pfnMasterReset(true);
        Trace("KnxRun_Init() > FW\n");
        KnxRun_RestartDevice(1);
    }
    m_pfnAppEntry = KnxRun_AppEntrySubstitute;
    m_nRunStateApp1 = RUN_START_PENDING;
    m_pfnSystemApp(CB_RUN_INIT, nullptr);
    if (PfiRun_CheckNoAppStart()) {
        Trace("KnxRun_Init(): CheckNoAppStart active\n");
        m_nRunStateApp1 = RUN_STOPPED;
    } else {
        // Devices on one medium start their applications at different times.
        const std::uint32_t nAddrLow = KnxMem_GetIndAddr() & 0xFFu;
        // The delay is 1700 ms plus 5 ms for each step below 255 in the low address byte. Low byte
        // 0x05 waits 1700 + 5 × 250 = 2950 ms, and low byte 0xFF waits just 1700 ms.
        m_nStartTime = FwkTm_GetTimeMs() + g_cnStartDelayMs + g_cnStartDelayPerAddrMs * (255 - nAddrLow);
    }
    return true;
}

void KnxRun_Process()
{
    HandlePowerFail();
    // The system app runs on every pass, also in diagnostic mode, which freezes only the user
    // app's state.
    m_pfnSystemApp(CB_RUN_MAIN, nullptr);
    if (m_sHooks.pfnIsInDiagnosticMode()) {
        return;
    }
    switch (m_nRunStateApp1) {
    case RUN_STOPPED:
    case RUN_HALTED:
        break;
    case RUN_RUNNING:
        // The application asks to stop by answering 1; it gets no stop event then. Its entry
        // is dropped, so that a later halt passes events through the substitute.
        if (m_pfnAppEntry(CB_RUN_MAIN, nullptr) == 1) {
            m_nRunStateApp1 = RUN_STOPPED;
            m_pfnAppEntry = KnxRun_AppEntrySubstitute;
        }
        break;
    case RUN_START_PENDING:
        // If the start fails, KnxRun_InitApplication has already set the state to RUN_STOPPED, so
        // no retry follows.
        if (FwkTm_IsExpiredMs(m_nStartTime)) {
            KnxRun_InitApplication();
        }
        break;
    default:
        Trace("Error: Illegal run state\n");
        m_nRunStateApp1 = RUN_STOPPED;
        break;
    }
}

std::uint8_t KnxRun_CallAppEntry(std::uint16_t nCode, void* pData)
{
    std::uint8_t nResult = CB_NOT_HANDLED;
    // The user entry is asked only while running or halted. In any other state, or when it answers
    // CB_NOT_HANDLED, the call goes to the system app.
    if (m_nRunStateApp1 == RUN_RUNNING || m_nRunStateApp1 == RUN_HALTED) {
        nResult = m_pfnAppEntry(nCode, pData);
    }
    return nResult == CB_NOT_HANDLED ? m_pfnSystemApp(nCode, pData) : nResult;
}

bool_t KnxRun_IsIdle() { return KnxRun_CallAppEntry(CB_RUN_IS_IDLE, nullptr) == 0; }

bool_t KnxRun_InitApplication()
{
    if (m_nRunStateApp1 == RUN_RUNNING) {
        Trace("KnxRun_InitRunConditions() Already running\n");
        return true;
    }
    m_pfnAppEntry = KnxRun_AppEntrySubstitute;
    // Set before any step that can fail, so every early return below leaves the app stopped with
    // the substitute entry.
    m_nRunStateApp1 = RUN_STOPPED;
    // A download completed without the derived tables (their build needs the RAM segment).
    if (m_sHooks.pfnCheckLoadStatesFast() && !KnxTblAdv_CheckLoadStateAdvTables()) {
        KnxRam_Close();
        KnxTbl_Init();
        KnxRam_Init();
    }
    if (!KnxAl_Init()) {
        Trace("KnxRun_InitApplication() AL init failed\n");
        return false;
    }
    TAG_CB_RUN_INIT_PAR sInit{m_sHooks.pApi, KnxRun_GetAppId()};
    if (!KnxRun_GetAppEntry(&m_pfnAppEntry)) {
        return false;
    }
    // An answer of 1 means the user app refused to start, and the system app then gets no init
    // event.
    if (m_pfnAppEntry(CB_RUN_INIT, &sInit) == 1) {
        Trace("Init user APP failed\n");
        m_pfnAppEntry = KnxRun_AppEntrySubstitute;
        return false;
    }
    m_pfnSystemApp(CB_RUN_INIT, &sInit);
    m_nRunStateApp1 = RUN_RUNNING;
    return true;
}

void KnxRun_SetKnxRunStateHalt(std::uint8_t nStopType)
{
    if (m_nRunStateApp1 == RUN_RUNNING) {
        m_pfnAppEntry(CB_RUN_STOP, &nStopType);
        m_pfnAppEntry = KnxRun_AppEntrySubstitute;
    }
    // A device restart always stops the system application too.
    if (m_nRunStateApp1 != RUN_STOPPED || nStopType == STOP_DEVICE_RESTART) {
        // The state becomes RUN_STOPPED here, and KnxRun_SetKnxRunState overwrites it with
        // RUN_HALTED afterwards for a run control stop.
        m_pfnSystemApp(CB_RUN_STOP, &nStopType);
        m_nRunStateApp1 = RUN_STOPPED;
    }
    // The application layer is closed on every call, whatever the state.
    KnxAl_Close();
}

void KnxRun_SetKnxRunState(std::uint8_t nObjectIdx, std::uint8_t nControl)
{
    // Only the application object is controlled; any other index is ignored without a trace.
    if (nObjectIdx != g_cnAppObjectIdx) {
        return;
    }
    switch (nControl) {
    case RUN_CONTROL_NOP:
        break;
    case RUN_CONTROL_RESTART:
        switch (m_nRunStateApp1) {
        case RUN_RUNNING:
            KnxRun_SetKnxRunStateHalt(STOP_RESTART_BY_RUN_CONTROL);
            KnxRun_InitApplication();
            break;
        case RUN_HALTED:
        case RUN_STOPPED:
            KnxRun_InitApplication();
            break;
        case RUN_START_PENDING:
            // A restart during the start delay pushes the start to 1700 ms from now, without the
            // per-address part.
            m_nStartTime = FwkTm_GetTimeMs() + g_cnStartDelayMs;
            break;
        default:
            Trace("KnxRun_SetKnxRunState(): Unexpected state\n");
            KnxRun_InitApplication();
            break;
        }
        break;
    case RUN_CONTROL_STOP:
        if (m_nRunStateApp1 == RUN_RUNNING) {
            KnxRun_SetKnxRunStateHalt(STOP_BY_RUN_CONTROL);
        }
        // Set in every state, so a stop also cancels a pending start, which only RUN_START_PENDING
        // would perform.
        m_nRunStateApp1 = RUN_HALTED;
        break;
    default:
        Trace("Error: Illegal run control\n");
        break;
    }
}

void KnxRun_RestartDevice(std::uint8_t nRestartType)
{
    KnxRun_SetKnxRunStateHalt(STOP_DEVICE_RESTART);
    KnxMem_Close();
    // Waits up to 1000 ms for the send buffer to empty. The unsigned difference stays correct
    // across a timer wrap.
    const std::uint32_t nStart = FwkTm_ReadTimeMs();
    while (!KnxMDis_IsSendBufferFree() && FwkTm_ReadTimeMs() - nStart < g_cnSendBufferWaitMs) {
    }
    if (nRestartType == 1) {
        Trace("SOFT FW RESET\n");
    }
    // Only sets the flag reported by KnxRun_IsSoftStartPending; nRestartType changes just the
    // trace.
    m_bSoftStartPending = true;
}

bool_t KnxRun_IsSoftStartPending() { return m_bSoftStartPending; }

std::uint8_t KnxRun_GetKnxRunState(std::uint8_t nObjectIdx)
{
    if (nObjectIdx == g_cnAppObjectIdx) {
        return m_nRunStateApp1;
    }
    // The PEI object reads as 0 without a trace, and any other unknown index also gives 0, with a
    // trace.
    if (nObjectIdx != g_cnPeiObjectIdx) {
        Trace("KnxRun_GetKnxRunState() wrong nObjectIdx.\n");
    }
    return 0;
}

bool_t KnxRun_WasSoftRestart() { return m_bWasSoftRestart; }

bool_t KnxRun_GetAppEntry(AppEntry_t* ppfnEntry)
{
    vmmref_t nRefAppEntry = 0;
    // Downloaded bytes cannot run as code here: a header naming such an entry counts as invalid.
    if (!KnxMem_GetAppEntryRef(&nRefAppEntry) || nRefAppEntry != 0) {
        Trace("KnxRun_GetAppEntry: Invalid APP header\n");
        *ppfnEntry = KnxRun_AppEntrySubstitute;
        return false;
    }
    *ppfnEntry = m_pfnBuiltInApp;
    return true;
}

std::uint16_t KnxRun_GetAppId()
{
    std::uint16_t nAppId = 0;
    // A failed read gives 0, which callers cannot tell apart from a stored ID of 0.
    if (!KnxMem_ReadUint16(REF_APP_ID, &nAppId)) {
        Trace("KnxRun_GetAppId(): Unable to get APP ID\n");
        return 0;
    }
    return nAppId;
}

void KnxRun_SetAppEntriesForTest(AppEntry_t pfnUser, AppEntry_t pfnSystem)
{
    // A null pointer restores the entry installed by KnxRun_Connect.
    m_pfnBuiltInApp = pfnUser != nullptr ? pfnUser : m_sHooks.pfnBuiltInApp;
    m_pfnSystemApp = pfnSystem != nullptr ? pfnSystem : m_sHooks.pfnSystemApp;
}
