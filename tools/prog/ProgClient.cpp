/*
 * Implements a KNXnet/IP management client over UDP or TCP, and on top of it the Device requests:
 * property reads and writes as cEMI M_Prop services, and application-layer requests carried in
 * T_Data frames. Connect calls ConnectOnce, which opens a fresh socket, sends a connect request
 * and keeps the channel the device assigns. Send wraps a cEMI frame in a family-3 request with the
 * next sequence number; over UDP it waits for the matching acknowledgement and sends again if none
 * comes. Receive reads frames through ReadFrame and Handle, which acknowledges the device's
 * requests, queues their cEMI in m_inbox and records acknowledgements, disconnects and connection
 * states. Receive returns the first queued frame a match function accepts and drops the rest.
 * Every frame in either direction passes the tap callback and the traffic counters.
 */
#include "ProgClient.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <thread>

namespace vardo::prog {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Time left until a deadline, negative once it has passed.
std::chrono::milliseconds TimeLeft(Clock::time_point tEnd)
{
    // Truncated to whole milliseconds, so a deadline less than 1 ms away already counts as 0.
    return std::chrono::duration_cast<std::chrono::milliseconds>(tEnd - Clock::now());
}

// Message codes compared with byte 0 of a cEMI frame, or with byte 3 of the KNXnet/IP header for
// the two DEVCFG values.
constexpr std::uint8_t DEVCFG_REQ = 0x10;
constexpr std::uint8_t DEVCFG_ACK = 0x11;
constexpr std::uint8_t EMI_T_DATA_CONNECTED_REQ = 0x41;
constexpr std::uint8_t EMI_T_DATA_INDIVIDUAL_REQ = 0x4A;
constexpr std::uint8_t EMI_T_DATA_CONNECTED_IND = 0x89;
constexpr std::uint8_t EMI_T_DATA_INDIVIDUAL_IND = 0x94;
constexpr std::uint8_t EMI_M_PROPREAD_REQ = 0xFC;
constexpr std::uint8_t EMI_M_PROPREAD_CON = 0xFB;
constexpr std::uint8_t EMI_M_PROPWRITE_REQ = 0xF6;
constexpr std::uint8_t EMI_M_PROPWRITE_CON = 0xF5;
// Over UDP, Send transmits one request at most this many times, each time waiting up to
// UDP_ACK_WAIT for its acknowledgement.
constexpr int UDP_SENDINGS = 4;
constexpr auto UDP_ACK_WAIT = 1000ms;

// One KNXnet/IP frame: the header with the total length, then the parts of the body. Sized once
// and filled in place (appending to a six-byte header trips GCC's -Warray-bounds).
Bytes Frame(std::uint8_t nFamily, std::uint8_t nService, std::initializer_list<Bytes> parts)
{
    // The header is 6 bytes: header length, version 0x10, family, service, then the total length
    // big-endian. For example, Frame(2, 0x05, {8 bytes, 8 bytes, {2, 3}}) gives 24 bytes beginning
    // 06 10 02 05 00 18.
    std::size_t nTotal = 6;
    for (const Bytes& part : parts) {
        nTotal += part.size();
    }
    Bytes f(nTotal);
    const std::uint8_t pHeader[] = {6, 0x10, nFamily, nService, static_cast<std::uint8_t>(nTotal >> 8),
                                    static_cast<std::uint8_t>(nTotal)};
    auto it = std::copy(std::begin(pHeader), std::end(pHeader), f.begin());
    for (const Bytes& part : parts) {
        it = std::copy(part.begin(), part.end(), it);
    }
    return f;
}

// Big-endian; the caller must make sure that b holds byte n + 1.
std::uint16_t GetU16(const Bytes& b, std::size_t n) { return static_cast<std::uint16_t>(b[n] << 8 | b[n + 1]); }

}  // namespace

// Codes 0 through 11 index the table; any other code is shown as "error 0xNN".
std::string CemiErrorName(std::uint8_t nCode)
{
    static const char* const s[] = {"unspecified error",     "out of range",      "out of maximum range",
                                    "out of minimum range",  "memory error",      "read only",
                                    "illegal command",       "void datapoint",    "type conflict",
                                    "property index or range error", "value temporarily not writable",
                                    "access denied"};
    if (nCode < sizeof s / sizeof s[0]) {
        return s[nCode];
    }
    char sBuf[32];
    std::snprintf(sBuf, sizeof sBuf, "error 0x%02X", nCode);
    return sBuf;
}

