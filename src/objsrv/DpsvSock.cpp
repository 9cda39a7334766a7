#include "DpsvSock.h"

#include "FwkPwrMgm.h"
#include "FwkTrace.h"
#include "IpTcpObjSrvConnector.h"
#include "KnxLc.h"
#include "KnxMem.h"
#include "ObjSrvConnProt.h"
#include "ObjSrvCore.h"
#include "PfiIpSock.h"
#include "PfiPwrMgm.h"

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <net/if.h>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

constexpr vmmref_t REF_OBJSRV_TCP_PORT = 0x13F02;
constexpr std::uint16_t g_cnDefaultPort = 12004;
// The port is part of the application program (memory object 4).
constexpr std::uint8_t g_cnAppObjectIdx = 4;
// The port DpsvSock_Init opened from the configuration; 0 when the socket was not opened so.
std::uint16_t m_nConfiguredPort = 0;
constexpr int g_cnBacklog = 2;
constexpr int g_cnNoSocket = -1;
// How long the main loop waits for a client's socket to take the rest of a frame.
constexpr int g_cnSendBoundMs = 100;

// The client connections. The "DPSV Listen" thread puts an accepted client's socket into a
// free slot under the mutex; the main loop picks it up, watches it in its wait, reads it and
// sends on it, and frees the slot once the client has gone. No thread but the main loop reads
// a client: a request goes from the socket to its answer in one pass, and a request is read
// only while the object server's input buffer is free, so two clients never collide there.
std::mutex m_mutexSlots;
std::condition_variable m_condSlots;
int m_pSlots[OBJSRV_CONN_COUNT] = {g_cnNoSocket, g_cnNoSocket};
// Set by the listening thread with a slot it filled; the main loop then picks the client up.
std::atomic<bool> m_bNewClient{false};

// The main loop's side of a slot: the socket it serves and the bytes not yet cut into frames.
struct Reader {
    int nSocket = g_cnNoSocket;
    TAG_OBJSRV_STREAM sStream{};
    // Read empty (or seen empty by the look) earlier in this pass, and sent nothing since: a
    // read for more in the same pass leaves it to the next look.
    bool bDrained = false;
};
Reader m_pReaders[OBJSRV_CONN_COUNT];
// The client read first in the next round, in turn, so that neither keeps the input buffer.
std::uint8_t m_nFirstReader = 0;

int m_nDpsvSocket = g_cnNoSocket;
// Why the last open failed, for the start summary.
char m_sFailure[96];
std::thread m_threadDpsv;
std::atomic<bool> m_bClosing{false};
// Received chunks handed to the streams, all connections: lets a test know a write was read.
std::atomic<std::uint32_t> m_nChunks{0};

void TraceError(const char* sText, int nError)
{
    FwkTrace_Printf(stderr, "%s%s\n", sText, std::strerror(nError));
}

void NameThread(const char* sName)
{
    prctl(PR_SET_NAME, sName, 0, 0, 0);
}

// Whether the main loop has a client to pick up or a whole frame to hand on.
bool_t HasInput()
{
    if (m_bNewClient.load(std::memory_order_acquire)) {
        return true;
    }
    for (const Reader& sReader : m_pReaders) {
        if (IpTcpObjSrvConn_HoldsFrame(&sReader.sStream)) {
            return true;
        }
    }
    return false;
}

// Main loop: the client of a slot has gone, or the server closes. What the object server
// still holds for it is dropped before the slot is free, so nothing meant for one client
// reaches the next one in its slot; the socket is closed under the lock, so the listening
// thread never looks at a closed (or reused) descriptor.
void EndClient(std::uint8_t nSlot)
{
    Reader& sReader = m_pReaders[nSlot];
    if (sReader.nSocket != g_cnNoSocket) {
        PfiPwrMgm_UnwatchInput(sReader.nSocket);
        sReader.nSocket = g_cnNoSocket;
    }
    IpTcpObjSrvConn_ResetStream(&sReader.sStream);
    ObjSrvConnProt_DropConnection(nSlot);
    std::lock_guard lock(m_mutexSlots);
    if (m_pSlots[nSlot] != g_cnNoSocket) {
        close(m_pSlots[nSlot]);
        m_pSlots[nSlot] = g_cnNoSocket;
    }
    m_condSlots.notify_all();
}

