#pragma once

#include <cstdint>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

// Runs fnBody in a forked child and returns its exit status (-1 when it did not exit). Tests
// that take every descriptor away run there: no thread of an earlier test shares the limit.
template <typename Body>
int RunInChild(Body fnBody)
{
    const pid_t nPid = fork();
    if (nPid == 0) {
        _exit(fnBody());
    }
    int nStatus = 0;
    if (nPid < 0 || waitpid(nPid, &nStatus, 0) != nPid || !WIFEXITED(nStatus)) {
        return -1;
    }
    return WEXITSTATUS(nStatus);
}

// While it lives, this process may open no further descriptor: the limit is set just above
// nHighest and every lower number that is free is taken.
class NoFreeDescriptors {
public:
    explicit NoFreeDescriptors(int nHighest)
    {
        getrlimit(RLIMIT_NOFILE, &m_sOld);
        rlimit sTight = m_sOld;
        sTight.rlim_cur = static_cast<rlim_t>(nHighest) + 1;
        m_bSet = setrlimit(RLIMIT_NOFILE, &sTight) == 0;
        for (int nFd = dup(nHighest); nFd >= 0; nFd = dup(nHighest)) {
            m_held.push_back(nFd);
        }
    }
    ~NoFreeDescriptors() { Release(); }
    NoFreeDescriptors(const NoFreeDescriptors&) = delete;
    NoFreeDescriptors& operator=(const NoFreeDescriptors&) = delete;
    bool Set() const { return m_bSet; }
    void Release()
    {
        if (m_bSet) {
            setrlimit(RLIMIT_NOFILE, &m_sOld);
            m_bSet = false;
        }
        for (int nFd : m_held) {
            close(nFd);
        }
        m_held.clear();
    }

private:
    rlimit m_sOld{};
    bool m_bSet = false;
    std::vector<int> m_held;
};
