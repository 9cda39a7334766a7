#include "PfiNotify.h"

#include "FwkPwrMgm.h"
#include "FwkTm.h"

#ifdef VARDO_HAVE_SYSTEMD
#include <systemd/sd-daemon.h>
#endif

namespace {

bool m_bReady = false;
// Half the service manager's watchdog interval; 0: no watchdog asked for.
std::uint32_t m_nWatchdogPeriodMs = 0;
std::uint32_t m_nNextWatchdogMs = 0;

void Send(const char* sState)
{
#ifdef VARDO_HAVE_SYSTEMD
    sd_notify(0, sState);
#else
    (void)sState;
#endif
}

std::uint32_t WatchdogPeriodMs()
{
#ifdef VARDO_HAVE_SYSTEMD
    std::uint64_t nUsec = 0;
    if (sd_watchdog_enabled(0, &nUsec) > 0 && nUsec > 0) {
        const std::uint64_t nMs = nUsec / 2000;
        return nMs == 0 ? 1 : (nMs > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<std::uint32_t>(nMs));
    }
#endif
    return 0;
}

}  // namespace

namespace {

std::uint32_t MsUntilDue() { return m_nWatchdogPeriodMs != 0 ? FwkTm_GetMsUntilMs(m_nNextWatchdogMs) : FWK_NOT_DUE; }

}  // namespace

void PfiNotify_Ready()
{
    if (m_bReady) {
        return;
    }
    m_bReady = true;
    m_nWatchdogPeriodMs = WatchdogPeriodMs();
    Send("READY=1");
    if (m_nWatchdogPeriodMs != 0) {
        m_nNextWatchdogMs = FwkTm_GetTimeMs() + m_nWatchdogPeriodMs;
        FwkPwrMgm_RegisterWork({"the service watchdog", nullptr, MsUntilDue});
    }
}

void PfiNotify_Watchdog()
{
    if (m_nWatchdogPeriodMs == 0) {
        return;
    }
    if (FwkTm_IsExpiredMs(m_nNextWatchdogMs)) {
        Send("WATCHDOG=1");
        m_nNextWatchdogMs = FwkTm_GetTimeMs() + m_nWatchdogPeriodMs;
    }
}

void PfiNotify_Stopping()
{
    if (m_bReady) {
        Send("STOPPING=1");
    }
}

bool_t PfiNotify_IsBuiltIn()
{
#ifdef VARDO_HAVE_SYSTEMD
    return true;
#else
    return false;
#endif
}

void PfiNotify_ResetForTest()
{
    m_bReady = false;
    m_nWatchdogPeriodMs = 0;
    m_nNextWatchdogMs = 0;
}
