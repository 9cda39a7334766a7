#include "PfiIpSock.h"

#include "FwkArgs.h"
#include "FwkPwrMgm.h"
#include "FwkTrace.h"
#include "IpMsg.h"
#include "IpStack.h"
#include "KnxIpBuf.h"
#include "KnxIpInt.h"
#include "KnxIpStrm.h"
#include "PfiPwrMgm.h"
#include "PfiRoute.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

inline constexpr std::uint16_t UDP_RX_SIZE = 640;
inline constexpr std::uint16_t TCP_RX_SIZE = 2000;
// The TTL of a fresh device memory.
constexpr int g_cnDefaultTtl = 16;

// A UDP socket, read by the main loop itself when its wait sees input on it.
struct UdpSock {
    const char* sName;
    std::uint8_t nAddrMode;
    int nFd = -1;
    sockaddr_in sAddr{};
};

char m_sInterface[PFI_IFNAME_SIZE];
// Why the TCP server is not listening, for the start summary; empty while it listens.
char m_sTcpFailure[96];
int m_nCfgSocketDesc = -1;
UdpSock m_sUc{"PfiIpSock_ThreadUc", KNXIP_ADDR_UNICAST, -1, {}};
UdpSock m_sMcCore{"PfiIpSock_ThreadMcCore", KNXIP_ADDR_MULTICAST, -1, {}};
UdpSock m_sMcRout{"PfiIpSock_ThreadMcRout", KNXIP_ADDR_MULTICAST, -1, {}};
// Datagrams taken with one call (main loop only).
constexpr unsigned UDP_RX_BATCH = 8;
std::uint8_t m_pUdpRx[UDP_RX_BATCH][UDP_RX_SIZE];
sockaddr_in m_pUdpFrom[UDP_RX_BATCH];
iovec m_pUdpIov[UDP_RX_BATCH];
mmsghdr m_pUdpMsgs[UDP_RX_BATCH];
std::uint16_t m_nPort = KNXIP_PORT;

// The device's own unicast address at the last send; multicast receivers drop its echo.
std::uint32_t m_nLastSndIpAddr = 0;
std::mutex m_mutexLastSndIpAddr;

int m_nTcpSocket = -1;
std::thread m_threadTcp;
std::atomic<bool> m_bTcpStopping{false};
// TCP connections: the listening thread puts an accepted socket into a free slot under the lock
// and marks it new; the main loop watches it in its wait, reads it, sends on it, and frees the
// slot when the connection ends. The lock keeps the listening thread's choice of a free slot
// apart from the main loop's freeing.
std::mutex m_mutexTcp;
int m_nTcpHandlerSocket[KNXIP_TCP_CONN_COUNT];
// Bit n set while slot n holds a socket: changed with the slot, under the lock; read without
// it by the main loop's many readiness checks.
std::atomic<std::uint16_t> m_nTcpConnMask{0};
// Bit n set by the listening thread for a slot it filled, until the main loop picks it up.
std::atomic<std::uint16_t> m_nTcpNewMask{0};
// Main loop only: the socket of each slot that it watches and reads, or -1.
int m_pTcpWatched[KNXIP_TCP_CONN_COUNT];
// Main loop only: bit n set when connection n was sent a frame since it was last read.
std::uint16_t m_nTcpAnswered = 0;
bool m_bInitDone = false;
// How long one TCP send may wait for a peer that takes its bytes only in parts.
std::atomic<int> m_nTcpSendWaitMs{100};

void TraceErrno(const char* sText)
{
    const int nErr = errno;
    FwkTrace_Printf(stderr, "%s%s\n", sText, std::strerror(nErr));
}

void NameThread(const char* sName) { prctl(PR_SET_NAME, sName, 0, 0, 0); }

// The interface name of a request, cut to the kernel's size; once a second, so no printf.
void SetIfName(ifreq& sRequest, const char* sName)
{
    const std::size_t nLength = strnlen(sName, IFNAMSIZ - 1);
    std::memcpy(sRequest.ifr_name, sName, nLength);
    sRequest.ifr_name[nLength] = '\0';
}

bool GetDefaultRouteInterface(char (&sName)[PFI_IFNAME_SIZE])
{
    TAG_PFI_ROUTE sRoute{};
    bool_t bFound = false;
    if (!PfiRoute_FindFirst([](const TAG_PFI_ROUTE& r) { return (r.nFlags & 0x03) != 0; }, &sRoute, &bFound)) {
        FwkTrace_Printf(stderr, "%s", "PfiIpSock_GetDefaultRouteInterface() fopen(/proc/net/route) failed\n");
        return false;
    }
    if (bFound) {
        std::memcpy(sName, sRoute.sIf, sizeof sRoute.sIf);
    }
    return bFound;
}

void ResetSocket(UdpSock& s)
{
    if (s.nFd >= 0) {
        PfiPwrMgm_UnwatchInput(s.nFd);
        close(s.nFd);
    }
    s.nFd = -1;
}