// Codes not listed come out as "return code 0xNN".
std::string ReturnCodeName(std::uint8_t nCode)
{
    switch (nCode) {
    case 0x00:
        return "success";
    case 0xF1:
        return "memory error";
    case 0xF2:
        return "illegal command";
    case 0xF4:
        return "length exceeds the maximum APDU length";
    case 0xF6:
        return "out of minimum range";
    case 0xF7:
        return "out of maximum range";
    case 0xF8:
        return "out of range";
    case 0xF9:
        return "value temporarily not writable";
    case 0xFB:
        return "read only";
    case 0xFC:
        return "access denied";
    case 0xFD:
        return "address void";
    case 0xFE:
        return "data type conflict";
    case 0xFF:
        return "error";
    default: {
        char sBuf[32];
        std::snprintf(sBuf, sizeof sBuf, "return code 0x%02X", nCode);
        return sBuf;
    }
    }
}

// Connect refuses to try again once a refusal has been answered, and GroupAddresses in vardo-obj
// looks for the 0x24 text to decide whether to retry.
std::string ConnectStatusName(std::uint8_t nCode)
{
    switch (nCode) {
    case 0x21:
        return "connection id unknown";
    case 0x22:
        return "connection type not supported";
    case 0x24:
        return "no more connections";
    case 0x26:
        return "data connection error";
    case 0x27:
        return "KNX connection down";
    default: {
        char sBuf[32];
        std::snprintf(sBuf, sizeof sBuf, "status 0x%02X", nCode);
        return sBuf;
    }
    }
}

// 4, 4 and 8 bits: 0x1105 gives "1.1.5".
std::string FormatIndAddr(std::uint16_t n)
{
    return std::to_string(n >> 12) + "." + std::to_string((n >> 8) & 0x0F) + "." + std::to_string(n & 0xFF);
}

// 5, 3 and 8 bits: 0x0801 gives "1/0/1".
std::string FormatGroupAddr(std::uint16_t n)
{
    return std::to_string(n >> 11) + "/" + std::to_string((n >> 8) & 0x07) + "/" + std::to_string(n & 0xFF);
}

namespace {

// "a<sep>b<sep>c" with the given limits; a plain number is taken as the 16-bit address.
bool ParseThree(const std::string& s, char cSep, unsigned nMaxA, unsigned nMaxB, unsigned nShiftA, std::uint16_t* pn)
{
    unsigned a = 0, b = 0, c = 0;
    char s1 = 0, s2 = 0;
    int nUsed = 0;
    // %n counts the characters consumed, so text left after the third number fails the match. Once
    // all three parts match, out-of-range parts are rejected outright and never fall through to
    // the plain-number path: "1/8/1" fails.
    if (std::sscanf(s.c_str(), "%u%c%u%c%u%n", &a, &s1, &b, &s2, &c, &nUsed) == 5 && s1 == cSep && s2 == cSep &&
        static_cast<std::size_t>(nUsed) == s.size()) {
        if (a > nMaxA || b > nMaxB || c > 255) {
            return false;
        }
        *pn = static_cast<std::uint16_t>(a << nShiftA | b << 8 | c);
        return true;
    }
    char* pEnd = nullptr;
    // Base 0, so "0x0801" and "2049" both give the same address.
    const unsigned long n = std::strtoul(s.c_str(), &pEnd, 0);
    if (s.empty() || *pEnd != '\0' || n > 0xFFFF) {
        return false;
    }
    *pn = static_cast<std::uint16_t>(n);
    return true;
}

}  // namespace

bool ParseIndAddr(const std::string& s, std::uint16_t* pn) { return ParseThree(s, '.', 15, 15, 12, pn); }
// Main group 0 to 31, middle group 0 to 7, subgroup 0 to 255.
bool ParseGroupAddr(const std::string& s, std::uint16_t* pn) { return ParseThree(s, '/', 31, 7, 11, pn); }

// Only the socket is closed here; a disconnect request is sent only by Disconnect.
DevMgmClient::~DevMgmClient()
{
    if (m_nFd >= 0) {
        close(m_nFd);
    }
}

// Over TCP the address and port stay zero. Over UDP they are the local address and port that
// ConnectOnce read with getsockname, so this must run only after that.
Bytes DevMgmClient::Hpai() const
{
    if (m_bTcp) {
        return {8, 2, 0, 0, 0, 0, 0, 0};
    }
    return {8,
            1,
            m_pLocalIp[0],
            m_pLocalIp[1],
            m_pLocalIp[2],
            m_pLocalIp[3],
            static_cast<std::uint8_t>(m_nLocalPort >> 8),
            static_cast<std::uint8_t>(m_nLocalPort)};
}

