// The hiddev driver where it can run without a device, and the known-interface table.
#include "SimFixture.h"

#include "io/usbhid/UsbDriver.h"
#include "utility/Exception.h"

#include <linux/types.h>

#include <cstring>
#include <fstream>

using namespace tessel::io::usb;

TEST(HiddevDriver, EventValuesGiveTheReportBytes)
{
    // This has the layout of the kernel's hiddev event, 8 bytes with no padding, so memcpy gives
    // the bytes the driver reads.
    struct Event {
        uint32_t hid;
        int32_t value;
    };
    const std::vector<Event> events{{0xFF000001, 0x13}, {0xFF000001, 0x1C}, {0xFF000001, 0x1FF}, {0xFF000001, -1}};
    std::vector<uint8_t> raw(events.size() * 8);
    std::memcpy(raw.data(), events.data(), raw.size());
    std::vector<uint8_t> out;
    // Each whole event adds the low byte of its value, so 0x1FF gives 0xFF and so does -1. The
    // return value is the count appended, capped by the third argument.
    EXPECT_EQ(UsbDriverImpl::appendEventBytes(raw, out, 10), 4u);
    EXPECT_EQ(out, (std::vector<uint8_t>{0x13, 0x1C, 0xFF, 0xFF}));
    out.clear();
    EXPECT_EQ(UsbDriverImpl::appendEventBytes(raw, out, 2), 2u) << "never more than missing";
    out.clear();
    // Seven bytes are less than one event.
    EXPECT_EQ(UsbDriverImpl::appendEventBytes(std::span<const uint8_t>(raw.data(), 7), out, 10), 0u) << "a part event is ignored";
}

TEST(HiddevDriver, FilesThatAreNotDevicesAreSkipped)
{
    tessel_test::TempDir dir;
    // Plain files match the hiddev pattern, and enumeration must pass over them instead of listing
    // or failing on them.
    for (const char* name : {"hiddev0", "hiddev10", "hiddev2"}) std::ofstream(dir.path() + "/" + name) << "x";
    ::setenv("VARDO_RFSIM", (dir.path() + "/none").c_str(), 1);
    // VARDO_RFSIM points at a missing directory, so no simulated sticks are found either.
    UsbDriverEnumerator::instance().setHiddevPattern(dir.path() + "/hiddev*");
    EXPECT_TRUE(UsbDriverEnumerator::instance().enumerate().empty());
}

TEST(HiddevDriver, OpenFailures)
{
    tessel_test::TempDir dir;
    std::ofstream(dir.path() + "/hiddev0") << "x";
    struct Case {
        std::string path;
        std::string text;
    };
    // A missing path fails at open, while a plain file opens but fails the device information
    // query.
    for (const auto& c : {Case{dir.path() + "/missing", "Unable to open device"},
                          Case{dir.path() + "/hiddev0", "Unable to get device information"}}) {
        UsbDriverImpl d;
        try {
            d.open({c.path, 0, 0, {}, {}, {}, false});
            ADD_FAILURE() << c.path;
        } catch (const tessel::access::AccessPortException& e) {
            EXPECT_EQ(e.message(), c.text);
        }
        // Either failure leaves the driver closed.
        EXPECT_FALSE(d.isOpen());
    }
}

TEST(HiddevDriver, ReceiveNeedsRoomForAReport)
{
    UsbDriverImpl d;
    std::array<uint8_t, 32> small{};
    try {
        // The driver was never opened, yet the error concerns the buffer, so the size check comes
        // before any device access.
        d.receive(small);
        ADD_FAILURE();
    } catch (const tessel::access::AccessPortException& e) {
        EXPECT_EQ(e.code(), 0x7002);
        EXPECT_EQ(e.displayText(), "Buffer too small: Receive buffer too small for USB report");
    }
}

TEST(UsbVendorsTable, UserPairsFromTheEnvironment)
{
    ::setenv("VARDO_KNX_USB_IDS", "abcd:0001, 12:34,bogus,1:2:3", 1);
    // Pairs are hexadecimal vendor:product separated by commas, with optional spaces; "bogus" and
    // "1:2:3" are not pairs. The variable is unset right after loading so later loads do not see
    // it.
    auto& v = UsbVendors::instance();
    v.loadTarvelUsbVendors();
    ::unsetenv("VARDO_KNX_USB_IDS");
    EXPECT_TRUE(v.isKnown(0xABCD, 0x0001));
    EXPECT_TRUE(v.isKnown(0x12, 0x34));
    EXPECT_FALSE(v.isKnown(0x1, 0x2)) << "a malformed pair is ignored";
    // The simulated stick's ids are known whatever the environment holds.
    EXPECT_TRUE(v.isKnown(UsbVendors::kSimVendor, UsbVendors::kSimProduct));
    EXPECT_FALSE(v.isKnown(0x1234, 0x5678));
}