// Whether a multicast datagram is the device's own coming back: its datagrams leave from port
// 3671; a client on the same host shares the address but not the port, and is served.
bool IsOwnEcho(const sockaddr_in& sFrom, std::uint32_t nLastSndIpAddr)
{
    return nLastSndIpAddr != 0 && sFrom.sin_addr.s_addr == nLastSndIpAddr && sFrom.sin_port == htons(m_nPort);
}

void HandOver(const UdpSock& s, const sockaddr_in& sFrom, const std::uint8_t* pData, std::uint32_t nSize)
{
    TAG_CONN_DATA sConn{};
    std::memcpy(sConn.pSrcIpAddr, &sFrom.sin_addr.s_addr, 4);
    sConn.pSrcPort = ntohs(sFrom.sin_port);
    std::memcpy(sConn.pDstIpAddr, &s.sAddr.sin_addr.s_addr, 4);
    sConn.pDstPort = ntohs(s.sAddr.sin_port);
    sConn.nProtocol = KNXIP_PROT_UDP;
    sConn.nAddrMode = s.nAddrMode;
    if (!KnxIpBuf_OnUpFrameKNXnetIP(&sConn, pData, nSize)) {
        FwkTrace_Printf(stderr, "%s(): can't add tel. to buffer\n", s.sName);
    }
}

// Takes the datagrams waiting in a socket, several per call, as many as the receive queue has
// room for: the rest wait in the socket's own buffer until the queue has room again. An empty
// datagram is dropped; a failed receive is traced.
std::uint32_t TakeFrom(const UdpSock& s)
{
    std::uint32_t nTaken = 0;
    while (s.nFd >= 0) {
        const unsigned nRoom = std::min<unsigned>(UDP_RX_BATCH, KnxIpBuf_GetUdpInRoom());
        if (nRoom == 0) {
            break;
        }
        // A socket the wait saw nothing on is not read.
        if (nTaken == 0 && !PfiPwrMgm_TakeInputHint(s.nFd)) {
            break;
        }
        for (unsigned i = 0; i < nRoom; ++i) {
            m_pUdpIov[i] = {m_pUdpRx[i], sizeof m_pUdpRx[i]};
            m_pUdpMsgs[i] = {};
            m_pUdpMsgs[i].msg_hdr.msg_name = &m_pUdpFrom[i];
            m_pUdpMsgs[i].msg_hdr.msg_namelen = sizeof m_pUdpFrom[i];
            m_pUdpMsgs[i].msg_hdr.msg_iov = &m_pUdpIov[i];
            m_pUdpMsgs[i].msg_hdr.msg_iovlen = 1;
        }
        const int n = recvmmsg(s.nFd, m_pUdpMsgs, nRoom, MSG_DONTWAIT, nullptr);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            if (errno != EAGAIN && errno != EWOULDBLOCK) {
                char sText[96];
                std::snprintf(sText, sizeof sText, "%s(): Error data read failed: ", s.sName);
                TraceErrno(sText);
            }
            break;
        }
        nTaken += static_cast<std::uint32_t>(n);
        std::uint32_t nLastSndIpAddr = 0;
        if (s.nAddrMode == KNXIP_ADDR_MULTICAST) {
            std::lock_guard lock(m_mutexLastSndIpAddr);
            nLastSndIpAddr = m_nLastSndIpAddr;
        }
        for (int i = 0; i < n; ++i) {
            if (m_pUdpMsgs[i].msg_len != 0 &&
                (s.nAddrMode != KNXIP_ADDR_MULTICAST || !IsOwnEcho(m_pUdpFrom[i], nLastSndIpAddr))) {
                HandOver(s, m_pUdpFrom[i], m_pUdpRx[i], m_pUdpMsgs[i].msg_len);
            }
        }
        if (static_cast<unsigned>(n) < nRoom) {
            break;
        }
    }
    return nTaken;
}

bool OpenUdpSocket(UdpSock& s, std::uint32_t nAddr)
{
    s.nFd = socket(AF_INET, SOCK_DGRAM, 0);
    if (s.nFd < 0) {
        FwkTrace_Printf(stderr, "%s", "PfiIpSock_OpenUdpSocket(): port opening failed\n");
        s.nFd = -1;
        return false;
    }
    const int nOne = 1;
    if (setsockopt(s.nFd, SOL_SOCKET, SO_REUSEADDR, &nOne, sizeof nOne) != 0) {
        FwkTrace_Printf(stderr, "%s", "PfiIpSock_OpenUdpSocket(): error setting socket options\n");
        close(s.nFd);
        s.nFd = -1;
        return false;
    }
    s.sAddr = {};
    s.sAddr.sin_family = AF_INET;
    s.sAddr.sin_addr.s_addr = nAddr;
    s.sAddr.sin_port = htons(m_nPort);
    if (bind(s.nFd, reinterpret_cast<sockaddr*>(&s.sAddr), sizeof s.sAddr) != 0) {
        FwkTrace_Printf(stderr, "%s", "PfiIpSock_OpenUdpSocket(): error binding socket\n");
        close(s.nFd);
        s.nFd = -1;
        return false;
    }
    return true;
}

