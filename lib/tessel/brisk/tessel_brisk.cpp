/*
 * Implements the C entry points of the flat interface. Each body runs in TESSEL_GUARD, which turns
 * exceptions into codes, records their text and fires the error callback; 0 means success.
 * Functions that return a handle, flag or count give -1, 0 or 0 on failure instead and report only
 * through the error store. Handle calls look up the BriskAccess object and, for port properties,
 * hold its portMutex across openPort and the port call. Telegram helpers parse a caller's cEMI
 * buffer without any handle.
 */
#include "brisk/tessel_brisk.h"

#include "access/ldm/LocalDeviceManager.h"
#include "brisk/BriskAccess.h"
#include "brisk/BriskError.h"

#include <Poco/Format.h>
#include <Poco/Logger.h>

#include <cstring>
#include <optional>

using namespace tessel;
using tessel::access::AccessPortException;
namespace code = tessel::access::code;

namespace {

// Throws UnknownHandle for a handle that was never created or was already released.
std::shared_ptr<brisk::BriskAccess> lookup(int32_t handle) { return brisk::BriskAccessHolder::instance().get(handle); }

template <typename T>
void need(T* p, const char* what)
{
    // Every null-pointer check goes through this, so it is reported as General with the given
    // text.
    if (!p) throw AccessPortException(code::General, what);
}

void fillDevices(usb_dev_t* devices, uint32_t* count, bool withInfo)
{
    need(count, "Null count pointer");
    // On entry *count is the array capacity, on return the number of entries written. It is zeroed
    // before enumerating, so a failure leaves 0.
    uint32_t capacity = *count;
    *count = 0;
    auto found = access::UsbPortEnumerator::enumerate(withInfo);
    // A short array is not an error: with capacity 2 and 3 devices found, a warning is logged, the
    // first 2 are written and *count becomes 2.
    if (found.size() > capacity) {
        Poco::Logger::get("tessel.brisk").warning(Poco::format(
            "The specified buffer is too small to hold the data for all found devices.buffer length: %d, found devices: %d",
            int(capacity), int(found.size())));
    }
    uint32_t n = static_cast<uint32_t>(std::min<size_t>(found.size(), capacity));
    // The array pointer is needed only when at least one entry is written, so capacity 0 with a
    // null array succeeds and reports 0.
    if (n > 0) need(devices, "Null device array");
    // A missing, empty or non-convertible property reads as 0 instead of failing the enumeration.
    auto u = [](const connector::Properties& p, const char* key) -> unsigned {
        auto it = p.find(key);
        if (it == p.end() || it->second.isEmpty()) return 0;
        try {
            return it->second.convert<unsigned>();
        } catch (const Poco::Exception&) {
            return 0;
        }
    };
    for (uint32_t i = 0; i < n; ++i) {
        // Address and media types are filled only when device info was asked for; the USB index
        // and IDs are filled either way.
        devices[i].ind_addr = withInfo ? static_cast<uint16_t>(u(found[i], "knx.individual_address")) : 0;
        devices[i].media_tytes = withInfo ? static_cast<uint16_t>(u(found[i], "knx.media_types")) : 0;
        devices[i].internal_usb_index = u(found[i], "knx.usb.index.internal");
        devices[i].usb_vendor_id = u(found[i], "knx.usb.vendor_id");
        devices[i].usb_product_id = u(found[i], "knx.usb.product_id");
    }
    *count = n;
}

void copyOut(const std::vector<uint8_t>& data, uint8_t* out, uint32_t* length)
{
    need(length, "Null length pointer");
    // On entry *length is the buffer capacity, on return the bytes written; a too-small buffer
    // throws BufferTooSmall and leaves *length unchanged. Empty data accepts a null buffer and
    // sets *length to 0.
    if (data.size() > *length) throw AccessPortException(code::BufferTooSmall, "The specified buffer is too small to hold the data");
    if (!data.empty()) need(out, "Null buffer pointer");
    std::copy(data.begin(), data.end(), out);
    *length = static_cast<uint32_t>(data.size());
}

// Texts of the media and features that this build does not carry.
constexpr const char* kNoTunnelling = "Error: IP Tunneling is not enabled in this build";
constexpr const char* kNoRouting = "Error: IP Routing is not enabled in this build";
constexpr const char* kNoFt12 = "Error: FT1.2 Serial is not enabled in this build";
constexpr const char* kNoTinySerial = "Error: TinySerial is not enabled in this build";
constexpr const char* kNoDestFilter = "Error: FT1.2 SerialPort and Routing Port is not enabled in this build";
constexpr const char* kNoDataSecurity = "Error: KNXnet/IP and KNX data security are not enabled in this build";

error_t notInBuild(const char* text, error_t c = code::PortType)
{
    // Throwing through the guard records the text and fires the error callback as for any real
    // failure; the default code is PortType.
    return TESSEL_GUARD({ throw AccessPortException(c, text); });
}

constexpr const char* kUnparsable = "Unable to parse the KNX telegram";
constexpr const char* kNotGroupData = "Not a Group Value Data Telegram";

// An L_Data.req, .con or .ind frame, else failure 0x1016.
access::cemi::LData parseTelegram(const uint8_t* t, uint32_t len)
{
    namespace mc = access::cemi::mc;
    // Only the three L_Data message codes are accepted before the full parse; any other first
    // byte, an empty buffer or a failed parse gives InvalidTelegram.
    if (!t || len == 0) throw AccessPortException(code::InvalidTelegram, kUnparsable);
    if (t[0] != mc::LDataReq && t[0] != mc::LDataCon && t[0] != mc::LDataInd) {
        throw AccessPortException(code::InvalidTelegram, kUnparsable);
    }
    auto d = access::cemi::parseLData(std::span<const uint8_t>(t, len));
    if (!d) throw AccessPortException(code::InvalidTelegram, kUnparsable);
    return *d;
}

// The raw 10 APCI bits of a data telegram; nullopt for a transport control telegram, which
// has none.
std::optional<uint16_t> apciBitsOf(const access::cemi::LData& d)
{
    // A set top bit in the first TPDU byte marks a control telegram, which has no APCI. Example:
    // tpdu {0x00, 0x80} gives 0x080.
    if (d.tpdu.size() < 2 || (d.tpdu[0] & 0x80) != 0) return std::nullopt;
    return static_cast<uint16_t>(((d.tpdu[0] & 0x03) << 8) | d.tpdu[1]);
}

// Services with data (a value, a count or a descriptor type) in the six low APCI bits: group
// value read/response/write, memory read/response/write, device descriptor read/response.
constexpr uint16_t kFourBitServices[] = {0x000, 0x040, 0x080, 0x200, 0x240, 0x280, 0x300, 0x340};

// For the listed services the six low bits carry data, so masking with 0x3C0 maps raw 0x081 (write
// of value 1) to 0x080. Any other value comes back whole: 0x3F1 masks to 0x3C0, which is not
// listed, so 0x3F1 is returned.
uint16_t serviceOf(uint16_t raw)
{
    for (uint16_t s : kFourBitServices) {
        if ((raw & 0x3C0) == s) return s;
    }
    return raw;
}

constexpr uint16_t kGroupRead = 0x000;
constexpr uint16_t kGroupResponse = 0x040;
constexpr uint16_t kGroupWrite = 0x080;

// The group value service of a group-addressed data telegram, if it is one.
std::optional<uint16_t> groupServiceOf(const access::cemi::LData& d)
{
    auto a = apciBitsOf(d);
    // Needs a group destination, a data telegram and bit 0x40 of the first TPDU byte clear, and
    // then only read, response or write count.
    if (!d.isGroup() || !a || (d.tpdu[0] & 0x40) != 0) return std::nullopt;
    uint16_t s = serviceOf(*a);
    if (s != kGroupRead && s != kGroupResponse && s != kGroupWrite) return std::nullopt;
    return s;
}

// A group write or response, else failure 0x1016 "Not a Group Value Data Telegram".
access::cemi::LData groupData(const uint8_t* t, uint32_t len)
{
    auto d = parseTelegram(t, len);
    auto s = groupServiceOf(d);
    // A group read is rejected since it carries no value.
    if (!s || *s == kGroupRead) throw AccessPortException(code::InvalidTelegram, kNotGroupData);
    return d;
}

error_t isGroupService(const uint8_t* t, uint32_t len, bool_t* result, uint16_t service)
{
    // The telegram is parsed before the result pointer is checked, so an unparsable telegram
    // reports InvalidTelegram even with a null result; a parsable non-group telegram gives 0
    // rather than an error.
    return TESSEL_GUARD({
        auto d = parseTelegram(t, len);
        need(result, "Null pointer");
        auto s = groupServiceOf(d);
        *result = s && *s == service ? 1 : 0;
    });
}

}  // namespace

