/*
 * Keeps the platform time base: millisecond and seconds counters derived from monotonic
 * microseconds since an origin set by PfiTm_Init, offset by a start millisecond value and by start
 * seconds, which are the wall clock on the real clock. A manual test clock can replace the
 * monotonic one, and time then moves only when a test advances it. Between PfiTm_BeginPass and
 * PfiTm_EndPass the main thread reuses one reading. A ticker thread runs a registered millisecond
 * callback; PfiTm_Init stops the thread and drops the callback.
 */
#include "PfiTm.h"

#include "FwkTrace.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <pthread.h>
#include <unistd.h>

namespace {

constexpr std::uint64_t g_cnUsPerMs = 1000;
constexpr std::uint64_t g_cnUsPerSec = 1000000;

// Microseconds on the monotonic clock, or on the manual test clock.
std::atomic<bool> m_bManualClock{false};
// Advanced only by the test functions; reset to 0 when the manual clock is chosen.
std::atomic<std::uint64_t> m_nManualUs{0};

// Counter origin: the monotonic microsecond value at which the ms counter read m_nStartMs.
std::atomic<std::uint64_t> m_nOriginUs{0};
std::atomic<std::uint32_t> m_nStartMs{0};
std::atomic<std::int64_t> m_nStartSec{0};
// What PfiTm_Init starts from: 0 and the wall clock, or the test clock's settings.
std::uint32_t m_nInitStartMs = 0;
std::int64_t m_nInitWallSec = 0;

// Also the ticker thread's run condition: storing null ends its loop.
std::atomic<PfiTm_FncMsTimer> m_pfnTimerMsAux0Int{nullptr};
std::atomic<std::uint32_t> m_nLastAux0Ms{0};
pthread_t m_hTicker;
std::atomic<bool> m_bTickerRunning{false};

std::uint64_t ReadMonotonicUs()
{
    if (m_bManualClock.load(std::memory_order_relaxed)) {
        return m_nManualUs.load(std::memory_order_relaxed);
    }
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * g_cnUsPerSec + static_cast<std::uint64_t>(ts.tv_nsec) / 1000;
}

std::uint64_t ReadElapsedMs()
{
    return (ReadMonotonicUs() - m_nOriginUs.load(std::memory_order_relaxed)) / g_cnUsPerMs;
}

// Within a stack pass the main thread's queries take the milliseconds read at its start.
thread_local bool t_bInPass = false;
// Read only while t_bInPass is set, and only the thread calling PfiTm_BeginPass sets it.
std::uint64_t m_nPassElapsedMs = 0;

std::uint64_t ElapsedMs() { return t_bInPass ? m_nPassElapsedMs : ReadElapsedMs(); }

// Runs the callback for every millisecond counted since its last run.
void RunAux0Callback()
{
    PfiTm_FncMsTimer pfn = m_pfnTimerMsAux0Int.load();
    if (pfn == nullptr) {
        return;
    }
    const std::uint32_t nNow = PfiTm_GetTimeMs();
    std::uint32_t nLast = m_nLastAux0Ms.load();
    // Catches up after a late wake: last 100 and now 103 call the callback with 101, 102 and 103,
    // in that order.
    while (nLast != nNow) {
        ++nLast;
        pfn(nLast);
    }
    m_nLastAux0Ms.store(nLast);
}

void* TickerThread(void*)
{
    timespec next{};
    clock_gettime(CLOCK_MONOTONIC, &next);
    while (m_pfnTimerMsAux0Int.load() != nullptr) {
        // Each deadline is the previous one plus 1 ms on an absolute clock, so a late wake does
        // not push later ticks back.
        next.tv_nsec += 1000000;
        if (next.tv_nsec >= 1000000000) {
            next.tv_nsec -= 1000000000;
            ++next.tv_sec;
        }
        clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
        if (!m_bManualClock.load()) {
            RunAux0Callback();
        }
    }
    return nullptr;
}

void StopTicker()
{
    m_pfnTimerMsAux0Int.store(nullptr);
    if (m_bTickerRunning.exchange(false)) {
        pthread_join(m_hTicker, nullptr);
    }
}

}  // namespace

bool_t PfiTm_Init()
{
    StopTicker();
    m_nOriginUs.store(ReadMonotonicUs());
    m_nStartMs.store(m_bManualClock ? m_nInitStartMs : 0);
    m_nStartSec.store(m_bManualClock ? m_nInitWallSec : static_cast<std::int64_t>(std::time(nullptr)));
    return true;
}

void PfiTm_BeginPass()
{
    // The test clock is read as cheaply and may be advanced within a pass.
    if (!m_bManualClock.load(std::memory_order_relaxed)) {
        m_nPassElapsedMs = ReadElapsedMs();
        t_bInPass = true;
    }
}

void PfiTm_EndPass() { t_bInPass = false; }