std::uint32_t Addr(const std::uint8_t* p)
{
    std::uint32_t n;
    std::memcpy(&n, p, 4);
    return n;
}

bool OpenUcSocket()
{
    const TAG_IP_SETTINGS* pSet = IpStack_GetIpSettings();
    const std::uint32_t nAddr = Addr(pSet->pDeviceIpAddr);
    if (m_sUc.nFd >= 0 && m_sUc.sAddr.sin_addr.s_addr == nAddr) {
        return true;
    }
    ResetSocket(m_sUc);
    m_sUc.sAddr = {};
    // Without an address of its own the device would listen on every interface: wait.
    if (nAddr == 0) {
        return true;
    }
    // KNXnet/IP is served where its TCP server listens; without it (the port is another
    // daemon's, say) a unicast socket would share that daemon's port behind the summary's back.
    if (m_nTcpSocket < 0) {
        return false;
    }
    if (!OpenUdpSocket(m_sUc, nAddr)) {
        m_sUc.sAddr = {};
        return false;
    }
    // A stored TTL the kernel refuses must not silence the device: the default is used then.
    int nTtl = pSet->nIpTtl;
    if (nTtl == 0) {
        FwkTrace_Printf(stderr, "PfiIpSock_OpenUcSocket(): Warning: stored TTL 0 cannot be used, using %d\n",
                        g_cnDefaultTtl);
        nTtl = g_cnDefaultTtl;
    }
    if (setsockopt(m_sUc.nFd, IPPROTO_IP, IP_TTL, &nTtl, sizeof nTtl) != 0) {
        TraceErrno("PfiIpSock_OpenUcSocket(): Warning: error setting IP_TTL, the system's default is used: ");
    }
    PfiPwrMgm_WatchInput(m_sUc.nFd);
    return true;
}

void DropMulticast(UdpSock& s)
{
    if (s.nFd < 0) {
        return;
    }
    ip_mreqn sReq{};
    sReq.imr_multiaddr = s.sAddr.sin_addr;
    sReq.imr_ifindex = static_cast<int>(if_nametoindex(m_sInterface));
    if (setsockopt(s.nFd, IPPROTO_IP, IP_DROP_MEMBERSHIP, &sReq, sizeof sReq) != 0) {
        FwkTrace_Printf(stderr, "%s", "PfiIpSock_DropMulticast(): error IP_DROP_MEMBERSHIP\n");
    }
}

bool OpenMcSocket(UdpSock& s, std::uint32_t nGroup)
{
    if (!OpenUdpSocket(s, nGroup)) {
        return false;
    }
    const std::uint8_t nLoop = 1;
    const std::uint8_t nTtl = IpStack_GetIpSettings()->nIpTtl;
    const int nIfIndex = static_cast<int>(if_nametoindex(m_sInterface));
    if (setsockopt(s.nFd, IPPROTO_IP, IP_MULTICAST_LOOP, &nLoop, sizeof nLoop) != 0) {
        FwkTrace_Printf(stderr, "%s", "PfiIpSock_OpenMcSocket(): error setting IP_MULTICAST_LOOP\n");
        close(s.nFd);
        s.nFd = -1;
        return false;
    }
    if (setsockopt(s.nFd, IPPROTO_IP, IP_MULTICAST_TTL, &nTtl, sizeof nTtl) != 0) {
        FwkTrace_Printf(stderr, "%s", "PfiIpSock_OpenMcSocket(): error setting IP_MULTICAST_TTL\n");
        close(s.nFd);
        s.nFd = -1;
        return false;
    }
    // Multicast leaves and is received on the chosen interface only.
    ip_mreqn sReq{};
    sReq.imr_multiaddr.s_addr = nGroup;
    sReq.imr_ifindex = nIfIndex;
    if (nIfIndex == 0 || setsockopt(s.nFd, IPPROTO_IP, IP_MULTICAST_IF, &sReq, sizeof sReq) != 0) {
        FwkTrace_Printf(stderr, "%s", "PfiIpSock_OpenMcSocket(): error setting IP_MULTICAST_IF\n");
        close(s.nFd);
        s.nFd = -1;
        return false;
    }
    if (setsockopt(s.nFd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &sReq, sizeof sReq) != 0) {
        FwkTrace_Printf(stderr, "PfiIpSock_JoinMulticast(): error IP_ADD_MEMBERSHIP: %08X\n", ntohl(nGroup));
    }
    // Only the chosen interface's memberships reach this socket.
    const int nAll = 0;
    setsockopt(s.nFd, IPPROTO_IP, IP_MULTICAST_ALL, &nAll, sizeof nAll);
    return true;
}

bool OpenMcGroupSocket(UdpSock& s, std::uint32_t nGroup)
{
    if (s.nFd >= 0 && s.sAddr.sin_addr.s_addr == nGroup) {
        return true;
    }
    DropMulticast(s);
    ResetSocket(s);
    if (!OpenMcSocket(s, nGroup)) {
        s.sAddr = {};
        return false;
    }
    PfiPwrMgm_WatchInput(s.nFd);
    return true;
}

