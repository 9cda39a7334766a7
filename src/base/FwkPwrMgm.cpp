#include "FwkPwrMgm.h"

#include "FwkTm.h"
#include "FwkTrace.h"
#include "PfiPwrMgm.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

enum : std::uint8_t { SUSPEND_NONE = 0, SUSPEND_PLANNED = 1, SUSPEND_DUE = 2 };
constexpr std::uint32_t g_cnNever = 0xFFFFFFFF;

std::uint32_t m_nDefaultYieldTimeMs = 0;
// Written by other threads through FwkPwrMgm_EndYield: one aligned word. 0 also marks a
// hand-over that the loop has not taken yet.
std::atomic<std::uint32_t> m_nNextYieldTimeMs{0};
// Set while the loop waits or is about to: only then does a hand-over write the wake-up
// event. The loop sets it and then looks at m_nNextYieldTimeMs once more; a hand-over zeroes
// m_nNextYieldTimeMs and then reads this flag (both sequentially consistent), so at least
// one of the two sees the other and no hand-over sits through a wait.
std::atomic<bool> m_bLoopWaiting{false};
std::uint8_t m_nSuspendState = SUSPEND_NONE;
std::uint32_t m_nTimeToSuspendAbsMs = g_cnNever;
std::uint32_t m_nTimeToSuspendMsWasSet = g_cnNever;
std::uint32_t m_nTimeToResumeRelMs = g_cnNever;
bool_t m_bPropertyPriority = false;

constexpr std::size_t g_cnMaxWork = 24;
std::array<TAG_FWK_WORK, g_cnMaxWork> m_pWork{};
std::size_t m_nWorkCount = 0;
bool_t (*m_pfnIsIdle)() = nullptr;

constexpr TAG_FWK_SUSPEND_HOOKS g_csUnconnected = {
    []() {},
    [](TAG_CB_RUN_PAR*) -> std::uint8_t { return 0; },
    []() {},
    [](TAG_CB_RUN_PAR*) {},
    []() -> std::uint32_t { return 0; },
};
TAG_FWK_SUSPEND_HOOKS m_sSuspendHooks = g_csUnconnected;

// Tests that drive a few modules consult only those (none listed: all).
std::vector<std::string> m_consultedForTest;

bool_t IsStackIdle() { return m_pfnIsIdle == nullptr || m_pfnIsIdle(); }

bool IsConsulted(const TAG_FWK_WORK& sWork)
{
    return m_consultedForTest.empty() ||
           std::find(m_consultedForTest.begin(), m_consultedForTest.end(), sWork.sName) != m_consultedForTest.end();
}

// The first registered module with work waiting for the next pass, or null.
const char* FindWork()
{
    for (std::size_t i = 0; i < m_nWorkCount; ++i) {
        if (m_pWork[i].pfnHasWork != nullptr && IsConsulted(m_pWork[i]) && m_pWork[i].pfnHasWork()) {
            return m_pWork[i].sName;
        }
    }
    return nullptr;
}

// The wait before the next pass: none while a module has work, otherwise up to nWait but no
// later than the earliest time-out.
std::uint32_t PlanWait(std::uint32_t nWait)
{
    if (nWait == 0 || FindWork() != nullptr) {
        return 0;
    }
    for (std::size_t i = 0; i < m_nWorkCount; ++i) {
        if (m_pWork[i].pfnMsUntilDue != nullptr && IsConsulted(m_pWork[i])) {
            nWait = std::min(nWait, m_pWork[i].pfnMsUntilDue());
        }
    }
    return nWait;
}

#ifdef VARDO_WAKE_CHECK
// Test builds take the wait in slices and ask the modules again after each slice that no
// wake-up ended: work found then was queued without waking the loop. After a grace for a
// wake-up still on its way, that is a lost wake-up, and the run fails.
constexpr std::uint32_t g_cnCheckSliceMs = 200;

void Wait(std::uint32_t nWait)
{
    while (nWait > 0) {
        const std::uint32_t nSlice = std::min(nWait, g_cnCheckSliceMs);
        PfiPwrMgm_Yield(nSlice);
        if (PfiPwrMgm_GetResumeReason() != PFI_WAKEUP_TIMEOUT) {
            return;
        }
        nWait -= nSlice;
        const char* sWork = FindWork();
        if (sWork == nullptr) {
            continue;
        }
        PfiPwrMgm_Yield(g_cnCheckSliceMs);
        if (PfiPwrMgm_GetResumeReason() != PFI_WAKEUP_TIMEOUT || FindWork() == nullptr) {
            return;
        }
        FwkTrace_Printf(stderr, "Error: FwkPwrMgm_Yield(): %s holds work that did not wake the main loop\n", sWork);
        FwkTrace_Flush();
        std::abort();
    }
}
#else
void Wait(std::uint32_t nWait) { PfiPwrMgm_Yield(nWait); }
#endif

