// Local device management of the interface itself over cEMI: property reads and writes
// and function-property commands addressed to the interface's own interface objects.
// One manager per KNX port; the cEMI implementation does the work.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tessel::access {

class KnxPort;

class LocalDeviceManagementEmiC {
public:
    explicit LocalDeviceManagementEmiC(KnxPort& port) : port_(port) {}

    std::vector<uint8_t> readData(uint16_t ot, uint8_t inst, uint8_t pid, uint8_t elements, uint16_t start);
    std::vector<uint8_t> readData(uint16_t ot, uint8_t pid, uint8_t elements = 1) { return readData(ot, 1, pid, elements, 1); }
    void writeData(uint16_t ot, uint8_t inst, uint8_t pid, uint8_t elements, uint16_t start, const std::vector<uint8_t>& data);
    void writeData(uint16_t ot, uint8_t pid, const std::vector<uint8_t>& data) { writeData(ot, 1, pid, 1, 1, data); }
    void writeFunction(uint16_t ot, uint8_t inst, uint8_t pid, const std::vector<uint8_t>& data, uint8_t& returnCode,
                       std::vector<uint8_t>& result);
    void readFunction(uint16_t ot, uint8_t inst, uint8_t pid, const std::vector<uint8_t>& data, uint8_t& returnCode,
                      std::vector<uint8_t>& result);

    unsigned readLayer();
    void writeLayer(unsigned layer);
    uint16_t readIndividualAddress();
    void writeIndividualAddress(uint16_t addr);
    std::vector<uint8_t> readRfDomainAddress();
    void writeRfDomainAddress(const std::vector<uint8_t>& doa);
    std::vector<uint8_t> readSerialNumber();
    void writeSerialNumber(const std::vector<uint8_t>& sn);
    unsigned readMaskVersion();
    unsigned readMediaTypes();
    unsigned readSupportedLayers();
    unsigned readErrorFlags();
    void writeErrorFlags(unsigned flags);
    unsigned readManufacturerId();
    unsigned readMaxApduLength();
    void readAddressTableLength();

private:
    std::vector<uint8_t> readFixed(uint16_t ot, uint8_t pid, size_t size);
    void functionCommand(uint8_t mc, uint16_t ot, uint8_t inst, uint8_t pid, const std::vector<uint8_t>& data,
                         uint8_t& returnCode, std::vector<uint8_t>& result);
    KnxPort& port_;
};

// Library layer code to cEMI communication mode; fails with 0x1005 for other values.
uint8_t layerToCommMode(unsigned layer);
unsigned commModeToLayer(uint8_t mode);
// Interface's supported-layers bit set to the library's layer bits.
unsigned supportedLayersFromInterface(unsigned bits);
const char* negativeResponseText(uint8_t error);

class LocalDeviceManager {
public:
    explicit LocalDeviceManager(KnxPort& port) : port_(port) {}
    void setProtocol(unsigned protocol);
    // The cEMI implementation; fails with 0x1025 when no protocol is chosen.
    LocalDeviceManagementEmiC& getManagementImpl();
    bool isCEmi() const { return impl_ != nullptr; }

    unsigned readLayer();
    void writeLayer(unsigned layer);
    uint16_t readIndividualAddress();
    void writeIndividualAddress(uint16_t addr);
    std::vector<uint8_t> readRfDomainAddress();
    void writeRfDomainAddress(const std::vector<uint8_t>& doa);
    std::vector<uint8_t> readSerialNumber();
    void writeSerialNumber(const std::vector<uint8_t>& sn);
    unsigned readMaskVersion();
    unsigned readMediaTypes();
    unsigned readSupportedLayers();
    unsigned readErrorFlags();
    void writeErrorFlags(unsigned flags);
    unsigned readManufacturerId();
    unsigned readMaxApduLength();

private:
    KnxPort& port_;
    std::unique_ptr<LocalDeviceManagementEmiC> impl_;
};

}  // namespace tessel::access
