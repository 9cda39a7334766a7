/*
 * Talks to the interface's local device management in cEMI: property reads, property writes and
 * function-property commands are sent through the owning KnxPort and answered from its receive
 * queue. Each exchange holds the port's semaphore and a receive queue while it runs, sends one
 * request, waits up to one second for a confirmation and turns timeouts, mismatches and negative
 * answers into AccessPortException. The typed getters and setters build on readFixed and
 * writeData, and the setters read the value back to check it. LocalDeviceManager forwards each
 * call to the cEMI implementation, which exists only after setProtocol chose cEMI.
 */
#include "access/ldm/LocalDeviceManager.h"

#include "access/core/AccessPort.h"
#include "utility/Exception.h"

#include <Poco/Format.h>
#include <Poco/Logger.h>

#include <chrono>

namespace tessel::access {

namespace {

// Every confirmation wait in this file uses this one second.
constexpr unsigned kConfirmTimeoutMs = 1000;
constexpr uint16_t kDevice = 0;
constexpr uint16_t kCemiServer = 8;

Poco::Logger& ldmLog() { return Poco::Logger::get("knx.access.LocalDeviceManager"); }
Poco::Logger& emicLog() { return Poco::Logger::get("knx.access.LocalDeviceManagementEmiC"); }

// A local-management request: its header octets, then its data (sized once, up front).
std::vector<uint8_t> request(std::initializer_list<uint8_t> header, const std::vector<uint8_t>& data = {})
{
    std::vector<uint8_t> r;
    r.reserve(header.size() + data.size());
    r.insert(r.end(), header);
    r.insert(r.end(), data.begin(), data.end());
    return r;
}

std::vector<uint8_t> propRequest(uint8_t mc, uint16_t ot, uint8_t inst, uint8_t pid, uint8_t elements, uint16_t start,
                                 const std::vector<uint8_t>& data = {})
{
    // Layout: code, object type high and low, instance, property id, then elements in the top four
    // bits over the start index's top four bits, then the start's low byte; elements 1 from start
    // 1 give 0x10 0x01, the packing parseProp undoes, so elements must fit four bits and start
    // twelve.
    return request({mc, static_cast<uint8_t>(ot >> 8), static_cast<uint8_t>(ot), inst, pid,
                    static_cast<uint8_t>((elements << 4) | ((start >> 8) & 0x0F)), static_cast<uint8_t>(start)},
                   data);
}

// Waits for the next packet matching `accept` until the deadline; null on timeout.
template <typename Accept>
connector::PacketPtr waitFor(connector::ScopedQueueConnectorRxQueue& q, unsigned timeoutMs, Accept accept)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return nullptr;
        // One extra millisecond keeps a sub-millisecond remainder from becoming a zero wait;
        // packets refused by accept are dropped and the wait goes on with the time left.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
        auto p = q.next(static_cast<unsigned>(left) + 1);
        if (p && accept(p->getBuffer())) return p;
    }
}

}  // namespace

const char* negativeResponseText(uint8_t error)
{
    static constexpr const char* kTexts[] = {"Unspecified Error", "Out of range", "Out of maxrange", "Out of minrange",
                                             "Memory Error", "Read only", "Illegal command", "Void DP",
                                             "Type conflict", "Prop. Index range error",
                                             "Value temporarily not writeable"};
    // The error code indexes the table; codes 11 and above give "Unknown error".
    return error < std::size(kTexts) ? kTexts[error] : "Unknown error";
}

uint8_t layerToCommMode(unsigned l)
{
    // Maps each layer code to its communication-mode byte; any other code throws, which setLayer
    // relies on to refuse a layer before anything is sent.
    switch (l) {
    case layer::Link: return 0x00;
    case layer::Busmon: return 0x01;
    case layer::Raw: return 0x02;
    case layer::CEmiTransport: return 0x06;
    case layer::NoLayer: return 0xFF;
    case layer::Special: return 0xF0;
    default: throw AccessPortException(code::Layer, std::to_string(l));
    }
}