bool OpenMcCoreSocket() { return OpenMcGroupSocket(m_sMcCore, Addr(IpStack_GetIpSettings()->pMcSystemIpAddr)); }

bool OpenMcRoutSocket()
{
    const TAG_IP_SETTINGS* pSet = IpStack_GetIpSettings();
    const std::uint32_t nRout = Addr(pSet->pMcRoutIpAddr);
    if (nRout == 0 || nRout == Addr(pSet->pMcSystemIpAddr)) {
        DropMulticast(m_sMcRout);
        ResetSocket(m_sMcRout);
        return true;
    }
    return OpenMcGroupSocket(m_sMcRout, nRout);
}

// Main loop: the connection of a slot has ended (its peer closed, a receive failed, or the
// server closes): the slot is freed, and the KNXnet/IP side told once it held a connection.
void EndTcpConn(std::uint8_t nSlot)
{
    m_nTcpAnswered = static_cast<std::uint16_t>(m_nTcpAnswered & ~(1u << nSlot));
    if (m_pTcpWatched[nSlot] >= 0) {
        PfiPwrMgm_UnwatchInput(m_pTcpWatched[nSlot]);
        m_pTcpWatched[nSlot] = -1;
    }
    {
        std::lock_guard lock(m_mutexTcp);
        if (m_nTcpHandlerSocket[nSlot] < 0) {
            return;
        }
        close(m_nTcpHandlerSocket[nSlot]);
        m_nTcpHandlerSocket[nSlot] = -1;
        m_nTcpConnMask.fetch_and(static_cast<std::uint16_t>(~(1u << nSlot)));
    }
    KnxIpBuf_OnDisconnectViaTcp(nSlot);
}

// Main loop: starts watching the connections the listening thread has accepted.
void PickUpTcpConns()
{
    const std::uint16_t nNew = m_nTcpNewMask.exchange(0);
    for (std::uint8_t n = 0; n < KNXIP_TCP_CONN_COUNT; ++n) {
        if ((nNew & (1u << n)) == 0) {
            continue;
        }
        {
            std::lock_guard lock(m_mutexTcp);
            m_pTcpWatched[n] = m_nTcpHandlerSocket[n];
        }
        if (m_pTcpWatched[n] >= 0 && !PfiPwrMgm_WatchInput(m_pTcpWatched[n])) {
            m_pTcpWatched[n] = -1;
            EndTcpConn(n);
        }
    }
}