std::uint32_t PfiTm_ReadTimeMs()
{
    return static_cast<std::uint32_t>(m_nStartMs.load(std::memory_order_relaxed) + ReadElapsedMs());
}

bool_t PfiTm_Suspend() { return true; }
bool_t PfiTm_Resume() { return true; }

std::uint32_t PfiTm_GetTimeMs()
{
    return static_cast<std::uint32_t>(m_nStartMs.load(std::memory_order_relaxed) + ElapsedMs());
}

namespace {

// Milliseconds counted toward the seconds counter: whole seconds and the part of the next.
std::uint64_t CountedMsForSec() { return m_nStartMs.load(std::memory_order_relaxed) % 1000 + ElapsedMs(); }

// Start milliseconds past a whole second count toward the seconds: start 1500 ms and 700 ms
// elapsed give 1200, one second past the start second.
std::uint32_t SecOfCounted(std::uint64_t nCounted)
{
    return static_cast<std::uint32_t>(m_nStartSec.load(std::memory_order_relaxed) + static_cast<std::int64_t>(nCounted / 1000));
}

}  // namespace

std::uint32_t PfiTm_GetTimeSec() { return SecOfCounted(CountedMsForSec()); }

std::uint32_t PfiTm_GetMsUntilSec(std::uint32_t nDueSec)
{
    const std::uint64_t nCounted = CountedMsForSec();
    const auto nSecondsLeft = static_cast<std::int32_t>(nDueSec - SecOfCounted(nCounted));
    if (nSecondsLeft <= 0) {
        return 0;
    }
    // Two seconds left with 300 ms of the current second counted give 1700 ms; results beyond 32
    // bits are cut to 0xFFFFFFFF.
    const std::uint64_t nMs = static_cast<std::uint64_t>(nSecondsLeft) * 1000 - nCounted % 1000;
    return nMs > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<std::uint32_t>(nMs);
}

// Ticks are the microseconds of the current second kept to their low 16 bits, taken from the wall
// clock or, on the test clock, from the manual microseconds.
std::uint16_t PfiTm_GetTimeTicks()
{
    if (m_bManualClock.load(std::memory_order_relaxed)) {
        return static_cast<std::uint16_t>(m_nManualUs.load() % g_cnUsPerSec);
    }
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<std::uint16_t>(ts.tv_nsec / 1000);
}

void PfiTm_SleepMs(std::uint32_t nDelay)
{
    usleep(static_cast<useconds_t>(nDelay) * 1000);
}

bool_t PfiTm_SetFncMsAux0Timer(PfiTm_FncMsTimer pfnCallback)
{
    PfiTm_FncMsTimer pfnCurrent = m_pfnTimerMsAux0Int.load();
    if (pfnCurrent != nullptr && pfnCurrent != pfnCallback) {
        FwkTrace_Printf(stderr, "%s", "PfiTm_SetFncMsAux0Timer() Timer not free!\n");
        return false;
    }
    // A null callback never clears a registered one: with one set it is refused above, otherwise
    // nothing changes.
    if (pfnCallback == nullptr || pfnCurrent == pfnCallback) {
        return true;
    }
    // Counting starts at the current millisecond, so the first call is for the next one rather
    // than a burst for earlier values.
    m_nLastAux0Ms.store(PfiTm_GetTimeMs());
    m_pfnTimerMsAux0Int.store(pfnCallback);
    // On the test clock no thread runs; PfiTm_AdvanceUsForTest calls the callback instead.
    if (!m_bManualClock.load() && !m_bTickerRunning.load()) {
        if (pthread_create(&m_hTicker, nullptr, TickerThread, nullptr) != 0) {
            std::perror("pthread_create()");
            std::exit(1);
        }
        m_bTickerRunning.store(true);
    }
    return true;
}

void PfiTm_UseManualClockForTest(std::uint32_t nStartMs, std::time_t nWallSec)
{
    StopTicker();
    m_bManualClock.store(true);
    m_nManualUs.store(0);
    m_nInitStartMs = nStartMs;
    m_nInitWallSec = static_cast<std::int64_t>(nWallSec);
    PfiTm_Init();
}

void PfiTm_AdvanceUsForTest(std::uint64_t nMicroseconds)
{
    // Advancing 2500 us from 0 moves the counter two milliseconds on, so the callback runs twice;
    // the remaining 500 us count toward the next millisecond.
    m_nManualUs.fetch_add(nMicroseconds);
    RunAux0Callback();
}

void PfiTm_AdvanceMsForTest(std::uint32_t nMilliseconds)
{
    PfiTm_AdvanceUsForTest(static_cast<std::uint64_t>(nMilliseconds) * g_cnUsPerMs);
}

void PfiTm_UseRealClockForTest()
{
    StopTicker();
    m_bManualClock.store(false);
    PfiTm_Init();
}
