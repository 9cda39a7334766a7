/*
 * Connects a KNX USB interface to the port framework. UsbPortTransport owns the USB driver and
 * reads reports on its receive thread. It reassembles them with ReportAssembler and routes each
 * transfer as a KnxPacket or UsbFeaturePacket. UsbPort opens a transport for the device at a
 * stored enumeration index and forwards its packets and termination events. It sends cEMI frames
 * and device-feature requests as reports and answers feature queries by waiting on the transport's
 * receive queue. Where a feature read fails, it falls back to local device management.
 * UsbPortEnumerator lists attached devices and can open each one to collect its properties.
 */
#include "access/usb/UsbPort.h"
#include "access/ldm/LocalDeviceManager.h"
#include "utility/Exception.h"

#include <Poco/Format.h>
#include <Poco/Logger.h>

#include <chrono>

namespace tessel::access {

namespace {
Poco::Logger& portLog() { return Poco::Logger::get("knx.access.UsbPort"); }
Poco::Logger& transportLog() { return Poco::Logger::get("knx.access.UsbPortTransport"); }
namespace fu = frame::usb;
}  // namespace

UsbPortTransport::UsbPortTransport(io::usb::UsbDeviceInfo dev) : dev_(std::move(dev)) {}

UsbPortTransport::~UsbPortTransport()
{
    close();
    stopRxThread();
    stopNotifications();
}

void UsbPortTransport::openImpl()
{
    driver_ = io::usb::createDriver(dev_);
    driver_->open(dev_);
    // Clearing the flag lets rxImpl read again after a receive error in an earlier session.
    terminated_ = false;
    startRxThread();
}

void UsbPortTransport::closeImpl()
{
    stopRxThread();
    // Taking txMutex_ keeps the driver from being closed while sendReport is sending on another
    // thread.
    std::lock_guard<std::mutex> g(txMutex_);
    if (driver_) driver_->close();
}

void UsbPortTransport::interruptRx()
{
    if (driver_) driver_->interruptReceive();
}

void UsbPortTransport::sendReport(std::span<const uint8_t> report)
{
    std::lock_guard<std::mutex> g(txMutex_);
    if (!driver_ || !driver_->isOpen()) throw AccessPortException(code::PortNotOpen, "Access Port is not open");
    driver_->send(report);
}

void UsbPortTransport::rxImpl()
{
    // After a receive error, the loop only waits for an interrupt, so Terminated is routed once
    // per open.
    if (terminated_) {
        driver_->waitForInterrupt();
        return;
    }
    std::array<uint8_t, fu::kReportSize> buf{};
    size_t n = 0;
    try {
        n = driver_->receive(buf);
    } catch (const Poco::Exception& e) {
        transportLog().error(Poco::format("Error in rxImpl, %s", e.displayText()));
        terminated_ = true;
        routeEvent(connector::event::Terminated);
        return;
    }
    // Zero-length reads are ignored. Short reads still reach the assembler, which drops any report
    // that is not 64 bytes.
    if (n > 0) onReceive(std::span<const uint8_t>(buf.data(), n));
}

void UsbPortTransport::onReceive(std::span<const uint8_t> report)
{
    auto t = assembler_.feed(report);
    // feed clears the drop reason first, so this warning always concerns the report just fed.
    if (!assembler_.lastDrop().empty()) transportLog().warning("Report dropped: " + assembler_.lastDrop());
    if (t) routePacket(std::move(*t));
}

void UsbPortTransport::routePacket(fu::Transfer t)
{
    if (t.protocolId == fu::protocol::Knx) {
        auto p = std::make_shared<KnxPacket>(std::move(t.body));
        p->properties()["emi_id"] = unsigned(t.emiId);
        routeRx(p);
    } else if (t.protocolId == fu::protocol::Feature) {
        routeRx(std::make_shared<UsbFeaturePacket>(t.emiId, std::move(t.body)));
    } else {
        transportLog().warning(Poco::format("Transfer of unknown protocol 0x%02X dropped", unsigned(t.protocolId)));
    }
}

UsbPort::UsbPort()
{
    // The blocker suppresses property-modified signals while the default properties are set.
    connector::PropertyModifiedSignalBlocker block(*this);
    setProperty("port.type", std::string("knx.usb"));
    setProperty("knx.usb.manufacturer_string", std::string());
    setProperty("knx.usb.product_string", std::string());
    setProperty("knx.usb.serial_number_string", std::string());
}

UsbPort::~UsbPort()
{
    joinReinit();
    close();
    stopNotifications();
}

std::string UsbPort::getDescription() const
{
    unsigned idx = getProperty("knx.usb.index.internal", 0u).convert<unsigned>();
    std::string prod = getProperty("knx.usb.product_string", std::string()).toString();
    std::string manu = getProperty("knx.usb.manufacturer_string", std::string()).toString();
    // Example: index 2 with no manufacturer or product string gives "USB2".
    if (prod.empty() && manu.empty()) return Poco::format("USB%u", idx);
    return Poco::format("USB%u (%s) %s", idx, prod, manu);
}

void UsbPort::open(unsigned index)
{
    // openImpl reads the device index back from this property.
    setProperty("knx.usb.index.internal", index);
    Connector::open();
}

void UsbPort::openImpl()
{
    try {
        unsigned index = getProperty("knx.usb.index.internal", 0u).convert<unsigned>();
        auto devices = io::usb::UsbDriverEnumerator::instance().enumerate();
        // The index is a position in the current enumeration result. An index past its end fails
        // the open.
        if (index >= devices.size()) throw AccessPortException(code::General, "Failed to open port");
        const auto& dev = devices[index];
        setProperty("knx.usb.vendor_id", dev.vendorId);
        setProperty("knx.usb.product_id", dev.productId);
        setProperty("knx.usb.manufacturer_string", dev.manufacturer);
        setProperty("knx.usb.product_string", dev.product);
        setProperty("knx.usb.serial_number_string", dev.serialNumber);
        transport_ = std::make_shared<UsbPortTransport>(dev);
        // Both signals are connected before transport_->open starts the receive thread, so packets
        // and events from the start are not lost.
        rxConnection_ = transport_->getPacketSignalRx().connect([this](connector::PacketPtr p) { onTransportPacket(p); });
        eventConnection_ = transport_->getEventSignal().connect([this](unsigned c) { onTransportEvent(c); });
        transport_->open();
        KnxPort::openImpl();
        // A failure to read the individual address aborts the open. A bus state read failure is
        // only logged.
        getIndividualAddress();
        try {
            getBusState(true);
        } catch (const Poco::Exception& e) {
            portLog().warning(Poco::format("Warning! Ignore error in read bus state: %s", e.displayText()));
        }
    } catch (const Poco::Exception& e) {
        portLog().error(Poco::format("Error in openImpl(): %s", e.displayText()));
        // The connections are undone and the transport is released so a failed open leaves nothing
        // attached, and then the exception is rethrown.
        rxConnection_.disconnect();
        eventConnection_.disconnect();
        transport_.reset();
        throw;
    }
}

void UsbPort::closeImpl()
{
    try {
        // closeImpl tries to set no layer and no protocol on the device. Errors are only logged,
        // so the transport is still closed.
        ldm_->writeLayer(layer::NoLayer);
        writeProtocolImpl(protocol::None);
    } catch (const Poco::Exception& e) {
        portLog().warning(e.displayText());
    }
    rxConnection_.disconnect();
    eventConnection_.disconnect();
    if (transport_) transport_->close();
    transport_.reset();
}

void UsbPort::onTransportEvent(unsigned c)
{
    // Only Terminated is passed on. The port's bus events come from feature notifications instead.
    if (c == connector::event::Terminated) routeEvent(c);
}

void UsbPort::onTransportPacket(const connector::PacketPtr& p)
{
    if (auto f = std::dynamic_pointer_cast<UsbFeaturePacket>(p)) {
        const auto& b = f->getBuffer();
        if (f->service() == fu::service::Info && b.size() >= 2 && b[0] == fu::feature::BusStatus) {
            // Bus status 1 maps to 1, 0 maps to 0 and any other value to 2. Only state 1 raises
            // BusConnected.
            setBusState(b[1] == 1 ? 1 : b[1] == 0 ? 0 : 2);
        }
        return;
    }
    if (auto k = std::dynamic_pointer_cast<KnxPacket>(p)) {
        // The stick speaks cEMI; other EMI formats are not unwrapped in this build.
        auto copy = std::make_shared<KnxPacket>(k->getBuffer());
        routeRx(copy);
    }
}

void UsbPort::setBusState(unsigned state)
{
    setProperty("knx.knx_bus_state", state);
    routeEvent(state == 1 ? connector::event::BusConnected : connector::event::BusDisconnected);
}

uint8_t UsbPort::activeEmiId() const
{
    // Any protocol other than EMI1 or EMI2, including none set, is sent with the cEMI id 3.
    switch (getProtocol()) {
    case protocol::Emi1: return 0x01;
    case protocol::Emi2: return 0x02;
    case protocol::CEmi: return 0x03;
    default: return 0x03;
    }
}

void UsbPort::sendToInterface(const std::vector<uint8_t>& cemi)
{
    auto t = transport_;
    if (!t || !t->isOpen()) {
        portLog().warning("sendKnxToBus but transport is not open. Ignore it");
        return;
    }
    // This is the same limit the assembler enforces on received frames. Longer telegrams throw
    // instead of being sent.
    if (cemi.size() > fu::kMaxFrameBody) throw AccessPortException(code::General, "Telegram too long");
    for (const auto& r : fu::createReports(fu::protocol::Knx, activeEmiId(), cemi)) t->sendReport(r);
    // Every frame written goes to the transmit listeners (the packet trace), management ones too.
    routeTx(std::make_shared<KnxPacket>(cemi));
}

unsigned UsbPort::featureTimeoutMs() const
{
    unsigned v = getProperty("knx.usb.vendor_id", 0u).convert<unsigned>();
    unsigned p = getProperty("knx.usb.product_id", 0u).convert<unsigned>();
    // Devices flagged by vendor and product id get 2000 ms, all others 1000 ms.
    return io::usb::UsbVendors::needsLongFeatureTimeout(v, p) ? 2000 : 1000;
}

void UsbPort::sendGetFeature(uint8_t feature)
{
    auto t = transport_;
    if (!t) throw AccessPortException(code::PortNotOpen, "Access Port is not open");
    std::vector<uint8_t> body{feature};
    for (const auto& r : fu::createReports(fu::protocol::Feature, fu::service::Get, body)) t->sendReport(r);
}

void UsbPort::sendSetFeature(const std::vector<uint8_t>& data)
{
    auto t = transport_;
    if (!t) throw AccessPortException(code::PortNotOpen, "Access Port is not open");
    for (const auto& r : fu::createReports(fu::protocol::Feature, fu::service::Set, data)) t->sendReport(r);
}

std::vector<uint8_t> UsbPort::readFeature(uint8_t feature)
{
    auto t = transport_;
    if (!t) throw AccessPortException(code::PortNotOpen, "Access Port is not open");
    connector::ScopedSemaphore sem(*this);
    // The receive queue is attached before the request is sent, so a fast response cannot arrive
    // unseen.
    connector::ScopedQueueConnectorRxQueue q(*t);
    sendGetFeature(feature);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(featureTimeoutMs());
    for (;;) {
        auto now = std::chrono::steady_clock::now();
        if (now >= deadline) throw Poco::TimeoutException("Device feature response", std::to_string(feature));
        // Adding 1 ms keeps the wait from rounding down to zero when less than a millisecond
        // remains.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1;
        auto p = std::dynamic_pointer_cast<UsbFeaturePacket>(q.next(static_cast<unsigned>(left)));
        // Non-feature packets and feature notifications are skipped until the deadline expires.
        if (!p || p->service() != fu::service::Response) continue;
        const auto& b = p->getBuffer();
        // A response for a different feature is an error, not something to wait past.
        if (b.empty() || b[0] != feature) throw AccessPortException(code::General, "Unexpected Feature Response");
        // The first byte echoes the feature id. Only the value bytes after it are returned.
        return {b.begin() + 1, b.end()};
    }
}

unsigned UsbPort::getBusState(bool read)
{
    if (read) {
        auto v = readFeature(fu::feature::BusStatus);
        if (v.empty()) throw AccessPortException(code::General, "Buffer Overrun");
        unsigned state = v[0] == 1 ? 1 : v[0] == 0 ? 0 : 2;
        setProperty("knx.knx_bus_state", state);
    }
    return getProperty("knx.knx_bus_state", 0u).convert<unsigned>();
}

unsigned UsbPort::readSupportedProtocolsImpl()
{
    unsigned bits = 0;
    // The read is repeated up to four times while the device reports no EMI types. After the
    // fourth zero result, bits stays 0.
    for (int attempt = 0; attempt < 4; ++attempt) {
        auto v = readFeature(fu::feature::SupportedEmi);
        if (v.size() < 2) throw Poco::RangeException("Supported EMI types", "short answer");
        bits = (unsigned(v[0]) << 8) | v[1];
        if (bits != 0) break;
        if (attempt < 3) {
            portLog().warning("Warning! Rcvd supported protocols is 0. Try it again.(Reason: No bus connection or device error)");
        } else {
            portLog().error("rcvd supported protocols is 0");
        }
    }
    // Only the EMI1 and cEMI bits are kept. None is added as supported whenever EMI1 is.
    bits &= (protocol::Emi1 | protocol::CEmi);
    if (bits & protocol::Emi1) bits |= protocol::None;
    return bits;
}

void UsbPort::writeProtocolImpl(unsigned p)
{
    // Any protocol other than cEMI, EMI1 or EMI2 is sent as id 0.
    uint8_t id = p == protocol::CEmi ? 0x03 : p == protocol::Emi1 ? 0x01 : p == protocol::Emi2 ? 0x02 : 0x00;
    sendSetFeature({fu::feature::ActiveEmi, id});
}

unsigned UsbPort::readProtocolImpl()
{
    auto v = readFeature(fu::feature::ActiveEmi);
    if (v.empty()) throw AccessPortException(code::General, "Buffer Overrun");
    switch (v[0]) {
    case 0x01: return protocol::Emi1;
    case 0x03: return protocol::CEmi;
    case 0x00: return protocol::None;
    default: throw AccessPortException(code::Protocol);
    }
}

unsigned UsbPort::readSupportedLayersImpl()
{
    // With no protocol set, cEMI is assumed if the manager already has its cEMI implementation.
    // Otherwise no layers are reported.
    switch (getProtocol() ? getProtocol() : (ldm_->isCEmi() ? protocol::CEmi : 0)) {
    case protocol::Emi1: return layer::Link | layer::Busmon;
    case protocol::CEmi:
        try {
            return ldm_->readSupportedLayers() | layer::NoLayer;
        } catch (const Poco::Exception&) {
            // If the interface cannot report its layers, this fixed set is returned.
            return layer::Link | layer::Busmon | layer::Raw | layer::NoLayer;
        }
    default: return 0;
    }
}

unsigned UsbPort::readMaskVersionImpl()
{
    try {
        auto v = readFeature(fu::feature::MaskVersion);
        if (v.size() < 2) throw AccessPortException(code::General, "Buffer Overrun");
        return (unsigned(v[0]) << 8) | v[1];
    } catch (const Poco::Exception& e) {
        portLog().information("Read mask version via 'Device Feature Get' failed: " + e.displayText() + "; -> Try via LocalDeviceManager");
        // The fallback's own exceptions propagate to the caller.
        return ldm_->readMaskVersion();
    }
}

unsigned UsbPort::getManufacturerId()
{
    try {
        auto v = readFeature(fu::feature::Manufacturer);
        if (v.size() < 2) throw AccessPortException(code::General, "Buffer Overrun");
        return (unsigned(v[0]) << 8) | v[1];
    } catch (const Poco::Exception& e) {
        portLog().information("Read manufacturer id via 'Device Feature Get' failed: " + e.displayText() + "; -> Try via LocalDeviceManager");
        return ldm_->readManufacturerId();
    }
}

std::vector<Properties> UsbPortEnumerator::enumerate(bool withDeviceInfo)
{
    Poco::Logger::get("knx.access.UsbPortEnumerator").information("Search knx usb interfaces");
    auto devices = io::usb::UsbDriverEnumerator::instance().enumerate();
    std::vector<Properties> out;
    for (size_t i = 0; i < devices.size(); ++i) {
        Properties props;
        if (withDeviceInfo) {
            try {
                // The port is closed when it goes out of scope at the end of the try block.
                UsbPort port;
                port.open(static_cast<unsigned>(i));
                try {
                    port.getMediaTypes();
                } catch (const Poco::Exception&) {
                }
                props = port.getProperties();
            } catch (const std::exception&) {
                // With device info requested, a device that fails to open is left out of the list
                // entirely.
                continue;
            }
        }
        // The enumeration values overwrite anything the opened port reported under the same keys.
        props["knx.usb.index.internal"] = static_cast<unsigned>(i);
        props["knx.usb.vendor_id"] = devices[i].vendorId;
        props["knx.usb.product_id"] = devices[i].productId;
        props["knx.usb.manufacturer_string"] = devices[i].manufacturer;
        props["knx.usb.product_string"] = devices[i].product;
        props["knx.usb.serial_number_string"] = devices[i].serialNumber;
        out.push_back(std::move(props));
    }
    return out;
}

}  // namespace tessel::access