// Main loop: starts serving the clients the listening thread has accepted. A new client
// starts without the value indications of changes made before it connected.
void PickUpNewClients()
{
    if (!m_bNewClient.exchange(false)) {
        return;
    }
    for (std::uint8_t nSlot = 0; nSlot < OBJSRV_CONN_COUNT; ++nSlot) {
        Reader& sReader = m_pReaders[nSlot];
        {
            std::lock_guard lock(m_mutexSlots);
            if (m_pSlots[nSlot] == g_cnNoSocket || sReader.nSocket != g_cnNoSocket) {
                continue;
            }
            sReader.nSocket = m_pSlots[nSlot];
        }
        IpTcpObjSrvConn_ResetStream(&sReader.sStream);
        ObjSrvConnProt_DeleteIndicationFlags(nSlot);
        if (!PfiPwrMgm_WatchInput(sReader.nSocket)) {
            sReader.nSocket = g_cnNoSocket;
            EndClient(nSlot);
        }
    }
}

// Main loop: hands on a frame waiting in the client's stream, or else reads the client's socket
// without waiting and hands on what came. Nothing is read while a frame waits for the input
// buffer: the rest stays in the socket. A client that closed, or whose connection failed, ends.
void ReadClient(std::uint8_t nSlot)
{
    Reader& sReader = m_pReaders[nSlot];
    if (sReader.nSocket == g_cnNoSocket || !IpTcpObjSrvConn_OnStreamData(&sReader.sStream, 0, nSlot) ||
        sReader.bDrained) {
        return;
    }
    if (!PfiPwrMgm_TakeInputHint(sReader.nSocket)) {
        sReader.bDrained = true;
        return;
    }
    TAG_OBJSRV_STREAM& sStream = sReader.sStream;
    const std::size_t nRoom = sizeof sStream.pData - sStream.nLength;
    ssize_t nReceived = -1;
    do {
        nReceived = recv(sReader.nSocket, sStream.pData + sStream.nLength, nRoom, MSG_DONTWAIT);
    } while (nReceived < 0 && errno == EINTR);
    sReader.bDrained = nReceived < static_cast<ssize_t>(nRoom);
    if (nReceived > 0) {
        ++m_nChunks;
        IpTcpObjSrvConn_OnStreamData(&sStream, static_cast<std::size_t>(nReceived), nSlot);
        return;
    }
    if (nReceived < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        return;
    }
    if (nReceived < 0) {
        // A broken connection keeps failing: end it rather than read it again and again.
        TraceError("DpsvSock_HandlerThread(): Receiving data failed: ", errno);
    }
    EndClient(nSlot);
}