unsigned commModeToLayer(uint8_t mode)
{
    // Inverse of layerToCommMode, except that every unknown mode, 0xFF included, becomes NoLayer.
    switch (mode) {
    case 0x00: return layer::Link;
    case 0x01: return layer::Busmon;
    case 0x02: return layer::Raw;
    case 0x06: return layer::CEmiTransport;
    case 0xF0: return layer::Special;
    default: return layer::NoLayer;
    }
}

unsigned supportedLayersFromInterface(unsigned bits)
{
    // Bits 0 to 2 already equal Link, Busmon and Raw; bit 3 becomes CEmiTransport: 0x0B gives 1 |
    // 2 | 32 = 35.
    return (bits & 0x07) | ((bits & 0x08) ? layer::CEmiTransport : 0);
}

std::vector<uint8_t> LocalDeviceManagementEmiC::readData(uint16_t ot, uint8_t inst, uint8_t pid, uint8_t elements,
                                                         uint16_t start)
{
    connector::ScopedSemaphore sem(port_);
    connector::ScopedQueueConnectorRxQueue q(port_);
    port_.sendToInterface(propRequest(cemi::mc::MPropReadReq, ot, inst, pid, elements, start));
    // Takes the first M_PropRead.Con of any property; a confirmation for another property is then
    // refused below, not skipped.
    auto p = waitFor(q, kConfirmTimeoutMs, [](const std::vector<uint8_t>& b) { return !b.empty() && b[0] == cemi::mc::MPropReadCon; });
    if (!p) throw AccessPortException(code::TelegramTimeout, "M_PropRead.Con");
    auto h = cemi::parseProp(p->getBuffer());
    // Zero elements with the requested object, instance and property marks a negative answer; its
    // first data byte is the error code, 0 when absent.
    if (h && h->objectType == ot && h->objectInstance == inst && h->propertyId == pid && h->elements == 0) {
        uint8_t err = h->data.empty() ? 0 : h->data[0];
        throw AccessPortException(code::InvalidTelegram,
                                  Poco::format("Read local device mgmt failed (ot=%u, pid=%u): Negative response: %s",
                                               unsigned(ot), unsigned(pid), std::string(negativeResponseText(err))));
    }
    // Every echoed header field must match the request, or the answer is refused.
    if (!h || h->objectType != ot || h->objectInstance != inst || h->propertyId != pid || h->elements != elements ||
        h->startIndex != start) {
        throw AccessPortException(code::InvalidTelegram,
                                  Poco::format("Read local device mgmt failed (ot=%u, pid=%u)", unsigned(ot), unsigned(pid)));
    }
    return {h->data.begin(), h->data.end()};
}

void LocalDeviceManagementEmiC::writeData(uint16_t ot, uint8_t inst, uint8_t pid, uint8_t elements, uint16_t start,
                                          const std::vector<uint8_t>& data)
{
    connector::ScopedSemaphore sem(port_);
    connector::ScopedQueueConnectorRxQueue q(port_);
    port_.sendToInterface(propRequest(cemi::mc::MPropWriteReq, ot, inst, pid, elements, start, data));
    // Besides a matching M_PropWrite.Con, this accepts any packet with message code 0 and an
    // M_PropRead.Con for the same object, instance and property.
    auto p = waitFor(q, kConfirmTimeoutMs, [&](const std::vector<uint8_t>& b) {
        if (b.empty()) return false;
        if (b[0] == 0x00) {
            emicLog().warning("LocalDeviceManagementEmiC::wait_PropWrite_Con(.): Workaround accept a telegram with message code = 0.");
            return true;
        }
        if (b[0] != cemi::mc::MPropWriteCon && b[0] != cemi::mc::MPropReadCon) return false;
        auto h = cemi::parseProp(b);
        if (!h || h->objectType != ot || h->objectInstance != inst || h->propertyId != pid) return false;
        if (b[0] == cemi::mc::MPropReadCon) {
            emicLog().warning("LocalDeviceManagementEmiC::wait_PropWrite_Con(.): Workaround accept a M_PropRead_Con.");
        }
        return true;
    });
    if (!p) throw AccessPortException(code::TelegramTimeout, "M_PropWrite.Con");
    auto h = cemi::parseProp(p->getBuffer());
    // Only an M_PropWrite.Con with zero elements counts as negative; every other accepted answer
    // ends the write as success.
    if (h && h->messageCode == cemi::mc::MPropWriteCon && h->elements == 0) {
        uint8_t err = h->data.empty() ? 0 : h->data[0];
        throw AccessPortException(code::LdmWrite, std::string("Negative response: ") + negativeResponseText(err));
    }
}

