#pragma once

// A commissioning tool as a foreign device on a simulated RF medium: it finds a device in
// programming mode, gives it an individual address by broadcast, opens a transport connection
// and downloads address, association and group object tables and the application program
// through load control (property writes to PID 5) and extended memory writes, then restarts
// the device. Every step checks the device's answer byte by byte and reports the first
// deviation in Error(). Tests and benchmarks drive the daemon with it.
#include "support/EtsConfig.h"

#include <array>
#include <chrono>
#include <functional>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace rfsim {
class Simulator;
}

// What a download puts into the device beyond the three tables: the application program with
// the object server's configuration (datapoint type per group object, parameter bytes, TCP port).
struct CommissioningConfig {
    EtsConfig tables;
    std::vector<std::uint8_t> dpts;    // datapoint type of group object 1, 2, ...
    std::vector<std::uint8_t> params;  // parameter bytes
    std::uint16_t nObjSrvPort = 12004;
    std::string sName = "Vardo";
};

// The application program image of a configuration, from the application header on.
std::vector<std::uint8_t> CommissioningTool_AppImage(const CommissioningConfig& sConfig);

class CommissioningTool {
public:
    using Bytes = std::vector<std::uint8_t>;
    explicit CommissioningTool(rfsim::Simulator& sim, std::uint16_t nOwnAddr = 0x11FE);

    // Broadcast services; devices in programming mode answer.
    // The addresses of the devices that answer A_IndividualAddress_Read within the wait.
    std::vector<std::uint16_t> ReadIndividualAddresses(std::chrono::milliseconds wait = std::chrono::milliseconds(1500));
    void WriteIndividualAddress(std::uint16_t nNewAddr);
    // System broadcast: the RF domain address of the device with this serial number.
    void WriteDomainAddressBySerial(const std::array<std::uint8_t, 6>& serial, const std::array<std::uint8_t, 6>& domain);

    // Point to point, over one transport connection at a time.
    bool Connect(std::uint16_t nDevice);
    void Disconnect();
    // One request APDU (APCI bits in octet 0); the response APDU whose APCI is nResponseApci,
    // acknowledged, or nothing (the reason in Error()). nResponseApci 0: no response expected.
    std::optional<Bytes> Request(const Bytes& apdu, std::uint16_t nResponseApci);
    std::optional<std::uint16_t> ReadDeviceDescriptor();
    std::optional<std::uint8_t> Authorize(std::uint32_t nKey);
    // A value write to the load-control property of an object; the load state it answers.
    std::optional<std::uint8_t> LoadEvent(std::uint8_t nObjectIdx, const Bytes& value);
    // Extended memory writes in pieces of nChunk octets, each answered with return code 0.
    bool WriteMemory(std::uint32_t nRef, const Bytes& data, std::size_t nChunk = 32);
    std::optional<Bytes> ReadMemory(std::uint32_t nRef, std::uint8_t nCount);
    // A_Restart basic; the connection ends with it.
    bool Restart();

    // Unload one object: load state 0.
    bool UnloadObject(std::uint8_t nObjectIdx);
    // The download of one unloaded object: start, allocate, write, complete, loaded.
    bool LoadObject(std::uint8_t nObjectIdx, const Bytes& image);
    // The whole commissioning of a device in programming mode whose current address is
    // nCurrentAddr: address it, connect, device descriptor, authorize, unload the application
    // and the tables, load the tables and then the application, restart.
    bool Commission(std::uint16_t nCurrentAddr, std::uint16_t nNewAddr, const CommissioningConfig& sConfig);

    const std::string& Error() const { return m_sError; }

    // For benchmarks: the frames on the medium of the requests answered so far, and for each
    // answered request the time from its frame on the medium to the answer's.
    struct Exchange {
        std::size_t nRequestTpdu;   // octets from the TPCI on
        std::size_t nResponseTpdu;
        std::chrono::microseconds latency;
    };
    const std::vector<Exchange>& Exchanges() const { return m_exchanges; }
    // All frames on the medium since the tool was made (their TPDU lengths), for air time.
    std::vector<std::size_t> TpduLengthsOnMedium() const;

private:
    void Inject(std::uint8_t nCtrl1, std::uint8_t nCtrl2, std::uint16_t nDst, const Bytes& tpdu);
    bool Fail(const std::string& sText);

    rfsim::Simulator& m_sim;
    std::uint16_t m_nOwnAddr;
    std::uint16_t m_nDevice = 0;
    unsigned m_nSeqSend = 0;
    unsigned m_nSeqRecv = 0;
    std::size_t m_nFirstFrame = 0;
    std::size_t m_nSeen = 0;
    std::string m_sError;
    std::vector<Exchange> m_exchanges;
};
