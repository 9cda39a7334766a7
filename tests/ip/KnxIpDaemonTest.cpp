// The daemon as a process, in a network namespace of its own with only lo, answering a
// client over UDP and TCP on port 3671. The namespace keeps it away from any other daemon
// on the host and from every interface but lo.
#include "e2e/Daemon.h"
#include "support/LoopbackNet.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes Receive(int nFd, int nTimeoutMs)
{
    pollfd p{nFd, POLLIN, 0};
    if (poll(&p, 1, nTimeoutMs) != 1) {
        return {};
    }
    std::uint8_t buf[700];
    const ssize_t n = recv(nFd, buf, sizeof buf, 0);
    return n > 0 ? Bytes(buf, buf + n) : Bytes{};
}

// Exit codes: 0 passed, 77 no namespace allowed, others name the failing step.
int RunInNamespace()
{
    if (const int nNamespace = EnterLoopbackOnlyNamespace(); nNamespace != 0) {
        return nNamespace;
    }

    Daemon daemon;
    if (!daemon.WaitUntilSignalsHandled()) {
        return 10;
    }
    std::uint16_t nPort = 0;
    const int u = BindLoopbackUdp(&nPort);
    const Bytes descr = {6, 0x10, 2, 3, 0, 14, 8, 1, 127, 0, 0, 1, static_cast<std::uint8_t>(nPort >> 8),
                         static_cast<std::uint8_t>(nPort)};
    sockaddr_in d{};
    d.sin_family = AF_INET;
    d.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    d.sin_port = htons(3671);
    // The unicast socket opens with the first link poll, in the first pass after the start.
    Bytes answer;
    for (int i = 0; i < 100 && answer.empty(); ++i) {
        sendto(u, descr.data(), descr.size(), 0, reinterpret_cast<sockaddr*>(&d), sizeof d);
        answer = Receive(u, 100);
    }
    if (answer.size() != 74 || answer[3] != 4) {
        return 11;
    }
    // The daemon runs on a simulated stick, so once the stick is open (the start summary is out;
    // the first answers may come before) the KNX side is connected: medium status 0.
    if (!daemon.WaitForTrace("vardod: working directory")) {
        return 19;
    }
    sendto(u, descr.data(), descr.size(), 0, reinterpret_cast<sockaddr*>(&d), sizeof d);
    answer = Receive(u, 5000);
    if (answer.size() != 74 || answer[66] != 8 || answer[67] != 8 || answer[68] != 0) {
        return 19;
    }
    // Multicast search on the system setup group, sent on lo.
    ip_mreqn m{};
    m.imr_ifindex = static_cast<int>(if_nametoindex("lo"));
    setsockopt(u, IPPROTO_IP, IP_MULTICAST_IF, &m, sizeof m);
    Bytes search = descr;
    search[3] = 1;
    sockaddr_in g = d;
    g.sin_addr.s_addr = inet_addr("224.0.23.12");
    sendto(u, search.data(), search.size(), 0, reinterpret_cast<sockaddr*>(&g), sizeof g);
    answer = Receive(u, 5000);
    if (answer.size() != 82 || answer[3] != 2) {  // search answer with the manufacturer block
        return 12;
    }

    const int t = socket(AF_INET, SOCK_STREAM, 0);
    if (connect(t, reinterpret_cast<sockaddr*>(&d), sizeof d) != 0) {
        return 13;
    }
    const Bytes conn = {6, 0x10, 2, 5, 0, 24, 8, 2, 0, 0, 0, 0, 0, 0, 8, 2, 0, 0, 0, 0, 0, 0, 2, 3};
    send(t, conn.data(), conn.size(), 0);
    answer = Receive(t, 5000);
    if (answer.size() != 18 || answer[7] != 0) {
        return 14;
    }
    const std::uint8_t ch = answer[6];
    const Bytes state = {6, 0x10, 2, 7, 0, 16, ch, 0, 8, 2, 0, 0, 0, 0, 0, 0};
    send(t, state.data(), state.size(), 0);
    answer = Receive(t, 5000);
    if (answer != Bytes{6, 0x10, 2, 8, 0, 8, ch, 0}) {
        return 15;
    }
    Bytes disc = state;
    disc[3] = 9;
    send(t, disc.data(), disc.size(), 0);
    answer = Receive(t, 5000);
    if (answer != Bytes{6, 0x10, 2, 0x0A, 0, 8, ch, 0}) {
        return 16;
    }
    close(t);
    close(u);
    daemon.Signal(SIGTERM);
    const auto status = daemon.WaitExit(std::chrono::seconds(10));
    if (!status || *status != 0) {
        return 17;
    }
    if (daemon.Trace().find("Stack init failed") != std::string::npos) {
        return 18;
    }
    return 0;
}

TEST(KnxIpDaemon, AnswersOverUdpMulticastAndTcpOnLo)
{
    const int nStatus = RunInForkedChild(RunInNamespace);
    if (nStatus == 77) {
        GTEST_SKIP() << "no private network namespace allowed here";
    }
    EXPECT_EQ(nStatus, 0) << "failing step, see the exit codes in RunInNamespace";
}

}  // namespace
