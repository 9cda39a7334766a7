// A commissioning client over a KNXnet/IP device-management connection (UDP or TCP): the
// connection itself, cEMI local device management (M_PropRead / M_PropWrite) and the
// transport-layer-local services a commissioning tool uses (memory, device descriptor,
// property descriptions, restart). Blocking, one request at a time; used by vardo-prog, the
// end-to-end tests and the download benchmark.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace vardo::prog {

using Bytes = std::vector<std::uint8_t>;

// Names of the codes a device answers with.
std::string CemiErrorName(std::uint8_t nCode);     // M_PropRead.con / M_PropWrite.con
std::string ReturnCodeName(std::uint8_t nCode);    // extended memory and property services
std::string ConnectStatusName(std::uint8_t nCode); // CONNECT_RESPONSE

std::string FormatIndAddr(std::uint16_t n);
std::string FormatGroupAddr(std::uint16_t n);
bool ParseIndAddr(const std::string& s, std::uint16_t* pn);
bool ParseGroupAddr(const std::string& s, std::uint16_t* pn);

class DevMgmClient {
public:
    DevMgmClient() = default;
    ~DevMgmClient();
    DevMgmClient(const DevMgmClient&) = delete;
    DevMgmClient& operator=(const DevMgmClient&) = delete;

    // Opens the connection; false with the reason in *psError.
    bool Connect(const std::string& sHost, std::uint16_t nPort, bool bTcp, std::string* psError);
    // DISCONNECT_REQUEST (unless the device ended the connection), and the socket is closed.
    void Disconnect();
    // Serves the connection until the device ends it (its DISCONNECT_REQUEST is answered), at
    // most for the time-out: after a restart the device closes the connection itself.
    void AwaitDeviceDisconnect(std::chrono::milliseconds timeout);
    bool IsOpen() const { return m_nFd >= 0 && m_bConnected; }
    std::uint8_t Channel() const { return m_nChannel; }

    // Sends one cEMI frame; over UDP it waits for the acknowledgement and repeats up to
    // three times. False when the device never acknowledged or the connection is gone.
    bool Send(const Bytes& cemi);
    // The next cEMI frame from the device that fnMatch accepts, within the time-out.
    // Frames that do not match are dropped.
    std::optional<Bytes> Receive(std::chrono::milliseconds timeout, const std::function<bool(const Bytes&)>& fnMatch);
    // A CONNECTIONSTATE_REQUEST; its status, or nullopt when none came.
    std::optional<std::uint8_t> ConnectionState(std::chrono::milliseconds timeout);

    std::chrono::milliseconds m_answerTimeout{5000};
    // How long Connect tries in all before it gives up (a TCP connection that the device took
    // waits m_answerTimeout for its answer).
    std::chrono::milliseconds m_connectTimeout{3000};
    // Sees every KNXnet/IP frame sent (false) and received (true), for recording.
    std::function<void(const Bytes&, bool bFromDevice)> m_fnTap;
    // What the client exchanged with the device, for measurements; never reset by the client.
    struct Traffic {
        unsigned nSockets = 0;  // sockets opened, one per connection attempt
        unsigned nSent = 0;     // KNXnet/IP frames, and their bytes
        unsigned nReceived = 0;
        std::uint64_t nBytesSent = 0;
        std::uint64_t nBytesReceived = 0;
        unsigned nWaits = 0;    // times the client waited for something from the device
    };
    Traffic m_traffic;
    bool IsTcp() const { return m_bTcp; }

private:
    bool ConnectOnce(const std::string& sHost, std::uint16_t nPort, bool bTcp,
                     std::chrono::steady_clock::time_point tGiveUp, std::string* psError);
    bool SendFrame(const Bytes& frame);
    // One KNXnet/IP frame from the device; false on time-out or a closed connection.
    bool ReadFrame(std::chrono::milliseconds timeout, Bytes* pFrame);
    // Counts a frame from the device and shows it to the tap.
    void Received(const Bytes& frame);
    // Deals with a device frame: acknowledges and queues cEMI frames, notes acknowledgements
    // and a device-side disconnect.
    void Handle(const Bytes& frame);
    Bytes Hpai() const;

