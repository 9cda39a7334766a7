// The KNX USB port: a KNX port whose transport exchanges HID reports with the stick on a
// receive thread, plus the device-feature service and the enumeration of interfaces.
#pragma once

#include "access/core/AccessPort.h"
#include "access/usb/HIDReportFrame.h"
#include "io/usbhid/UsbDriver.h"

namespace tessel::access {

// A device-feature service transfer: service id and body (feature id, value).
class UsbFeaturePacket : public connector::Packet {
public:
    UsbFeaturePacket(uint8_t service, std::vector<uint8_t> body) : Packet(std::move(body)), service_(service) {}
    uint8_t service() const { return service_; }

private:
    uint8_t service_;
};

class UsbPortTransport : public connector::QueueConnector {
public:
    explicit UsbPortTransport(io::usb::UsbDeviceInfo dev);
    ~UsbPortTransport() override;
    std::string getDescription() const override { return "UsbPortTransport"; }
    void sendReport(std::span<const uint8_t> report);
    // Takes one received report (public for tests of the framing).
    void onReceive(std::span<const uint8_t> report);

protected:
    void openImpl() override;
    void closeImpl() override;
    void rxImpl() override;
    void interruptRx() override;

private:
    void routePacket(frame::usb::Transfer t);

    io::usb::UsbDeviceInfo dev_;
    std::unique_ptr<io::usb::UsbDriver> driver_;
    std::mutex txMutex_;
    frame::usb::ReportAssembler assembler_;
    std::atomic<bool> terminated_{false};
};

class UsbPort : public KnxPort {
public:
    UsbPort();
    ~UsbPort() override;
    void open(unsigned index);
    std::string getDescription() const override;
    void sendToInterface(const std::vector<uint8_t>& cemi) override;

    // Device-feature service.
    std::vector<uint8_t> readFeature(uint8_t feature);
    void sendGetFeature(uint8_t feature);
    void sendSetFeature(const std::vector<uint8_t>& data);
    // Bus state: 1 connected, 0 disconnected, 2 unknown; read from the stick when asked to.
    unsigned getBusState(bool read);
    unsigned getManufacturerId();

protected:
    void openImpl() override;
    void closeImpl() override;
    unsigned readSupportedProtocolsImpl() override;
    void writeProtocolImpl(unsigned p) override;
    unsigned readProtocolImpl() override;
    unsigned readSupportedLayersImpl() override;
    unsigned readMaskVersionImpl() override;

private:
    void onTransportPacket(const connector::PacketPtr& p);
    void onTransportEvent(unsigned code);
    void setBusState(unsigned state);
    uint8_t activeEmiId() const;
    unsigned featureTimeoutMs() const;

    std::shared_ptr<UsbPortTransport> transport_;
    boost::signals2::scoped_connection rxConnection_, eventConnection_;
};

using Properties = connector::Properties;

class UsbPortEnumerator {
public:
    // One property collection per found interface, in enumeration order.
    static std::vector<Properties> enumerate(bool withDeviceInfo);
};

}  // namespace tessel::access
