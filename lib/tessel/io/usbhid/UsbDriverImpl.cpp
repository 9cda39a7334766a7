/*
 * Implements the interruptible receive wait shared by both drivers, with an eventfd polled next to
 * the device. Also provides the Linux hiddev driver: it sends a report as a multi-usage write plus
 * a report commit, and rebuilds each 64-byte input report from 63 one-byte events. The
 * known-interface table is a lazily loaded singleton. The enumerator opens each matching hiddev
 * file and connects to each simulated stick only long enough to read vendor and product, then
 * keeps known pairs.
 */
#include "io/usbhid/UsbDriver.h"
#include "utility/Exception.h"

#include <Poco/Format.h>
#include <Poco/Glob.h>
#include <Poco/Logger.h>

#include <sys/ioctl.h>
#include <linux/hiddev.h>
#include <sys/eventfd.h>
#include <poll.h>
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace tessel::io::usb {

namespace {
Poco::Logger& log() { return Poco::Logger::get("tessel.io.usb.UsbDriver"); }
using access::AccessPortException;
namespace code = access::code;

constexpr size_t kEventSize = sizeof(hiddev_event);
static_assert(kEventSize == 8, "hiddev events are 8 bytes");
}  // namespace

// The eventfd counter starts at 0 and is non-blocking, so the drain read in waitReadable never
// blocks.
UsbDriver::UsbDriver() : wakeFd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC))
{
    if (wakeFd_ < 0) throw AccessPortException(code::General, "Unable to create the receive wake-up");
}

UsbDriver::~UsbDriver() { ::close(wakeFd_); }

void UsbDriver::interruptReceive()
{
    // Each write adds 1 to the counter. Several interrupts before a wait collapse into one,
    // because a single read resets the counter to 0. With no receive waiting, the counter stays
    // readable and the next wait returns false at once.
    const uint64_t one = 1;
    (void)!::write(wakeFd_, &one, sizeof one);
}

bool UsbDriver::waitReadable(int fd)
{
    // The wake-up descriptor is checked first. When both are ready, the interruption wins and the
    // device data stays for the next call.
    std::array<pollfd, 2> fds{{{wakeFd_, POLLIN, 0}, {fd, POLLIN, 0}}};
    for (;;) {
        // A timeout of -1 waits indefinitely. A signal (EINTR) restarts the poll rather than being
        // reported.
        int r = ::poll(fds.data(), fds.size(), -1);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) {
            log().error(Poco::format("Poll (select) failed with errno %d", errno));
            throw AccessPortException(code::General, "Receive Error");
        }
        if (fds[0].revents != 0) {
            uint64_t count = 0;
            (void)!::read(wakeFd_, &count, sizeof count);
            return false;
        }
        return true;
    }
}

std::unique_ptr<UsbDriver> createDriver(const UsbDeviceInfo& dev)
{
    if (dev.simulated) return std::make_unique<SimUsbDriver>();
    return std::make_unique<UsbDriverImpl>();
}

void UsbDriverImpl::open(const UsbDeviceInfo& dev)
{
    close();
    int fd = ::open(dev.path.c_str(), O_RDWR | O_NONBLOCK);
    if (fd < 0) throw AccessPortException(code::General, "Unable to open device");
    hiddev_usage_ref ref{};
    ref.report_type = HID_REPORT_TYPE_OUTPUT;
    ref.report_id = 1;
    ref.field_index = 0;
    ref.usage_index = 0;
    // This is the usage code of field 0 in output report 1, later used by every send. If the query
    // fails, 0 is used.
    usageCode_ = ioctl(fd, HIDIOCGUCODE, &ref) < 0 ? 0 : ref.usage_code;
    hiddev_devinfo info{};
    // The device-info query only confirms the file is a working hiddev device; its result is not
    // kept.
    if (ioctl(fd, HIDIOCGDEVINFO, &info) < 0) {
        ::close(fd);
        throw AccessPortException(code::General, "Unable to get device information");
    }
    fd_ = fd;
    // Partial bytes from a previously opened device are discarded, so they never start the first
    // report.
    pending_.clear();
}