void LocalDeviceManagementEmiC::functionCommand(uint8_t mc, uint16_t ot, uint8_t inst, uint8_t pid,
                                                const std::vector<uint8_t>& data, uint8_t& returnCode,
                                                std::vector<uint8_t>& result)
{
    connector::ScopedSemaphore sem(port_);
    connector::ScopedQueueConnectorRxQueue q(port_);
    // Function requests carry only code, object type, instance and property id before the data,
    // with no elements or start field.
    port_.sendToInterface(request({mc, static_cast<uint8_t>(ot >> 8), static_cast<uint8_t>(ot), inst, pid}, data));
    auto p = waitFor(q, kConfirmTimeoutMs, [](const std::vector<uint8_t>& b) { return !b.empty() && b[0] == cemi::mc::MFuncPropCon; });
    if (!p) throw AccessPortException(code::TelegramTimeout, "M_FuncPropCommand.Con");
    const auto& b = p->getBuffer();
    // The answer must be at least five bytes and echo object type, instance and property id.
    if (b.size() < 5 || ((b[1] << 8) | b[2]) != ot || b[3] != inst || b[4] != pid) {
        throw AccessPortException(code::InvalidTelegram,
                                  Poco::format("Local device mgmt failed (ot=%u, pid=%u)", unsigned(ot), unsigned(pid)));
    }
    // Without a return code the interface refused the command.
    returnCode = b.size() > 5 ? b[5] : 0xFF;
    // Bytes after the return code form the result; it is empty when the answer has six or fewer
    // bytes.
    result.assign(b.size() > 6 ? b.begin() + 6 : b.end(), b.end());
}

void LocalDeviceManagementEmiC::writeFunction(uint16_t ot, uint8_t inst, uint8_t pid, const std::vector<uint8_t>& data,
                                              uint8_t& returnCode, std::vector<uint8_t>& result)
{
    functionCommand(cemi::mc::MFuncPropCommandReq, ot, inst, pid, data, returnCode, result);
}

void LocalDeviceManagementEmiC::readFunction(uint16_t ot, uint8_t inst, uint8_t pid, const std::vector<uint8_t>& data,
                                             uint8_t& returnCode, std::vector<uint8_t>& result)
{
    functionCommand(cemi::mc::MFuncPropStateReadReq, ot, inst, pid, data, returnCode, result);
}

std::vector<uint8_t> LocalDeviceManagementEmiC::readFixed(uint16_t ot, uint8_t pid, size_t size)
{
    auto d = readData(ot, pid);
    // Empty and short answers are errors; a longer one is cut to size, so readFixed(ot, pid, 1) of
    // three bytes returns the first.
    if (d.empty()) throw AccessPortException(code::General, "Buffer Overrun");
    if (d.size() < size) throw AccessPortException(code::InvalidTelegram,
                                                   Poco::format("Read local device mgmt failed (ot=%u, pid=%u)", unsigned(ot), unsigned(pid)));
    d.resize(size);
    return d;
}

unsigned LocalDeviceManagementEmiC::readLayer() { return commModeToLayer(readFixed(kCemiServer, 52, 1)[0]); }

void LocalDeviceManagementEmiC::writeLayer(unsigned l)
{
    uint8_t mode = layerToCommMode(l);
    writeData(kCemiServer, 52, {mode});
    // Reads the mode back; writing NoLayer (mode 0xFF) skips the comparison.
    auto back = readFixed(kCemiServer, 52, 1)[0];
    if (mode != 0xFF && back != mode) throw AccessPortException(code::LdmWrite, "Layer was not written");
}

