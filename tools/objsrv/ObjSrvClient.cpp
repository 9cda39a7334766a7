#include "ObjSrvClient.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <bit>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <locale>
#include <sstream>

namespace vardo::objsrv {

namespace {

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
    if (nCount == 0 && records.size() == 1 && !IsIndication(nSubService)) {
        return records[0];
    }
    return std::nullopt;
}

std::string ErrorName(std::uint8_t nCode)
{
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
    for (const auto& e : entries) {
        if (e.nId == nId) {
            return e.sName;
        }
    }
    return "item " + std::to_string(nId);
}

Bytes EncodeFrame(const Bytes& message)
{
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
    if (nTotal < g_cnHeader || nTotal > g_cnMaxFrame) {
        stream.clear();  // not a frame: the stream is lost
        return std::nullopt;
    }
    if (stream.size() < nTotal) {
        return std::nullopt;
    }
    Bytes message(stream.begin() + g_cnHeader, stream.begin() + static_cast<long>(nTotal));
    stream.erase(stream.begin(), stream.begin() + static_cast<long>(nTotal));
    return message;
}

std::optional<Message> DecodeMessage(const Bytes& message)
{
    if (message.size() < 6 || message[0] != 0xF0) {
        return std::nullopt;
    }
    return Message{message[1], Read16(&message[2]), Read16(&message[4]), Bytes(message.begin() + 6, message.end())};
}

std::vector<ItemRecord> ParseItemRecords(const Message& answer)
{
    std::vector<ItemRecord> items;
    const Bytes& r = answer.records;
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

namespace {

std::optional<Bytes> ParseHexBytes(const std::string& sDigits)
{
    if (sDigits.empty() || sDigits.size() % 2 != 0) {
        return std::nullopt;
    }
    Bytes value;
    for (std::size_t i = 0; i < sDigits.size(); i += 2) {
        const auto nibble = [](char c) -> int {
            if (c >= '0' && c <= '9') {
                return c - '0';
            }
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
        };
        const int nHigh = nibble(sDigits[i]);
        const int nLow = nibble(sDigits[i + 1]);
        if (nHigh < 0 || nLow < 0) {
            return std::nullopt;
        }
        value.push_back(static_cast<std::uint8_t>(nHigh << 4 | nLow));
    }
    return value;
}

// A whole decimal integer within [nMin, nMax].
std::optional<long long> ParseInteger(const std::string& s, long long nMin, long long nMax)
{
    if (s.empty() || std::isspace(static_cast<unsigned char>(s[0]))) {
        return std::nullopt;
    }
    char* pEnd = nullptr;
    errno = 0;
    const long long n = std::strtoll(s.c_str(), &pEnd, 10);
    if (errno != 0 || *pEnd != '\0' || n < nMin || n > nMax) {
        return std::nullopt;
    }
    return n;
}

// A whole finite decimal number.
std::optional<double> ParseReal(const std::string& s)
{
    if (s.empty() || std::isspace(static_cast<unsigned char>(s[0]))) {
        return std::nullopt;
    }
    std::istringstream in(s);
    in.imbue(std::locale::classic());
    double d = 0;
    if (!(in >> d) || in.peek() != std::char_traits<char>::eof() || !std::isfinite(d)) {
        return std::nullopt;
    }
    return d;
}

Bytes BigEndian(unsigned long long n, std::size_t nLength)
{
    Bytes value;
    for (std::size_t i = nLength; i-- > 0;) {
        value.push_back(static_cast<std::uint8_t>(n >> (8 * i)));
    }
    return value;
}

std::optional<Bytes> SignedInteger(const std::string& s, std::size_t nLength)
{
    const long long nMax = (1LL << (8 * nLength - 1)) - 1;
    const auto n = ParseInteger(s, -nMax - 1, nMax);
    return n ? std::optional(BigEndian(static_cast<unsigned long long>(*n), nLength)) : std::nullopt;
}

std::optional<Bytes> UnsignedInteger(const std::string& s, std::size_t nLength)
{
    const auto n = ParseInteger(s, 0, static_cast<long long>((1ULL << (8 * nLength)) - 1));
    return n ? std::optional(BigEndian(static_cast<unsigned long long>(*n), nLength)) : std::nullopt;
}

// The 2-byte KNX float: 0.01 · M · 2^E, M 12 bits two's complement, E 4 bits; the value is
// rounded to hundredths and the mantissa halved (rounding) until it fits. 0x7FFF means
// "invalid" and is no value.
std::optional<Bytes> KnxFloat16(const std::string& s)
{
    const auto d = ParseReal(s);
    if (!d || std::fabs(*d) > 1e7) {
        return std::nullopt;
    }
    const long long nHundredths = std::llround(*d * 100.0);
    for (int nExponent = 0; nExponent <= 15; ++nExponent) {
        const double dScaled = static_cast<double>(nHundredths) / static_cast<double>(1 << nExponent);
        const long long nMantissa = std::llround(dScaled);
        if (nMantissa < -2048 || nMantissa > 2047) {
            continue;
        }
        if (nExponent == 15 && nMantissa == 2047) {
            return std::nullopt;
        }
        const auto nBits = static_cast<std::uint16_t>((nMantissa < 0 ? 0x8000 : 0) | nExponent << 11 |
                                                      (static_cast<unsigned long long>(nMantissa) & 0x07FF));
        return BigEndian(nBits, 2);
    }
    return std::nullopt;
}

std::optional<Bytes> IeeeFloat32(const std::string& s)
{
    const auto d = ParseReal(s);
    if (!d || std::fabs(*d) > std::numeric_limits<float>::max()) {
        return std::nullopt;
    }
    return BigEndian(std::bit_cast<std::uint32_t>(static_cast<float>(*d)), 4);
}

std::optional<Bytes> Switch(std::string s)
{
    for (auto& c : s) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    if (s == "on" || s == "true" || s == "1") {
        return Bytes{0x01};
    }
    if (s == "off" || s == "false" || s == "0") {
        return Bytes{0x00};
    }
    return std::nullopt;
}

// Text padded with zeros to 14 bytes.
std::optional<Bytes> Text14(const std::string& s)
{
    constexpr std::size_t nSize = 14;
    if (s.size() > nSize || s.find('\0') != std::string::npos) {
        return std::nullopt;
    }
    Bytes value(s.begin(), s.end());
    value.resize(nSize, 0);
    return value;
}

std::optional<Bytes> EncodeTyped(const std::string& s, std::uint8_t nDpt)
{
    switch (nDpt) {
    case 1:
        return Switch(s);
    case 5:
        return UnsignedInteger(s, 1);
    case 6:
        return SignedInteger(s, 1);
    case 7:
        return UnsignedInteger(s, 2);
    case 8:
        return SignedInteger(s, 2);
    case 9:
        return KnxFloat16(s);
    case 12:
        return UnsignedInteger(s, 4);
    case 13:
        return SignedInteger(s, 4);
    case 14:
        return IeeeFloat32(s);
    case 16:
        return Text14(s);
    default:
        return std::nullopt;
    }
}

}  // namespace

bool IsTypedDpt(std::uint8_t nDpt)
{
    switch (nDpt) {
    case 1: case 5: case 6: case 7: case 8: case 9: case 12: case 13: case 14: case 16:
        return true;
    default:
        return false;
    }
}

std::optional<Bytes> EncodeValue(const std::string& sText, std::optional<std::uint8_t> nDpt, std::size_t nLength)
{
    std::optional<Bytes> value;
    if (sText.rfind("0x", 0) == 0 || sText.rfind("0X", 0) == 0) {
        value = ParseHexBytes(sText.substr(2));
    } else if (nDpt && IsTypedDpt(*nDpt)) {
        value = EncodeTyped(sText, *nDpt);
    } else if (nLength >= 1 && nLength <= 4) {
        value = UnsignedInteger(sText, nLength);
    }
    if (!value || value->size() != nLength) {
        return std::nullopt;
    }
    return value;
}

Bytes RequestRange(Service service, std::uint16_t nStart, std::uint16_t nCount)
{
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
    Bytes m = RequestRange(SetObjValue, nObject, 1);
    Put16(m, nObject);
    m.push_back(nCommand);
    m.push_back(static_cast<std::uint8_t>(value.size()));
    m.insert(m.end(), value.begin(), value.end());
    return m;
}

Bytes RequestSetServerItem(std::uint16_t nId, const Bytes& value)
{
    Bytes m = RequestRange(SetServerItem, nId, 1);
    Put16(m, nId);
    m.push_back(static_cast<std::uint8_t>(value.size()));
    m.insert(m.end(), value.begin(), value.end());
    return m;
}

Client::Client(const std::string& sHost, std::uint16_t nPort)
{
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
    return m_nSocket >= 0 && send(m_nSocket, frame.data(), frame.size(), MSG_NOSIGNAL) == ssize_t(frame.size());
}

bool Client::Fill(std::chrono::milliseconds timeout)
{
    pollfd sPoll{m_nSocket, POLLIN, 0};
    if (m_nSocket < 0 || poll(&sPoll, 1, static_cast<int>(timeout.count())) <= 0) {
        return false;
    }
    std::uint8_t pBuffer[1024];
    const ssize_t n = recv(m_nSocket, pBuffer, sizeof pBuffer, 0);
    if (n <= 0) {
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
        while (auto message = CutFrame(m_stream)) {
            auto decoded = DecodeMessage(*message);
            if (!decoded) {
                continue;
            }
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
    if (!Send(message)) {
        return std::nullopt;
    }
    return Receive(timeout);
}

std::optional<Message> Client::NextIndication(std::chrono::milliseconds timeout)
{
    if (!m_indications.empty()) {
        Message m = m_indications.front();
        m_indications.erase(m_indications.begin());
        return m;
    }
    auto message = Receive(timeout, true);
    return message && IsIndication(message->nSubService) ? message : std::nullopt;
}

}  // namespace vardo::objsrv