void UsbDriverImpl::close()
{
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

void UsbDriverImpl::send(std::span<const uint8_t> report)
{
    // report[0] is the report id and the rest are values. Example: a 64-byte report sends 63
    // values. An empty report is rejected before the subtraction could wrap around.
    if (report.empty() || report.size() - 1 > HID_MAX_MULTI_USAGES) throw AccessPortException(code::General, "IO Error, unable to set USB Report data");
    hiddev_usage_ref_multi multi{};
    multi.uref.report_type = HID_REPORT_TYPE_OUTPUT;
    multi.uref.report_id = report[0];
    multi.uref.field_index = 0;
    multi.uref.usage_index = 0;
    multi.uref.usage_code = usageCode_;
    multi.num_values = static_cast<unsigned>(report.size() - 1);
    for (size_t i = 1; i < report.size(); ++i) multi.values[i - 1] = report[i];
    if (ioctl(fd_, HIDIOCSUSAGES, &multi) < 0) {
        log().error("Send failed: HIDIOCSUSAGES");
        throw AccessPortException(code::General, "IO Error, unable to set USB Report data");
    }
    hiddev_report_info rinfo{};
    rinfo.report_type = HID_REPORT_TYPE_OUTPUT;
    rinfo.report_id = report[0];
    rinfo.num_fields = 1;
    // HIDIOCSUSAGES only stages the values; HIDIOCSREPORT then sends the output report.
    if (ioctl(fd_, HIDIOCSREPORT, &rinfo) < 0) throw AccessPortException(code::General, "IO Error, unable to set USB Report");
    log().trace(Poco::format("usb tx: %z byte(s)", report.size()));
}

size_t UsbDriverImpl::appendEventBytes(std::span<const uint8_t> events, std::vector<uint8_t>& out, size_t missing)
{
    size_t added = 0;
    // Only whole 8-byte events count, and a trailing fragment is ignored. Example: 24 bytes with
    // missing 2 append the low bytes of the first two events and return 2.
    for (size_t off = 0; off + kEventSize <= events.size() && added < missing; off += kEventSize) {
        hiddev_event ev;
        std::memcpy(&ev, events.data() + off, kEventSize);
        out.push_back(static_cast<uint8_t>(ev.value & 0xFF));
        ++added;
    }
    return added;
}

size_t UsbDriverImpl::receive(std::span<uint8_t> buf)
{
    if (buf.size() < 64) {
        log().error(Poco::format("USB buffer size must be at least 64 bytes, received %z", buf.size()));
        throw AccessPortException(code::BufferTooSmallFrame, "Receive buffer too small for USB report");
    }
    if (fd_ < 0) throw AccessPortException(code::General, "Receive Error");
    // pending_ survives across calls, so an interrupted receive keeps the bytes already gathered.
    // Example: with 40 pending, the read asks for 23 events (184 bytes).
    while (pending_.size() < 63) {
        if (!waitReadable(fd_)) return 0;
        std::vector<uint8_t> events((63 - pending_.size()) * kEventSize);
        ssize_t n = ::read(fd_, events.data(), events.size());
        // The descriptor is non-blocking, so a read can still find nothing after poll; it is
        // retried.
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        if (n <= 0) throw AccessPortException(code::General, "Receive Error");
        if (static_cast<size_t>(n) < kEventSize) continue;
        appendEventBytes(std::span<const uint8_t>(events.data(), static_cast<size_t>(n)), pending_, 63 - pending_.size());
    }
    // hiddev events carry only data values, so the report id 1 is put back in front and the result
    // is always 64 bytes.
    buf[0] = 0x01;
    std::copy_n(pending_.begin(), 63, buf.begin() + 1);
    pending_.clear();
    log().trace(Poco::format("usb rx: %z byte(s)", size_t(64)));
    return 64;
}

UsbVendors& UsbVendors::instance()
{
    // Loaded on first use, so enumerating before any handle exists finds the known sticks.
    static UsbVendors* v = [] {
        // The table is allocated once and never freed, so it stays usable even during static
        // destruction.
        auto* t = new UsbVendors;
        t->loadTarvelUsbVendors();
        return t;
    }();
    return *v;
}

namespace {
// Built-in table: the product family of one KNX USB interface vendor, and the simulated stick.
constexpr unsigned kVendor = 0x0E77;
constexpr std::pair<unsigned, unsigned> kBuiltIn[] = {
    {kVendor, 0x0102}, {kVendor, 0x0103}, {kVendor, 0x0104}, {kVendor, 0x0141},
};
}  // namespace

void UsbVendors::loadTarvelUsbVendors()
{
    std::lock_guard<std::mutex> g(mutex_);
    // Adds to the current set without clearing it; duplicate pairs are absorbed by the set.
    for (const auto& p : kBuiltIn) known_.insert(p);
    known_.insert({kSimVendor, kSimProduct});
    const char* extra = std::getenv("VARDO_KNX_USB_IDS");
    if (!extra) return;
    std::string s(extra);
    size_t pos = 0;
    while (pos < s.size()) {
        size_t end = s.find(',', pos);
        if (end == std::string::npos) end = s.size();
        std::string item = s.substr(pos, end - pos);
        unsigned v = 0, p = 0;
        char tail = 0;
        // The %c catches trailing characters: "0e77:0102x" converts 3 fields and is rejected.
        // Values above 0xFFFF are rejected too. Empty items, as from ",,", are skipped without a
        // warning.
        if (std::sscanf(item.c_str(), "%x:%x%c", &v, &p, &tail) == 2 && v <= 0xFFFF && p <= 0xFFFF) {
            known_.insert({v, p});
        } else if (!item.empty()) {
            log().warning(Poco::format("VARDO_KNX_USB_IDS: ignored '%s' (expected vvvv:pppp)", item));
        }
        // Moves past the comma. After the last item, pos becomes s.size() + 1 and the loop ends.
        pos = end + 1;
    }
}

void UsbVendors::add(unsigned vendor, unsigned product)
{
    std::lock_guard<std::mutex> g(mutex_);
    known_.insert({vendor, product});
}

void UsbVendors::clear()
{
    std::lock_guard<std::mutex> g(mutex_);
    known_.clear();
}

bool UsbVendors::isKnown(unsigned vendor, unsigned product) const
{
    std::lock_guard<std::mutex> g(mutex_);
    return known_.count({vendor, product}) != 0;
}

bool UsbVendors::needsLongFeatureTimeout(unsigned vendor, unsigned product)
{
    // This check depends only on the built-in vendor constant, not on the contents of known_.
    return vendor == kVendor && product == 0x0141;
}

UsbDriverEnumerator& UsbDriverEnumerator::instance()
{
    static UsbDriverEnumerator e;
    return e;
}

void UsbDriverEnumerator::setHiddevPattern(const std::string& p)
{
    std::lock_guard<std::mutex> g(mutex_);
    hiddevPattern_ = p;
}

std::string UsbDriverEnumerator::simDirectory() const
{
    // Without the variable the simulator's own default is searched, so `make run` and the
    // tools need no setup (documented in the library's README).
    const char* d = std::getenv("VARDO_RFSIM");
    // An empty variable falls back to the default, just like an unset one.
    return d && *d ? d : "/tmp/vardo-rfsim";
}

std::vector<UsbDeviceInfo> UsbDriverEnumerator::enumerate()
{
    // The lock serialises enumeration with setHiddevPattern, so one pass uses a single pattern.
    std::lock_guard<std::mutex> g(mutex_);
    std::vector<UsbDeviceInfo> out;
    auto& vendors = UsbVendors::instance();
    std::set<std::string> files;
    // A std::set orders paths as plain strings, so "hiddev10" comes before "hiddev2".
    Poco::Glob::glob(hiddevPattern_, files);
    for (const auto& path : files) {
        int fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK);
        if (fd < 0) continue;
        hiddev_devinfo info{};
        int r = ioctl(fd, HIDIOCGDEVINFO, &info);
        ::close(fd);
        if (r < 0) continue;
        // hiddev_devinfo holds vendor and product as signed 16-bit values; the cast keeps ids of
        // 0x8000 and above from sign-extending.
        unsigned v = static_cast<uint16_t>(info.vendor), p = static_cast<uint16_t>(info.product);
        if (vendors.isKnown(v, p)) out.push_back({path, v, p, {}, {}, {}, false});
    }
    std::set<std::string> sticks;
    Poco::Glob::glob(simDirectory() + "/stick*", sticks);
    for (const auto& path : sticks) {
        unsigned v = 0, p = 0;
        int fd = SimUsbDriver::connectStick(path, v, p);
        if (fd < 0) continue;
        ::close(fd);
        // The simulated flag makes createDriver pick SimUsbDriver for this entry.
        if (vendors.isKnown(v, p)) out.push_back({path, v, p, {}, {}, {}, true});
    }
    return out;
}

}  // namespace tessel::io::usb
