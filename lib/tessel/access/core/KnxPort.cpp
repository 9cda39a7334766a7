/*
 * Implements access ports: AccessPort hands received packets to its queue and its KNX stack, and
 * KnxPort adds the cEMI side. openImpl chooses protocol and layer, then reads interface facts and
 * caches them as connector properties, which the getters reuse before asking the local device
 * manager. txImpl sends a frame and, for L_Data and L_Raw requests, waits for the matching
 * confirmation. routeRx holds back foreign-domain RF indications and turns reset, connect and
 * disconnect indications into events. A reset can start one background thread that rewrites the
 * current layer, and the destructor joins it.
 */
#include "access/core/AccessPort.h"
#include "access/ldm/LocalDeviceManager.h"
#include "utility/Exception.h"

#include <Poco/Format.h>
#include <Poco/Logger.h>

#include <chrono>

namespace tessel::access {

namespace {
Poco::Logger& portLog() { return Poco::Logger::get("knx.access.KnxPort"); }
Poco::Logger& filterLog() { return Poco::Logger::get("knx.access.RfDomainAddressFilter"); }

// Returns dflt when the conversion throws a Poco exception, so callers never see a conversion
// error.
unsigned propU(const connector::Connector& c, const std::string& key, unsigned dflt = 0)
{
    try {
        return c.getProperty(key, dflt).convert<unsigned>();
    } catch (const Poco::Exception&) {
        return dflt;
    }
}

// Confirmation of `req`: same destination and address type, same NPDU; the interface may
// have filled in the source and its own additional information.
bool confirms(const cemi::LData& req, const cemi::LData& con)
{
    // Group and individual destinations are told apart by bit 7 of ctrl2, so both the address and
    // that bit must match.
    if (con.dst != req.dst || (con.ctrl2 & 0x80) != (req.ctrl2 & 0x80)) return false;
    // Source 0 in the request matches any source in the confirmation.
    if (req.src != 0 && con.src != req.src) return false;
    if (con.npduLength != req.npduLength) return false;
    // Compares TPCI/APCI and data byte by byte; the additional information is not compared.
    return std::equal(req.tpdu.begin(), req.tpdu.end(), con.tpdu.begin(), con.tpdu.end());
}
}  // namespace

// Copies bytes one to one, so binary properties such as the RF domain address keep embedded zero
// bytes.
std::string toBinary(const std::vector<uint8_t>& v) { return std::string(v.begin(), v.end()); }
std::vector<uint8_t> fromBinary(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

AccessPort::AccessPort() : stack_(std::make_unique<stack::KnxStack>())
{
    setProperty("port.id", std::string());
    setProperty("port.type_description", std::string());
}

AccessPort::~AccessPort() = default;

void AccessPort::routeRx(connector::PacketPtr packet)
{
    // The queue gets its own copy of the pointer first; the stack receives the moved pointer last.
    QueueConnector::routeRx(packet);
    stack_->routeRx(std::move(packet));
}

KnxPort::KnxPort() : ldm_(std::make_unique<LocalDeviceManager>(*this))
{
    // Defaults are set inside the blocker's scope; waitConfirm, rfDomainFiltered and onReset read
    // these keys later.
    connector::PropertyModifiedSignalBlocker block(*this);
    setProperty("knx.l_data_confirm_timeout", 1000u);
    setProperty("knx.lazy_confirm", false);
    setProperty("knx.auto_reinitialize_after_reset", true);
    setProperty("knx.filter_rf_domain_address", true);
    setProperty("knx.knx_bus_state", 0u);
    setProperty("knx.route_transport_packet", false);
    setProperty("knx.keyring_id", std::string());
    setProperty("knx.use_data_sec", false);
}

// Joins a running reinitialisation thread, whose lambda uses this port, before the members go
// away.
KnxPort::~KnxPort() { joinReinit(); }

void KnxPort::joinReinit()
{
    std::lock_guard<std::mutex> g(reinitMutex_);
    // Holding reinitMutex_ keeps onReset from starting another thread while this one is joined.
    if (reinitThread_.joinable()) reinitThread_.join();
}

unsigned KnxPort::getProtocol() const { return propU(*this, "knx.protocol"); }
unsigned KnxPort::getLayer() const { return propU(*this, "knx.layer", layer::NoLayer); }

void KnxPort::setPreferredProtocol()
{
    unsigned supported = readSupportedProtocolsImpl();
    setProperty("knx.supported_protocols", supported);
    // Prefers cEMI, then EMI1, then EMI2: supported 3 (EMI1 and EMI2) picks EMI1; supported 16
    // alone picks nothing and throws.
    unsigned p = (supported & protocol::CEmi)   ? protocol::CEmi
                 : (supported & protocol::Emi1) ? protocol::Emi1
                 : (supported & protocol::Emi2) ? protocol::Emi2
                                                : 0;
    if (p == 0) {
        throw AccessPortException(code::NoPreferredProtocol, Poco::format("supported protocols %u", supported));
    }
    setProtocol(p);
}

void KnxPort::setProtocol(unsigned p)
{
    // The local device manager is switched before the write so it holds the cEMI implementation;
    // knx.protocol is recorded only after the interface reads back the same code, so a failed
    // write leaves the old value.
    unsigned supported = propU(*this, "knx.supported_protocols");
    if ((supported & p) == 0) throw AccessPortException(code::Protocol, std::to_string(p));
    ldm_->setProtocol(p);
    writeProtocolImpl(p);
    unsigned back = readProtocolImpl();
    if (back != p) throw AccessPortException(code::ProtocolValidation, Poco::format("write %u, read %u", p, back));
    setProperty("knx.protocol", p);
}

void KnxPort::setPreferredLayer()
{
    unsigned supported = readSupportedLayersImpl();
    setProperty("knx.supported_layers", supported);
    // Prefers Link, then Busmon, then Raw: supported 6 picks Busmon, and a mask with only
    // CEmiTransport (32) throws.
    unsigned l = (supported & layer::Link) ? layer::Link : (supported & layer::Busmon) ? layer::Busmon : (supported & layer::Raw) ? layer::Raw : 0;
    if (l == 0) throw AccessPortException(code::NoPreferredLayer, Poco::format("supported layers %u", supported));
    setLayer(l);
}

void KnxPort::setLayer(unsigned l)
{
    // Recursive lock: the reinitialisation thread already holds connectorMutex_ when it calls
    // setLayer.
    std::lock_guard<std::recursive_mutex> g(connectorMutex_);
    layerToCommMode(l);  // rejects unknown codes before anything is sent
    // Checks against the mask setPreferredLayer stored; a layer outside it is refused before the
    // interface is written.
    unsigned supported = propU(*this, "knx.supported_layers");
    if ((supported & l) == 0) throw AccessPortException(code::Layer, std::to_string(l));
    ldm_->writeLayer(l);
    setProperty("knx.layer", l);
}

void KnxPort::setIndividualAddress(uint16_t addr)
{
    ldm_->writeIndividualAddress(addr);
    setProperty("knx.individual_address", unsigned(addr));
}

uint16_t KnxPort::getIndividualAddress()
{
    // Reads the address from the interface only once; later calls return the cached property until
    // openImpl erases it.
    if (!hasProperty("knx.individual_address")) setProperty("knx.individual_address", unsigned(ldm_->readIndividualAddress()));
    return static_cast<uint16_t>(propU(*this, "knx.individual_address"));
}

void KnxPort::setRfDomainAddress(const std::string& doa)
{
    ldm_->writeRfDomainAddress(fromBinary(doa));
    setProperty("knx.rf_domain_address", doa);
}

std::string KnxPort::getRfDomainAddress()
{
    // Same caching as getIndividualAddress; the stored value is the byte string made by toBinary.
    if (!hasProperty("knx.rf_domain_address")) setProperty("knx.rf_domain_address", toBinary(ldm_->readRfDomainAddress()));
    return getProperty("knx.rf_domain_address").toString();
}

std::string KnxPort::getSerialNumber()
{
    if (!hasProperty("knx.serial_number")) setProperty("knx.serial_number", toBinary(ldm_->readSerialNumber()));
    return getProperty("knx.serial_number").toString();
}

void KnxPort::setSerialNumber(const std::string& sn)
{
    ldm_->writeSerialNumber(fromBinary(sn));
    setProperty("knx.serial_number", sn);
}

unsigned KnxPort::readMaskVersionImpl() { return ldm_->readMaskVersion(); }
unsigned KnxPort::readMediaTypesImpl() { return ldm_->readMediaTypes(); }

unsigned KnxPort::getMediaTypes()
{
    // A cached value is returned without touching the interface; openImpl erases it on each open.
    if (hasProperty("knx.media_types")) return propU(*this, "knx.media_types");
    unsigned media = 0;
    auto fromMask = [this] {
        unsigned mask = readMaskVersionImpl();
        setProperty("knx.mask_version", mask);
        // Maps the top four bits of the mask version: 0x20F0 gives 2 and so 0x10, the bit openImpl
        // and rfDomainFiltered test; 0xFFFF and unlisted values give 0.
        if (mask == 0xFFFF) return 0u;
        switch (mask >> 12) {
        case 0: return 0x02u;
        case 1: return 0x04u;
        case 2: return 0x10u;
        case 5: return 0x20u;
        default: return 0u;
        }
    };
    // Only cEMI reads media types directly; a failure there, and every other protocol, falls back
    // to the mask version.
    if (getProtocol() == protocol::CEmi) {
        try {
            media = readMediaTypesImpl();
        } catch (const Poco::Exception& e) {
            portLog().warning(e.displayText());
            portLog().warning("getMediaTypes failed, getting media types from the mask version");
            media = fromMask();
        }
    } else {
        media = fromMask();
    }
    setProperty("knx.media_types", media);
    return media;
}

unsigned KnxPort::getMaxApduLength() { return propU(*this, "knx.max_apdu_length", 15); }

void KnxPort::openImpl()
{
    // Order matters: the protocol decides whether a management implementation exists, setLayer
    // needs knx.supported_layers, and the cached properties are erased before getMediaTypes so it
    // reads fresh values.
    setPreferredProtocol();
    setPreferredLayer();
    eraseProperty("knx.rf_domain_address");
    eraseProperty("knx.serial_number");
    eraseProperty("knx.media_types");
    eraseProperty("knx.individual_address");
    // RF domain address and serial number are cached only when the media types have the 0x10 bit.
    if (getMediaTypes() & 0x10) {
        setProperty("knx.rf_domain_address", toBinary(ldm_->readRfDomainAddress()));
        setProperty("knx.serial_number", toBinary(ldm_->readSerialNumber()));
    }
    unsigned apdu = 15;
    try {
        apdu = ldm_->readMaxApduLength();
        // A value below 15 is replaced by 15, the same value used when the read throws.
        if (apdu < 15) {
            portLog().warning(Poco::format("Interface return an invalid max APDU length (%u), use standard value", apdu));
            apdu = 15;
        }
    } catch (const Poco::Exception&) {
        portLog().warning("Reading max APDU length failed, use standard value (15)");
        apdu = 15;
    }
    setProperty("knx.max_apdu_length", apdu);
    // Uses the layer mask stored by setPreferredLayer above.
    setProperty("knx.is_tll_supported", (propU(*this, "knx.supported_layers") & layer::CEmiTransport) != 0);
}

void KnxPort::txImpl(connector::PacketPtr packet)
{
    const auto bytes = packet->getBuffer();
    // Only L_Data.req is checked before sending; a malformed one throws InvalidTelegram and never
    // reaches the interface, which also gives waitConfirm a parseable request.
    if (!bytes.empty() && (bytes[0] == cemi::mc::LDataReq)) {
        std::string why;
        if (!cemi::parseLData(bytes, &why)) {
            portLog().warning("L_Data.req not sent: " + why);
            throw AccessPortException(code::InvalidTelegram, why);
        }
    }
    // Both scoped objects are created before sendToInterface and live until the confirmation wait
    // ends; the queue is the one waitConfirm reads.
    connector::ScopedSemaphore sem(*this);
    connector::ScopedQueueConnectorRxQueue q(*this);
    sendToInterface(bytes);
    // Frames with other message codes return right after sending.
    if (!bytes.empty() && (bytes[0] == cemi::mc::LDataReq || bytes[0] == cemi::mc::LRawReq)) waitConfirm(bytes, q);
}

void KnxPort::waitConfirm(const std::vector<uint8_t>& request, connector::ScopedQueueConnectorRxQueue& q)
{
    const bool raw = request[0] == cemi::mc::LRawReq;
    // For L_Data the request is parsed once to match confirmations; after txImpl's check it is
    // always present.
    const auto req = raw ? std::nullopt : cemi::parseLData(request);
    unsigned timeout = propU(*this, "knx.l_data_confirm_timeout", 1000);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout);
    for (;;) {
        auto now = std::chrono::steady_clock::now();
        if (now >= deadline) break;
        // One extra millisecond keeps a sub-millisecond remainder from becoming a zero wait: 0.4
        // ms left waits 1 ms.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1;
        auto p = q.next(static_cast<unsigned>(left));
        if (!p) continue;
        const auto& b = p->getBuffer();
        // Any L_Raw.con ends a raw wait; raw frames are not compared.
        if (raw) {
            if (!b.empty() && b[0] == cemi::mc::LRawCon) {
                routeEvent(connector::event::TelegramConfirm);
                return;
            }
            continue;
        }
        if (b.empty() || b[0] != cemi::mc::LDataCon) continue;
        auto con = cemi::parseLData(b);
        // A confirmation of some other frame (say, a late one of an earlier send) is not ours.
        if (!con || (req && !confirms(*req, *con))) {
            portLog().debug("waitConfirm: L_Data.con of another frame ignored");
            continue;
        }
        routeEvent(connector::event::TelegramConfirm);
        // The confirm event is raised for a negative confirmation too, before the exception.
        if (con->confirmError()) throw AccessPortException(code::General, "Negative L_Data.con");
        return;
    }
    // Reached only when the deadline passed without a matching confirmation.
    routeEvent(connector::event::TelegramConfirmTimeout);
    AccessPortException e(raw ? code::LRawConTimeout : code::LDataConTimeout);
    portLog().warning(Poco::format("waitConfirm: %s", e.displayText()));
    // With knx.lazy_confirm set, a timeout is only logged and the send counts as done.
    if (getProperty("knx.lazy_confirm", false).convert<bool>()) return;
    raiseError(e);
}

bool KnxPort::rfDomainFiltered(const std::vector<uint8_t>& frame)
{
    // Filtering applies only when the cached media types have 0x10, filtering is on and the frame
    // is an L_Data.ind; everything else passes.
    if ((propU(*this, "knx.media_types") & 0x10) == 0) return false;
    if (!getProperty("knx.filter_rf_domain_address", true).convert<bool>()) return false;
    if (frame.empty() || frame[0] != cemi::mc::LDataInd) return false;
    std::string reason;
    auto d = cemi::parseLData(frame, &reason);
    // An unparseable indication is logged and passed on, not dropped.
    if (!d) {
        filterLog().warning(reason);
        return false;
    }
    auto rf = d->rfInfo();
    // Frames without an RF information block, and system-broadcast frames (ctrl1 bit 0x10 clear),
    // are never filtered.
    if (!rf || d->isSystemBroadcast()) return false;
    std::string own = getProperty("knx.rf_domain_address", std::string()).toString();
    // Compares the six address bytes with the cached knx.rf_domain_address, not a fresh read from
    // the interface.
    return own != std::string(rf->address.begin(), rf->address.end());
}

void KnxPort::routeRx(connector::PacketPtr packet)
{
    auto knx = std::dynamic_pointer_cast<KnxPacket>(packet);
    // Packets that are not KnxPacket go only to the queue, skipping the stack, the filter and the
    // events.
    if (!knx) {
        QueueConnector::routeRx(std::move(packet));
        return;
    }
    const auto& b = knx->getBuffer();
    uint8_t mc = b.empty() ? 0 : b[0];
    if (!rfDomainFiltered(b)) {
        AccessPort::routeRx(packet);
        if (mc == cemi::mc::LDataInd) routeEvent(connector::event::TelegramIndication);
    }
    // Reset, connect and disconnect are handled even when the filter held the frame back; the
    // filter only affects L_Data.ind routing.
    if (mc == cemi::mc::MResetInd) {
        portLog().warning("Received a Reset.ind");
        routeEvent(connector::event::LocalDeviceReset);
        onReset();
    } else if (mc == cemi::mc::ConnectInd) {
        portLog().information("Received a Connect.ind");
        routeEvent(connector::event::ConnectIndication);
    } else if (mc == cemi::mc::DisconnectInd) {
        portLog().information("Received a Disconnect.ind");
        routeEvent(connector::event::DisconnectIndication);
    }
}

void KnxPort::onReset()
{
    // With knx.auto_reinitialize_after_reset off, the reset event is still raised but the layer is
    // not rewritten.
    if (!getProperty("knx.auto_reinitialize_after_reset", true).convert<bool>()) return;
    std::lock_guard<std::mutex> g(reinitMutex_);
    // A second reset during a running reinitialisation is dropped, so at most one thread runs.
    if (reinitRunning_) {
        portLog().warning("KnxPort::onEvent(): Skip additional LocalDeviceReset event");
        return;
    }
    // A finished earlier thread is joined before its std::thread is replaced, since assigning to a
    // joinable std::thread calls std::terminate.
    if (reinitThread_.joinable()) reinitThread_.join();
    reinitRunning_ = true;
    reinitThread_ = std::thread([this] {
        try {
            std::lock_guard<std::recursive_mutex> lock(connectorMutex_);
            portLog().information("Try to reinitialize layer after reset");
            // Rewrites the layer recorded in knx.layer; errors are only logged, since nothing
            // waits for this thread.
            setLayer(getLayer());
        } catch (const Poco::Exception& e) {
            portLog().error(Poco::format("KnxPort::onEvent(): reinitial lambda %s: %s", std::string(e.className()), e.displayText()));
        } catch (const std::exception& e) {
            portLog().error(Poco::format("KnxPort::onEvent(): reinitial lambda %s: %s", std::string("std::exception"), std::string(e.what())));
        }
        // Cleared after the try block whether or not it threw, so the next reset can start a new
        // thread.
        reinitRunning_ = false;
    });
}

}  // namespace tessel::access