// Listening thread, with m_mutexSlots held: whether a client of a taken slot has hung up, so
// that the main loop is about to free its slot.
bool SlotIsEnding()
{
    for (const int nSocket : m_pSlots) {
        pollfd sPeer{nSocket, POLLRDHUP, 0};
        if (nSocket != g_cnNoSocket && poll(&sPeer, 1, 0) > 0 &&
            (sPeer.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) {
            return true;
        }
    }
    return false;
}

// The lowest free slot, waiting briefly for one whose client has just left (a tool run
// right after another must not be turned away); OBJSRV_CONN_COUNT when all stay taken.
std::uint8_t TakeFreeSlot(std::unique_lock<std::mutex>& lock)
{
    constexpr auto cnEndingWait = std::chrono::milliseconds(200);
    const auto fnFree = [] {
        std::uint8_t nSlot = 0;
        while (nSlot < OBJSRV_CONN_COUNT && m_pSlots[nSlot] != g_cnNoSocket) {
            ++nSlot;
        }
        return nSlot;
    };
    if (fnFree() == OBJSRV_CONN_COUNT && SlotIsEnding()) {
        m_condSlots.wait_for(lock, cnEndingWait, [&] { return fnFree() < OBJSRV_CONN_COUNT; });
    }
    return fnFree();
}

// Puts an accepted client into the lowest free slot for the main loop; a client beyond the
// two is closed at once so that it never waits for answers that will not come.
void ServeClient(int nClient)
{
    {
        std::unique_lock lock(m_mutexSlots);
        const std::uint8_t nSlot = TakeFreeSlot(lock);
        if (nSlot == OBJSRV_CONN_COUNT) {
            FwkTrace_Printf(stderr, "%s", "DpsvSock_ListenThread(): No free handler thread\n");
            close(nClient);
            return;
        }
        m_pSlots[nSlot] = nClient;
        // Under the lock: whoever sees the slot taken finds the client announced too.
        m_bNewClient.store(true, std::memory_order_release);
    }
    FwkPwrMgm_EndYield();
}

// Ends only at the daemon's own close; a failed accept (no descriptor left, say) is traced and
// retried, with a pause once failures repeat.
void ListenThread()
{
    NameThread("DPSV Listen");
    std::uint32_t nFailures = 0;
    for (;;) {
        const int nClient = accept4(m_nDpsvSocket, nullptr, nullptr, SOCK_CLOEXEC);
        if (m_bClosing) {
            if (nClient >= 0) {
                close(nClient);
            }
            break;
        }
        if (nClient >= 0) {
            nFailures = 0;
            ServeClient(nClient);
            continue;
        }
        if (errno == EINTR || errno == ECONNABORTED) {
            continue;
        }
        TraceError("DpsvSock_ListenThread(): Accepting connection failed: ", errno);
        PfiIpSock_PauseAfterFailure(&nFailures, &m_bClosing);
    }
    FwkTrace_Printf(stderr, "%s", "DpsvSock_ListenThread(): ending\n");
}

// The address to bind: the "interface" key's interface when given (loopback for a refused
// name), any address otherwise.
// The address of the interface the KNXnet/IP sockets chose (chosen here when they did not
// start); never any address, so the server is reachable only where the user meant it to be.
bool_t GetBindAddress(std::uint32_t* pnAddress)
{
    *pnAddress = INADDR_ANY;
    char sInterface[PFI_IFNAME_SIZE];
    std::snprintf(sInterface, sizeof sInterface, "%s", PfiIpSock_GetInterfaceName());
    if ((sInterface[0] == '\0' && !PfiIpSock_ChooseInterface(sInterface)) || if_nametoindex(sInterface) == 0) {
        std::snprintf(m_sFailure, sizeof m_sFailure, "interface %s not found", sInterface);
        return false;
    }
    if (!PfiIpSock_GetInterfaceAddress(sInterface, pnAddress)) {
        FwkTrace_Printf(stderr, "DpsvSock_Open(): Interface %s has no IPv4 address.\n", sInterface);
        std::snprintf(m_sFailure, sizeof m_sFailure, "interface %s has no IPv4 address", sInterface);
        return false;
    }
    return true;
}

}  // namespace

bool_t DpsvSock_Init()
{
    FwkPwrMgm_RegisterWork({"the object-server connections", HasInput, nullptr});
    const std::uint16_t nPort = DpsvSock_GetConfiguredPort();
    const bool_t bOk = DpsvSock_Open(nPort);
    m_nConfiguredPort = bOk ? nPort : 0;
    return bOk;
}

