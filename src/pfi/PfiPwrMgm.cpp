#include "PfiPwrMgm.h"

#include "FwkTrace.h"

#include <cerrno>
#include <ctime>
#include <pthread.h>

namespace {

pthread_mutex_t m_mutexYield = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t m_condWakeup;
bool m_bCondReady = false;
// A wake-up that came while the loop was not waiting is kept for the next wait, so input
// delivered just before the wait is never left lying for a whole yield time.
bool m_bWakeupPending = false;
bool m_bWaiting = false;
std::uint8_t m_nWakeupReason = PFI_WAKEUP_UNKNOWN;
std::uint32_t m_nSuspendedTimeMs = 0;

// The wait runs on the monotonic clock: a board without a real-time clock steps its wall
// clock when NTP syncs, and a step backwards must not stall the loop.
void InitCondition()
{
    if (m_bCondReady) {
        return;
    }
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    pthread_cond_init(&m_condWakeup, &attr);
    pthread_condattr_destroy(&attr);
    m_bCondReady = true;
}

timespec DeadlineAfterMs(std::uint32_t nMs)
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    ts.tv_sec += static_cast<time_t>(nMs / 1000);
    ts.tv_nsec += static_cast<long>(nMs % 1000) * 1000000L;
    if (ts.tv_nsec > 999999999L) {
        ts.tv_nsec -= 1000000000L;
        ++ts.tv_sec;
    }
    return ts;
}

}  // namespace

bool_t PfiPwrMgm_Init()
{
    pthread_mutex_lock(&m_mutexYield);
    InitCondition();
    m_nWakeupReason = PFI_WAKEUP_UNKNOWN;
    m_nSuspendedTimeMs = 0;
    m_bWakeupPending = false;
    pthread_mutex_unlock(&m_mutexYield);
    return true;
}

void PfiPwrMgm_Yield(std::uint32_t nMaxWaitMs)
{
    const timespec sDeadline = DeadlineAfterMs(nMaxWaitMs);
    pthread_mutex_lock(&m_mutexYield);
    InitCondition();
    m_nWakeupReason = PFI_WAKEUP_UNKNOWN;
    int nResult = 0;
    m_bWaiting = true;
    while (!m_bWakeupPending && nResult == 0) {
        nResult = pthread_cond_timedwait(&m_condWakeup, &m_mutexYield, &sDeadline);
    }
    m_bWaiting = false;
    if (m_bWakeupPending) {
        m_nWakeupReason = PFI_WAKEUP_SIGNALLED;
    } else if (nResult == ETIMEDOUT) {
        m_nWakeupReason = PFI_WAKEUP_TIMEOUT;
    } else {
        FwkTrace_Printf(stderr, "%s", "PfiPwrMgm_Yield: Unexpected wait result\n");
    }
    m_bWakeupPending = false;
    pthread_mutex_unlock(&m_mutexYield);
}

void PfiPwrMgm_EndYield()
{
    pthread_mutex_lock(&m_mutexYield);
    InitCondition();
    m_bWakeupPending = true;
    pthread_mutex_unlock(&m_mutexYield);
    pthread_cond_signal(&m_condWakeup);
}

void PfiPwrMgm_Suspend(std::uint32_t)
{
    FwkTrace_Printf(stderr, "%s", "PfiPwrMgm_Suspend() not available under OS control.\n");
}

std::uint8_t PfiPwrMgm_GetResumeReason() { return m_nWakeupReason; }
std::uint32_t PfiPwrMgm_GetSuspendedTimeMs() { return m_nSuspendedTimeMs; }

bool_t PfiPwrMgm_IsWaitingForTest()
{
    pthread_mutex_lock(&m_mutexYield);
    const bool bWaiting = m_bWaiting;
    pthread_mutex_unlock(&m_mutexYield);
    return bWaiting;
}
