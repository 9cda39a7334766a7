#pragma once

#include <arpa/inet.h>
#include <cstdint>
#include <cstring>
#include <net/if.h>
#include <poll.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

// A UDP socket bound to 127.0.0.1 on a port the kernel picks, that port in *pnPort; -1 when
// it cannot be bound.
inline int BindLoopbackUdp(std::uint16_t* pnPort)
{
    const int nSocket = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in sAddr{};
    sAddr.sin_family = AF_INET;
    sAddr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(nSocket, reinterpret_cast<sockaddr*>(&sAddr), sizeof sAddr) != 0) {
        close(nSocket);
        return -1;
    }
    socklen_t nLength = sizeof sAddr;
    getsockname(nSocket, reinterpret_cast<sockaddr*>(&sAddr), &nLength);
    *pnPort = ntohs(sAddr.sin_port);
    return nSocket;
}

// Moves the calling process into a network namespace of its own whose only interface, lo,
// is up and carries multicast; the host's interfaces are never touched. 0 when done, 77 when
// the system does not allow it (the test is skipped), 2 when lo's flags cannot be read.
inline int EnterLoopbackOnlyNamespace()
{
    if (unshare(CLONE_NEWNET) != 0) {
        return 77;
    }
    const int nSocket = socket(AF_INET, SOCK_DGRAM, 0);
    ifreq sRequest{};
    std::strcpy(sRequest.ifr_name, "lo");
    int nResult = 0;
    if (ioctl(nSocket, SIOCGIFFLAGS, &sRequest) != 0) {
        nResult = 2;
    } else {
        sRequest.ifr_flags = static_cast<short>(sRequest.ifr_flags | IFF_UP | IFF_MULTICAST);
        nResult = ioctl(nSocket, SIOCSIFFLAGS, &sRequest) == 0 ? 0 : 77;
    }
    close(nSocket);
    return nResult;
}

// Runs fnChild in a forked child (which usually enters a loopback-only namespace first) and
// answers its exit status; -1 when it could not be started or did not exit normally.
inline int RunInForkedChild(int (*fnChild)())
{
    const pid_t pid = fork();
    if (pid < 0) {
        return -1;
    }
    if (pid == 0) {
        _exit(fnChild());
    }
    int nStatus = 0;
    if (waitpid(pid, &nStatus, 0) != pid || !WIFEXITED(nStatus)) {
        return -1;
    }
    return WEXITSTATUS(nStatus);
}

// Runs fnPass until the socket has a datagram or a stream chunk, then answers it; bounded: the
// first nQuickPasses look without waiting, the others wait 2 ms each. Empty when none came.
template <typename Pass>
std::vector<std::uint8_t> ReceiveWhilePassing(int nFd, int nPasses, int nQuickPasses, Pass fnPass)
{
    for (int i = 0; i < nPasses; ++i) {
        fnPass();
        pollfd p{nFd, POLLIN, 0};
        if (poll(&p, 1, i < nQuickPasses ? 0 : 2) == 1) {
            std::uint8_t buf[1024];
            const ssize_t n = recv(nFd, buf, sizeof buf, 0);
            return n > 0 ? std::vector<std::uint8_t>(buf, buf + n) : std::vector<std::uint8_t>{};
        }
    }
    return {};
}

// A TCP connection to 127.0.0.1:nPort without Nagle's delay (each write goes out as it is);
// nReceiveBuffer, when given, shrinks the receive buffer before connecting, so that the window
// offered is small too. The socket, connected or not, in *pnSocket; true when connected.
inline bool ConnectLoopbackTcp(std::uint16_t nPort, int* pnSocket, int nReceiveBuffer = 0)
{
    *pnSocket = socket(AF_INET, SOCK_STREAM, 0);
    const int nOne = 1;
    setsockopt(*pnSocket, IPPROTO_TCP, TCP_NODELAY, &nOne, sizeof nOne);
    if (nReceiveBuffer > 0) {
        setsockopt(*pnSocket, SOL_SOCKET, SO_RCVBUF, &nReceiveBuffer, sizeof nReceiveBuffer);
    }
    sockaddr_in sAddr{};
    sAddr.sin_family = AF_INET;
    sAddr.sin_port = htons(nPort);
    sAddr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return connect(*pnSocket, reinterpret_cast<sockaddr*>(&sAddr), sizeof sAddr) == 0;
}