extern "C" {

int32_t tessel_ap_create(void)
{
    // Stays -1 when creation fails.
    int32_t handle = -1;
    TESSEL_GUARD({ handle = brisk::BriskAccessHolder::instance().create(); });
    return handle;
}

bool_t tessel_ap_release(int32_t handle)
{
    bool ok = false;
    // A guard failure gives 0; an unknown handle also gives 0, since release then returns false,
    // but in that case no error is recorded.
    if (TESSEL_GUARD({ ok = brisk::BriskAccessHolder::instance().release(handle); }) != 0) return 0;
    return ok ? 1 : 0;
}

error_t tessel_ap_enum_usb_ex(usb_dev_t* devices, uint32_t* count)
{
    return TESSEL_GUARD({ fillDevices(devices, count, true); });
}

error_t tessel_ap_only_enum_usb(usb_dev_t* devices, uint32_t* count)
{
    return TESSEL_GUARD({ fillDevices(devices, count, false); });
}

uint32_t tessel_ap_enum_usb(int32_t handle)
{
    uint32_t n = 0;
    // The handle is only checked for existence; the count comes from enumeration without device
    // info and is 0 on any failure.
    TESSEL_GUARD({
        lookup(handle);
        n = static_cast<uint32_t>(access::UsbPortEnumerator::enumerate(false).size());
    });
    return n;
}

error_t tessel_ap_open_usb(int32_t handle, uint32_t usb_index)
{
    return TESSEL_GUARD({ lookup(handle)->openUsb(usb_index); });
}

error_t tessel_ap_close(int32_t handle)
{
    return TESSEL_GUARD({ lookup(handle)->close(); });
}

bool_t tessel_ap_is_open(int32_t handle)
{
    bool open = false;
    TESSEL_GUARD({ open = lookup(handle)->isOpen(); });
    return open ? 1 : 0;
}

error_t tessel_ap_send(int32_t handle, const uint8_t* telegram, uint32_t length)
{
    return TESSEL_GUARD({ lookup(handle)->send(telegram, length); });
}

error_t tessel_ap_register_telegram_callback(int32_t handle, tessel_ap_telegram_callback cb, void* user, uint32_t* key)
{
    // Registers a plain (kind 0) listener; a null callback is accepted and never called.
    return TESSEL_GUARD({
        auto a = lookup(handle);
        need(key, "Null key pointer");
        *key = a->registerCallback(0, cb, user);
    });
}

error_t tessel_ap_register_sec_telegram_callback(int32_t handle, tessel_ap_telegram_callback cb, void* user, uint32_t* key)
{
    return TESSEL_GUARD({
        auto a = lookup(handle);
        need(key, "Null key pointer");
        *key = a->registerCallback(1, cb, user);
    });
}

error_t tessel_ap_remove_telegram_callback(int32_t handle, uint32_t key)
{
    return TESSEL_GUARD({ lookup(handle)->removeCallback(key); });
}

error_t tessel_ap_group_write(int32_t handle, uint16_t group, const uint8_t* data, uint32_t length, bool_t compressed)
{
    // 0x080 is group write, 0x000 group read and 0x040 group response; any nonzero compressed flag
    // counts as true.
    return TESSEL_GUARD({ lookup(handle)->groupService(0x080, group, data, length, compressed != 0); });
}

error_t tessel_ap_group_read(int32_t handle, uint16_t group)
{
    return TESSEL_GUARD({ lookup(handle)->groupService(0x000, group, nullptr, 0, false); });
}

error_t tessel_ap_group_response(int32_t handle, uint16_t group, const uint8_t* data, uint32_t length, bool_t compressed)
{
    return TESSEL_GUARD({ lookup(handle)->groupService(0x040, group, data, length, compressed != 0); });
}

error_t tessel_ap_read_group_object(int32_t handle, uint16_t group, uint8_t* buffer, uint32_t* length, uint32_t timeout_ms)
{
    return TESSEL_GUARD({
        auto a = lookup(handle);
        need(length, "Null length pointer");
        auto value = a->readGroupObject(group, timeout_ms);
        if (value.size() > *length) throw AccessPortException(code::General, "ReadGroupObject: Buffer Overflow");
        copyOut(value, buffer, length);
    });
}

error_t tessel_ap_enable_queue(int32_t handle, bool_t on)
{
    return TESSEL_GUARD({ lookup(handle)->enableQueue(on != 0); });
}

error_t tessel_ap_receive(int32_t handle, uint8_t* buffer, uint32_t* length, uint32_t timeout_ms)
{
    return TESSEL_GUARD({
        auto a = lookup(handle);
        need(length, "Null length pointer");
        auto p = a->receive(timeout_ms);
        if (!p) throw Poco::TimeoutException("Receive", "no telegram");
        if (p->getBuffer().size() > *length) throw AccessPortException(code::General, "Receive: Buffer Overflow");
        copyOut(p->getBuffer(), buffer, length);
    });
}

error_t tessel_set_event_callback(int32_t handle, tessel_event_callback cb, void* user)
{
    return TESSEL_GUARD({ lookup(handle)->setEventCallback(cb, user); });
}

error_t tessel_ap_set_layer(int32_t handle, uint16_t layer)
{
    // openPort runs under the lock, so a closed port gives PortNotOpen.
    return TESSEL_GUARD({
        auto a = lookup(handle);
        std::lock_guard<std::recursive_mutex> g(a->portMutex);
        a->openPort()->setLayer(layer);
    });
}

error_t tessel_ap_get_layer(int32_t handle, uint32_t* layer)
{
    return TESSEL_GUARD({
        auto a = lookup(handle);
        need(layer, "Null layer pointer");
        std::lock_guard<std::recursive_mutex> g(a->portMutex);
        *layer = a->openPort()->getLayer();
    });
}

error_t tessel_ap_set_ind_addr(int32_t handle, uint16_t addr)
{
    return TESSEL_GUARD({
        auto a = lookup(handle);
        std::lock_guard<std::recursive_mutex> g(a->portMutex);
        a->openPort()->setIndividualAddress(addr);
    });
}

error_t tessel_ap_get_ind_addr(int32_t handle, uint16_t* addr)
{
    return TESSEL_GUARD({
        auto a = lookup(handle);
        need(addr, "Null address pointer");
        std::lock_guard<std::recursive_mutex> g(a->portMutex);
        *addr = a->openPort()->getIndividualAddress();
    });
}

error_t tessel_ap_set_rf_domain_addr(int32_t handle, const uint8_t* doa)
{
    return TESSEL_GUARD({
        auto a = lookup(handle);
        std::lock_guard<std::recursive_mutex> g(a->portMutex);
        auto port = a->openPort();
        need(doa, "Null domain address pointer");
        port->setRfDomainAddress(std::string(reinterpret_cast<const char*>(doa), 6));
    });
}

error_t tessel_ap_get_rf_domain_addr(int32_t handle, uint8_t* doa)
{
    return TESSEL_GUARD({
        auto a = lookup(handle);
        std::lock_guard<std::recursive_mutex> g(a->portMutex);
        auto s = a->openPort()->getRfDomainAddress();
        if (s.size() != 6) throw AccessPortException(code::General, "Invalid Rf Domain Address format");
        need(doa, "Null domain address pointer");
        std::memcpy(doa, s.data(), 6);
    });
}

error_t tessel_ap_get_serial_no(int32_t handle, uint8_t* serial)
{
    return TESSEL_GUARD({
        auto a = lookup(handle);
        std::lock_guard<std::recursive_mutex> g(a->portMutex);
        auto s = a->openPort()->getSerialNumber();
        if (s.size() != 6) throw AccessPortException(code::General, "Invalid Serial Number format");
        need(serial, "Null serial number pointer");
        std::memcpy(serial, s.data(), 6);
    });
}

error_t tessel_ap_set_serial_no(int32_t handle, const uint8_t* serial)
{
    return TESSEL_GUARD({
        auto a = lookup(handle);
        std::lock_guard<std::recursive_mutex> g(a->portMutex);
        auto port = a->openPort();
        need(serial, "Null serial number pointer");
        port->setSerialNumber(std::string(reinterpret_cast<const char*>(serial), 6));
    });
}

error_t tessel_ap_get_filter_rf_domain_addr(int32_t handle, bool_t* on)
{
    return TESSEL_GUARD({
        auto a = lookup(handle);
        need(on, "Null pointer");
        std::lock_guard<std::recursive_mutex> g(a->portMutex);
        *on = a->openPort()->getProperty("knx.filter_rf_domain_address", true).convert<bool>() ? 1 : 0;
    });
}

error_t tessel_ap_set_filter_rf_domain_addr(int32_t handle, bool_t on)
{
    return TESSEL_GUARD({
        auto a = lookup(handle);
        std::lock_guard<std::recursive_mutex> g(a->portMutex);
        a->openPort()->setProperty("knx.filter_rf_domain_address", on != 0);
    });
}

error_t tessel_ap_get_bus_state(int32_t handle, bool_t wait, uint32_t* state)
{
    return TESSEL_GUARD({
        auto a = lookup(handle);
        need(state, "Null pointer");
        std::lock_guard<std::recursive_mutex> g(a->portMutex);
        *state = a->openPort()->getBusState(wait != 0);
    });
}

error_t tessel_ap_get_max_apdu_length(int32_t handle, uint32_t* length)
{
    return TESSEL_GUARD({
        auto a = lookup(handle);
        need(length, "Null pointer");
        std::lock_guard<std::recursive_mutex> g(a->portMutex);
        *length = a->openPort()->getMaxApduLength();
    });
}

// Shared by the function-property command and state read. The data is copied before the lock is
// taken; the port must speak cEMI with a cEMI local device manager, else General "Unsupported".
// inst and pid are cut to 8 bits, so pid 0x1FF is sent as 0xFF.
static error_t funcProp(bool command, int32_t handle, uint16_t ot, uint16_t inst, uint16_t pid, const uint8_t* data,
                        uint32_t length, uint8_t* rc, uint8_t* response, uint32_t* responseLength)
{
    return TESSEL_GUARD({
        auto a = lookup(handle);
        if (length > 0) need(data, "Null data pointer");
        std::vector<uint8_t> bytes(data, data + length);
        std::lock_guard<std::recursive_mutex> g(a->portMutex);
        auto port = a->openPort();
        if (port->getProtocol() != access::protocol::CEmi || !port->getLocalDeviceManager().isCEmi()) {
            throw AccessPortException(code::General, "Unsupported");
        }
        need(rc, "Null return code pointer");
        need(responseLength, "Null length pointer");
        uint8_t returnCode = 0;
        std::vector<uint8_t> result;
        auto& emic = port->getLocalDeviceManager().getManagementImpl();
        if (command) {
            emic.writeFunction(ot, static_cast<uint8_t>(inst), static_cast<uint8_t>(pid), bytes, returnCode, result);
        } else {
            emic.readFunction(ot, static_cast<uint8_t>(inst), static_cast<uint8_t>(pid), bytes, returnCode, result);
        }
        *rc = returnCode;
        copyOut(result, response, responseLength);
    });
}

error_t tessel_ap_m_func_prop_command(int32_t handle, uint16_t ot, uint16_t inst, uint16_t pid, const uint8_t* data,
                                      uint32_t length, uint8_t* rc, uint8_t* response, uint32_t* responseLength)
{
    return funcProp(true, handle, ot, inst, pid, data, length, rc, response, responseLength);
}

error_t tessel_ap_m_func_prop_state_read(int32_t handle, uint16_t ot, uint16_t inst, uint16_t pid, const uint8_t* data,
                                         uint32_t length, uint8_t* rc, uint8_t* response, uint32_t* responseLength)
{
    return funcProp(false, handle, ot, inst, pid, data, length, rc, response, responseLength);
}

error_t tessel_ap_m_prop_read(int32_t handle, uint16_t ot, uint16_t inst, uint16_t pid, uint8_t elements, uint16_t start,
                              uint8_t* data, uint32_t* length)
{
    return TESSEL_GUARD({
        auto a = lookup(handle);
        std::lock_guard<std::recursive_mutex> g(a->portMutex);
        auto port = a->openPort();
        auto d = port->getLocalDeviceManager().getManagementImpl().readData(ot, static_cast<uint8_t>(inst),
                                                                             static_cast<uint8_t>(pid), elements, start);
        copyOut(d, data, length);
    });
}

error_t tessel_ap_m_prop_write(int32_t handle, uint16_t ot, uint16_t inst, uint16_t pid, uint8_t elements, uint16_t start,
                               const uint8_t* data, uint32_t length)
{
    return TESSEL_GUARD({
        auto a = lookup(handle);
        if (length > 0) need(data, "Null data pointer");
        std::lock_guard<std::recursive_mutex> g(a->portMutex);
        auto port = a->openPort();
        port->getLocalDeviceManager().getManagementImpl().writeData(ot, static_cast<uint8_t>(inst), static_cast<uint8_t>(pid),
                                                                    elements, start, std::vector<uint8_t>(data, data + length));
    });
}

error_t tessel_ap_get_message_code(const uint8_t* t, uint32_t len, uint8_t* mc)
{
    return TESSEL_GUARD({
        if (!t || len == 0) throw AccessPortException(code::InvalidTelegram, "Unable to parse the KNX telegram");
        need(mc, "Null pointer");
        *mc = t[0];
    });
}

error_t tessel_ap_get_src(const uint8_t* t, uint32_t len, uint16_t* src)
{
    return TESSEL_GUARD({
        auto d = parseTelegram(t, len);
        need(src, "Null pointer");
        *src = d.src;
    });
}

error_t tessel_ap_get_dest(const uint8_t* t, uint32_t len, uint16_t* dest)
{
    return TESSEL_GUARD({
        auto d = parseTelegram(t, len);
        need(dest, "Null pointer");
        *dest = d.dst;
    });
}

error_t tessel_ap_is_group(const uint8_t* t, uint32_t len, bool_t* result)
{
    return TESSEL_GUARD({
        auto d = parseTelegram(t, len);
        need(result, "Null pointer");
        *result = d.isGroup() ? 1 : 0;
    });
}

error_t tessel_ap_is_data_sec(const uint8_t* t, uint32_t len, bool_t* result)
{
    return TESSEL_GUARD({
        auto d = parseTelegram(t, len);
        need(result, "Null pointer");
        auto a = apciBitsOf(d);
        *result = a && *a == 0x3F1 ? 1 : 0;
    });
}

error_t tessel_ap_get_apci(const uint8_t* t, uint32_t len, uint16_t* apci)
{
    return TESSEL_GUARD({
        auto d = parseTelegram(t, len);
        auto a = apciBitsOf(d);
        if (!a) throw AccessPortException(code::InvalidTelegram, kUnparsable);
        need(apci, "Null pointer");
        *apci = serviceOf(*a);
    });
}

error_t tessel_ap_get_group_data(const uint8_t* t, uint32_t len, uint8_t* data, uint32_t* dataLength)
{
    return TESSEL_GUARD({
        auto d = groupData(t, len);
        std::vector<uint8_t> value;
        if (d.tpdu.size() == 2) {
            value.push_back(static_cast<uint8_t>(d.tpdu[1] & 0x3F));
        } else {
            value.assign(d.tpdu.begin() + 2, d.tpdu.end());
        }
        copyOut(value, data, dataLength);
    });
}

error_t tessel_ap_get_serial_number(const uint8_t* t, uint32_t len, uint8_t* serial)
{
    return TESSEL_GUARD({
        auto d = parseTelegram(t, len);
        auto rf = d.rfInfo();
        if (!rf) throw AccessPortException(code::InvalidTelegram, "No RF medium information in the KNX telegram");
        need(serial, "Null serial number pointer");
        std::memcpy(serial, rf->address.data(), rf->address.size());
    });
}

error_t tessel_ap_is_group_write(const uint8_t* t, uint32_t len, bool_t* result)
{
    return isGroupService(t, len, result, kGroupWrite);
}

error_t tessel_ap_is_group_read(const uint8_t* t, uint32_t len, bool_t* result)
{
    return isGroupService(t, len, result, kGroupRead);
}

error_t tessel_ap_is_group_response(const uint8_t* t, uint32_t len, bool_t* result)
{
    return isGroupService(t, len, result, kGroupResponse);
}

error_t tessel_ap_is_compressed_group_data(const uint8_t* t, uint32_t len, bool_t* result)
{
    return TESSEL_GUARD({
        auto d = groupData(t, len);
        need(result, "Null pointer");
        *result = d.tpdu.size() == 2 ? 1 : 0;
    });
}

error_t tessel_ap_packet_trace_connect(int32_t handle)
{
    return TESSEL_GUARD({ lookup(handle)->connectPacketTrace(); });
}

error_t tessel_ap_packet_trace_disconnect(int32_t handle)
{
    return TESSEL_GUARD({ lookup(handle)->disconnectPacketTrace(); });
}

error_t tessel_ap_set_packet_trace_callback(int32_t handle, tessel_packet_trace_callback cb, void* user)
{
    return TESSEL_GUARD({ lookup(handle)->setPacketTraceCallback(cb, user); });
}

// Media missing from this build fail with PortType and a text naming the medium.
error_t tessel_ap_enum_ip_tunn(void*, uint32_t*) { return notInBuild(kNoTunnelling); }
error_t tessel_ap_read_ip_tunn_device_info(const char*, uint16_t, void*) { return notInBuild(kNoTunnelling); }
error_t tessel_ap_open_ip(int32_t, const char*) { return notInBuild(kNoTunnelling); }
error_t tessel_ap_open_ip_ex(int32_t, const char*, uint16_t, const char*) { return notInBuild(kNoTunnelling); }
error_t tessel_ap_open_ip_tunn(int32_t, const char*) { return notInBuild(kNoTunnelling); }
error_t tessel_ap_open_ip_nat(int32_t, const char*, uint16_t) { return notInBuild(kNoTunnelling); }
error_t tessel_ap_open_ip_tunn_nat(int32_t, const char*, uint16_t) { return notInBuild(kNoTunnelling); }
error_t tessel_ap_is_ip_tunn_secure(int32_t, bool_t*) { return notInBuild(kNoTunnelling); }
error_t tessel_ap_set_ip_tunn_auth_code(int32_t, const uint8_t*, uint32_t) { return notInBuild(kNoTunnelling); }
error_t tessel_ap_set_ip_tunn_credentials(int32_t, uint8_t, const uint8_t*, uint32_t) { return notInBuild(kNoTunnelling); }
error_t tessel_ap_set_ip_tunn_requested_ia(int32_t, uint16_t) { return notInBuild(kNoTunnelling); }
error_t tessel_ap_set_ip_tunn_user_id(int32_t, uint8_t) { return notInBuild(kNoTunnelling); }
error_t tessel_ap_get_ip_tunn_user_id(int32_t, uint8_t*) { return notInBuild(kNoTunnelling); }
error_t tessel_ap_get_tunnel_ind_addr(int32_t, uint16_t*) { return notInBuild(kNoTunnelling); }
error_t tessel_ap_set_tunnel_ind_addr(int32_t, uint16_t) { return notInBuild(kNoTunnelling); }
error_t tessel_ap_get_additional_ind_addr(int32_t, uint16_t*, uint32_t*) { return notInBuild(kNoTunnelling); }
error_t tessel_ap_set_additional_ind_addr(int32_t, const uint16_t*, uint32_t) { return notInBuild(kNoTunnelling); }
error_t tessel_ap_enum_ip_rout(void*, uint32_t*) { return notInBuild(kNoRouting); }
error_t tessel_ap_open_ip_rout(int32_t, const char*) { return notInBuild(kNoRouting); }
error_t tessel_ap_set_ip_rout_backbone_key(int32_t, const uint8_t*, uint32_t) { return notInBuild(kNoRouting); }
error_t tessel_ap_is_ip_rout_secure(int32_t, bool_t*) { return notInBuild(kNoRouting); }
error_t tessel_ap_open_serial_ft12(int32_t, const char*) { return notInBuild(kNoFt12); }
error_t tessel_ap_open_tiny_serial(int32_t, const char*) { return notInBuild(kNoTinySerial); }
error_t tessel_ap_get_filter_dest_addr(int32_t, bool_t*) { return notInBuild(kNoDestFilter); }
error_t tessel_ap_set_filter_dest_addr(int32_t, bool_t) { return notInBuild(kNoDestFilter); }
// The data-security entry points fail with the DataSecurity code instead.
error_t tessel_ap_set_keyring(int32_t, const char*, const char*) { return notInBuild(kNoDataSecurity, code::DataSecurity); }
error_t tessel_ap_set_data_sec(int32_t, bool_t) { return notInBuild(kNoDataSecurity, code::DataSecurity); }
error_t tessel_ap_get_data_sec(int32_t, bool_t*) { return notInBuild(kNoDataSecurity, code::DataSecurity); }
error_t tessel_ap_set_data_sec_own_seq_num(int32_t, uint64_t) { return 0; }
error_t tessel_ap_set_data_sec_device_seq_num(int32_t, uint16_t, uint64_t) { return 0; }

void tessel_get_error_message(error_t c, char* buffer, uint32_t size)
{
    try {
        if (!buffer || size == 0) return;
        // The buffer is zeroed and the text cut at size - 1 bytes, so it stays terminated: size 4
        // and text "Timeout" give "Tim". An unrecorded code yields an empty string; exceptions are
        // dropped, as C callers cannot catch them.
        std::memset(buffer, 0, size);
        auto text = brisk::BriskError::instance().text(c);
        std::memcpy(buffer, text.data(), std::min<size_t>(text.size(), size - 1));
    } catch (...) {
    }
}

void tessel_register_error_callback(tessel_error_callback cb, void* user)
{
    try {
        // A null callback clears the registration; exceptions are dropped, as with the message
        // read.
        brisk::BriskError::instance().setCallback(cb, user);
    } catch (...) {
    }
}

bool_t tessel_is_negative_response_error(error_t c)
{
    // Only LdmWrite and InvalidTelegram count as negative responses; every other code gives 0.
    return c == code::LdmWrite || c == code::InvalidTelegram ? 1 : 0;
}

}  // extern "C"
