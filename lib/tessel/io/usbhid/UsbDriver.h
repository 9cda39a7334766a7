// USB HID drivers: the Linux hiddev one and the simulated-stick one, behind one interface
// that sends and receives 64-byte reports with report id 1. The enumerator lists real
// devices (hiddev files in plain string order) first, then simulated sticks, keeping only
// (vendor, product) pairs of the known-interface table.
//
// Simulated sticks: the directory in $VARDO_RFSIM (default /tmp/vardo-rfsim) holds one
// Unix seqpacket socket per stick, "stick0", "stick1", ...; see tools/rfsim.
// Known interfaces: a built-in table plus the pairs in $VARDO_KNX_USB_IDS
// ("vvvv:pppp,vvvv:pppp", hexadecimal).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace tessel::io::usb {

struct UsbDeviceInfo {
    std::string path;
    unsigned vendorId = 0;
    unsigned productId = 0;
    std::string manufacturer;
    std::string product;
    std::string serialNumber;
    bool simulated = false;
};

class UsbDriver {
public:
    UsbDriver();
    virtual ~UsbDriver();
    UsbDriver(const UsbDriver&) = delete;
    UsbDriver& operator=(const UsbDriver&) = delete;
    virtual void open(const UsbDeviceInfo& dev) = 0;
    virtual void close() = 0;
    virtual bool isOpen() const = 0;
    // Writes one report (report id first).
    virtual void send(std::span<const uint8_t> report) = 0;
    // Reads one report into buf (at least 64 bytes): its length, or 0 when the wait was
    // interrupted. Waits without a period, so an idle stick costs no wake-ups. Fails when
    // the device is gone.
    virtual size_t receive(std::span<uint8_t> buf) = 0;
    // Any thread: the receive that waits now, or else the next one, returns 0 at once.
    void interruptReceive();
    // Waits for nothing but an interruption (a receive thread whose device has failed).
    void waitForInterrupt() { waitReadable(-1); }

protected:
    // True when fd has data; false when the wait was interrupted. A failed wait logs
    // "Poll (select) failed" and fails with "Receive Error".
    bool waitReadable(int fd);

private:
    int wakeFd_ = -1;
};

// The driver that serves the device: simulated or hiddev.
std::unique_ptr<UsbDriver> createDriver(const UsbDeviceInfo& dev);

class UsbDriverImpl : public UsbDriver {
public:
    ~UsbDriverImpl() override { close(); }
    void open(const UsbDeviceInfo& dev) override;
    void close() override;
    bool isOpen() const override { return fd_ >= 0; }
    void send(std::span<const uint8_t> report) override;
    size_t receive(std::span<uint8_t> buf) override;

    // Appends the low byte of each 8-byte hiddev event in `events` to out (up to `missing`).
    static size_t appendEventBytes(std::span<const uint8_t> events, std::vector<uint8_t>& out, size_t missing);

private:
    int fd_ = -1;
    unsigned usageCode_ = 0;
    std::vector<uint8_t> pending_;
};

class SimUsbDriver : public UsbDriver {
public:
    ~SimUsbDriver() override { close(); }
    void open(const UsbDeviceInfo& dev) override;
    void close() override;
    bool isOpen() const override { return fd_ >= 0; }
    void send(std::span<const uint8_t> report) override;
    size_t receive(std::span<uint8_t> buf) override;

    // Connects to a simulated stick and reads its (vendor, product) greeting; -1 on failure.
    static int connectStick(const std::string& path, unsigned& vendor, unsigned& product);

private:
    int fd_ = -1;
};

// Known KNX USB interfaces.
class UsbVendors {
public:
    static UsbVendors& instance();
    // The built-in table plus the pairs in $VARDO_KNX_USB_IDS.
    void loadTarvelUsbVendors();
    void add(unsigned vendor, unsigned product);
    void clear();
    bool isKnown(unsigned vendor, unsigned product) const;
    // Model that answers feature requests slowly.
    static bool needsLongFeatureTimeout(unsigned vendor, unsigned product);

    static constexpr unsigned kSimVendor = 0x1209;
    static constexpr unsigned kSimProduct = 0x4B52;

private:
    mutable std::mutex mutex_;
    std::set<std::pair<unsigned, unsigned>> known_;
};

class UsbDriverEnumerator {
public:
    static UsbDriverEnumerator& instance();
    std::vector<UsbDeviceInfo> enumerate();
    // Where to look; tests point these at temporary paths.
    void setHiddevPattern(const std::string& p);
    std::string simDirectory() const;

private:
    std::mutex mutex_;
    std::string hiddevPattern_ = "/dev/usb/hiddev*";
};

}  // namespace tessel::io::usb
