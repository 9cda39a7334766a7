/*
 * Talks to an object server over TCP. Message bodies are wrapped in a ten-byte header whose bytes
 * 4-5 hold the total length, cut back out of a byte stream, and decoded into a Message of
 * sub-service, two 16-bit words and records. The request builders produce bodies of 0xF0, service,
 * start and count. Client::Request sends one and waits for the answer whose service byte has 0x80
 * set, Call repeats it while the server is busy, and ReadObjDescrs pages through object
 * descriptors with Call. Indications arriving while an answer is awaited are queued in
 * m_indications and handed out first by NextIndication.
 */
#include "ObjSrvClient.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <thread>

namespace vardo::objsrv {

namespace {

// Ten header bytes precede each message body; 260 is the largest total length accepted.
constexpr std::size_t g_cnHeader = 10;
constexpr std::size_t g_cnMaxFrame = 260;

std::uint16_t Read16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }

void Put16(Bytes& b, std::uint16_t n)
{
    b.push_back(static_cast<std::uint8_t>(n >> 8));
    b.push_back(static_cast<std::uint8_t>(n));
}

bool IsIndication(std::uint8_t nSubService) { return nSubService == ObjValueInd || nSubService == ServerItemInd; }

}  // namespace

std::optional<std::uint8_t> Message::ErrorCode() const
{
    // An answer with a count of 0 and a single record byte carries an error code in that byte;
    // indications never do.
    if (nCount == 0 && records.size() == 1 && !IsIndication(nSubService)) {
        return records[0];
    }
    return std::nullopt;
}

std::string ErrorName(std::uint8_t nCode)
{
    // Indexed by code; 2 and 11 are the codes ReadObjDescrs and Call test for. Codes past the
    // table print as "unknown error", always with the number: 11 gives "server busy (11)".
    static const std::array<const char*, 12> names{"success",          "internal failure",   "nothing to return",
                                                   "buffer too small", "item not writable",  "service not supported",
                                                   "bad parameter",    "bad id",             "bad command",
                                                   "bad length",       "inconsistent message", "server busy"};
    const std::string sName = nCode < names.size() ? names[nCode] : "unknown error";
    return sName + " (" + std::to_string(nCode) + ")";
}

std::string ItemName(std::uint16_t nId)
{
    struct Entry {
        std::uint16_t nId;
        const char* sName;
    };
    static const Entry entries[] = {
        {1, "hardware type"},          {2, "server constant 2"},       {3, "server constant 3"},
        {4, "manufacturer code"},      {5, "application manufacturer"}, {6, "application id"},
        {7, "application version"},    {8, "serial number"},            {9, "seconds since start"},
        {10, "bus connected"},         {11, "largest buffer"},          {12, "description string length"},
        {14, "buffer size"},           {15, "programming mode"},        {16, "server constant 16"},
        {17, "indication sending"},    {20, "individual address"},      {29, "server constant 29"},
        {30, "management clients"},    {35, "server constant 35"},      {36, "object-server clients"},
        {37, "friendly name"},         {38, "maximum object count"},    {39, "configured objects"},
        {40, "parameter bytes"},       {41, "download counter"},        {46, "server constant 46"},
        {50, "suspend allowed"},       {51, "RF domain address"},       {52, "server constant 52"},
        {53, "status flags"},
    };
    // A linear search; ids not listed print as "item 42".
    for (const auto& e : entries) {
        if (e.nId == nId) {
            return e.sName;
        }
    }
    return "item " + std::to_string(nId);
}

Bytes EncodeFrame(const Bytes& message)
{
    // The 16-bit total at bytes 4-5 counts the ten header bytes too, so a six-byte body gives 16.
    Bytes frame{0x06, 0x20, 0xF0, 0x80};
    Put16(frame, static_cast<std::uint16_t>(message.size() + g_cnHeader));
    frame.insert(frame.end(), {0x04, 0x00, 0x00, 0x00});
    frame.insert(frame.end(), message.begin(), message.end());
    return frame;
}

std::optional<Bytes> CutFrame(Bytes& stream)
{
    if (stream.size() < g_cnHeader) {
        return std::nullopt;
    }
    const std::size_t nTotal = Read16(stream.data() + 4);
    // Lengths outside 10..260 cannot be a frame; since no start marker is searched for, every
    // buffered byte is discarded, later frames included.
    if (nTotal < g_cnHeader || nTotal > g_cnMaxFrame) {
        stream.clear();  // not a frame: the stream is lost
        return std::nullopt;
    }
    // A partial frame stays buffered until Fill brings the rest.
    if (stream.size() < nTotal) {
        return std::nullopt;
    }
    // Only the body after the header is returned, while the whole frame leaves the front of the
    // stream.
    Bytes message(stream.begin() + g_cnHeader, stream.begin() + static_cast<long>(nTotal));
    stream.erase(stream.begin(), stream.begin() + static_cast<long>(nTotal));
    return message;
}