bool DevMgmClient::Connect(const std::string& sHost, std::uint16_t nPort, bool bTcp, std::string* psError)
{
    // A device that is restarting drops or refuses connections for a moment: try again within
    // the bound, but never after a refusal it answered.
    const auto tGiveUp = Clock::now() + m_connectTimeout;
    std::string sError;
    for (;;) {
        if (ConnectOnce(sHost, nPort, bTcp, tGiveUp, &sError)) {
            return true;
        }
        // "connection refused" is the prefix of ConnectOnce's own message for a status the device
        // answered. A refusal by the operating system reads "cannot reach the device: ..." and is
        // retried every 500 ms until the deadline.
        if (sError.rfind("connection refused", 0) == 0 || sError.rfind("cannot resolve", 0) == 0 ||
            Clock::now() + 500ms >= tGiveUp) {
            break;
        }
        std::this_thread::sleep_for(500ms);
    }
    if (psError != nullptr) {
        *psError = sError;
    }
    return false;
}

bool DevMgmClient::ConnectOnce(const std::string& sHost, std::uint16_t nPort, bool bTcp, Clock::time_point tGiveUp,
                               std::string* psError)
{
    // Bytes and frames left over from an earlier connection would otherwise be taken as answers on
    // the new one.
    m_tcpStream.clear();
    m_inbox.clear();
    // Each failed try closes its socket, so the next try in Connect starts on a fresh one.
    auto fail = [&](const std::string& s) {
        if (psError != nullptr) {
            *psError = s;
        }
        if (m_nFd >= 0) {
            close(m_nFd);
            m_nFd = -1;
        }
        return false;
    };
    addrinfo sHints{};
    sHints.ai_family = AF_INET;
    sHints.ai_socktype = bTcp ? SOCK_STREAM : SOCK_DGRAM;
    addrinfo* pInfo = nullptr;
    if (getaddrinfo(sHost.c_str(), std::to_string(nPort).c_str(), &sHints, &pInfo) != 0 || pInfo == nullptr) {
        return fail("cannot resolve " + sHost);
    }
    m_bTcp = bTcp;
    m_nFd = socket(AF_INET, bTcp ? SOCK_STREAM : SOCK_DGRAM, 0);
    ++m_traffic.nSockets;
    // A connected UDP socket fixes the peer, so plain send and recv work. It also makes
    // getsockname report the local address the route chose.
    const int nConnected = m_nFd < 0 ? -1 : connect(m_nFd, pInfo->ai_addr, pInfo->ai_addrlen);
    freeaddrinfo(pInfo);
    if (nConnected != 0) {
        return fail(std::string("cannot reach the device: ") + std::strerror(errno));
    }
    if (bTcp) {
        const int nOne = 1;
        setsockopt(m_nFd, IPPROTO_TCP, TCP_NODELAY, &nOne, sizeof nOne);
    }
    sockaddr_in sLocal{};
    socklen_t nLen = sizeof sLocal;
    getsockname(m_nFd, reinterpret_cast<sockaddr*>(&sLocal), &nLen);
    std::memcpy(m_pLocalIp, &sLocal.sin_addr.s_addr, 4);
    m_nLocalPort = ntohs(sLocal.sin_port);

    const Bytes h = Hpai();
    // A connect request (family 2, service 0x05): the same HPAI serves as control and data
    // endpoint, followed by the two-byte connection request information.
    const Bytes req = Frame(2, 0x05, {h, h, {2, 3}});
    for (int nTry = 0; nTry < (bTcp ? 1 : 3); ++nTry) {
        if (!SendFrame(req)) {
            return fail("cannot send to the device");
        }
        // Over TCP the device has taken the connection and answers unless busy; over UDP silence
        // most often means no daemon, so the tries share the overall bound.
        const auto tEnd = bTcp ? Clock::now() + m_answerTimeout
                               : std::min(Clock::now() + 1000ms, std::max(tGiveUp, Clock::now() + 100ms));
        Bytes f;
        while (Clock::now() < tEnd) {
            const auto left = TimeLeft(tEnd);
            if (!ReadFrame(left, &f)) {
                // A device that is (re)starting refuses the datagram: ask again shortly.
                if (!bTcp && Clock::now() + 100ms < tEnd) {
                    std::this_thread::sleep_for(100ms);
                    SendFrame(req);
                    continue;
                }
                break;
            }
            // The connect response (service 0x06) carries the channel at byte 6 and the status at
            // byte 7; frames of any other kind are skipped.
            if (f.size() >= 8 && f[2] == 2 && f[3] == 0x06) {
                if (f[7] != 0) {
                    return fail("connection refused: " + ConnectStatusName(f[7]));
                }
                m_nChannel = f[6];
                m_bConnected = true;
                // Sequence numbers start again from 0 for each new channel.
                m_nSndSeq = 0;
                m_nExpSeq = 0;
                return true;
            }
        }
    }
    return fail("no answer to the connect request");
}

