#pragma once

#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

// In a child just forked from nParent: ends with its parent, so a test or bench that ends
// without its destructors (a crash, an exit) takes the child with it and no stray process holds
// ports for the next tests.
inline void DieWithParent(pid_t nParent)
{
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != nParent) {
        _exit(125);
    }
}

// In a forked child: both output streams to the file sLog (opened with nOpenFlags beside
// O_WRONLY | O_CREAT), then the program args[0] (searched in PATH without a slash). Never returns.
[[noreturn]] inline void ExecLogged(std::vector<std::string>& args, const std::string& sLog, int nOpenFlags)
{
    const int fd = open(sLog.c_str(), O_WRONLY | O_CREAT | nOpenFlags, 0644);
    dup2(fd, STDERR_FILENO);
    dup2(fd, STDOUT_FILENO);
    std::vector<char*> argv;
    for (auto& a : args) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    _exit(127);
}

// A program (mosquitto, a tool) as a child process with its output appended to a file; it is
// killed with the test or bench that started it.
class Child {
public:
    Child(std::vector<std::string> args, std::string sLog) : m_sLog(std::move(sLog))
    {
        const pid_t nParent = getpid();
        m_nPid = fork();
        if (m_nPid == 0) {
            DieWithParent(nParent);
            ExecLogged(args, m_sLog, O_APPEND);
        }
    }
    ~Child() { Stop(SIGKILL); }
    void Stop(int nSignal)
    {
        if (m_nPid > 0) {
            kill(m_nPid, nSignal);
            waitpid(m_nPid, nullptr, 0);
            m_nPid = -1;
        }
    }
    std::string Log() const
    {
        std::ifstream f(m_sLog);
        std::stringstream s;
        s << f.rdbuf();
        return s.str();
    }

private:
    std::string m_sLog;
    pid_t m_nPid = -1;
};