// Main loop: reads what waits in a connection's socket into its stream, never more than the
// stream has room for (the rest stays in the socket until frames are cut); whether it read.
bool ReadTcpConn(std::uint8_t nSlot)
{
    const int nFd = m_pTcpWatched[nSlot];
    const bool bAnswered = (m_nTcpAnswered & (1u << nSlot)) != 0;
    m_nTcpAnswered = static_cast<std::uint16_t>(m_nTcpAnswered & ~(1u << nSlot));
    if (nFd < 0 || (!PfiPwrMgm_TakeInputHint(nFd) && !bAnswered)) {
        return false;
    }
    const std::uint16_t nRoom = KnxIpStrm_GetRoom(nSlot);
    if (nRoom == 0) {
        return false;
    }
    std::uint8_t pData[TCP_RX_SIZE];
    ssize_t n = -1;
    do {
        n = recv(nFd, pData, std::min<std::size_t>(nRoom, sizeof pData), MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    if (n > 0) {
        if (!KnxIpStrm_AddData(nSlot, pData, static_cast<std::uint16_t>(n))) {
            FwkTrace_Printf(stderr, "%s", "PfiIpSock_HandlerThread(): can't add telegram to buffer\n");
        }
        return true;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        return false;
    }
    // A failed receive on a stream socket does not recover: the connection ends.
    if (n < 0) {
        TraceErrno("PfiIpSock_HandlerThread(): Receiving data failed: ");
    }
    EndTcpConn(nSlot);
    return false;
}

// Main loop: reads the connections of the slots in nSlots; how many were read.
std::uint32_t ReadTcpConns(std::uint16_t nSlots)
{
    std::uint32_t nRead = 0;
    for (std::uint8_t n = 0; n < KNXIP_TCP_CONN_COUNT; ++n) {
        if ((nSlots & (1u << n)) != 0 && ReadTcpConn(n)) {
            ++nRead;
        }
    }
    return nRead;
}

// Ends only when the daemon closes the server socket; a failed accept (no descriptor left,
// a connection aborted before it was taken) is traced and retried.
void ListenThread()
{
    NameThread("TCP Listen");
    std::uint32_t nFailures = 0;
    for (;;) {
        sockaddr_in sFrom{};
        socklen_t nFromLen = sizeof sFrom;
        const int nFd = accept(m_nTcpSocket, reinterpret_cast<sockaddr*>(&sFrom), &nFromLen);
        if (m_bTcpStopping) {
            if (nFd >= 0) {
                close(nFd);
            }
            return;
        }
        if (nFd < 0) {
            if (errno != EINTR) {
                TraceErrno("PfiIpSock_ListenThread(): Accepting connection failed: ");
                PfiIpSock_PauseAfterFailure(&nFailures, &m_bTcpStopping);
            }
            continue;
        }
        nFailures = 0;
        // Requests and answers are small frames that must leave at once, not wait for an
        // earlier segment's acknowledgement.
        const int nNoDelay = 1;
        setsockopt(nFd, IPPROTO_TCP, TCP_NODELAY, &nNoDelay, sizeof nNoDelay);
        int nSlot = -1;
        {
            std::lock_guard lock(m_mutexTcp);
            for (int n = 0; n < KNXIP_TCP_CONN_COUNT && nSlot < 0; ++n) {
                if (m_nTcpHandlerSocket[n] < 0) {
                    nSlot = n;
                }
            }
        }
        if (nSlot < 0) {
            // The client is told at once instead of waiting for an answer that never comes.
            FwkTrace_Printf(stderr, "%s", "PfiIpSock_ListenThread(): No free handler thread\n");
            close(nFd);
            continue;
        }
        TAG_CONN_DATA sConn{};
        std::memcpy(sConn.pSrcIpAddr, &sFrom.sin_addr.s_addr, 4);
        sConn.pSrcPort = ntohs(sFrom.sin_port);
        sockaddr_in sLocal{};
        socklen_t nLocalLen = sizeof sLocal;
        getsockname(nFd, reinterpret_cast<sockaddr*>(&sLocal), &nLocalLen);
        std::memcpy(sConn.pDstIpAddr, &sLocal.sin_addr.s_addr, 4);
        sConn.pDstPort = m_nPort;
        KnxIpBuf_SetConnDataTcp(static_cast<std::uint8_t>(nSlot), &sConn);
        KnxIpStrm_Clear(static_cast<std::uint8_t>(nSlot));
        // The slot is taken only now, with its connection data and empty stream in place: the
        // main loop uses a slot from the moment its socket is there.
        {
            std::lock_guard lock(m_mutexTcp);
            m_nTcpHandlerSocket[nSlot] = nFd;
            m_nTcpConnMask.fetch_or(static_cast<std::uint16_t>(1u << nSlot));
        }
        m_nTcpNewMask.fetch_or(static_cast<std::uint16_t>(1u << nSlot));
        FwkPwrMgm_EndYield();
    }
}

// Bound to the chosen interface's address only: without one nothing listens, so the device
// is never reachable on an interface nobody chose.
bool OpenTcp()
{
    if (m_nTcpSocket >= 0) {
        return true;
    }
    std::uint32_t nAddr = 0;
    if (!PfiIpSock_GetInterfaceAddress(m_sInterface, &nAddr)) {
        std::snprintf(m_sTcpFailure, sizeof m_sTcpFailure, "interface %s has no IPv4 address", m_sInterface);
        return false;
    }
    m_nTcpSocket = socket(AF_INET, SOCK_STREAM, 0);
    if (m_nTcpSocket < 0) {
        TraceErrno("PfiIpSock_OpenTcp(): Failed to create socket: ");
        m_nTcpSocket = -1;
        return false;
    }
    const int nOne = 1;
    setsockopt(m_nTcpSocket, SOL_SOCKET, SO_REUSEADDR, &nOne, sizeof nOne);
    sockaddr_in sAddr{};
    sAddr.sin_family = AF_INET;
    sAddr.sin_addr.s_addr = htonl(nAddr);
    sAddr.sin_port = htons(m_nPort);
    if (bind(m_nTcpSocket, reinterpret_cast<sockaddr*>(&sAddr), sizeof sAddr) != 0) {
        const int nErr = errno;
        TraceErrno("PfiIpSock_OpenTcp(): Failed to bind socket: ");
        std::snprintf(m_sTcpFailure, sizeof m_sTcpFailure, "port %u: %s", static_cast<unsigned>(m_nPort),
                      std::strerror(nErr));
        close(m_nTcpSocket);
        m_nTcpSocket = -1;
        return false;
    }
    m_sTcpFailure[0] = '\0';
    return true;
}

bool StartTcpListenThread()
{
    if (m_nTcpSocket < 0) {
        FwkTrace_Printf(stderr, "%s", "PfiIpSock_StartTcpListenThread(): TCP socket not open\n");
        return false;
    }
    if (!m_threadTcp.joinable()) {
        // Listening starts here, so a client may connect as soon as the start returns.
        if (listen(m_nTcpSocket, 10) != 0) {
            TraceErrno("PfiIpSock_StartTcpListenThread(): listen failed: ");
            return false;
        }
        m_bTcpStopping = false;
        m_threadTcp = std::thread(ListenThread);
    }
    return true;
}

void CloseTcp()
{
    m_bTcpStopping = true;
    if (m_nTcpSocket >= 0) {
        shutdown(m_nTcpSocket, SHUT_RDWR);
    }
    if (m_threadTcp.joinable()) {
        m_threadTcp.join();
    }
    if (m_nTcpSocket >= 0) {
        close(m_nTcpSocket);
    }
    m_nTcpSocket = -1;
    m_nTcpNewMask = 0;
    for (std::uint8_t n = 0; n < KNXIP_TCP_CONN_COUNT; ++n) {
        EndTcpConn(n);
    }
}

}  // namespace

void PfiIpSock_PauseAfterFailure(std::uint32_t* pnFailures, const std::atomic<bool>* pbStop)
{
    constexpr std::uint32_t cnFirstPauseMs = 10;
    constexpr std::uint32_t cnLongestPauseMs = 640;
    constexpr std::uint32_t cnStepMs = 10;
    if (*pnFailures < 30) {
        ++*pnFailures;
    }
    if (*pnFailures < 2) {
        return;
    }
    const std::uint32_t nPauseMs = std::min(cnFirstPauseMs << std::min<std::uint32_t>(*pnFailures - 2, 6), cnLongestPauseMs);
    // In steps, so a close is not held up by a long pause.
    for (std::uint32_t n = 0; n < nPauseMs && !pbStop->load(); n += cnStepMs) {
        std::this_thread::sleep_for(std::chrono::milliseconds(cnStepMs));
    }
}

bool_t PfiIpSock_GetInterfaceKey(char (&sName)[PFI_IFNAME_SIZE])
{
    sName[0] = '\0';
    const char* sValue = FwkArgs_GetValue("interface");
    if (sValue == nullptr) {
        return false;
    }
    const std::size_t nLength = std::strlen(sValue);
    if (nLength == 0 || nLength >= PFI_IFNAME_SIZE) {
        FwkTrace_Printf(stderr, "Error: interface name \"%.64s\" refused: 1 to %zu characters allowed\n", sValue,
                        PFI_IFNAME_SIZE - 1);
        return false;
    }
    std::memcpy(sName, sValue, nLength + 1);
    return true;
}

bool_t PfiIpSock_GetInterfaceKeyOrLo(char (&sName)[PFI_IFNAME_SIZE])
{
    if (FwkArgs_GetValue("interface") == nullptr) {
        sName[0] = '\0';
        return false;
    }
    if (!PfiIpSock_GetInterfaceKey(sName)) {
        FwkTrace_Printf(stderr, "%s", "PfiIpSock_GetInterfaceKeyOrLo(): Warning: interface name refused, using lo\n");
        std::strcpy(sName, "lo");
    }
    return true;
}

bool_t PfiIpSock_GetInterfaceAddress(const char* sName, std::uint32_t* pnAddress)
{
    *pnAddress = 0;
    const int nSocket = socket(AF_INET, SOCK_DGRAM, 0);
    if (nSocket < 0) {
        return false;
    }
    ifreq sRequest{};
    SetIfName(sRequest, sName);
    const bool bFound = ioctl(nSocket, SIOCGIFADDR, &sRequest) == 0 && sRequest.ifr_addr.sa_family == AF_INET;
    close(nSocket);
    if (bFound) {
        *pnAddress = ntohl(reinterpret_cast<const sockaddr_in*>(&sRequest.ifr_addr)->sin_addr.s_addr);
    }
    return bFound;
}

bool_t PfiIpSock_ChooseInterface(char (&sName)[PFI_IFNAME_SIZE])
{
    if (!PfiIpSock_GetInterfaceKeyOrLo(sName) && !GetDefaultRouteInterface(sName)) {
        FwkTrace_Printf(stderr, "%s", "PfiIpSock_Init(): Warning: no interface found, using lo\n");
        std::strcpy(sName, "lo");
    }
    if (if_nametoindex(sName) == 0) {
        FwkTrace_Printf(stderr, "Error: interface %s not found\n", sName);
        return false;
    }
    return true;
}

bool_t PfiIpSock_Init()
{
    if (!m_bInitDone) {
        for (std::uint8_t n = 0; n < KNXIP_TCP_CONN_COUNT; ++n) {
            m_nTcpHandlerSocket[n] = -1;
            m_pTcpWatched[n] = -1;
        }
        m_bInitDone = true;
    }
    char sName[PFI_IFNAME_SIZE];
    const bool bFound = PfiIpSock_ChooseInterface(sName);
    if (std::strcmp(sName, m_sInterface) != 0) {
        // Another interface: everything bound to the old one goes.
        PfiIpSock_CloseSockets();
        std::memcpy(m_sInterface, sName, sizeof sName);
    }
    if (!bFound) {
        std::snprintf(m_sTcpFailure, sizeof m_sTcpFailure, "interface %s not found", m_sInterface);
        return false;
    }
    if (m_nCfgSocketDesc < 0) {
        m_nCfgSocketDesc = socket(AF_INET, SOCK_DGRAM, 0);
    }
    bool_t bStatus = m_nCfgSocketDesc >= 0;
    bStatus &= OpenTcp();
    bStatus &= StartTcpListenThread();
    bStatus &= PfiIpSock_OpenSockets();
    return bStatus;
}

bool_t PfiIpSock_OpenSockets()
{
    bool_t bStatus = true;
    // An interface that had no address at the start gets its TCP server once it has one.
    if (m_nTcpSocket < 0 && m_sTcpFailure[0] != '\0' && IpStack_GetIpSettings()->pDeviceIpAddr[0] != 0) {
        bStatus &= OpenTcp() && StartTcpListenThread();
    }
    bStatus &= OpenUcSocket();
    bStatus &= OpenMcCoreSocket();
    bStatus &= OpenMcRoutSocket();
    return bStatus;
}

std::uint32_t PfiIpSock_TakeDatagrams() { return TakeFrom(m_sUc) + TakeFrom(m_sMcCore) + TakeFrom(m_sMcRout); }

std::uint32_t PfiIpSock_TakeStreams()
{
    PickUpTcpConns();
    return ReadTcpConns(static_cast<std::uint16_t>((1u << KNXIP_TCP_CONN_COUNT) - 1));
}

std::uint32_t PfiIpSock_TakeAnsweredStreams() { return ReadTcpConns(m_nTcpAnswered); }

void PfiIpSock_CloseSockets()
{
    if (m_nCfgSocketDesc >= 0) {
        close(m_nCfgSocketDesc);
    }
    m_nCfgSocketDesc = -1;
    ResetSocket(m_sUc);
    DropMulticast(m_sMcCore);
    ResetSocket(m_sMcCore);
    DropMulticast(m_sMcRout);
    ResetSocket(m_sMcRout);
    m_sUc.sAddr = {};
    m_sMcCore.sAddr = {};
    m_sMcRout.sAddr = {};
    if (m_bInitDone) {
        CloseTcp();
    }
}

bool_t PfiIpSock_Write(const std::uint8_t* pIpMsg)
{
    const std::uint8_t nMode = pIpMsg[IPMSG_POS_ADDR_MODE];
    const UdpSock* pSock = nMode == KNXIP_ADDR_UNICAST ? &m_sUc : nMode == KNXIP_ADDR_MULTICAST ? &m_sMcCore : nullptr;
    if (pSock == nullptr || pSock->nFd < 0) {
        FwkTrace_Printf(stderr, "%s", "PfiIpSock_Write(): socket not open\n");
        return false;
    }
    const std::uint16_t nLength = KnxIp_GetU16(pIpMsg + IPMSG_POS_UDP_DATA + 4);
    if (nLength > KNXIP_BUF_SIZE) {
        FwkTrace_Printf(stderr, "%s", "PfiIpSock_Write(): frame too long\n");
        return false;
    }
    sockaddr_in sTo{};
    sTo.sin_family = AF_INET;
    std::memcpy(&sTo.sin_addr.s_addr, pIpMsg + IPMSG_POS_DST_IP, 4);
    sTo.sin_port = htons(KnxIp_GetU16(pIpMsg + IPMSG_POS_DST_PORT));
    if (sendto(pSock->nFd, pIpMsg + IPMSG_POS_UDP_DATA, nLength, 0, reinterpret_cast<const sockaddr*>(&sTo),
               sizeof sTo) < 0) {
        TraceErrno("PfiIpSock_Write: sendto failed: ");
        return false;
    }
    std::lock_guard lock(m_mutexLastSndIpAddr);
    m_nLastSndIpAddr = m_sUc.sAddr.sin_addr.s_addr;
    return true;
}

std::uint16_t PfiIpSock_WriteTcp(const std::uint8_t* pData, std::uint16_t nLength, std::uint8_t nConnNo)
{
    if (nConnNo >= KNXIP_TCP_CONN_COUNT) {
        return 0;
    }
    std::lock_guard lock(m_mutexTcp);
    const int nFd = m_nTcpHandlerSocket[nConnNo];
    if (nFd < 0) {
        FwkTrace_Printf(stderr, "%s", "PfiIpSock_WriteTcp(): handler socket not open\n");
        return 0;
    }
    // The bytes go out whole or the connection ends: a cut frame would put the peer's stream
    // out of step. A slow peer is waited for, but only briefly, so the main loop goes on.
    std::optional<std::chrono::steady_clock::time_point> sDeadline;
    std::uint16_t nSent = 0;
    while (nSent < nLength) {
        const ssize_t n = send(nFd, pData + nSent, nLength - nSent, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) {
            nSent = static_cast<std::uint16_t>(nSent + n);
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            TraceErrno("PfiIpSock_WriteTcp(): failed to send: ");
            shutdown(nFd, SHUT_RDWR);
            return 0;
        }
        const auto sNow = std::chrono::steady_clock::now();
        if (!sDeadline) {
            sDeadline = sNow + std::chrono::milliseconds(m_nTcpSendWaitMs.load());
        }
        const auto nLeftMs = std::chrono::ceil<std::chrono::milliseconds>(*sDeadline - sNow).count();
        if (nLeftMs <= 0) {
            break;
        }
        pollfd sPoll{nFd, POLLOUT, 0};
        poll(&sPoll, 1, static_cast<int>(nLeftMs));
    }
    if (nSent < nLength) {
        // The main loop's next read sees the end and frees the slot.
        FwkTrace_Printf(stderr, "%s", "PfiIpSock_WriteTcp(): peer does not take the frame, connection closed\n");
        shutdown(nFd, SHUT_RDWR);
        return 0;
    }
    m_nTcpAnswered = static_cast<std::uint16_t>(m_nTcpAnswered | (1u << nConnNo));
    return nSent;
}

void PfiIpSock_CloseTcpConn(std::uint8_t nConnNo)
{
    if (nConnNo >= KNXIP_TCP_CONN_COUNT) {
        return;
    }
    std::lock_guard lock(m_mutexTcp);
    if (m_nTcpHandlerSocket[nConnNo] >= 0) {
        shutdown(m_nTcpHandlerSocket[nConnNo], SHUT_RDWR);
    }
}

bool_t PfiIpSock_GetLinkState()
{
    if (m_nCfgSocketDesc < 0) {
        return false;
    }
    ifreq sReq{};
    SetIfName(sReq, m_sInterface);
    return ioctl(m_nCfgSocketDesc, SIOCGIFFLAGS, &sReq) == 0 && (sReq.ifr_flags & IFF_UP) != 0;
}

bool_t PfiIpSock_GetIpConfig(TAG_IP_SETTINGS* pSet)
{
    std::memset(pSet->pDeviceIpAddr, 0, 4);
    std::memset(pSet->pSubnetMask, 0, 4);
    std::memset(pSet->pGatewayIpAddr, 0, 4);
    std::memset(pSet->pDhcpIpAddr, 0, 4);
    pSet->nIpAddrAssignment = 1;
    if (m_nCfgSocketDesc < 0) {
        return false;
    }
    bool_t bOk = true;
    ifreq sReq{};
    SetIfName(sReq, m_sInterface);
    if (ioctl(m_nCfgSocketDesc, SIOCGIFADDR, &sReq) == 0) {
        std::memcpy(pSet->pDeviceIpAddr, &reinterpret_cast<sockaddr_in*>(&sReq.ifr_addr)->sin_addr.s_addr, 4);
    } else {
        bOk = false;
    }
    if (ioctl(m_nCfgSocketDesc, SIOCGIFFLAGS, &sReq) != 0) {
        FwkTrace_Printf(stderr, "%s", "PfiIpSock_GetIpAddr() ioctl(SIOCGIFFLAGS) failed\n");
        bOk = false;
    }
    if (ioctl(m_nCfgSocketDesc, SIOCGIFNETMASK, &sReq) == 0) {
        std::memcpy(pSet->pSubnetMask, &reinterpret_cast<sockaddr_in*>(&sReq.ifr_netmask)->sin_addr.s_addr, 4);
    } else {
        FwkTrace_Printf(stderr, "%s", "PfiIpSock_GetIpAddr() ioctl(SIOCGIFNETMASK) failed\n");
        bOk = false;
    }
    TAG_PFI_ROUTE sRoute{};
    bool_t bFound = false;
    const auto fnOwnGateway = [](const TAG_PFI_ROUTE& r) { return (r.nFlags & 0x01) != 0 && std::strcmp(r.sIf, m_sInterface) == 0; };
    if (!PfiRoute_FindFirst(fnOwnGateway, &sRoute, &bFound)) {
        FwkTrace_Printf(stderr, "%s", "PfiIpSock_GetIpRoute() fopen(/proc/net/route) failed\n");
        return false;
    }
    if (bFound) {
        std::memcpy(pSet->pGatewayIpAddr, &sRoute.nGateway, 4);
    }
    return bOk;
}

bool_t PfiIpSock_SetIpConfig(const TAG_IP_SETTINGS*)
{
    FwkTrace_Printf(stderr, "%s", "PfiIpSock_SetIpConfig(): Not supported in this HW_Set.\n");
    return true;
}

bool_t PfiIpSock_GetTcpConnectionState(std::uint8_t nTcpConnNo)
{
    if (nTcpConnNo >= KNXIP_TCP_CONN_COUNT || !m_bInitDone) {
        return false;
    }
    return (m_nTcpConnMask.load() & (1u << nTcpConnNo)) != 0;
}

bool_t PfiIpSock_GetOverallTcpConnectionState() { return m_bInitDone && m_nTcpConnMask.load() != 0; }

const char* PfiIpSock_GetInterfaceName() { return m_sInterface; }

const char* PfiIpSock_GetTcpEndpoint(std::uint32_t* pnAddress)
{
    *pnAddress = 0;
    if (m_nTcpSocket < 0) {
        return m_sTcpFailure[0] != '\0' ? m_sTcpFailure : "not started";
    }
    sockaddr_in sAddr{};
    socklen_t nLength = sizeof sAddr;
    getsockname(m_nTcpSocket, reinterpret_cast<sockaddr*>(&sAddr), &nLength);
    *pnAddress = ntohl(sAddr.sin_addr.s_addr);
    return nullptr;
}

void PfiIpSock_SetPortForTest(std::uint16_t nPort) { m_nPort = nPort; }

void PfiIpSock_SetTcpSendWaitMsForTest(int nWaitMs) { m_nTcpSendWaitMs = nWaitMs; }

std::uint16_t PfiIpSock_GetPort() { return m_nPort; }