void DevMgmClient::Disconnect()
{
    if (m_nFd < 0) {
        return;
    }
    if (m_bConnected) {
        // A disconnect request (family 2, service 0x09) for the channel. The frames read while
        // waiting are not passed to Handle, so any requests they carry are lost.
        SendFrame(Frame(2, 0x09, {{m_nChannel, 0}, Hpai()}));
        const auto tEnd = Clock::now() + 1000ms;
        Bytes f;
        // Wait for the answer, so the device has ended the connection before the next tool
        // connects; frames still under way are skipped.
        while (Clock::now() < tEnd && ReadFrame(TimeLeft(tEnd), &f)) {
            if (f.size() >= 8 && f[2] == 2 && f[3] == 0x0A) {
                break;
            }
        }
        // The connection counts as ended even when no answer came within the second.
        m_bConnected = false;
    }
    close(m_nFd);
    m_nFd = -1;
}

void DevMgmClient::AwaitDeviceDisconnect(std::chrono::milliseconds timeout)
{
    const auto tEnd = Clock::now() + timeout;
    Bytes f;
    // Each frame goes through Handle, which answers the device's disconnect request and clears
    // m_bConnected. The loop also stops when the time-out passes or a read fails.
    while (IsOpen() && Clock::now() < tEnd && ReadFrame(TimeLeft(tEnd), &f)) {
        Handle(f);
    }
}

bool DevMgmClient::SendFrame(const Bytes& frame)
{
    // The tap sees the frame before it is sent, with false marking outgoing.
    if (m_fnTap) {
        m_fnTap(frame, false);
    }
    ++m_traffic.nSent;
    m_traffic.nBytesSent += frame.size();
    std::size_t nDone = 0;
    while (nDone < frame.size()) {
        // MSG_NOSIGNAL turns a write to a closed peer into an error instead of SIGPIPE. The loop
        // carries on after partial writes.
        const ssize_t n = send(m_nFd, frame.data() + nDone, frame.size() - nDone, MSG_NOSIGNAL);
        if (n <= 0) {
            if (n < 0 && errno == EINTR) {
                continue;
            }
            return false;
        }
        nDone += static_cast<std::size_t>(n);
    }
    return true;
}

bool DevMgmClient::ReadFrame(std::chrono::milliseconds timeout, Bytes* pFrame)
{
    const auto tEnd = Clock::now() + timeout;
    for (;;) {
        // Over TCP, bytes collect in m_tcpStream until the total length in header bytes 4 and 5
        // has arrived. One frame is taken per call and the rest waits for the next call.
        if (m_bTcp && m_tcpStream.size() >= 6) {
            const std::size_t nTotal = GetU16(m_tcpStream, 4);
            // A length below the header size cannot be framed, so the whole stream is dropped.
            if (nTotal < 6) {
                m_tcpStream.clear();
                return false;
            }
            if (m_tcpStream.size() >= nTotal) {
                pFrame->assign(m_tcpStream.begin(), m_tcpStream.begin() + static_cast<std::ptrdiff_t>(nTotal));
                m_tcpStream.erase(m_tcpStream.begin(), m_tcpStream.begin() + static_cast<std::ptrdiff_t>(nTotal));
                Received(*pFrame);
                return true;
            }
        }
        const auto left = TimeLeft(tEnd).count();
        // A time-out of zero still polls once without waiting.
        if (left < 0) {
            return false;
        }
        pollfd p{m_nFd, POLLIN, 0};
        ++m_traffic.nWaits;
        const int nReady = poll(&p, 1, static_cast<int>(left));
        if (nReady < 0 && errno == EINTR) {
            continue;
        }
        if (nReady <= 0) {
            return false;
        }
        std::uint8_t buf[2048];
        const ssize_t n = recv(m_nFd, buf, sizeof buf, 0);
        if (n <= 0) {
            if (n < 0 && errno == EINTR) {
                continue;
            }
            // Any TCP failure or end of stream marks the connection down, as does a zero-byte read
            // on UDP.
            if (m_bTcp || n == 0) {
                m_bConnected = false;
            }
            return false;
        }
        // Over UDP each datagram is taken as one whole frame.
        if (!m_bTcp) {
            pFrame->assign(buf, buf + n);
            Received(*pFrame);
            return true;
        }
        m_tcpStream.insert(m_tcpStream.end(), buf, buf + n);
    }
}

