#include "PfiNotify.h"

#include "FwkPwrMgm.h"
#include "FwkTm.h"
#include "FwkTrace.h"

#ifdef VARDO_HAVE_SYSTEMD
#include <cstdlib>
#include <dlfcn.h>
#include <systemd/sd-daemon.h>
#endif

namespace {

bool m_bReady = false;
// Half the service manager's watchdog interval; 0: no watchdog asked for.
std::uint32_t m_nWatchdogPeriodMs = 0;
std::uint32_t m_nNextWatchdogMs = 0;

#ifdef VARDO_HAVE_SYSTEMD
// libsystemd is loaded when the daemon first notifies, and only under a service manager (which
// names its socket in NOTIFY_SOCKET): the start's first answer does not wait for the library and
// the six it brings to be mapped, and a daemon started by hand never loads them.
struct SystemdFunctions {
    decltype(&sd_notify) pfnNotify = nullptr;
    decltype(&sd_watchdog_enabled) pfnWatchdogEnabled = nullptr;
};

const SystemdFunctions& Systemd()
{
    static const SystemdFunctions sFunctions = [] {
        SystemdFunctions s;
        if (std::getenv("NOTIFY_SOCKET") == nullptr) {
            return s;
        }
        void* pLibrary = dlopen("libsystemd.so.0", RTLD_NOW | RTLD_LOCAL);
        if (pLibrary == nullptr) {
            FwkTrace_Printf(stderr, "PfiNotify: no service-manager notifications: %s\n", dlerror());
            return s;
        }
        s.pfnNotify = reinterpret_cast<decltype(&sd_notify)>(dlsym(pLibrary, "sd_notify"));
        s.pfnWatchdogEnabled = reinterpret_cast<decltype(&sd_watchdog_enabled)>(dlsym(pLibrary, "sd_watchdog_enabled"));
        return s;
    }();
    return sFunctions;
}
#endif

void Send(const char* sState)
{
#ifdef VARDO_HAVE_SYSTEMD
    if (Systemd().pfnNotify != nullptr) {
        Systemd().pfnNotify(0, sState);
    }
#else
    (void)sState;
#endif
}

std::uint32_t WatchdogPeriodMs()
{
#ifdef VARDO_HAVE_SYSTEMD
    std::uint64_t nUsec = 0;
    if (Systemd().pfnWatchdogEnabled != nullptr && Systemd().pfnWatchdogEnabled(0, &nUsec) > 0 && nUsec > 0) {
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