std::optional<Message> DecodeMessage(const Bytes& message)
{
    // Bodies start with 0xF0, as RequestRange writes them; then come the service byte and two
    // 16-bit words, and the rest is records.
    if (message.size() < 6 || message[0] != 0xF0) {
        return std::nullopt;
    }
    return Message{message[1], Read16(&message[2]), Read16(&message[4]), Bytes(message.begin() + 6, message.end())};
}

std::vector<ItemRecord> ParseItemRecords(const Message& answer)
{
    std::vector<ItemRecord> items;
    const Bytes& r = answer.records;
    // Each item record is a 16-bit id, a length byte and that many data bytes; a truncated last
    // record ends the list silently.
    for (std::size_t i = 0; i + 3 <= r.size();) {
        const std::size_t nLength = r[i + 2];
        if (i + 3 + nLength > r.size()) {
            break;
        }
        items.push_back({Read16(&r[i]), Bytes(r.begin() + static_cast<long>(i + 3),
                                              r.begin() + static_cast<long>(i + 3 + nLength))});
        i += 3 + nLength;
    }
    return items;
}

std::vector<ValueRecord> ParseValueRecords(const Message& answer)
{
    std::vector<ValueRecord> values;
    const Bytes& r = answer.records;
    // Value records carry one more byte between the id and the length, kept as the record's second
    // field.
    for (std::size_t i = 0; i + 4 <= r.size();) {
        const std::size_t nLength = r[i + 3];
        if (i + 4 + nLength > r.size()) {
            break;
        }
        values.push_back({Read16(&r[i]), r[i + 2],
                          Bytes(r.begin() + static_cast<long>(i + 4), r.begin() + static_cast<long>(i + 4 + nLength))});
        i += 4 + nLength;
    }
    return values;
}

Bytes RequestRange(Service service, std::uint16_t nStart, std::uint16_t nCount)
{
    // Six bytes: 0xF0, the service, then start and count big-endian, the layout DecodeMessage
    // reads back.
    Bytes m{0xF0, service};
    Put16(m, nStart);
    Put16(m, nCount);
    return m;
}

Bytes RequestGetObjValue(std::uint16_t nStart, std::uint16_t nCount, std::uint8_t nFilter)
{
    Bytes m = RequestRange(GetObjValue, nStart, nCount);
    m.push_back(nFilter);
    return m;
}

Bytes RequestSetObjValue(std::uint16_t nObject, std::uint8_t nCommand, const Bytes& value)
{
    // One record for one object: its number again, the command byte, a length byte and the value;
    // only the low 8 bits of the size are written.
    Bytes m = RequestRange(SetObjValue, nObject, 1);
    Put16(m, nObject);
    m.push_back(nCommand);
    m.push_back(static_cast<std::uint8_t>(value.size()));
    m.insert(m.end(), value.begin(), value.end());
    return m;
}

Bytes RequestSetServerItem(std::uint16_t nId, const Bytes& value)
{
    // Laid out like RequestSetObjValue's record, without the command byte.
    Bytes m = RequestRange(SetServerItem, nId, 1);
    Put16(m, nId);
    m.push_back(static_cast<std::uint8_t>(value.size()));
    m.insert(m.end(), value.begin(), value.end());
    return m;
}

Client::Client(const std::string& sHost, std::uint16_t nPort)
{
    // IPv4 stream sockets only, connecting to the first address getaddrinfo returns; on any
    // failure m_nSocket keeps its initial value.
    addrinfo sHints{};
    sHints.ai_family = AF_INET;
    sHints.ai_socktype = SOCK_STREAM;
    addrinfo* pResult = nullptr;
    if (getaddrinfo(sHost.c_str(), std::to_string(nPort).c_str(), &sHints, &pResult) != 0) {
        return;
    }
    const int nSocket = socket(AF_INET, SOCK_STREAM, 0);
    if (nSocket >= 0 && connect(nSocket, pResult->ai_addr, pResult->ai_addrlen) == 0) {
        m_nSocket = nSocket;
    } else if (nSocket >= 0) {
        close(nSocket);
    }
    freeaddrinfo(pResult);
}

Client::~Client()
{
    if (m_nSocket >= 0) {
        close(m_nSocket);
    }
}

bool Client::Send(const Bytes& message)
{
    const Bytes frame = EncodeFrame(message);
    // A short send counts as failure; MSG_NOSIGNAL turns a closed peer into an error instead of
    // SIGPIPE.
    return m_nSocket >= 0 && send(m_nSocket, frame.data(), frame.size(), MSG_NOSIGNAL) == ssize_t(frame.size());
}