std::uint16_t DpsvSock_GetConfiguredPort()
{
    if (KnxLc_GetLoadState(g_cnAppObjectIdx) != LC_STATE_LOADED) {
        return g_cnDefaultPort;
    }
    std::uint16_t nPort = 0;
    if (!KnxMem_ReadUint16(REF_OBJSRV_TCP_PORT, &nPort)) {
        FwkTrace_Printf(stderr, "%s", "DpsvSock_Open(): Cannot read port number from VMM.\n");
        return g_cnDefaultPort;
    }
    if (nPort == 0) {
        FwkTrace_Printf(stderr, "Warning: the application names no object server port, %u is used\n",
                        static_cast<unsigned>(g_cnDefaultPort));
        return g_cnDefaultPort;
    }
    return nPort;
}

bool_t DpsvSock_FollowConfiguredPort()
{
    // Only a socket opened on the configured port follows it (not one opened on a chosen port).
    if (m_nDpsvSocket == g_cnNoSocket || m_nConfiguredPort == 0 || DpsvSock_GetBoundPort() != m_nConfiguredPort) {
        return true;
    }
    const std::uint16_t nPort = DpsvSock_GetConfiguredPort();
    if (nPort == m_nConfiguredPort) {
        return true;
    }
    FwkTrace_Printf(stderr, "DpsvSock: the object server moves to port %u\n", static_cast<unsigned>(nPort));
    const std::uint16_t nOld = m_nConfiguredPort;
    DpsvSock_Close();
    if (DpsvSock_Init()) {
        return true;
    }
    // The new port cannot be had: the server stays reachable where it was, and tries again at
    // the next download or restart.
    if (DpsvSock_Open(nOld)) {
        m_nConfiguredPort = nOld;
    }
    return false;
}

bool_t DpsvSock_Open(std::uint16_t nPort)
{
    if (m_nDpsvSocket != g_cnNoSocket) {
        return true;
    }
    std::uint32_t nAddress = 0;
    if (!GetBindAddress(&nAddress)) {
        return false;
    }
    const int nSocket = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (nSocket < 0) {
        TraceError("DpsvSock_Open(): Failed to create socket: ", errno);
        return false;
    }
    const int nReuse = 1;
    setsockopt(nSocket, SOL_SOCKET, SO_REUSEADDR, &nReuse, sizeof nReuse);
    sockaddr_in sAddr{};
    sAddr.sin_family = AF_INET;
    sAddr.sin_port = htons(nPort);
    sAddr.sin_addr.s_addr = htonl(nAddress);
    if (bind(nSocket, reinterpret_cast<const sockaddr*>(&sAddr), sizeof sAddr) != 0) {
        const int nErr = errno;
        TraceError("DpsvSock_Open(): Failed to bind socket: ", nErr);
        std::snprintf(m_sFailure, sizeof m_sFailure, "port %u: %s", static_cast<unsigned>(nPort), std::strerror(nErr));
        close(nSocket);
        return false;
    }
    // Listening before the thread starts: a client may connect as soon as this returns.
    if (listen(nSocket, g_cnBacklog) != 0) {
        TraceError("DpsvSock_Open(): Failed to listen on socket: ", errno);
        close(nSocket);
        return false;
    }
    m_nDpsvSocket = nSocket;
    m_sFailure[0] = '\0';
    m_bClosing = false;
    try {
        m_threadDpsv = std::thread(ListenThread);
    } catch (const std::system_error&) {
        FwkTrace_Printf(stderr, "%s", "DpsvSock_StartDpsvListenThread(): creation of DPSV listen thread failed\n");
        close(m_nDpsvSocket);
        m_nDpsvSocket = g_cnNoSocket;
        return false;
    }
    return true;
}

void DpsvSock_Close()
{
    if (m_nDpsvSocket == g_cnNoSocket) {
        return;
    }
    // Shutting the socket down ends the blocking accept.
    m_bClosing = true;
    shutdown(m_nDpsvSocket, SHUT_RDWR);
    m_threadDpsv.join();
    close(m_nDpsvSocket);
    m_nDpsvSocket = g_cnNoSocket;
    m_bNewClient = false;
    for (std::uint8_t nSlot = 0; nSlot < OBJSRV_CONN_COUNT; ++nSlot) {
        EndClient(nSlot);
    }
}

