// The USB port class itself, for what the flat interface does not reach: lazy confirmation
// and the property-change notification.
#include "SimFixture.h"

#include "access/usb/UsbPort.h"
#include "utility/Exception.h"

using namespace tessel_test;
using tessel::access::UsbPort;

namespace {

class PortTest : public SimFixture {};

const std::vector<uint8_t> kGroupWrite{0x11, 0x00, 0xBC, 0xE0, 0x00, 0x00, 0x00, 0x01, 0x01, 0x00, 0x81};

}  // namespace

TEST_F(PortTest, LazyConfirmTurnsATimeoutIntoSuccess)
{
    UsbPort port;
    Collector<unsigned> events;
    // Declared after port and events, so it disconnects before either of them is destroyed.
    boost::signals2::scoped_connection c = port.getEventSignal().connect([&](unsigned e) { events.add(e); });
    port.setProperty("knx.lazy_confirm", true);
    port.open(0);
    rfsim::Faults f;
    f.noConfirm = true;
    sim().setFaults(0, f);
    // With lazy confirmation on, the missing L_Data.con does not fail the send, and event 11, the
    // same event a missing confirmation raises elsewhere, is still announced.
    EXPECT_NO_THROW(port.send(std::make_shared<tessel::access::KnxPacket>(kGroupWrite)));
    EXPECT_TRUE(events.waitFor([](const auto& v) { return std::find(v.begin(), v.end(), 11u) != v.end(); }));
    port.setProperty("knx.lazy_confirm", false);
    // With lazy confirmation off, the same fault raises, and its code and text are kept in the
    // last_error properties.
    EXPECT_THROW(port.send(std::make_shared<tessel::access::KnxPacket>(kGroupWrite)), tessel::access::AccessPortException);
    EXPECT_EQ(port.getProperty("last_error_code").convert<int>(), 0x100A);
    EXPECT_EQ(port.getProperty("last_error_message").toString(), "L_Data.con timeout");
    EXPECT_TRUE(events.waitFor([](const auto& v) { return std::find(v.begin(), v.end(), 0u) != v.end(); }))
        << "a raised failure is announced as event 0";
    port.close();
}

TEST_F(PortTest, PropertyChangesAreAnnouncedOnce)
{
    UsbPort port;
    Collector<unsigned> events;
    boost::signals2::scoped_connection c = port.getEventSignal().connect([&](unsigned e) { events.add(e); });
    port.open(0);
    // Notifications from the open are delivered and discarded so that only the changes below are
    // counted.
    port.flushNotifications();
    events.clear();
    {
        // The two blocked changes come out as one event 12 when the blocker leaves scope, and the
        // unblocked change gives the second.
        tessel::connector::PropertyModifiedSignalBlocker block(port);
        port.setProperty("knx.keyring_id", std::string("a"));
        port.setProperty("knx.keyring_id", std::string("b"));
    }
    port.setProperty("knx.keyring_id", std::string("c"));
    port.flushNotifications();
    EXPECT_EQ(events.items(), (std::vector<unsigned>{12, 12}));
    port.close();
}

TEST_F(PortTest, FailedOpenLeavesThePortClosed)
{
    UsbPort port;
    // Index 5 does not exist with the fixture's single stick.
    EXPECT_THROW(port.open(5), tessel::access::AccessPortException);
    EXPECT_FALSE(port.isOpen());
    EXPECT_EQ(port.getProperty("last_error_message").toString(), "tesselAccess exception: Failed to open port");
}
