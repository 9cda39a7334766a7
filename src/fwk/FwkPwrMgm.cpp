/*
 * Runs the main loop's wait and the planned suspend. Each pass, FwkPwrMgm_Process either yields
 * for the next-wait value, which time-out owners and other threads shorten and each yield reloads
 * from the default, or steps the suspend machine: planned until its deadline, then due until the
 * stack is idle, then the suspend itself. A time set through the property path takes priority and
 * refuses FwkPwrMgm_SetTimeToSuspendMs until the state becomes due or the device resumes.
 */
#include "FwkPwrMgm.h"

#include "FwkApi.h"
#include "FwkLed.h"
#include "FwkTm.h"
#include "FwkTrace.h"
#include "KnxMDis.h"
#include "KnxPrg.h"
#include "KnxRun.h"
#include "KnxStack.h"
#include "PfiPwrMgm.h"

#include <atomic>

namespace {

enum : std::uint8_t { SUSPEND_NONE = 0, SUSPEND_PLANNED = 1, SUSPEND_DUE = 2 };
// All ones means never; as a suspend time it cancels the plan.
constexpr std::uint32_t g_cnNever = 0xFFFFFFFF;
// Pre-resume answer of an application that wants to go back to sleep at once.
constexpr std::uint8_t g_cnSleepAgain = 2;

// Reloaded into the next wait after every yield; with 0, as after Init or DisableYield, yields
// return at once, since LimitNextYieldMs can only lower the wait.
std::uint32_t m_nDefaultYieldTimeMs = 0;
// Written by other threads through FwkPwrMgm_EndYield: one aligned word.
std::atomic<std::uint32_t> m_nNextYieldTimeMs{0};
std::uint8_t m_nSuspendState = SUSPEND_NONE;
// Absolute millisecond-counter deadline of a planned suspend.
std::uint32_t m_nTimeToSuspendAbsMs = g_cnNever;
// The relative time last set, reused by FwkPwrMgm_RetriggerSuspendTimer.
std::uint32_t m_nTimeToSuspendMsWasSet = g_cnNever;
std::uint32_t m_nTimeToResumeRelMs = g_cnNever;
bool_t m_bPropertyPriority = false;

// The application, dispatcher, LEDs and timers are suspended first; trace is stopped around the
// platform sleep and re-initialised after it. While the pre-resume answer is g_cnSleepAgain the
// device sleeps again; only then are timers and dispatcher resumed, the state cleared and the
// application told the reason and time suspended.
void Suspend()
{
    KnxRun_CallAppEntry(CB_RUN_SUSPEND, nullptr);
    KnxMDis_Suspend();
    FwkLed_Suspend();
    FwkTm_Suspend();
    TAG_CB_RUN_PAR sResume{};
    std::uint8_t nAnswer = 0;
    do {
        FwkTrace_Printf(stderr, "%s", "FwkPwrMgm_Suspend..\n");
        FwkTrace_Stop();
        PfiPwrMgm_Suspend(m_nTimeToResumeRelMs);
        FwkTrace_Init();
        FwkTrace_Printf(stderr, "%s", "..FwkPwrMgm_Resume\n");
        sResume.nResumeReason = PfiPwrMgm_GetResumeReason();
        sResume.nSuspendedTimeMs = PfiPwrMgm_GetSuspendedTimeMs();
        nAnswer = KnxRun_CallAppEntry(CB_RUN_PRE_RESUME, &sResume.nResumeReason);
    } while (nAnswer == g_cnSleepAgain);
    FwkTm_Resume();
    KnxMDis_Resume();
    m_nSuspendState = SUSPEND_NONE;
    m_bPropertyPriority = false;
    KnxRun_CallAppEntry(CB_RUN_RESUME, &sResume);
}

}  // namespace

bool_t FwkPwrMgm_Init()
{
    m_nDefaultYieldTimeMs = 0;
    m_nNextYieldTimeMs = 0;
    m_nSuspendState = SUSPEND_NONE;
    m_nTimeToSuspendAbsMs = g_cnNever;
    m_nTimeToSuspendMsWasSet = g_cnNever;
    m_nTimeToResumeRelMs = g_cnNever;
    m_bPropertyPriority = false;
    return PfiPwrMgm_Init();
}

void FwkPwrMgm_Process()
{
    switch (m_nSuspendState) {
    case SUSPEND_NONE:
        if (KnxStack_MayYield()) {
            FwkPwrMgm_Yield();
        }
        break;
    case SUSPEND_PLANNED:
        if (FwkTm_IsExpiredMs(m_nTimeToSuspendAbsMs)) {
            m_nSuspendState = SUSPEND_DUE;
            m_bPropertyPriority = false;
        } else {
            // Registers the deadline so the yield does not sleep past it.
            FwkPwrMgm_WakeAtMs(m_nTimeToSuspendAbsMs);
            FwkPwrMgm_Yield();
        }
        break;
    case SUSPEND_DUE:
        // A due suspend waits for an idle stack, yielding meanwhile.
        if (KnxStack_IsIdle()) {
            Suspend();
        } else {
            FwkPwrMgm_Yield();
        }
        break;
    default:
        FwkTrace_Printf(stderr, "%s", "FwkPwrMgm_ProcessPwrMgm() invalid state\n");
        m_nSuspendState = SUSPEND_NONE;
        break;
    }
}

