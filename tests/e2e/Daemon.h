#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace rfsim {
class Simulator;
}

// The real daemon as a child process, in a fresh temporary working directory, with its
// trace collected in a file there. Started with "interface lo" unless extraArgs hold the key
// "interface" (then only in a test's loopback-only namespace), and on a simulated stick.
class Daemon {
public:
    // prepare, when given, runs in the test before the daemon starts, with the working
    // directory and the machine-identity file the daemon will use (to plant images, say).
    using Prepare = std::function<void(const std::string& sDir, const std::string& sMachineIdFile)>;
    // sRfSimDir names the directory of a simulated medium the test runs, whose first free stick
    // the daemon takes; without it the daemon gets a medium with one stick of its own.
    explicit Daemon(std::vector<std::string> extraArgs = {}, const Prepare& prepare = nullptr,
                    const std::string& sRfSimDir = {});
    ~Daemon();
    Daemon(const Daemon&) = delete;
    Daemon& operator=(const Daemon&) = delete;

    // Waits (bounded) until the daemon's signal handlers are installed.
    bool WaitUntilSignalsHandled(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Waits (bounded) until the trace contains the text; true when it does.
    bool WaitForTrace(const std::string& sText, std::chrono::milliseconds timeout = std::chrono::seconds(10));
    void Signal(int nSignal);
    // Exit status, or nothing when it has not exited within the time-out.
    std::optional<int> WaitExit(std::chrono::milliseconds timeout = std::chrono::seconds(5));
    bool IsRunning();
    std::string Trace() const;
    const std::string& WorkDir() const { return m_sDir; }
    int Pid() const { return m_nPid; }

private:
    std::string m_sDir;
    std::unique_ptr<rfsim::Simulator> m_pOwnMedium;
    int m_nPid = -1;
    std::optional<int> m_status;
};

// A preparation that plants the memory images of another working directory: a new process on
// the images an earlier one left.
Daemon::Prepare Daemon_ImagesOf(const std::string& sOldDir);