// Counts and taps each frame that ReadFrame returns, with true marking incoming.
void DevMgmClient::Received(const Bytes& frame)
{
    if (m_fnTap) {
        m_fnTap(frame, true);
    }
    ++m_traffic.nReceived;
    m_traffic.nBytesReceived += frame.size();
}

void DevMgmClient::Handle(const Bytes& f)
{
    if (f.size() < 6 || f[0] != 6 || f[1] != 0x10) {
        return;
    }
    // Family 3 frames for this channel: the 4-byte connection header follows the 6-byte KNXnet/IP
    // header, so the sequence number sits at byte 8 and the cEMI frame starts at byte 10.
    if (f[2] == 3 && f.size() >= 10 && f[7] == m_nChannel) {
        const std::uint8_t nSeq = f[8];
        if (f[3] == DEVCFG_ACK) {
            m_nLastAck = nSeq;
            return;
        }
        if (f[3] != DEVCFG_REQ) {
            return;
        }
        // Over TCP there is no acknowledgement and no sequence check. Over UDP every request is
        // acknowledged with status 0, even one that is then dropped.
        if (!m_bTcp) {
            SendFrame(Frame(3, DEVCFG_ACK, {{4, m_nChannel, nSeq, 0}}));
            // A repetition of a frame already taken is acknowledged again, not taken twice.
            if (nSeq != m_nExpSeq) {
                return;
            }
            ++m_nExpSeq;
        }
        m_inbox.emplace_back(f.begin() + 10, f.end());
        return;
    }
    // Family 2: a disconnect request from the device (0x09) is answered with 0x0A and ends the
    // connection; a connection-state response (0x08) stores its status byte for ConnectionState.
    if (f[2] == 2 && f.size() >= 8) {
        if (f[3] == 0x09 && f[6] == m_nChannel) {
            SendFrame(Frame(2, 0x0A, {{m_nChannel, 0}}));
            m_bConnected = false;
        } else if (f[3] == 0x08 && f[6] == m_nChannel) {
            m_nLastState = f[7];
        }
    }
}

bool DevMgmClient::Send(const Bytes& cemi)
{
    if (!IsOpen()) {
        return false;
    }
    const Bytes req = Frame(3, DEVCFG_REQ, {{4, m_nChannel, m_nSndSeq, 0}, cemi});
    // Over TCP the sequence number advances on every send and no acknowledgement is awaited.
    if (m_bTcp) {
        ++m_nSndSeq;
        return SendFrame(req);
    }
    // Frames that arrive while waiting go through Handle, so the device's requests are queued for
    // Receive. The sequence number advances only when the acknowledgement names it, so each
    // repetition carries the same number.
    for (int nTry = 0; nTry < UDP_SENDINGS && IsOpen(); ++nTry) {
        m_nLastAck.reset();
        if (!SendFrame(req)) {
            return false;
        }
        const auto tEnd = Clock::now() + UDP_ACK_WAIT;
        Bytes f;
        while (Clock::now() < tEnd && IsOpen()) {
            const auto left = TimeLeft(tEnd);
            if (!ReadFrame(left, &f)) {
                break;
            }
            Handle(f);
            if (m_nLastAck && *m_nLastAck == m_nSndSeq) {
                ++m_nSndSeq;
                return true;
            }
        }
    }
    return false;
}

std::optional<Bytes> DevMgmClient::Receive(std::chrono::milliseconds timeout,
                                           const std::function<bool(const Bytes&)>& fnMatch)
{
    const auto tEnd = Clock::now() + timeout;
    for (;;) {
        // Queued frames that the match rejects are dropped for good, not kept for a later Receive.
        while (!m_inbox.empty()) {
            Bytes c = std::move(m_inbox.front());
            m_inbox.pop_front();
            if (fnMatch(c)) {
                return c;
            }
        }
        if (!IsOpen()) {
            return std::nullopt;
        }
        const auto left = TimeLeft(tEnd);
        Bytes f;
        if (left.count() < 0 || !ReadFrame(left, &f)) {
            return std::nullopt;
        }
        Handle(f);
    }
}

