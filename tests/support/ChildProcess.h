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

// A program (mosquitto, a tool) as a child process with its output appended to a file; it is
// killed with the test or bench that started it.
class Child {
public:
    Child(std::vector<std::string> args, std::string sLog) : m_sLog(std::move(sLog))
    {
        const pid_t nParent = getpid();
        m_nPid = fork();
        if (m_nPid == 0) {
            if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != nParent) {
                _exit(125);
            }
            const int fd = open(m_sLog.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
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