void DpsvSock_TakeInput()
{
    for (Reader& sReader : m_pReaders) {
        sReader.bDrained = false;
    }
    DpsvSock_TakeMoreInput();
}

void DpsvSock_TakeMoreInput()
{
    PickUpNewClients();
    for (std::uint8_t i = 0; i < OBJSRV_CONN_COUNT; ++i) {
        ReadClient(static_cast<std::uint8_t>((m_nFirstReader + i) % OBJSRV_CONN_COUNT));
    }
    m_nFirstReader = static_cast<std::uint8_t>((m_nFirstReader + 1) % OBJSRV_CONN_COUNT);
}

std::size_t DpsvSock_Write(const std::uint8_t* pBuffer, std::size_t nMsgLength, std::uint8_t nConnNo)
{
    if (nConnNo >= OBJSRV_CONN_COUNT) {
        return 0;
    }
    const int nSocket = m_pReaders[nConnNo].nSocket;
    if (nSocket == g_cnNoSocket) {
        return 0;
    }
    // A frame goes out whole or not at all: a truncated frame would desynchronise the
    // client's stream. The wait for room is bounded so the main loop never stalls for long;
    // a client that cannot take one frame in that time is disconnected (the next read of its
    // socket sees the shutdown and frees the slot).
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(g_cnSendBoundMs);
    std::size_t nDone = 0;
    while (nDone < nMsgLength) {
        const ssize_t nSent = send(nSocket, pBuffer + nDone, nMsgLength - nDone, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (nSent > 0) {
            nDone += static_cast<std::size_t>(nSent);
            continue;
        }
        if (nSent < 0 && errno == EINTR) {
            continue;
        }
        if (nSent < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            TraceError("DpsvSock_Write(): failed to send: ", errno);
            if (nDone > 0) {
                shutdown(nSocket, SHUT_RDWR);
            }
            return 0;
        }
        const auto nLeftMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                                 deadline - std::chrono::steady_clock::now()).count();
        pollfd sPoll{nSocket, POLLOUT, 0};
        const int nReady = nLeftMs > 0 ? poll(&sPoll, 1, static_cast<int>(nLeftMs)) : 0;
        if (nReady < 0 && errno == EINTR) {
            continue;
        }
        if (nReady <= 0) {
            FwkTrace_Printf(stderr, "DpsvSock_Write(): client %u takes no data, closing the connection\n",
                            static_cast<unsigned>(nConnNo));
            shutdown(nSocket, SHUT_RDWR);
            return 0;
        }
    }
    // A client that has its answer usually asks again at once; on one CPU the send has let it
    // run, so its next request is there for the read for more, without a look in between.
    m_pReaders[nConnNo].bDrained = false;
    return nDone;
}

std::uint8_t DpsvSocket_GetConnectionCount()
{
    std::lock_guard lock(m_mutexSlots);
    std::uint8_t nCount = 0;
    for (const int nSocket : m_pSlots) {
        nCount += nSocket != g_cnNoSocket ? 1 : 0;
    }
    return nCount;
}

namespace {
sockaddr_in GetBoundEndpoint()
{
    sockaddr_in sAddr{};
    socklen_t nLength = sizeof sAddr;
    if (m_nDpsvSocket != g_cnNoSocket) {
        getsockname(m_nDpsvSocket, reinterpret_cast<sockaddr*>(&sAddr), &nLength);
    }
    return sAddr;
}
}  // namespace

const char* DpsvSock_GetFailure() { return m_sFailure[0] != '\0' ? m_sFailure : "not started"; }

std::uint16_t DpsvSock_GetBoundPort() { return ntohs(GetBoundEndpoint().sin_port); }
std::uint32_t DpsvSock_GetBoundAddress() { return ntohl(GetBoundEndpoint().sin_addr.s_addr); }

std::uint32_t DpsvSock_GetChunkCountForTest() { return m_nChunks; }
