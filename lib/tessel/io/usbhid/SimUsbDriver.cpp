/*
 * Serves a simulated USB stick reached through a Unix sequenced-packet socket instead of a real
 * device. A connection starts with a 4-byte vendor/product greeting; after that, each socket
 * message is one HID report in either direction. Receives wait through the base class's
 * interruptible poll, so an interruptReceive() from another thread ends them with 0.
 */
#include "io/usbhid/UsbDriver.h"
#include "utility/Exception.h"

#include <Poco/Format.h>
#include <Poco/Logger.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tessel::io::usb {

namespace {
Poco::Logger& log() { return Poco::Logger::get("tessel.io.usb.SimUsbDriver"); }
using access::AccessPortException;
namespace code = access::code;
}  // namespace

int SimUsbDriver::connectStick(const std::string& path, unsigned& vendor, unsigned& product)
{
    sockaddr_un addr{};
    // The path and its terminating null must fit in sun_path; a longer path is rejected rather
    // than truncated.
    if (path.size() >= sizeof(addr.sun_path)) return -1;
    // Sequenced packets keep message boundaries, so one send is one report and one recv returns
    // one report.
    int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) < 0) {
        ::close(fd);
        return -1;
    }
    // The stick greets with its USB vendor and product id, high byte first.
    pollfd p{fd, POLLIN, 0};
    uint8_t hello[4];
    // The greeting must arrive within 1000 ms and be exactly 4 bytes, or the socket is closed and
    // -1 returned.
    if (::poll(&p, 1, 1000) != 1 || ::recv(fd, hello, sizeof(hello), 0) != 4) {
        ::close(fd);
        return -1;
    }
    // Example: greeting bytes 0x12 0x09 0x4B 0x52 give vendor 0x1209 and product 0x4B52, the
    // simulated pair in UsbVendors.
    vendor = (unsigned(hello[0]) << 8) | hello[1];
    product = (unsigned(hello[2]) << 8) | hello[3];
    return fd;
}

void SimUsbDriver::open(const UsbDeviceInfo& dev)
{
    // Any earlier socket is closed first. The greeting is read but not checked here; the
    // enumerator filters on it.
    close();
    unsigned v = 0, p = 0;
    fd_ = connectStick(dev.path, v, p);
    if (fd_ < 0) throw AccessPortException(code::General, "Unable to open device");
}

void SimUsbDriver::close()
{
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

void SimUsbDriver::send(std::span<const uint8_t> report)
{
    // MSG_NOSIGNAL turns a peer-closed socket into an error return instead of SIGPIPE. A short
    // send also counts as a failure.
    if (fd_ < 0 || ::send(fd_, report.data(), report.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(report.size())) {
        throw AccessPortException(code::General, "IO Error, unable to set USB Report");
    }
    log().trace(Poco::format("usb tx: %z byte(s)", report.size()));
}

size_t SimUsbDriver::receive(std::span<uint8_t> buf)
{
    if (buf.size() < 64) {
        log().error(Poco::format("USB buffer size must be at least 64 bytes, received %z", buf.size()));
        throw AccessPortException(code::BufferTooSmallFrame, "Receive buffer too small for USB report");
    }
    if (fd_ < 0) throw AccessPortException(code::General, "Receive Error");
    // A 0 return means the wait was interrupted, not that an empty report arrived.
    if (!waitReadable(fd_)) return 0;
    // MSG_TRUNC makes recv report the full message length even when the message is larger than
    // buf, which the size check below relies on. A 0 return means the peer closed, so the call
    // fails.
    ssize_t n = ::recv(fd_, buf.data(), buf.size(), MSG_TRUNC);
    if (n <= 0) throw AccessPortException(code::General, "Receive Error");
    if (static_cast<size_t>(n) > buf.size()) {
        log().warning(Poco::format("usb rx: oversized report of %z bytes dropped", static_cast<size_t>(n)));
        return 0;
    }
    log().trace(Poco::format("usb rx: %z byte(s)", static_cast<size_t>(n)));
    return static_cast<size_t>(n);
}

}  // namespace tessel::io::usb