uint16_t LocalDeviceManagementEmiC::readIndividualAddress()
{
    // The address is held in two one-byte properties, 57 high and 58 low: 0x11 and 0x05 give
    // 0x1105.
    auto hi = readFixed(kDevice, 57, 1)[0];
    auto lo = readFixed(kDevice, 58, 1)[0];
    return static_cast<uint16_t>((hi << 8) | lo);
}

void LocalDeviceManagementEmiC::writeIndividualAddress(uint16_t addr)
{
    writeData(kDevice, 57, {static_cast<uint8_t>(addr >> 8)});
    writeData(kDevice, 58, {static_cast<uint8_t>(addr)});
    // Written byte by byte, then checked as a whole by reading both bytes back.
    if (readIndividualAddress() != addr) throw AccessPortException(code::LdmWrite, "Individual address was not written");
}

std::vector<uint8_t> LocalDeviceManagementEmiC::readRfDomainAddress()
{
    try {
        // Property 82 first; on failure property 70 is tried only when the mask version is 0x20F0,
        // otherwise the first error is rethrown.
        return readFixed(kDevice, 82, 6);
    } catch (const AccessPortException&) {
        if (readMaskVersion() != 0x20F0) throw;
        emicLog().warning("Use workaround read RF domain address via PID_DOMAIN_ADDRESS.");
        return readFixed(kDevice, 70, 6);
    }
}

void LocalDeviceManagementEmiC::writeRfDomainAddress(const std::vector<uint8_t>& doa)
{
    try {
        writeData(kDevice, 82, doa);
        // A read-back that differs throws AccessPortException too, so it also leads to the
        // fallback below when the mask version allows.
        if (readFixed(kDevice, 82, 6) != doa) throw AccessPortException(code::LdmWrite, "Rf domain address was not written");
    } catch (const AccessPortException&) {
        if (readMaskVersion() != 0x20F0) throw;
        emicLog().warning("Use workaround write RF domain address via PID_DOMAIN_ADDRESS.");
        writeData(kDevice, 70, doa);
        if (readFixed(kDevice, 70, 6) != doa) throw AccessPortException(code::LdmWrite, "Rf domain address was not written");
    }
}

std::vector<uint8_t> LocalDeviceManagementEmiC::readSerialNumber() { return readFixed(kDevice, 11, 6); }

void LocalDeviceManagementEmiC::writeSerialNumber(const std::vector<uint8_t>& sn)
{
    writeData(kDevice, 11, sn);
    if (readSerialNumber() != sn) throw AccessPortException(code::LdmWrite, "Serial number was not written");
}

// Big-endian from the first two bytes, which readFixed with size 2 guarantees: 0x07 0xB0 gives
// 0x07B0.
static unsigned be16(const std::vector<uint8_t>& d) { return (unsigned(d[0]) << 8) | d[1]; }

unsigned LocalDeviceManagementEmiC::readMaskVersion() { return be16(readFixed(kDevice, 83, 2)); }
unsigned LocalDeviceManagementEmiC::readMediaTypes() { return be16(readFixed(kCemiServer, 51, 2)); }
unsigned LocalDeviceManagementEmiC::readSupportedLayers() { return supportedLayersFromInterface(be16(readFixed(kCemiServer, 64, 2))); }
unsigned LocalDeviceManagementEmiC::readErrorFlags() { return readFixed(kDevice, 53, 1)[0]; }
void LocalDeviceManagementEmiC::writeErrorFlags(unsigned flags) { writeData(kDevice, 53, {static_cast<uint8_t>(flags)}); }
unsigned LocalDeviceManagementEmiC::readManufacturerId() { return be16(readFixed(kDevice, 12, 2)); }
unsigned LocalDeviceManagementEmiC::readMaxApduLength() { return be16(readFixed(kDevice, 56, 2)); }