// Sends a connection-state request (0x07) and returns the status that Handle stores from the 0x08
// answer, or nothing once the time-out passes. Other frames read meanwhile are handled as usual.
std::optional<std::uint8_t> DevMgmClient::ConnectionState(std::chrono::milliseconds timeout)
{
    if (!IsOpen()) {
        return std::nullopt;
    }
    const Bytes req = Frame(2, 0x07, {{m_nChannel, 0}, Hpai()});
    m_nLastState.reset();
    SendFrame(req);
    const auto tEnd = Clock::now() + timeout;
    Bytes f;
    while (!m_nLastState && Clock::now() < tEnd) {
        const auto left = TimeLeft(tEnd);
        if (!ReadFrame(left, &f)) {
            break;
        }
        Handle(f);
    }
    return m_nLastState;
}

std::string PropResult::ErrorText() const
{
    if (bNoAnswer) {
        return "no answer from the device";
    }
    return CemiErrorName(nError);
}

// The 10-bit APCI is the low two bits of byte 0 plus byte 1. Codes 0x2C0, 0x380 and 0x3C0 keep all
// ten bits, as do 0x180 and 0x1C0 when bits 0x38 of byte 1 are set; every other code keeps its top
// four bits. For example, {0x01, 0xFE} gives 0x1FE, {0x00, 0x40} gives 0x040, and fewer than two
// bytes give 0xFFFF.
std::uint16_t ApciOf(const Bytes& apdu)
{
    if (apdu.size() < 2) {
        return 0xFFFF;
    }
    const std::uint16_t nFull = static_cast<std::uint16_t>((apdu[0] & 0x03) << 8 | apdu[1]);
    const std::uint16_t nCode = nFull & 0x3C0;
    if (nCode == 0x2C0 || nCode == 0x380 || nCode == 0x3C0) {
        return nFull;
    }
    if ((nCode == 0x180 || nCode == 0x1C0) && (apdu[1] & 0x38) != 0) {
        return nFull;
    }
    return nCode;
}

namespace {

// An M_PropRead.req or M_PropWrite.req with its data, sized once (see Frame).
Bytes PropRequest(std::uint8_t nCode, std::uint16_t nType, std::uint8_t nInst, std::uint8_t nPid, std::uint16_t nStart,
                  std::uint8_t nCount, const Bytes& data = {})
{
    // Layout: message code, object type big-endian, instance, property id, then a 4-bit count and
    // a 12-bit start index. For example, count 1 and start 0 give 0x10 0x00. Larger counts or
    // starts lose their upper bits.
    const std::uint8_t pHead[] = {nCode,
                                  static_cast<std::uint8_t>(nType >> 8),
                                  static_cast<std::uint8_t>(nType),
                                  nInst,
                                  nPid,
                                  static_cast<std::uint8_t>((nCount & 0x0F) << 4 | (nStart >> 8 & 0x0F)),
                                  static_cast<std::uint8_t>(nStart)};
    Bytes req(sizeof pHead + data.size());
    std::copy(data.begin(), data.end(), std::copy(std::begin(pHead), std::end(pHead), req.begin()));
    return req;
}

}  // namespace

PropResult Device::PropRead(std::uint16_t nType, std::uint8_t nInst, std::uint8_t nPid, std::uint16_t nStart,
                            std::uint8_t nCount)
{
    PropResult r;
    const Bytes req = PropRequest(EMI_M_PROPREAD_REQ, nType, nInst, nPid, nStart, nCount);
    if (!m_client.Send(req)) {
        r.bNoAnswer = true;
        return r;
    }
    // The confirmation must repeat the request's object type, instance and property id (bytes 1 to
    // 4); the start and count are not compared.
    auto con = m_client.Receive(m_client.m_answerTimeout, [&](const Bytes& c) {
        return c.size() >= 7 && c[0] == EMI_M_PROPREAD_CON && std::equal(req.begin() + 1, req.begin() + 5, c.begin() + 1);
    });
    if (!con) {
        r.bNoAnswer = true;
        return r;
    }
    // A count of 0 in the confirmation means an error; its code byte follows at byte 7 when
    // present, else the error is 0.
    if ((*con)[5] >> 4 == 0) {
        r.nError = con->size() > 7 ? (*con)[7] : 0;
        return r;
    }
    r.bOk = true;
    r.data.assign(con->begin() + 7, con->end());
    return r;
}

PropResult Device::PropWrite(std::uint16_t nType, std::uint8_t nInst, std::uint8_t nPid, std::uint16_t nStart,
                             std::uint8_t nCount, const Bytes& data)
{
    PropResult r;
    const Bytes req = PropRequest(EMI_M_PROPWRITE_REQ, nType, nInst, nPid, nStart, nCount, data);
    if (!m_client.Send(req)) {
        r.bNoAnswer = true;
        return r;
    }
    auto con = m_client.Receive(m_client.m_answerTimeout, [&](const Bytes& c) {
        return c.size() >= 7 && c[0] == EMI_M_PROPWRITE_CON && std::equal(req.begin() + 1, req.begin() + 5, c.begin() + 1);
    });
    if (!con) {
        r.bNoAnswer = true;
        return r;
    }
    // A successful write confirmation carries no data, so a zero count or any byte after byte 7
    // counts as an error.
    if ((*con)[5] >> 4 == 0 || con->size() > 7) {
        r.nError = con->size() > 7 ? (*con)[7] : 0;
        return r;
    }
    r.bOk = true;
    return r;
}

