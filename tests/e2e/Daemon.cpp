/*
 * Runs the daemon binary as a forked child in a fresh temporary directory, pointing it through
 * environment variables at a machine-identity file and a simulated medium, which is its own
 * one-stick medium unless a directory is given. The child's output goes to trace.log there, which
 * Trace rereads whole. IsRunning reaps the child without blocking and caches its status, and
 * WaitExit, the signal wait and the destructor all go through it. The destructor kills a child
 * still running and then deletes the directory.
 */
#include "Daemon.h"

#include "RfSim.h"
#include "support/ChildProcess.h"
#include "support/PollUntil.h"

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <filesystem>

namespace {

// The caught-signals mask of a process, from /proc.
unsigned long long CaughtSignals(int nPid)
{
    // The SigCgt value is a hex mask. The function returns 0 when the file or the line is missing,
    // for example once the process has been reaped.
    std::ifstream status("/proc/" + std::to_string(nPid) + "/status");
    std::string sLine;
    while (std::getline(status, sLine)) {
        if (sLine.rfind("SigCgt:", 0) == 0) {
            return std::stoull(sLine.substr(7), nullptr, 16);
        }
    }
    return 0;
}

}  // namespace

Daemon::Daemon(std::vector<std::string> extraArgs, const Prepare& prepare, const std::string& sRfSimDir)
{
    char sTemplate[] = "/tmp/vardo-e2e-XXXXXX";
    m_sDir = mkdtemp(sTemplate);
    std::string sMediumDir = sRfSimDir;
    if (sMediumDir.empty()) {
        sMediumDir = m_sDir + "/rfsim";
        std::filesystem::create_directory(sMediumDir);
        m_pOwnMedium = std::make_unique<rfsim::Simulator>(sMediumDir, 1);
        m_pOwnMedium->start();
    }
    // On loopback unless the test gives the interface key itself.
    std::vector<std::string> args{VARDOD_PATH};
    // This matches only an argument that equals "interface" exactly.
    if (std::find(extraArgs.begin(), extraArgs.end(), "interface") == extraArgs.end()) {
        args.insert(args.end(), {"interface", "lo"});
    }
    args.insert(args.end(), extraArgs.begin(), extraArgs.end());
    const std::string sTracePath = m_sDir + "/trace.log";
    // The images' key comes from a machine identity of the test's own, never /etc's.
    const std::string sMachineId = m_sDir + "/machine-id";
    // This is written before prepare runs, so a preparation may replace the file, for example with
    // a named pipe.
    std::ofstream(sMachineId) << "0123456789abcdef0123456789abcdef\n";
    if (prepare) {
        prepare(m_sDir, sMachineId);
    }
    // The parent's id is taken before fork, because in the child getpid returns the child's own
    // id.
    const pid_t nParent = getpid();
    m_nPid = fork();
    if (m_nPid == 0) {
        DieWithParent(nParent);
        // On a failed chdir the child exits with 126 without running the daemon.
        if (chdir(m_sDir.c_str()) != 0) {
            _exit(126);
        }
        setenv("VARDO_MACHINE_ID_FILE", sMachineId.c_str(), 1);
        setenv("VARDO_RFSIM", sMediumDir.c_str(), 1);
        ExecLogged(args, sTracePath, O_TRUNC);
    }
}

Daemon::~Daemon()
{
    if (IsRunning()) {
        kill(m_nPid, SIGKILL);
        WaitExit();
    }
    std::error_code ec;
    std::filesystem::remove_all(m_sDir, ec);
}

bool Daemon::WaitUntilSignalsHandled(std::chrono::milliseconds timeout)
{
    // Signal n is bit n-1 of the mask, so SIGTERM (15) is bit 14.
    const unsigned long long nWanted = (1ULL << (SIGTERM - 1)) | (1ULL << (SIGUSR1 - 1)) | (1ULL << (SIGHUP - 1));
    // This is false if the process ended during the wait, even with all three handlers seen.
    return PollUntil(timeout, [&] { return !IsRunning() || (CaughtSignals(m_nPid) & nWanted) == nWanted; }) &&
           IsRunning();
}

bool Daemon::WaitForTrace(const std::string& sText, std::chrono::milliseconds timeout)
{
    return PollUntil(timeout, [&] { return Trace().find(sText) != std::string::npos; });
}

void Daemon::Signal(int nSignal)
{
    kill(m_nPid, nSignal);
}

std::optional<int> Daemon::WaitExit(std::chrono::milliseconds timeout)
{
    PollUntil(timeout, [&] { return !IsRunning(); });
    // This stays empty if the child still runs after the time-out.
    return m_status;
}

bool Daemon::IsRunning()
{
    // Once m_status is set, waitpid is never called again for this pid.
    if (m_status || m_nPid <= 0) {
        return false;
    }
    int nStatus = 0;
    if (waitpid(m_nPid, &nStatus, WNOHANG) == m_nPid) {
        // A child killed by a signal reports 128 plus its number, so SIGKILL gives 137.
        m_status = WIFEXITED(nStatus) ? WEXITSTATUS(nStatus) : 128 + WTERMSIG(nStatus);
        return false;
    }
    return true;
}

std::string Daemon::Trace() const
{
    std::ifstream file(m_sDir + "/trace.log");
    std::stringstream s;
    s << file.rdbuf();
    return s.str();
}

Daemon::Prepare Daemon_ImagesOf(const std::string& sOldDir)
{
    return [sOldDir](const std::string& sDir, const std::string&) {
        for (const char* sFile : {"Mem_KnxRo.json", "Mem_KnxRw.json", "Mem_KnxEe.json"}) {
            std::error_code ec;
            // Errors are swallowed, so a missing image is simply not copied.
            std::filesystem::copy_file(sOldDir + "/" + sFile, sDir + "/" + sFile,
                                       std::filesystem::copy_options::overwrite_existing, ec);
        }
    };
}