void Suspend()
{
    m_sSuspendHooks.pfnSuspend();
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
        nAnswer = m_sSuspendHooks.pfnPreResume(&sResume);
    } while (nAnswer == FWK_SLEEP_AGAIN);
    FwkTm_Resume();
    m_sSuspendHooks.pfnWake();
    m_nSuspendState = SUSPEND_NONE;
    m_bPropertyPriority = false;
    m_sSuspendHooks.pfnResume(&sResume);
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
        FwkPwrMgm_Yield();
        break;
    case SUSPEND_PLANNED:
        if (FwkTm_IsExpiredMs(m_nTimeToSuspendAbsMs)) {
            m_nSuspendState = SUSPEND_DUE;
            m_bPropertyPriority = false;
        } else {
            FwkPwrMgm_LimitNextYieldMs(FwkTm_GetMsUntilMs(m_nTimeToSuspendAbsMs));
            FwkPwrMgm_Yield();
        }
        break;
    case SUSPEND_DUE:
        if (IsStackIdle()) {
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

// Lowered in one step: a hand-over's 0 written meanwhile by another thread is never raised again.
void FwkPwrMgm_LimitNextYieldMs(std::uint32_t nLimitMs)
{
    std::uint32_t nNext = m_nNextYieldTimeMs.load();
    while (nLimitMs < nNext && !m_nNextYieldTimeMs.compare_exchange_weak(nNext, nLimitMs)) {
    }
}

// The caller has published its hand-over before: the loop, once it sees the 0, sees the
// hand-over too. While the loop runs a pass the write is skipped; the 0 keeps it from waiting.
void FwkPwrMgm_EndYield()
{
    m_nNextYieldTimeMs.store(0);
    if (m_bLoopWaiting.load()) {
        PfiPwrMgm_EndYield();
    }
}

// A wake-up written after the loop decided to wait is not lost: it stays in the platform's
// wake-up event until the wait, which then returns at once. The reload after the wait is an
// exchange, so a hand-over whose 0 it overwrites is seen by the pass that follows.
void FwkPwrMgm_Yield()
{
    const std::uint32_t nWait = PlanWait(m_nNextYieldTimeMs.load());
    bool bWaited = false;
    if (nWait != 0) {
        m_bLoopWaiting.store(true);
        if (m_nNextYieldTimeMs.load() != 0) {
            Wait(nWait);
            bWaited = true;
        }
        m_bLoopWaiting.store(false);
    }
    // A pass that did not wait learns in one call which sockets have input, instead of reading
    // each of them in vain.
    if (!bWaited) {
        PfiPwrMgm_LookForInput();
    }
    m_nNextYieldTimeMs.exchange(m_nDefaultYieldTimeMs);
}

void FwkPwrMgm_RegisterWork(const TAG_FWK_WORK& sWork)
{
    for (std::size_t i = 0; i < m_nWorkCount; ++i) {
        if (std::strcmp(m_pWork[i].sName, sWork.sName) == 0) {
            m_pWork[i] = sWork;
            return;
        }
    }
    if (m_nWorkCount == m_pWork.size()) {
        FwkTrace_Printf(stderr, "Error: FwkPwrMgm_RegisterWork(): no room for %s\n", sWork.sName);
        return;
    }
    m_pWork[m_nWorkCount++] = sWork;
}

void FwkPwrMgm_SetIdleTest(bool_t (*pfnIsIdle)()) { m_pfnIsIdle = pfnIsIdle; }

void FwkPwrMgm_ConnectSuspend(const TAG_FWK_SUSPEND_HOOKS& sHooks) { m_sSuspendHooks = sHooks; }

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
        const std::uint32_t nProgLeft = m_sSuspendHooks.pfnProgModeLeftMs();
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

void FwkPwrMgm_SetSuspendDurationMs(std::uint32_t nDurationMs) { m_nTimeToResumeRelMs = nDurationMs; }
std::uint32_t FwkPwrMgm_GetSuspendDurationMs() { return m_nTimeToResumeRelMs; }

std::uint8_t FwkPwrMgm_GetSuspendStateForTest() { return m_nSuspendState; }
std::uint32_t FwkPwrMgm_GetNextYieldMsForTest() { return m_nNextYieldTimeMs.load(); }

std::uint32_t FwkPwrMgm_TakeNextYieldMsForTest()
{
    const std::uint32_t nWait = PlanWait(m_nNextYieldTimeMs.load());
    m_nNextYieldTimeMs = m_nDefaultYieldTimeMs;
    return nWait;
}

const char* FwkPwrMgm_FindWorkForTest() { return FindWork(); }

void FwkPwrMgm_ConsultOnlyForTest(std::initializer_list<const char*> names)
{
    m_consultedForTest.assign(names.begin(), names.end());
}

void FwkPwrMgm_ClearWorkForTest()
{
    m_nWorkCount = 0;
    m_pfnIsIdle = nullptr;
}
