#include "PfiPwrMgm.h"

#include "FwkTrace.h"

#include <atomic>
#include <algorithm>
#include <cerrno>
#include <climits>
#include <ctime>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace {

// The yield waits on an event counter: any thread, and a signal handler too (its write is
// async-signal-safe), ends the wait. A wake-up written while the loop is not waiting stays
// in the counter, so input delivered just before the wait is never left lying for a whole
// yield. poll measures its time-out on the monotonic clock: a board without a real-time
// clock steps its wall clock when NTP syncs, and a step backwards must not stall the loop.
int m_nWakeupFd = -1;
std::atomic<bool> m_bWaiting{false};
std::uint8_t m_nWakeupReason = PFI_WAKEUP_UNKNOWN;
std::uint32_t m_nSuspendedTimeMs = 0;

std::int64_t MonotonicMs()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void TakeWakeups()
{
    std::uint64_t nCount = 0;
    (void)!read(m_nWakeupFd, &nCount, sizeof nCount);
}

}  // namespace

bool_t PfiPwrMgm_Init()
{
    if (m_nWakeupFd < 0) {
        m_nWakeupFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        if (m_nWakeupFd < 0) {
            FwkTrace_Printf(stderr, "%s", "PfiPwrMgm_Init: Cannot create the wake-up event\n");
            return false;
        }
    }
    TakeWakeups();
    m_nWakeupReason = PFI_WAKEUP_UNKNOWN;
    m_nSuspendedTimeMs = 0;
    return true;
}

void PfiPwrMgm_Yield(std::uint32_t nMaxWaitMs)
{
    const std::int64_t nDeadline = MonotonicMs() + nMaxWaitMs;
    m_nWakeupReason = PFI_WAKEUP_UNKNOWN;
    m_bWaiting = true;
    for (;;) {
        pollfd sWakeup{m_nWakeupFd, POLLIN, 0};
        const std::int64_t nLeft = nDeadline - MonotonicMs();
        const int nResult = poll(&sWakeup, 1, static_cast<int>(std::clamp<std::int64_t>(nLeft, 0, INT_MAX)));
        if (nResult > 0) {
            TakeWakeups();
            m_nWakeupReason = PFI_WAKEUP_SIGNALLED;
        } else if (nResult == 0) {
            m_nWakeupReason = PFI_WAKEUP_TIMEOUT;
        } else if (errno == EINTR) {
            continue;  // a signal handler that ends the wait has written the counter
        } else {
            FwkTrace_Printf(stderr, "%s", "PfiPwrMgm_Yield: Unexpected wait result\n");
        }
        break;
    }
    m_bWaiting = false;
}

void PfiPwrMgm_EndYield()
{
    const std::uint64_t nOne = 1;
    (void)!write(m_nWakeupFd, &nOne, sizeof nOne);
}

void PfiPwrMgm_Suspend(std::uint32_t)
{
    FwkTrace_Printf(stderr, "%s", "PfiPwrMgm_Suspend() not available under OS control.\n");
}

std::uint8_t PfiPwrMgm_GetResumeReason() { return m_nWakeupReason; }
std::uint32_t PfiPwrMgm_GetSuspendedTimeMs() { return m_nSuspendedTimeMs; }

bool_t PfiPwrMgm_IsWaitingForTest() { return m_bWaiting; }