void LocalDeviceManagementEmiC::readAddressTableLength()
{
    // Always throws under cEMI.
    throw AccessPortException(code::LdmNotSupported, "Address table length is not supported in cEMI");
}

void LocalDeviceManager::setProtocol(unsigned p)
{
    if (p == protocol::CEmi) {
        // An existing cEMI implementation is kept, so repeated setProtocol calls do not replace
        // it.
        if (!impl_) impl_ = std::make_unique<LocalDeviceManagementEmiC>(port_);
        return;
    }
    // Any other protocol drops the implementation, after which every forwarded call throws
    // ProtocolNotSet; codes other than EMI1 and EMI2 are also logged as invalid.
    impl_.reset();
    if (p != protocol::Emi1 && p != protocol::Emi2) ldmLog().critical(Poco::format("setProtocol, invalid protocol (%u)", p));
}

LocalDeviceManagementEmiC& LocalDeviceManager::getManagementImpl()
{
    if (!impl_) throw AccessPortException(code::ProtocolNotSet);
    return *impl_;
}

// Logs the message, then expands to a return of the named member; the argument list written after
// the macro becomes that call's arguments, and ret is unused.
#define TESSEL_LDM_FORWARD(ret, name, ...)        \
    ldmLog().information(__VA_ARGS__);            \
    return getManagementImpl().name

unsigned LocalDeviceManager::readLayer() { TESSEL_LDM_FORWARD(unsigned, readLayer, "readLayer")(); }
void LocalDeviceManager::writeLayer(unsigned l) { TESSEL_LDM_FORWARD(void, writeLayer, Poco::format("writeLayer (0x%X)", l))(l); }
uint16_t LocalDeviceManager::readIndividualAddress() { TESSEL_LDM_FORWARD(uint16_t, readIndividualAddress, "readIndividualAddress")(); }
void LocalDeviceManager::writeIndividualAddress(uint16_t a)
{
    TESSEL_LDM_FORWARD(void, writeIndividualAddress, Poco::format("writeIndividualAddress (0x%X)", unsigned(a)))(a);
}
std::vector<uint8_t> LocalDeviceManager::readRfDomainAddress() { TESSEL_LDM_FORWARD(auto, readRfDomainAddress, "readRfDomainAddress")(); }
void LocalDeviceManager::writeRfDomainAddress(const std::vector<uint8_t>& d)
{
    TESSEL_LDM_FORWARD(void, writeRfDomainAddress, "writeRfDomainAddress")(d);
}
std::vector<uint8_t> LocalDeviceManager::readSerialNumber() { TESSEL_LDM_FORWARD(auto, readSerialNumber, "readSerialNumber")(); }
void LocalDeviceManager::writeSerialNumber(const std::vector<uint8_t>& s) { TESSEL_LDM_FORWARD(void, writeSerialNumber, "writeSerialNumber")(s); }
unsigned LocalDeviceManager::readMaskVersion() { TESSEL_LDM_FORWARD(unsigned, readMaskVersion, "readMaskVersion")(); }
unsigned LocalDeviceManager::readMediaTypes() { TESSEL_LDM_FORWARD(unsigned, readMediaTypes, "readMediaTypes")(); }
unsigned LocalDeviceManager::readSupportedLayers() { TESSEL_LDM_FORWARD(unsigned, readSupportedLayers, "readSupportedLayers")(); }
unsigned LocalDeviceManager::readErrorFlags() { TESSEL_LDM_FORWARD(unsigned, readErrorFlags, "readErrorFlags")(); }
void LocalDeviceManager::writeErrorFlags(unsigned f) { TESSEL_LDM_FORWARD(void, writeErrorFlags, Poco::format("writeErrorFlags (0x%X)", f))(f); }
unsigned LocalDeviceManager::readManufacturerId() { TESSEL_LDM_FORWARD(unsigned, readManufacturerId, "readManufacturerId")(); }
unsigned LocalDeviceManager::readMaxApduLength() { TESSEL_LDM_FORWARD(unsigned, readMaxApduLength, "readMaxApduLength")(); }

}  // namespace tessel::access
