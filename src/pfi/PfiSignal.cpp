#include "PfiSignal.h"

#include "PfiPwrMgm.h"

#include <cerrno>
#include <csignal>
#include <initializer_list>
#include <cstdlib>
#include <unistd.h>

namespace {

volatile sig_atomic_t m_bQuit = 0;
volatile sig_atomic_t m_bRestart = 0;

// Only sets a flag and ends the main loop's wait: the SIGUSR1 restart writes memory, which
// is not safe in signal context, so the main loop carries it out before its next pass.
void PfiSignal_SigHandler(int nSignal, siginfo_t*, void*)
{
    const int nSavedErrno = errno;
    if (nSignal == SIGUSR1) {
        m_bRestart = 1;
    } else {
        m_bQuit = 1;
    }
    PfiPwrMgm_EndYield();
    errno = nSavedErrno;
}

}  // namespace

bool_t PfiSignal_Init()
{
    m_bQuit = 0;
    m_bRestart = 0;
    struct sigaction sAction {};
    sAction.sa_sigaction = PfiSignal_SigHandler;
    sAction.sa_flags = SA_SIGINFO;
    sigemptyset(&sAction.sa_mask);
    for (int nSignal : {SIGHUP, SIGINT, SIGQUIT, SIGABRT, SIGTERM, SIGUSR1}) {
        if (sigaction(nSignal, &sAction, nullptr) != 0) {
            static const char sMessage[] = "PfiSignal_Init(): Could not set signal action.\n";
            (void)!write(STDERR_FILENO, sMessage, sizeof sMessage - 1);
            std::exit(68);
        }
    }
    return true;
}

bool_t PfiSignal_QuitRequested()
{
    return m_bQuit != 0;
}

bool_t PfiSignal_TakeRestartRequest()
{
    if (m_bRestart == 0) {
        return false;
    }
    m_bRestart = 0;
    return true;
}
