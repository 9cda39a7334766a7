#include "PfiPwrMgm.h"

#include "FwkTrace.h"

#include <algorithm>
#include <array>
#include <atomic>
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
// The wake-up event first, then the watched descriptors.
constexpr std::size_t g_cnMaxWatched = 16;
std::array<pollfd, 1 + g_cnMaxWatched> m_pPoll{};
// Beside each watched descriptor: whether the last wait saw input on it, told once (a pass that
// did not follow a wait knows nothing and reads).
enum class Hint : std::uint8_t { Unknown, Input, NoInput };
std::array<Hint, 1 + g_cnMaxWatched> m_pHints{};
std::size_t m_nWatched = 0;
std::atomic<bool> m_bWaiting{false};
std::uint8_t m_nWakeupReason = PFI_WAKEUP_UNKNOWN;
std::uint32_t m_nSuspendedTimeMs = 0;

std::int64_t MonotonicMs()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void TakeHints()
{
    for (std::size_t i = 1; i <= m_nWatched; ++i) {
        m_pHints[i] = m_pPoll[i].revents != 0 ? Hint::Input : Hint::NoInput;
    }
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
    m_pPoll[0] = {m_nWakeupFd, POLLIN, 0};
    for (;;) {
        const std::int64_t nLeft = nDeadline - MonotonicMs();
        const int nResult =
            poll(m_pPoll.data(), 1 + m_nWatched, static_cast<int>(std::clamp<std::int64_t>(nLeft, 0, INT_MAX)));
        if (nResult >= 0) {
            TakeHints();
        }
        if (nResult > 0) {
            if (m_pPoll[0].revents != 0) {
                TakeWakeups();
            }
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

bool_t PfiPwrMgm_WatchInput(int nFd)
{
    if (m_nWatched == g_cnMaxWatched) {
        FwkTrace_Printf(stderr, "%s", "PfiPwrMgm_WatchInput(): no room\n");
        return false;
    }
    ++m_nWatched;
    m_pPoll[m_nWatched] = {nFd, POLLIN, 0};
    m_pHints[m_nWatched] = Hint::Unknown;
    return true;
}

void PfiPwrMgm_UnwatchInput(int nFd)
{
    for (std::size_t i = 1; i <= m_nWatched; ++i) {
        if (m_pPoll[i].fd == nFd) {
            m_pPoll[i] = m_pPoll[m_nWatched];
            m_pHints[i] = m_pHints[m_nWatched];
            --m_nWatched;
            return;
        }
    }
}

void PfiPwrMgm_LookForInput()
{
    if (m_nWatched > 0 && poll(m_pPoll.data() + 1, m_nWatched, 0) >= 0) {
        TakeHints();
    }
}

void PfiPwrMgm_ReadNoInput()
{
    for (std::size_t i = 1; i <= m_nWatched; ++i) {
        m_pHints[i] = Hint::NoInput;
    }
}

bool_t PfiPwrMgm_TakeInputHint(int nFd)
{
    for (std::size_t i = 1; i <= m_nWatched; ++i) {
        if (m_pPoll[i].fd == nFd) {
            const Hint eHint = m_pHints[i];
            m_pHints[i] = Hint::Unknown;
            return eHint != Hint::NoInput;
        }
    }
    return true;
}

void PfiPwrMgm_Suspend(std::uint32_t)
{
    FwkTrace_Printf(stderr, "%s", "PfiPwrMgm_Suspend() not available under OS control.\n");
}

std::uint8_t PfiPwrMgm_GetResumeReason() { return m_nWakeupReason; }
std::uint32_t PfiPwrMgm_GetSuspendedTimeMs() { return m_nSuspendedTimeMs; }

bool_t PfiPwrMgm_IsWaitingForTest() { return m_bWaiting; }
