#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

// Waits (at most 5 s) until this process has no other thread: a detached thread of an earlier
// test may still be ending after its module's close returned.
inline void WaitUntilSingleThreaded()
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (;;) {
        const auto tasks = std::filesystem::directory_iterator("/proc/self/task");
        if (std::distance(begin(tasks), end(tasks)) <= 1 || std::chrono::steady_clock::now() > deadline) {
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// Runs fnBody in a forked child and returns its exit status (-1 when it did not exit). Tests
// that take every descriptor away run there: no thread of an earlier test shares the limit.
// The fork waits until no other thread is left, since the child of a multi-threaded process
// may not start threads of its own under ThreadSanitizer.
template <typename Body>
int RunInChild(Body fnBody)
{
    WaitUntilSingleThreaded();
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

// Waits (at most 5 s) until every other thread of this process sleeps in a call, so none is
// still starting: a thread's start may need a descriptor of the sanitizers' own.
inline void WaitUntilOtherThreadsSleep()
{
    const std::string sSelf = std::to_string(gettid());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (;;) {
        bool bAllAsleep = true;
        for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
            if (entry.path().filename() == sSelf) {
                continue;
            }
            std::ifstream f(entry.path() / "stat");
            std::string sStat;
            std::getline(f, sStat);
            const std::size_t nEnd = sStat.rfind(')');
            if (nEnd != std::string::npos && nEnd + 2 < sStat.size() && sStat[nEnd + 2] == 'R') {
                bAllAsleep = false;
            }
        }
        if (bAllAsleep || std::chrono::steady_clock::now() > deadline) {
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// While it lives, this process may open no further descriptor: the limit is set just above
// nHighest and every lower number that is free is taken. Other threads are let settle first.
class NoFreeDescriptors {
public:
    explicit NoFreeDescriptors(int nHighest)
    {
        WaitUntilOtherThreadsSleep();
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