bool Client::Fill(std::chrono::milliseconds timeout)
{
    pollfd sPoll{m_nSocket, POLLIN, 0};
    // Waits at most timeout for data, then takes one recv of up to 1024 bytes.
    if (m_nSocket < 0 || poll(&sPoll, 1, static_cast<int>(timeout.count())) <= 0) {
        return false;
    }
    std::uint8_t pBuffer[1024];
    const ssize_t n = recv(m_nSocket, pBuffer, sizeof pBuffer, 0);
    if (n <= 0) {
        // End of stream or a receive error closes the socket, so later Send and Fill calls fail at
        // once.
        close(m_nSocket);
        m_nSocket = -1;
        return false;
    }
    m_stream.insert(m_stream.end(), pBuffer, pBuffer + n);
    return true;
}

std::optional<Message> Client::Receive(std::chrono::milliseconds timeout, bool bAny)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // Frames already buffered are used before waiting; bodies that do not decode are skipped.
        while (auto message = CutFrame(m_stream)) {
            auto decoded = DecodeMessage(*message);
            if (!decoded) {
                continue;
            }
            // With bAny false, indications are queued for NextIndication instead of returned, so
            // none are lost while an answer is awaited.
            if (!bAny && IsIndication(decoded->nSubService)) {
                m_indications.push_back(*decoded);
                continue;
            }
            return decoded;
        }
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline ||
            !Fill(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now) + std::chrono::milliseconds(1))) {
            return std::nullopt;
        }
    }
}

std::optional<Message> Client::Request(const Bytes& message, std::chrono::milliseconds timeout)
{
    // message[1] is the service byte, needed below to match the answer.
    if (message.size() < 2 || !Send(message)) {
        return std::nullopt;
    }
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        auto answer = Receive(std::max(left, std::chrono::milliseconds(0)));
        // The answer carries the request's service with 0x80 set; other messages are discarded and
        // waiting resumes against the same deadline.
        if (!answer || answer->nSubService == (message[1] | 0x80)) {
            return answer;
        }
    }
}

std::optional<Message> Client::Call(const Bytes& message, std::chrono::milliseconds timeout)
{
    constexpr std::uint8_t nBusy = 11;
    // Repeats the whole request while the answer is code 11, server busy, 1 ms apart and at most
    // 101 times; each try gets the full timeout.
    for (int nTry = 0;; ++nTry) {
        auto answer = Request(message, timeout);
        if (!answer || answer->ErrorCode() != nBusy || nTry == 100) {
            return answer;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

std::optional<std::vector<ObjDescr>> ReadObjDescrs(Client& client, std::uint16_t nFirst, std::uint16_t nLast,
                                                   std::size_t nWanted)
{
    constexpr std::size_t nPerAnswer = 48;  // 5-byte records after the 6-byte header, below 250
    constexpr std::uint8_t nNothing = 2;
    std::vector<ObjDescr> descrs;
    bool bGap = false;
    // Walks nFirst..nLast until nWanted descriptors are found. The window asks for no more than
    // are still wanted, but after an empty answer it widens to 48 to cross gaps faster.
    for (std::size_t nStart = nFirst; nStart <= nLast && descrs.size() < nWanted;) {
        const std::size_t nWindow =
            std::min({nPerAnswer, nLast - nStart + 1, bGap ? nPerAnswer : std::max<std::size_t>(nWanted - descrs.size(), 1)});
        const auto answer = client.Call(RequestRange(GetObjDescr, static_cast<std::uint16_t>(nStart),
                                                     static_cast<std::uint16_t>(nWindow)),
                                        std::chrono::seconds(3));
        // Code 2, nothing to return, counts as an empty window; any other error or a missing
        // answer fails the whole read.
        if (!answer || (answer->ErrorCode() && answer->ErrorCode() != nNothing)) {
            return std::nullopt;
        }
        const Bytes& r = answer->records;
        bGap = answer->ErrorCode() == nNothing || r.size() < 5;
        nStart += nWindow;
        // Each 5-byte record starts with the object number, and nStart jumps past the last one
        // returned. Worked: asking for 1..3 and getting objects 1 and 3 leaves nStart at 4.
        for (std::size_t i = 0; !bGap && i + 5 <= r.size(); i += 5) {
            descrs.push_back({Read16(&r[i]), r[i + 2], r[i + 3], r[i + 4]});
            nStart = descrs.back().nObject + 1u;
        }
    }
    return descrs;
}

std::optional<Message> Client::NextIndication(std::chrono::milliseconds timeout)
{
    // Queued indications go out first, oldest first.
    if (!m_indications.empty()) {
        Message m = m_indications.front();
        m_indications.erase(m_indications.begin());
        return m;
    }
    auto message = Receive(timeout, true);
    // A message that is not an indication, arriving here, is dropped.
    return message && IsIndication(message->nSubService) ? message : std::nullopt;
}

}  // namespace vardo::objsrv