    int m_nFd = -1;
    bool m_bTcp = false;
    bool m_bConnected = false;
    std::uint8_t m_nChannel = 0;
    std::uint8_t m_nSndSeq = 0;
    std::uint8_t m_nExpSeq = 0;
    std::optional<std::uint8_t> m_nLastAck;
    std::optional<std::uint8_t> m_nLastState;
    std::deque<Bytes> m_inbox;
    Bytes m_tcpStream;
    std::uint8_t m_pLocalIp[4] = {};
    std::uint16_t m_nLocalPort = 0;
};

// Outcome of a property access: data on success, else the device's code.
struct PropResult {
    bool bOk = false;
    std::uint8_t nError = 0;
    bool bNoAnswer = false;
    Bytes data;
    std::string ErrorText() const;
};

struct PropDescr {
    bool bExists = false;
    std::uint16_t nPid = 0;
    std::uint8_t nIndex = 0;
    std::uint8_t nPdt = 0;
    bool bWriteEnable = false;
    std::uint16_t nMaxElements = 0;
    std::uint8_t nReadLevel = 0;
    std::uint8_t nWriteLevel = 0;
    std::uint16_t nDptMain = 0;
    std::uint16_t nDptSub = 0;
};

// The services on top of the connection.
class Device {
public:
    explicit Device(DevMgmClient& client) : m_client(client) {}

    PropResult PropRead(std::uint16_t nType, std::uint8_t nInst, std::uint8_t nPid, std::uint16_t nStart,
                        std::uint8_t nCount);
    PropResult PropWrite(std::uint16_t nType, std::uint8_t nInst, std::uint8_t nPid, std::uint16_t nStart,
                         std::uint8_t nCount, const Bytes& data);
    // A_PropertyExtDescription_Read by type and instance (PID 0: by property index).
    std::optional<PropDescr> PropDescription(std::uint16_t nType, std::uint16_t nInst, std::uint16_t nPid,
                                             std::uint16_t nPropIndex);
    // A_PropertyValue_Read / A_PropertyDescription_Read by object index.
    std::optional<Bytes> PropReadByIndex(std::uint8_t nObjIndex, std::uint8_t nPid, std::uint16_t nStart,
                                         std::uint8_t nCount);
    std::optional<PropDescr> PropDescriptionByIndex(std::uint8_t nObjIndex, std::uint8_t nPid,
                                                    std::uint8_t nPropIndex);
    // A_MemoryExtended_Read / _Write: the return code (0 success), nullopt without an answer.
    std::optional<std::uint8_t> MemRead(std::uint32_t nRef, std::uint8_t nCount, Bytes* pData);
    std::optional<std::uint8_t> MemWrite(std::uint32_t nRef, const Bytes& data);
    std::optional<std::uint16_t> DeviceDescriptor();
    // A_Authorize_Request: the access level granted for the key.
    std::optional<std::uint8_t> Authorize(std::uint32_t nKey);
    // A_Restart basic: no answer; true when sent.
    bool Restart();
    // A_Restart master reset: the error code and process time.
    std::optional<std::pair<std::uint8_t, std::uint16_t>> MasterReset(std::uint8_t nEraseCode);

    // The answer APDU (from its TPCI octet) to a transport-layer-local request.
    std::optional<Bytes> AskApdu(const Bytes& apdu, std::uint16_t nAnswerApci, bool bConnected = true);

private:
    DevMgmClient& m_client;
};

// The APCI of an APDU as the device decodes it (4-bit codes with data in the low six bits,
// 10 bits for the rest).
std::uint16_t ApciOf(const Bytes& apdu);

}  // namespace vardo::prog
