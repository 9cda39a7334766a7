// Access ports: an interface with a KNX stack on top, and the KNX port that speaks cEMI
// to it (protocol and layer, confirmations, bus state, RF domain address filter, local
// device management).
#pragma once

#include "access/core/CemiFrame.h"
#include "connector/Connector.h"
#include "stack/KnxStack.h"

#include <memory>

namespace tessel::access {

class LocalDeviceManager;

class KnxPacket : public connector::Packet {
public:
    using Packet::Packet;
};
using KnxPacketPtr = std::shared_ptr<KnxPacket>;

// Protocol codes of "knx.protocol".
namespace protocol {
constexpr unsigned Emi1 = 1;
constexpr unsigned Emi2 = 2;
constexpr unsigned CEmi = 4;
constexpr unsigned None = 16;
}  // namespace protocol

// Layer bit codes of "knx.layer".
namespace layer {
constexpr unsigned Link = 1;
constexpr unsigned Busmon = 2;
constexpr unsigned Raw = 4;
constexpr unsigned CEmiTransport = 32;
constexpr unsigned NoLayer = 0x8000;
constexpr unsigned Special = 0x1000000;
}  // namespace layer

class AccessPort : public connector::QueueConnector {
public:
    AccessPort();
    ~AccessPort() override;
    stack::KnxStack& getStack() { return *stack_; }
    void routeRx(connector::PacketPtr packet) override;
    virtual bool isEnumerable() const { return false; }

private:
    std::unique_ptr<stack::KnxStack> stack_;
};

class KnxPort : public AccessPort {
public:
    KnxPort();
    ~KnxPort() override;

    void routeRx(connector::PacketPtr packet) override;

    // Settings through the local device management; each records the property.
    void setLayer(unsigned layer);
    unsigned getLayer() const;
    void setIndividualAddress(uint16_t addr);
    uint16_t getIndividualAddress();
    void setRfDomainAddress(const std::string& doa);
    std::string getRfDomainAddress();
    std::string getSerialNumber();
    void setSerialNumber(const std::string& sn);
    unsigned getMediaTypes();
    unsigned getMaxApduLength();
    unsigned getProtocol() const;
    LocalDeviceManager& getLocalDeviceManager() { return *ldm_; }

    // Writes a raw cEMI frame to the interface without waiting for anything, and routes it to
    // the transmit listeners.
    virtual void sendToInterface(const std::vector<uint8_t>& cemi) = 0;

protected:
    void openImpl() override;
    void txImpl(connector::PacketPtr packet) override;

    void setPreferredProtocol();
    void setProtocol(unsigned p);
    void setPreferredLayer();

    virtual unsigned readSupportedProtocolsImpl() = 0;
    virtual void writeProtocolImpl(unsigned p) = 0;
    virtual unsigned readProtocolImpl() = 0;
    virtual unsigned readSupportedLayersImpl() = 0;
    virtual unsigned readMaskVersionImpl();
    virtual unsigned readMediaTypesImpl();

    // True when an RF L_Data.ind from a foreign domain is to be held back.
    bool rfDomainFiltered(const std::vector<uint8_t>& frame);
    void onReset();
    // Waits for a running reinitialisation; the most derived destructor calls it first.
    void joinReinit();

    std::unique_ptr<LocalDeviceManager> ldm_;

private:
    void waitConfirm(const std::vector<uint8_t>& request, connector::ScopedQueueConnectorRxQueue& q);

    std::mutex reinitMutex_;
    std::thread reinitThread_;
    std::atomic<bool> reinitRunning_{false};
};

std::string toBinary(const std::vector<uint8_t>& v);
std::vector<uint8_t> fromBinary(const std::string& s);

}  // namespace tessel::access
