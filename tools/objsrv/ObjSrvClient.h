// A client of the object-server protocol over TCP, for the command-line tool, the
// benchmarks and the end-to-end tests. Blocking, one request at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vardo::objsrv {

using Bytes = std::vector<std::uint8_t>;

enum Service : std::uint8_t {
    GetServerItem = 0x01,
    SetServerItem = 0x02,
    GetObjDescr = 0x03,
    GetDescrStr = 0x04,
    GetObjValue = 0x05,
    SetObjValue = 0x06,
    GetParamByte = 0x07,
    ObjValueInd = 0xC1,
    ServerItemInd = 0xC2,
};

// A message as it travels: main service, subservice, id and count fields, then the records.
struct Message {
    std::uint8_t nSubService = 0;
    std::uint16_t nId = 0;
    std::uint16_t nCount = 0;
    Bytes records;
    // An error answer: the count is 0 and one code byte follows.
    std::optional<std::uint8_t> ErrorCode() const;
};

struct ItemRecord {
    std::uint16_t nId;
    Bytes value;
};

struct ValueRecord {
    std::uint16_t nObject;
    std::uint8_t nState;
    Bytes value;
};

std::string ErrorName(std::uint8_t nCode);
std::string ItemName(std::uint16_t nId);

// Frames a message with the 10-byte header.
Bytes EncodeFrame(const Bytes& message);
// Cuts one frame off the front of a byte stream; nothing while it is incomplete.
std::optional<Bytes> CutFrame(Bytes& stream);
std::optional<Message> DecodeMessage(const Bytes& message);

std::vector<ItemRecord> ParseItemRecords(const Message& answer);
std::vector<ValueRecord> ParseValueRecords(const Message& answer);

Bytes RequestRange(Service service, std::uint16_t nStart, std::uint16_t nCount);
Bytes RequestGetObjValue(std::uint16_t nStart, std::uint16_t nCount, std::uint8_t nFilter);
// One element: object number, command, value.
Bytes RequestSetObjValue(std::uint16_t nObject, std::uint8_t nCommand, const Bytes& value);
Bytes RequestSetServerItem(std::uint16_t nId, const Bytes& value);

// One GetObjDescr record.
struct ObjDescr {
    std::uint16_t nObject = 0;
    std::uint8_t nValueType = 0;
    std::uint8_t nConfig = 0;  // 0x04 communication, 0x08 read, 0x10 write, 0x20 read on init, 0x40 transmit, 0x80 update
    std::uint8_t nDpt = 0;     // datapoint type, main number
};

class Client;
// The configured objects from nFirst to nLast, in windows one answer holds; it stops once
// nWanted objects were found (server item 39), so the server is not asked about objects
// beyond its table. Nothing when the connection fails or the server answers an error other
// than "nothing to return".
std::optional<std::vector<ObjDescr>> ReadObjDescrs(Client& client, std::uint16_t nFirst, std::uint16_t nLast,
                                                   std::size_t nWanted);

class Client {
public:
    Client(const std::string& sHost, std::uint16_t nPort);
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    bool Connected() const { return m_nSocket >= 0; }
    // For a caller that waits on several descriptors: readable means NextIndication has data.
    int Socket() const { return m_nSocket; }
    bool Send(const Bytes& message);
    // The next message within the time-out; indications that come first are kept for
    // NextIndication unless bAny is set.
    std::optional<Message> Receive(std::chrono::milliseconds timeout, bool bAny = false);
    // Sends a request and waits for its answer (subservice | 0x80); a late answer to an
    // earlier request that timed out is passed over.
    std::optional<Message> Request(const Bytes& message, std::chrono::milliseconds timeout);
    // The same, asked again while the server answers busy (its one input buffer holds the
    // other client's request).
    std::optional<Message> Call(const Bytes& message, std::chrono::milliseconds timeout);
    std::optional<Message> NextIndication(std::chrono::milliseconds timeout);

private:
    bool Fill(std::chrono::milliseconds timeout);

    int m_nSocket = -1;
    Bytes m_stream;
    std::vector<Message> m_indications;
};

}  // namespace vardo::objsrv
