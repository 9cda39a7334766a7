/*
 * Runs the rtnetlink watch. Open makes a non-blocking route socket and an eventfd, then a thread
 * that polls both. Each readable batch is drained, sets an atomic change flag that the main thread
 * takes, and ends the main loop's yield. The eventfd serves only Close, which writes to it, joins
 * the thread and closes both descriptors. When polling or draining fails, the thread traces, sets
 * the failed flag, marks one last change and ends.
 */
#include "PfiNetlink.h"

#include "FwkPwrMgm.h"
#include "FwkTrace.h"

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

int m_nSocket = -1;
int m_nStopFd = -1;
// Heap-held so a watch never closed (a test process) is not joined by a static destructor.
std::thread* m_pThread = nullptr;
// Set by the watch thread and read or cleared by the main thread, hence atomic, like the failed
// flag.
std::atomic<bool> m_bChanged{false};
std::atomic<bool> m_bFailed{false};
bool m_bUnavailableForTest = false;

void MarkChange()
{
    m_bChanged = true;
    FwkPwrMgm_EndYield();
}

// Empties the socket; false when it failed for good. A lost batch (ENOBUFS) is a change too.
bool DrainSocket()
{
    std::array<std::uint8_t, 8192> aBuffer;
    for (;;) {
        const ssize_t nRead = recv(m_nSocket, aBuffer.data(), aBuffer.size(), MSG_DONTWAIT);
        // Data and lost batches keep the loop reading; an interrupted call is simply retried.
        if (nRead > 0 || (nRead < 0 && (errno == EINTR || errno == ENOBUFS))) {
            continue;
        }
        // Only an empty socket counts as drained; a zero-length read or any other error is a
        // failure.
        return nRead < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
}

void WatchThread()
{
    std::array<pollfd, 2> aFds{pollfd{m_nSocket, POLLIN, 0}, pollfd{m_nStopFd, POLLIN, 0}};
    for (;;) {
        if (poll(aFds.data(), aFds.size(), -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        // The stop request is checked first, so pending messages never delay Close.
        if (aFds[1].revents != 0) {
            return;
        }
        // An error with nothing left to read ends the watch; with data waiting, the drain decides.
        if ((aFds[0].revents & (POLLERR | POLLNVAL | POLLHUP)) != 0 && (aFds[0].revents & POLLIN) == 0) {
            break;
        }
        if (!DrainSocket()) {
            break;
        }
        MarkChange();
    }
    FwkTrace_Printf(stderr, "%s", "PfiNetlink: watch failed, polling the interface instead\n");
    m_bFailed = true;
    MarkChange();
}

int OpenSocket()
{
    const int nSocket = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
    if (nSocket < 0) {
        return -1;
    }
    sockaddr_nl sAddr{};
    sAddr.nl_family = AF_NETLINK;
    sAddr.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV4_ROUTE;
    if (bind(nSocket, reinterpret_cast<sockaddr*>(&sAddr), sizeof sAddr) != 0) {
        close(nSocket);
        return -1;
    }
    return nSocket;
}

}  // namespace

bool_t PfiNetlink_Open()
{
    // A second Open only reports whether the running watch is still good; a failed watch is not
    // restarted before Close.
    if (m_pThread != nullptr) {
        return !m_bFailed;
    }
    if (m_bUnavailableForTest) {
        return false;
    }
    m_nSocket = OpenSocket();
    // The eventfd is made only once the socket exists; if either fails, Close releases whatever
    // was made.
    m_nStopFd = m_nSocket >= 0 ? eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK) : -1;
    if (m_nSocket < 0 || m_nStopFd < 0) {
        PfiNetlink_Close();
        return false;
    }
    m_bFailed = false;
    m_bChanged = false;
    m_pThread = new std::thread(WatchThread);
    return true;
}

void PfiNetlink_Close()
{
    if (m_pThread != nullptr) {
        const std::uint64_t nOne = 1;
        // Wakes the thread's poll so that the join returns; the write's result is not checked.
        [[maybe_unused]] const ssize_t nWritten = write(m_nStopFd, &nOne, sizeof nOne);
        m_pThread->join();
        delete m_pThread;
        m_pThread = nullptr;
    }
    if (m_nSocket >= 0) {
        close(m_nSocket);
        m_nSocket = -1;
    }
    if (m_nStopFd >= 0) {
        close(m_nStopFd);
        m_nStopFd = -1;
    }
}

bool_t PfiNetlink_IsWatching() { return m_pThread != nullptr && !m_bFailed; }

bool_t PfiNetlink_TakeChange() { return m_bChanged.exchange(false); }
bool_t PfiNetlink_HasChange() { return m_bChanged; }

void PfiNetlink_SetUnavailableForTest(bool_t bUnavailable) { m_bUnavailableForTest = bUnavailable; }

void PfiNetlink_InjectChangeForTest() { MarkChange(); }

int PfiNetlink_GetSocketForTest() { return m_nSocket; }

void PfiNetlink_ForgetAfterForkForTest()
{
    // Only forgets: the descriptors inherited from the parent are left open.
    m_pThread = nullptr;
    m_nSocket = -1;
    m_nStopFd = -1;
    m_bFailed = false;
    m_bChanged = false;
}