std::optional<Bytes> Device::AskApdu(const Bytes& apdu, std::uint16_t nAnswerApci, bool bConnected)
{
    // No additional information; control fields, addresses and TPCI all zero, as the device's
    // own transport-layer frames are: the device's transport layer fills them in.
    Bytes req = {bConnected ? EMI_T_DATA_CONNECTED_REQ : EMI_T_DATA_INDIVIDUAL_REQ,
                 0,
                 0,
                 0,
                 0,
                 0,
                 0,
                 0,
                 static_cast<std::uint8_t>(apdu.size() - 1)};
    req.insert(req.end(), apdu.begin(), apdu.end());
    if (!m_client.Send(req)) {
        return std::nullopt;
    }
    // 0xFFFF means no answer is expected: an empty result reports only that the send succeeded.
    if (nAnswerApci == 0xFFFF) {
        return Bytes{};
    }
    auto ind = m_client.Receive(m_client.m_answerTimeout, [&](const Bytes& c) {
        if (c.size() < 11 || (c[0] != EMI_T_DATA_CONNECTED_IND && c[0] != EMI_T_DATA_INDIVIDUAL_IND)) {
            return false;
        }
        // The APDU of an indication starts after the message code, the additional-information
        // length with its c[1] bytes, and 7 more bytes. With no additional information it starts
        // at byte 9. The match also needs at least two APDU bytes for ApciOf.
        const std::size_t nApdu = 2u + c[1] + 7u;
        return c.size() > nApdu + 1 && ApciOf(Bytes(c.begin() + static_cast<std::ptrdiff_t>(nApdu), c.end())) == nAnswerApci;
    });
    if (!ind) {
        return std::nullopt;
    }
    const std::size_t nApdu = 2u + (*ind)[1] + 7u;
    return Bytes(ind->begin() + static_cast<std::ptrdiff_t>(nApdu), ind->end());
}

std::optional<PropDescr> Device::PropDescription(std::uint16_t nType, std::uint16_t nInst, std::uint16_t nPid,
                                                 std::uint16_t nPropIndex)
{
    // Request 0x1D2: object type 16 bits, then instance, property id and property index at 12 bits
    // each, packed across nibbles. The answer is 0x1D3.
    const Bytes apdu = {0x01,
                        0xD2,
                        static_cast<std::uint8_t>(nType >> 8),
                        static_cast<std::uint8_t>(nType),
                        static_cast<std::uint8_t>(nInst >> 4),
                        static_cast<std::uint8_t>((nInst & 0x0F) << 4 | (nPid >> 8 & 0x0F)),
                        static_cast<std::uint8_t>(nPid),
                        static_cast<std::uint8_t>(nPropIndex >> 8 & 0x0F),
                        static_cast<std::uint8_t>(nPropIndex)};
    auto a = AskApdu(apdu, 0x1D3, false);
    if (!a || a->size() < 17) {
        return std::nullopt;
    }
    const Bytes& r = *a;
    PropDescr d;
    d.nPid = static_cast<std::uint16_t>((r[5] & 0x0F) << 8 | r[6]);
    d.nIndex = r[8];
    d.nDptMain = GetU16(r, 9);
    d.nDptSub = GetU16(r, 11);
    d.nPdt = r[13] & 0x3F;
    d.bWriteEnable = (r[13] & 0x80) != 0;
    d.nMaxElements = GetU16(r, 14) & 0x0FFF;
    d.nReadLevel = r[16] >> 4;
    d.nWriteLevel = r[16] & 0x0F;
    // An answer with property id, data type and maximum element count all zero describes no
    // property.
    d.bExists = d.nPid != 0 || d.nPdt != 0 || d.nMaxElements != 0;
    return d;
}