void FwkPwrMgm_EnableYield(std::uint32_t nDefaultWaitMs) { m_nDefaultYieldTimeMs = nDefaultWaitMs; }
void FwkPwrMgm_DisableYield() { m_nDefaultYieldTimeMs = 0; }

// Only lowers the wait: with 50 pending, a limit of 20 gives 20 and a limit of 80 leaves 50.
void FwkPwrMgm_LimitNextYieldMs(std::uint32_t nLimitMs)
{
    if (nLimitMs < m_nNextYieldTimeMs.load()) {
        m_nNextYieldTimeMs = nLimitMs;
    }
}

void FwkPwrMgm_WakeAtMs(std::uint32_t nTimeOut) { FwkPwrMgm_LimitNextYieldMs(FwkTm_GetMsUntilMs(nTimeOut)); }
void FwkPwrMgm_WakeAtSec(std::uint32_t nTimeOut) { FwkPwrMgm_LimitNextYieldMs(FwkTm_GetMsUntilSec(nTimeOut)); }

// Zeroing first makes a yield that has not yet read the wait skip it; the platform call ends a
// wait already running.
void FwkPwrMgm_EndYield()
{
    m_nNextYieldTimeMs = 0;
    PfiPwrMgm_EndYield();
}

// A zero wait skips the platform; the default is reloaded either way, so a limit lasts one yield.
void FwkPwrMgm_Yield()
{
    const std::uint32_t nWait = m_nNextYieldTimeMs.load();
    if (nWait != 0) {
        PfiPwrMgm_Yield(nWait);
    }
    m_nNextYieldTimeMs = m_nDefaultYieldTimeMs;
}

// Never cancels any plan but still sets the priority; 0 while due is ignored so the suspend is not
// put back to planned. Otherwise now 5000 with 3000 plans a suspend at 8000.
void FwkPwrMgm_SetTimeToSuspendMsByProp(std::uint32_t nTimeMs)
{
    m_bPropertyPriority = true;
    if (nTimeMs == g_cnNever) {
        m_nSuspendState = SUSPEND_NONE;
        return;
    }
    if (m_nSuspendState == SUSPEND_DUE && nTimeMs == 0) {
        return;
    }
    m_nTimeToSuspendMsWasSet = nTimeMs;
    m_nTimeToSuspendAbsMs = FwkTm_GetTimeMs() + nTimeMs;
    m_nSuspendState = SUSPEND_PLANNED;
}

// Clears the priority after the property path, so this caller never blocks later calls.
bool_t FwkPwrMgm_SetTimeToSuspendMs(std::uint32_t nTimeMs)
{
    if (m_bPropertyPriority) {
        FwkTrace_Printf(stderr, "%s", "FwkPwrMgm_SetTimeToSuspendMs() Already set by prop\n");
        return false;
    }
    FwkPwrMgm_SetTimeToSuspendMsByProp(nTimeMs);
    m_bPropertyPriority = false;
    return true;
}

// Restarts the plan from now with the last time set, and through the property path also sets the
// priority.
void FwkPwrMgm_RetriggerSuspendTimer()
{
    if (m_nSuspendState == SUSPEND_PLANNED || m_nSuspendState == SUSPEND_DUE) {
        FwkPwrMgm_SetTimeToSuspendMsByProp(m_nTimeToSuspendMsWasSet);
    }
}

std::uint32_t FwkPwrMgm_GetTimeToSuspendMs()
{
    switch (m_nSuspendState) {
    case SUSPEND_NONE:
        return g_cnNever;
    case SUSPEND_PLANNED: {
        // Compared wrap-safely: a deadline just past the counter's wrap is still ahead.
        const std::uint32_t nLeft =
            FwkTm_IsExpiredMs(m_nTimeToSuspendAbsMs) ? 0 : m_nTimeToSuspendAbsMs - FwkTm_GetTimeMs();
        // Never less than the programming-mode timeout: 2000 left with 5000 of programming mode
        // reads 5000.
        const std::uint32_t nProgLeft = KnxPrg_GetProgModeTimeoutMs();
        return nLeft > nProgLeft ? nLeft : nProgLeft;
    }
    case SUSPEND_DUE:
        return 0;
    default:
        FwkTrace_Printf(stderr, "%s", "FwkPwrMgm_GetTimeToSuspendMs() invalid state\n");
        m_nSuspendState = SUSPEND_NONE;
        return g_cnNever;
    }
}

// Handed to the platform sleep on every suspend.
void FwkPwrMgm_SetSuspendDurationMs(std::uint32_t nDurationMs) { m_nTimeToResumeRelMs = nDurationMs; }
std::uint32_t FwkPwrMgm_GetSuspendDurationMs() { return m_nTimeToResumeRelMs; }

std::uint8_t FwkPwrMgm_GetSuspendStateForTest() { return m_nSuspendState; }
std::uint32_t FwkPwrMgm_GetNextYieldMsForTest() { return m_nNextYieldTimeMs.load(); }

std::uint32_t FwkPwrMgm_TakeNextYieldMsForTest()
{
    const std::uint32_t nWait = m_nNextYieldTimeMs.load();
    m_nNextYieldTimeMs = m_nDefaultYieldTimeMs;
    return nWait;
}