std::optional<Bytes> Device::PropReadByIndex(std::uint8_t nObjIndex, std::uint8_t nPid, std::uint16_t nStart,
                                             std::uint8_t nCount)
{
    // Request 0x3D5 by object index, with the same 4-bit count and 12-bit start packing as
    // PropRequest; the answer 0x3D6 with count 0 gives nothing.
    const Bytes apdu = {0x03, 0xD5, nObjIndex, nPid,
                        static_cast<std::uint8_t>((nCount & 0x0F) << 4 | (nStart >> 8 & 0x0F)),
                        static_cast<std::uint8_t>(nStart)};
    auto a = AskApdu(apdu, 0x3D6, false);
    if (!a || a->size() < 6 || (*a)[4] >> 4 == 0) {
        return std::nullopt;
    }
    return Bytes(a->begin() + 6, a->end());
}

std::optional<PropDescr> Device::PropDescriptionByIndex(std::uint8_t nObjIndex, std::uint8_t nPid,
                                                        std::uint8_t nPropIndex)
{
    // Request 0x3D8, answer 0x3D9; a property id of 0 in the answer means no property.
    auto a = AskApdu({0x03, 0xD8, nObjIndex, nPid, nPropIndex}, 0x3D9, false);
    if (!a || a->size() < 9) {
        return std::nullopt;
    }
    const Bytes& r = *a;
    PropDescr d;
    d.nPid = r[3];
    d.nIndex = r[4];
    d.nPdt = r[5] & 0x3F;
    d.bWriteEnable = (r[5] & 0x80) != 0;
    d.nMaxElements = GetU16(r, 6) & 0x0FFF;
    d.nReadLevel = r[8] >> 4;
    d.nWriteLevel = r[8] & 0x0F;
    d.bExists = d.nPid != 0;
    return d;
}

std::optional<std::uint8_t> Device::MemRead(std::uint32_t nRef, std::uint8_t nCount, Bytes* pData)
{
    // Request 0x1FD with the count and a 24-bit big-endian reference; the data of the 0x1FE answer
    // starts at byte 6.
    const Bytes apdu = {0x01, 0xFD, nCount, static_cast<std::uint8_t>(nRef >> 16), static_cast<std::uint8_t>(nRef >> 8),
                        static_cast<std::uint8_t>(nRef)};
    auto a = AskApdu(apdu, 0x1FE);
    if (!a || a->size() < 6) {
        return std::nullopt;
    }
    if (pData != nullptr) {
        pData->assign(a->begin() + 6, a->end());
    }
    // Byte 2 of the answer, where the request carries the count.
    return (*a)[2];
}

std::optional<std::uint8_t> Device::MemWrite(std::uint32_t nRef, const Bytes& data)
{
    // The count byte is data.size() cut to 8 bits.
    Bytes apdu = {0x01, 0xFB, static_cast<std::uint8_t>(data.size()), static_cast<std::uint8_t>(nRef >> 16),
                  static_cast<std::uint8_t>(nRef >> 8), static_cast<std::uint8_t>(nRef)};
    apdu.insert(apdu.end(), data.begin(), data.end());
    auto a = AskApdu(apdu, 0x1FC);
    if (!a || a->size() < 3) {
        return std::nullopt;
    }
    return (*a)[2];
}

std::optional<std::uint16_t> Device::DeviceDescriptor()
{
    // Request 0x300, answer 0x340; the descriptor is bytes 2 and 3.
    auto a = AskApdu({0x03, 0x00}, 0x340);
    if (!a || a->size() < 4) {
        return std::nullopt;
    }
    return GetU16(*a, 2);
}

std::optional<std::uint8_t> Device::Authorize(std::uint32_t nKey)
{
    // Request 0x3D1: a zero byte, then the key big-endian; the 0x3D2 answer gives byte 2.
    auto a = AskApdu({0x03, 0xD1, 0x00, static_cast<std::uint8_t>(nKey >> 24), static_cast<std::uint8_t>(nKey >> 16),
                      static_cast<std::uint8_t>(nKey >> 8), static_cast<std::uint8_t>(nKey)},
                     0x3D2);
    if (!a || a->size() < 3) {
        return std::nullopt;
    }
    return (*a)[2];
}

// No answer is awaited: true once the request was sent.
bool Device::Restart() { return AskApdu({0x03, 0x80}, 0xFFFF).has_value(); }

std::optional<std::pair<std::uint8_t, std::uint16_t>> Device::MasterReset(std::uint8_t nEraseCode)
{
    // Request 0x381 with the erase code and a zero byte; the 0x3A1 answer gives byte 2 and the
    // 16-bit value in bytes 3 and 4.
    auto a = AskApdu({0x03, 0x81, nEraseCode, 0}, 0x3A1);
    if (!a || a->size() < 5) {
        return std::nullopt;
    }
    return std::make_pair((*a)[2], GetU16(*a, 3));
}

}  // namespace vardo::prog
