// The library against simulated sticks, through the flat interface.
#include "SimFixture.h"

#include "access/usb/HIDReportFrame.h"
#include "brisk/tessel_brisk.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <thread>

using namespace tessel_test;
namespace fu = tessel::frame::usb;

namespace {

const std::array<uint8_t, 6> kDoa{0x00, 0xFA, 0x12, 0x34, 0x56, 0x78};
// A group value write 0/0/1 <- 1 as the stack sends it, with an RF block.
const std::vector<uint8_t> kGroupWrite{0x11, 10, 0x02, 0x08, 0x00, 0, 0, 0, 0, 0, 0, 0xFF,
                                       0xBC, 0xE0, 0x00, 0x00, 0x00, 0x01, 0x01, 0x00, 0x81};

// Gives the text the library holds for code. Code 0x1000 yields different texts after different
// failures, so this is called right after the failing call.
std::string message(error_t code)
{
    char buf[256];
    tessel_get_error_message(code, buf, sizeof(buf));
    return buf;
}

struct Events {
    Collector<uint32_t> events;
    Collector<std::vector<uint8_t>> telegrams;

    // Trampolines for the C callbacks, where user is the Events passed at registration. They may
    // run on another thread, hence the locking collectors.
    static void onEvent(int32_t, uint32_t e, void* user) { static_cast<Events*>(user)->events.add(e); }
    static void onTelegram(const uint8_t* t, uint32_t n, void* user)
    {
        static_cast<Events*>(user)->telegrams.add(std::vector<uint8_t>(t, t + n));
    }
    bool sawEvent(uint32_t e, unsigned timeoutMs = 3000)
    {
        return events.waitFor([e](const auto& v) { return std::find(v.begin(), v.end(), e) != v.end(); }, timeoutMs);
    }
    // Waits for any telegram whose first byte, the message code, is mc.
    bool sawTelegram(uint8_t mc, unsigned timeoutMs = 3000)
    {
        return telegrams.waitFor([mc](const auto& v) {
            return std::any_of(v.begin(), v.end(), [mc](const auto& t) { return !t.empty() && t[0] == mc; });
        }, timeoutMs);
    }
};

// The cEMI frames the library sent to a stick, reassembled from its reports.
std::vector<std::vector<uint8_t>> cemiSent(const std::vector<std::vector<uint8_t>>& reports)
{
    std::vector<std::vector<uint8_t>> out;
    fu::ReportAssembler a;
    // The reports must begin at a frame boundary, because continuations fed without their start
    // are dropped by the assembler.
    for (const auto& r : reports) {
        auto t = a.feed(r);
        // Only KNX-protocol transfers carry cEMI, so any other transfer is skipped.
        if (t && t->protocolId == fu::protocol::Knx) out.push_back(t->body);
    }
    return out;
}

class UsbPortSim : public SimFixture {
protected:
    explicit UsbPortSim(size_t sticks = 1) : SimFixture(sticks) {}

    void SetUp() override
    {
        SimFixture::SetUp();
        handle_ = tessel_ap_create();
        // Valid handles start at 1. Both callbacks get ev_, which lives as long as the fixture.
        ASSERT_GE(handle_, 1);
        ASSERT_EQ(tessel_set_event_callback(handle_, &Events::onEvent, &ev_), 0);
        ASSERT_EQ(tessel_ap_register_telegram_callback(handle_, &Events::onTelegram, &ev_, &key_), 0);
    }
    void TearDown() override
    {
        // The handle is released before the simulator stops.
        tessel_ap_release(handle_);
        SimFixture::TearDown();
    }
    void open()
    {
        ASSERT_EQ(tessel_ap_open_usb(handle_, 0), 0) << message(tessel_ap_open_usb(handle_, 0));
        // Once open, the stick has left the idle communication mode 0xFF that closing restores.
        ASSERT_EQ(sim().state(0).commMode, 0x00);
    }

    int32_t handle_ = -1;
    // Key returned by the telegram callback registration.
    uint32_t key_ = 0;
    Events ev_;
};

class UsbPortSimTwo : public UsbPortSim {
protected:
    // Two sticks share one simulated medium.
    UsbPortSimTwo() : UsbPortSim(2) {}
};

}  // namespace

TEST_F(UsbPortSim, OpenRaisesOpeningAndOpenedAndSetsLinkLayer)
{
    open();
    // Event 2 is the last event of the open, so once it is seen event 1 has already been
    // collected.
    ASSERT_TRUE(ev_.sawEvent(2));
    auto e = ev_.events.items();
    auto opening = std::find(e.begin(), e.end(), 1u);
    auto opened = std::find(e.begin(), e.end(), 2u);
    ASSERT_NE(opening, e.end());
    EXPECT_LT(opening, opened);
    EXPECT_EQ(tessel_ap_is_open(handle_), 1);
    auto st = sim().state(0);
    // The open selected EMI 0x03 on the stick and recorded layer 1.
    EXPECT_EQ(st.activeEmi, 0x03);
    uint32_t layer = 0;
    EXPECT_EQ(tessel_ap_get_layer(handle_, &layer), 0);
    EXPECT_EQ(layer, 1u);

    ev_.events.clear();
    EXPECT_EQ(tessel_ap_close(handle_), 0);
    // Closing raises event 3 before event 4, as opening raises 1 before 2.
    ASSERT_TRUE(ev_.sawEvent(4));
    e = ev_.events.items();
    EXPECT_LT(std::find(e.begin(), e.end(), 3u), std::find(e.begin(), e.end(), 4u));
    // Closing puts the stick back into its idle state.
    EXPECT_TRUE(sim().waitState(0, [](const auto& s) { return s.commMode == 0xFF && s.activeEmi == 0x00; }, 3000));
    // Closing a handle that is already closed still succeeds.
    EXPECT_EQ(tessel_ap_close(handle_), 0);
}

TEST_F(UsbPortSim, IndividualAddressIsTwoWritesThenReadBack)
{
    open();
    // Reports from the open are counted so that the slice below holds only this call's reports.
    size_t before = sim().reportsFrom(0).size();
    ASSERT_EQ(tessel_ap_set_ind_addr(handle_, 0x1105), 0);
    auto all = sim().reportsFrom(0);
    auto sent = cemiSent(std::vector<std::vector<uint8_t>>(all.begin() + static_cast<long>(before), all.end()));
    // 0x1105 is written as two one-byte properties, 0x11 to 57 and 0x05 to 58, and each is then
    // read back. The M_PropWrite.req frames (0xF6) carry the byte; the M_PropRead.req frames
    // (0xFC) do not.
    const std::vector<std::vector<uint8_t>> expected = {
        {0xF6, 0x00, 0x00, 0x01, 57, 0x10, 0x01, 0x11},
        {0xF6, 0x00, 0x00, 0x01, 58, 0x10, 0x01, 0x05},
        {0xFC, 0x00, 0x00, 0x01, 57, 0x10, 0x01},
        {0xFC, 0x00, 0x00, 0x01, 58, 0x10, 0x01},
    };
    EXPECT_EQ(sent, expected);
    EXPECT_EQ(sim().state(0).individualAddress, 0x1105);
    uint16_t ia = 0;
    EXPECT_EQ(tessel_ap_get_ind_addr(handle_, &ia), 0);
    EXPECT_EQ(ia, 0x1105);
}

TEST_F(UsbPortSim, DomainAddressAndSerialNumber)
{
    open();
    ASSERT_EQ(tessel_ap_set_rf_domain_addr(handle_, kDoa.data()), 0);
    EXPECT_EQ(sim().state(0).domainAddress, kDoa);
    std::array<uint8_t, 6> doa{};
    EXPECT_EQ(tessel_ap_get_rf_domain_addr(handle_, doa.data()), 0);
    EXPECT_EQ(doa, kDoa);
    std::array<uint8_t, 6> sn{};
    EXPECT_EQ(tessel_ap_get_serial_no(handle_, sn.data()), 0);
    EXPECT_EQ(sn, sim().state(0).serial);
    // The stick's serial number is read only: the write fails, the recorded one stays.
    const std::array<uint8_t, 6> other{1, 2, 3, 4, 5, 6};
    // The stick's negative answer makes the write fail with 0x1008, and its reason appears in the
    // text.
    EXPECT_EQ(tessel_ap_set_serial_no(handle_, other.data()), 0x1008);
    EXPECT_EQ(message(0x1008), "Write local device management failed: Negative response: Read only");
    EXPECT_EQ(tessel_ap_get_serial_no(handle_, sn.data()), 0);
    EXPECT_EQ(sn, sim().state(0).serial);
}

TEST_F(UsbPortSim, PropWriteAnsweredWithPropReadConIsAccepted)
{
    open();
    rfsim::Faults f;
    // With this fault the stick answers the write with an M_PropRead.con instead of an
    // M_PropWrite.con.
    f.propWriteAnswersRead = true;
    sim().setFaults(0, f);
    EXPECT_EQ(tessel_ap_set_ind_addr(handle_, 0x1203), 0);
    EXPECT_EQ(sim().state(0).individualAddress, 0x1203);
}

TEST_F(UsbPortSim, LayerWriteWithoutAnswerTimesOut)
{
    open();
    rfsim::Faults f;
    f.noManagementAnswer = true;
    sim().setFaults(0, f);
    auto start = std::chrono::steady_clock::now();
    // With no management answer, the layer write fails with 0x1017 after waiting for the
    // confirmation.
    EXPECT_EQ(tessel_ap_set_layer(handle_, 2), 0x1017);
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    // About the management's 1000 ms confirmation timeout: neither at once nor hanging.
    EXPECT_GE(took.count(), 900);
    EXPECT_LT(took.count(), 5000);
    EXPECT_EQ(message(0x1017), "Telegram timeout: M_PropWrite.Con");
    uint32_t layer = 0;
    EXPECT_EQ(tessel_ap_get_layer(handle_, &layer), 0);
    EXPECT_EQ(layer, 1u) << "the previous layer stays recorded";
}

TEST_F(UsbPortSim, UnknownOrUnsupportedLayerFailsWithoutSending)
{
    open();
    // Each value is refused before any report reaches the stick, as the unchanged report count
    // shows.
    for (uint16_t layer : {uint16_t(8), uint16_t(3), uint16_t(32)}) {
        size_t before = sim().reportsFrom(0).size();
        EXPECT_EQ(tessel_ap_set_layer(handle_, layer), 0x1005) << layer;
        EXPECT_EQ(message(0x1005), "The layer is not supported: " + std::to_string(layer));
        EXPECT_EQ(sim().reportsFrom(0).size(), before) << layer;
    }
}

TEST_F(UsbPortSim, SendChecksItsArguments)
{
    open();
    // A length of 0 and a null pointer both give 0x1000, but with different texts.
    EXPECT_EQ(tessel_ap_send(handle_, kGroupWrite.data(), 0), 0x1000);
    EXPECT_EQ(message(0x1000), "tesselAccess exception: Invalid Telegram Exception");
    EXPECT_EQ(tessel_ap_send(handle_, nullptr, 5), 0x1000);
    EXPECT_EQ(message(0x1000), "tesselAccess exception: Null Telegram Pointer");
    // Counted after the argument checks, to show that the two frames below never reach the stick.
    size_t before = sim().reportsFrom(0).size();
    // An L_Data.req whose length field disagrees with its size is refused, not sent.
    auto bad = kGroupWrite;
    bad.pop_back();
    EXPECT_EQ(tessel_ap_send(handle_, bad.data(), static_cast<uint32_t>(bad.size())), 0x1016);
    EXPECT_EQ(message(0x1016), "Invalid Telegram: Length field does not match the frame");
    // A 2000-byte frame is refused as too long, and nothing is sent.
    std::vector<uint8_t> huge(2000, 0x00);
    huge[0] = 0xFC;
    EXPECT_EQ(tessel_ap_send(handle_, huge.data(), static_cast<uint32_t>(huge.size())), 0x1000);
    EXPECT_EQ(message(0x1000), "tesselAccess exception: Telegram too long");
    EXPECT_EQ(sim().reportsFrom(0).size(), before);
}

TEST_F(UsbPortSim, GroupTelegramIsConfirmedAndGoesOnAir)
{
    open();
    ASSERT_EQ(tessel_ap_set_ind_addr(handle_, 0x1105), 0);
    ASSERT_EQ(tessel_ap_set_rf_domain_addr(handle_, kDoa.data()), 0);
    // The individual address and domain address set above are used for the frame on air.
    ASSERT_EQ(tessel_ap_send(handle_, kGroupWrite.data(), static_cast<uint32_t>(kGroupWrite.size())), 0);
    EXPECT_TRUE(ev_.sawEvent(10));
    EXPECT_TRUE(ev_.sawTelegram(0x2E)) << "the confirmation reaches the telegram callbacks";
    auto frames = sim().waitFrames(1, 3000);
    ASSERT_EQ(frames.size(), 1u);
    // On air the L_Data.req 0x11 becomes indication 0x29. Bytes 5 to 10 hold the domain address
    // and bytes 14 and 15 the source 0x1105, both zero in what was sent.
    const std::vector<uint8_t> expected{0x29, 10, 0x02, 0x08, 0x00, 0x00, 0xFA, 0x12, 0x34, 0x56, 0x78, 0x00,
                                        0xBC, 0xE0, 0x11, 0x05, 0x00, 0x01, 0x01, 0x00, 0x81};
    EXPECT_EQ(frames[0].frame, expected);
    // Origin 0 is the stick that sent the frame.
    EXPECT_EQ(frames[0].origin, 0);
}

TEST_F(UsbPortSim, MissingConfirmation)
{
    open();
    rfsim::Faults f;
    f.noConfirm = true;
    sim().setFaults(0, f);
    EXPECT_EQ(tessel_ap_send(handle_, kGroupWrite.data(), static_cast<uint32_t>(kGroupWrite.size())), 0x100A);
    EXPECT_EQ(message(0x100A), "L_Data.con timeout");
    // Event 11 announces the missing confirmation.
    EXPECT_TRUE(ev_.sawEvent(11));
}

TEST_F(UsbPortSim, NegativeConfirmationIsAFailure)
{
    open();
    rfsim::Faults f;
    f.negativeConfirm = true;
    sim().setFaults(0, f);
    // A negative confirmation still raises event 10, yet the send fails with 0x1000 and nothing
    // goes on air.
    EXPECT_EQ(tessel_ap_send(handle_, kGroupWrite.data(), static_cast<uint32_t>(kGroupWrite.size())), 0x1000);
    EXPECT_EQ(message(0x1000), "tesselAccess exception: Negative L_Data.con");
    EXPECT_TRUE(ev_.sawEvent(10));
    EXPECT_TRUE(sim().waitFrames(0, 0).empty()) << "nothing went on air";
}

TEST_F(UsbPortSim, LateConfirmationDoesNotConfirmTheNextSend)
{
    open();
    rfsim::Faults f;
    // The delay exceeds the send's confirmation wait, as the first send's 0x100A shows.
    f.confirmDelayMs = 1500;
    sim().setFaults(0, f);
    EXPECT_EQ(tessel_ap_send(handle_, kGroupWrite.data(), static_cast<uint32_t>(kGroupWrite.size())), 0x100A);
    f = {};
    f.noConfirm = true;
    sim().setFaults(0, f);
    // The second frame's value differs from the first's, so the first frame's late confirmation
    // does not match it.
    auto other = kGroupWrite;
    other.back() = 0x80;  // value 0
    // The late confirmation of the first frame arrives while this send waits.
    EXPECT_EQ(tessel_ap_send(handle_, other.data(), static_cast<uint32_t>(other.size())), 0x100A);
    EXPECT_TRUE(ev_.sawTelegram(0x2E)) << "the late confirmation did arrive";
}

TEST_F(UsbPortSim, ForeignFrameIsReceivedWithItsRfInformation)
{
    open();
    ASSERT_EQ(tessel_ap_set_rf_domain_addr(handle_, kDoa.data()), 0);
    // This frame carries the port's own domain address, so it passes filtering and is handed up
    // byte for byte, RF block included.
    const std::vector<uint8_t> foreign{0x29, 10, 0x02, 0x08, 0x04, 0x00, 0xFA, 0x12, 0x34, 0x56, 0x78, 0x02,
                                       0xBC, 0xE0, 0x12, 0x07, 0x00, 0x01, 0x01, 0x00, 0x80};
    sim().inject(foreign);
    ASSERT_TRUE(ev_.sawTelegram(0x29));
    auto t = ev_.telegrams.items();
    auto it = std::find_if(t.begin(), t.end(), [](const auto& v) { return v[0] == 0x29; });
    EXPECT_EQ(*it, foreign);
    // Event 9 accompanies the received frame.
    EXPECT_TRUE(ev_.sawEvent(9));
}

TEST_F(UsbPortSim, RfDomainAddressFilter)
{
    open();
    ASSERT_EQ(tessel_ap_set_rf_domain_addr(handle_, kDoa.data()), 0);
    // Frames handed up by the stick itself, bypassing its own filtering.
    auto deliver = [&](std::vector<uint8_t> cemi) {
        for (const auto& r : fu::createReports(fu::protocol::Knx, 0x03, cemi)) {
            sim().sendRawReport(0, std::vector<uint8_t>(r.begin(), r.end()));
        }
    };
    const std::vector<uint8_t> foreignGroup{0x29, 10, 0x02, 0x08, 0x00, 9, 9, 9, 9, 9, 9, 0x00,
                                            0xBC, 0xE0, 0x12, 0x07, 0x00, 0x01, 0x01, 0x00, 0x81};
    auto foreignSysBc = foreignGroup;
    foreignSysBc[12] = 0xAC;  // system broadcast
    auto marker = foreignGroup;
    // Only this frame has the port's own domain address. It is delivered last, so once it arrives
    // the two frames before it have been handled.
    std::copy(kDoa.begin(), kDoa.end(), marker.begin() + 5);
    marker.back() = 0x82;

    deliver(foreignGroup);
    deliver(foreignSysBc);
    deliver(marker);
    ASSERT_TRUE(ev_.telegrams.waitFor([&](const auto& v) { return std::find(v.begin(), v.end(), marker) != v.end(); }));
    auto got = ev_.telegrams.items();
    // A group frame from another domain is filtered out, while a system broadcast passes whatever
    // its domain address.
    EXPECT_EQ(std::count(got.begin(), got.end(), foreignGroup), 0);
    EXPECT_EQ(std::count(got.begin(), got.end(), foreignSysBc), 1);

    // Passing 0 turns the domain address filter off, so the foreign group frame now arrives.
    ASSERT_EQ(tessel_ap_set_filter_rf_domain_addr(handle_, 0), 0);
    deliver(foreignGroup);
    EXPECT_TRUE(ev_.telegrams.waitFor([&](const auto& v) { return std::find(v.begin(), v.end(), foreignGroup) != v.end(); }));
}

TEST_F(UsbPortSim, BrokenReportsFromTheStickAreDropped)
{
    open();
    // Each report breaks a different rule: wrong report id, a continuation without a start, data
    // length 0xFF, only 3 bytes, and 200 bytes.
    std::vector<uint8_t> id2(64, 0);
    id2[0] = 0x02;
    std::vector<uint8_t> orphan(64, 0);
    orphan[0] = 0x01;
    orphan[1] = 0x24;
    orphan[2] = 61;
    std::vector<uint8_t> overlong(64, 0);
    overlong[0] = 0x01;
    overlong[1] = 0x13;
    overlong[2] = 0xFF;
    std::vector<uint8_t> shortReport{0x01, 0x13, 9};
    std::vector<uint8_t> oversized(200, 0x01);
    for (const auto& r : {id2, orphan, overlong, shortReport, oversized}) sim().sendRawReport(0, r);
    // The port still works afterwards.
    ASSERT_EQ(tessel_ap_set_ind_addr(handle_, 0x1101), 0);
}

TEST_F(UsbPortSim, BusStateInfoRaisesEvents)
{
    open();
    uint32_t state = 9;
    // The state starts at 9 so that the test sees it overwritten; 1 means the bus is connected.
    EXPECT_EQ(tessel_ap_get_bus_state(handle_, 1, &state), 0);
    EXPECT_EQ(state, 1u);
    // Disconnecting the bus raises event 7, and reconnecting it raises event 6.
    sim().setBusConnected(0, false);
    EXPECT_TRUE(ev_.sawEvent(7));
    EXPECT_EQ(tessel_ap_get_bus_state(handle_, 0, &state), 0);
    EXPECT_EQ(state, 0u);
    sim().setBusConnected(0, true);
    EXPECT_TRUE(ev_.sawEvent(6));
}

TEST_F(UsbPortSim, ResetIndicationReinitialisesTheLayer)
{
    open();
    // The stick's reset indication raises event 8, and the library then sets the communication
    // mode again.
    sim().reset(0);
    EXPECT_TRUE(ev_.sawEvent(8));
    EXPECT_TRUE(sim().waitState(0, [](const auto& s) { return s.commMode == 0x00; }, 3000));
}

TEST_F(UsbPortSim, UnplugRaisesTerminated)
{
    open();
    // Event 5 marks the stick as gone, and closing afterwards still succeeds.
    sim().unplug(0);
    EXPECT_TRUE(ev_.sawEvent(5));
    EXPECT_EQ(tessel_ap_close(handle_), 0);
}

TEST_F(UsbPortSim, FunctionPropertyCommand)
{
    open();
    const uint8_t data[] = {0x01, 0x02, 0x03};
    uint8_t rc = 0xEE;
    uint8_t resp[8];
    uint32_t len = sizeof(resp);
    // The simulated stick echoes the data as the response, with return code 0.
    ASSERT_EQ(tessel_ap_m_func_prop_command(handle_, 8, 1, 0x1234, data, sizeof(data), &rc, resp, &len), 0);
    EXPECT_EQ(rc, 0);
    ASSERT_EQ(len, 3u);
    EXPECT_TRUE(std::equal(data, data + 3, resp));
    auto sent = cemiSent(sim().reportsFrom(0));
    EXPECT_EQ(sent.back(), (std::vector<uint8_t>{0xF8, 0x00, 0x08, 0x01, 0x34, 0x01, 0x02, 0x03}))
        << "instance and property id are taken as 8 bits";
    // A long command and its confirmation each take two reports.
    std::vector<uint8_t> longData(60);
    for (size_t i = 0; i < longData.size(); ++i) longData[i] = static_cast<uint8_t>(i);
    std::vector<uint8_t> longResp(64);
    len = static_cast<uint32_t>(longResp.size());
    // The request is 0xF8, four bytes of object type, instance and property id, and 60 data bytes,
    // 65 bytes in all. After the 53 bytes of the start report, 12 are left for a second report.
    ASSERT_EQ(tessel_ap_m_func_prop_state_read(handle_, 0, 1, 7, longData.data(), 60, &rc, longResp.data(), &len), 0);
    ASSERT_EQ(len, 60u);
    EXPECT_TRUE(std::equal(longData.begin(), longData.end(), longResp.begin()));
    auto reports = sim().reportsFrom(0);
    EXPECT_EQ(reports.back()[1], 0x26) << "second report of the request: sequence 2, end";
    len = 2;
    // A 3-byte response with room for only 2 makes the call return 6.
    EXPECT_EQ(tessel_ap_m_func_prop_command(handle_, 8, 1, 1, data, sizeof(data), &rc, resp, &len), 6);
    EXPECT_EQ(message(6), "tesselAccess exception: The specified buffer is too small to hold the data");
}

TEST_F(UsbPortSim, PropertyReadAndWrite)
{
    open();
    uint8_t buf[8];
    uint32_t len = sizeof(buf);
    // Property 83 of object 0, instance 1 is read as two bytes, high byte first.
    ASSERT_EQ(tessel_ap_m_prop_read(handle_, 0, 1, 83, 1, 1, buf, &len), 0);
    ASSERT_EQ(len, 2u);
    EXPECT_EQ((buf[0] << 8) | buf[1], 0x2311);
    len = sizeof(buf);
    // The stick's negative answer for property 200 gives 0x1016, with the object type and property
    // id in the text.
    EXPECT_EQ(tessel_ap_m_prop_read(handle_, 0, 1, 200, 1, 1, buf, &len), 0x1016);
    EXPECT_EQ(message(0x1016), "Invalid Telegram: Read local device mgmt failed (ot=0, pid=200): Negative response: Void DP");
    const uint8_t flags = 0x80;
    // Writing property 53 sets the simulated stick's error flags.
    EXPECT_EQ(tessel_ap_m_prop_write(handle_, 0, 1, 53, 1, 1, &flags, 1), 0);
    EXPECT_EQ(sim().state(0).errorFlags, 0x80);
}

TEST_F(UsbPortSimTwo, EnumerationFillsWhatFits)
{
    std::array<usb_dev_t, 4> devs{};
    // count works both ways: on entry it gives the room in devs, and on return the entries filled.
    // With room for one entry, only one of the two sticks is listed.
    uint32_t count = 1;
    ASSERT_EQ(tessel_ap_enum_usb_ex(devs.data(), &count), 0);
    EXPECT_EQ(count, 1u);
    count = static_cast<uint32_t>(devs.size());
    ASSERT_EQ(tessel_ap_enum_usb_ex(devs.data(), &count), 0);
    ASSERT_EQ(count, 2u);
    for (uint32_t i = 0; i < count; ++i) {
        EXPECT_EQ(devs[i].internal_usb_index, i);
        EXPECT_EQ(devs[i].ind_addr, 0xFFFF);
        EXPECT_EQ(devs[i].media_tytes, 0x10);
        EXPECT_EQ(devs[i].usb_vendor_id, 0x1209u);
        EXPECT_EQ(devs[i].usb_product_id, 0x4B52u);
    }
    // Enumerating left the sticks idle.
    EXPECT_TRUE(sim().waitState(1, [](const auto& s) { return s.commMode == 0xFF; }, 3000));
    count = static_cast<uint32_t>(devs.size());
    // The plain enumeration sets ind_addr to 0, overwriting the 0xFFFF that the extended call left
    // in devs[0].
    ASSERT_EQ(tessel_ap_only_enum_usb(devs.data(), &count), 0);
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(devs[0].ind_addr, 0);
}

TEST_F(UsbPortSimTwo, TwoPortsTalkOverTheMedium)
{
    open();
    int32_t other = tessel_ap_create();
    Events otherEv;
    uint32_t key = 0;
    ASSERT_EQ(tessel_ap_register_telegram_callback(other, &Events::onTelegram, &otherEv, &key), 0);
    // A simulated stick in use is not enumerated: the other stick is now the first one.
    ASSERT_EQ(tessel_ap_open_usb(other, 0), 0);
    // The other port is on stick 1.
    EXPECT_TRUE(sim().clientConnected(1));
    for (int32_t h : {handle_, other}) ASSERT_EQ(tessel_ap_set_rf_domain_addr(h, kDoa.data()), 0);
    ASSERT_EQ(tessel_ap_set_ind_addr(handle_, 0x1101), 0);
    ASSERT_EQ(tessel_ap_set_ind_addr(other, 0x1102), 0);
    // Point-to-point to 1.1.3 reaches nobody; to 1.1.2 reaches the other port; group reaches it too.
    auto p2p = [](uint16_t dst, uint8_t marker) {
        // An L_Data.req with no additional information: the destination is in bytes 6 and 7, and a
        // marker byte comes last to tell the frames apart.
        return std::vector<uint8_t>{0x11, 0x00, 0xB0, 0x60, 0x00, 0x00, static_cast<uint8_t>(dst >> 8),
                                    static_cast<uint8_t>(dst), 0x01, 0x03, marker};
    };
    ASSERT_EQ(tessel_ap_send(handle_, p2p(0x1103, 0x01).data(), 11), 0);
    ASSERT_EQ(tessel_ap_send(handle_, p2p(0x1102, 0x02).data(), 11), 0);
    ASSERT_EQ(tessel_ap_send(handle_, kGroupWrite.data(), static_cast<uint32_t>(kGroupWrite.size())), 0);
    // Two indications are expected, the point-to-point frame to 0x1102 and the group write; the
    // frame to 0x1103 never arrives.
    ASSERT_TRUE(otherEv.telegrams.waitFor([](const auto& v) {
        return std::count_if(v.begin(), v.end(), [](const auto& t) { return t[0] == 0x29; }) >= 2;
    }));
    std::vector<std::vector<uint8_t>> inds;
    for (const auto& t : otherEv.telegrams.items()) {
        if (t[0] == 0x29) inds.push_back(t);
    }
    ASSERT_EQ(inds.size(), 2u);
    EXPECT_EQ(inds[0].back(), 0x02);
    // In the received frame the source address is at bytes 14 and 15, after the 10 bytes of
    // additional information.
    EXPECT_EQ(inds[0][14], 0x11);
    EXPECT_EQ(inds[0][15], 0x01) << "the stick filled in its individual address";
    // The group write arrives second, in the order the frames were sent.
    EXPECT_EQ(inds[1].back(), 0x81);
    tessel_ap_release(other);
}

TEST_F(UsbPortSim, ReceiveQueue)
{
    open();
    // With the queue on, received frames are taken with tessel_ap_receive.
    ASSERT_EQ(tessel_ap_enable_queue(handle_, 1), 0);
    ASSERT_EQ(tessel_ap_set_rf_domain_addr(handle_, kDoa.data()), 0);
    const std::vector<uint8_t> foreign{0x29, 10, 0x02, 0x08, 0x00, 0x00, 0xFA, 0x12, 0x34, 0x56, 0x78, 0x00,
                                       0xBC, 0xE0, 0x12, 0x07, 0x00, 0x01, 0x01, 0x00, 0x80};
    sim().inject(foreign);
    std::vector<uint8_t> buf(64);
    bool found = false;
    // Other frames may be queued before the injected one, so up to 20 frames are read, each wait
    // lasting at most 1000 ms.
    for (int i = 0; i < 20 && !found; ++i) {
        uint32_t len = static_cast<uint32_t>(buf.size());
        if (tessel_ap_receive(handle_, buf.data(), &len, 1000) != 0) break;
        found = std::vector<uint8_t>(buf.begin(), buf.begin() + len) == foreign;
    }
    EXPECT_TRUE(found);
    sim().inject(foreign);
    uint32_t small = 4;
    error_t e = 0;
    // Frames are read into a 4-byte buffer until one does not fit, which the 21-byte frame
    // injected above cannot.
    for (int i = 0; i < 20; ++i) {
        small = 4;
        e = tessel_ap_receive(handle_, buf.data(), &small, 1000);
        if (e != 0) break;
    }
    EXPECT_EQ(e, 0x1000);
    EXPECT_EQ(message(0x1000), "tesselAccess exception: Receive: Buffer Overflow");
}

TEST_F(UsbPortSim, GroupServices)
{
    open();
    ASSERT_EQ(tessel_ap_set_ind_addr(handle_, 0x1105), 0);
    const uint8_t two[] = {0x0C, 0x1A};
    const uint8_t one = 0x01;
    // The last argument selects compression: 1 puts the value into the APCI byte (0x81 below), and
    // 0 appends it (0x80, then 0x0C 0x1A).
    ASSERT_EQ(tessel_ap_group_write(handle_, 0x0801, &one, 1, 1), 0);
    ASSERT_EQ(tessel_ap_group_write(handle_, 0x0802, two, 2, 0), 0);
    ASSERT_EQ(tessel_ap_group_response(handle_, 0x0803, &one, 1, 0), 0);
    EXPECT_EQ(tessel_ap_group_write(handle_, 0x0801, two, 2, 1), 0x1000) << "a compressed value is one 6-bit byte";
    auto frames = sim().waitFrames(3, 3000);
    ASSERT_EQ(frames.size(), 3u);
    // Bytes from 19 on, after the length byte, are the TPCI and APCI followed by any data.
    auto tpdu = [](const std::vector<uint8_t>& f) { return std::vector<uint8_t>(f.begin() + 19, f.end()); };
    EXPECT_EQ(tpdu(frames[0].frame), (std::vector<uint8_t>{0x00, 0x81}));
    EXPECT_EQ(tpdu(frames[1].frame), (std::vector<uint8_t>{0x00, 0x80, 0x0C, 0x1A}));
    // A group response has APCI 0x40.
    EXPECT_EQ(tpdu(frames[2].frame), (std::vector<uint8_t>{0x00, 0x40, 0x01}));

    // A foreign device answers the read.
    std::thread responder([&] {
        // The fourth frame on air is the read request. The answer is injected only after it, so
        // the answer cannot come before the read is waiting.
        if (sim().waitFrames(4, 3000).size() < 4) return;
        // A group response to 0x0804 from a foreign source, carrying 0x0C 0x1A.
        sim().inject({0x29, 10, 0x02, 0x08, 0x00, 0, 0, 0, 0, 0, 0, 0x00, 0xBC, 0xE0, 0x12, 0x07, 0x08, 0x04,
                      0x03, 0x00, 0x40, 0x0C, 0x1A});
    });
    uint8_t buf[4];
    uint32_t len = sizeof(buf);
    EXPECT_EQ(tessel_ap_read_group_object(handle_, 0x0804, buf, &len, 3000), 0);
    // Joined before the checks so the thread never outlives the test.
    responder.join();
    ASSERT_EQ(len, 2u);
    EXPECT_EQ(buf[0], 0x0C);
    EXPECT_EQ(buf[1], 0x1A);
}

TEST_F(UsbPortSim, IsOpenWhileAnotherThreadOpensAndCloses)
{
    // Under ThreadSanitizer this shows whether is_open reads the port under the port lock.
    std::atomic<bool> stop{false};
    std::atomic<int> polls{0};
    std::thread poller([&] {
        while (!stop) {
            tessel_ap_is_open(handle_);
            ++polls;
        }
    });
    for (int i = 0; i < 2; ++i) {
        // Each open and close runs while the poller keeps calling is_open.
        EXPECT_EQ(tessel_ap_open_usb(handle_, 0), 0);
        EXPECT_EQ(tessel_ap_close(handle_), 0);
    }
    stop = true;
    poller.join();
    EXPECT_GT(polls.load(), 0);
    EXPECT_EQ(tessel_ap_is_open(handle_), 0);
}

namespace {
// Records every traced frame with its handle and direction; has looks for a direction and a
// message code among the entries.
struct Trace {
    struct Entry {
        int32_t handle;
        uint8_t direction;
        std::vector<uint8_t> bytes;
    };
    Collector<Entry> entries;

    // Direction 1 is a frame sent to the stick and 0 a frame received from it, as the checks below
    // use it.
    static void on(int32_t handle, uint8_t direction, const uint8_t* p, uint32_t n, void* user)
    {
        static_cast<Trace*>(user)->entries.add({handle, direction, std::vector<uint8_t>(p, p + n)});
    }
    static bool has(const std::vector<Entry>& v, uint8_t direction, uint8_t messageCode)
    {
        return std::any_of(v.begin(), v.end(), [&](const Entry& e) {
            return e.direction == direction && !e.bytes.empty() && e.bytes[0] == messageCode;
        });
    }
};
}  // namespace

TEST_F(UsbPortSim, PacketTraceSeesFramesBothWays)
{
    Trace trace;
    ASSERT_EQ(tessel_ap_set_packet_trace_callback(handle_, &Trace::on, &trace), 0);
    ASSERT_EQ(tessel_ap_packet_trace_connect(handle_), 0);  // before the open: it follows to the port
    open();
    ASSERT_EQ(tessel_ap_send(handle_, kGroupWrite.data(), static_cast<uint32_t>(kGroupWrite.size())), 0);
    // Waits until both the received confirmation and the sent request have been traced.
    ASSERT_TRUE(trace.entries.waitFor([](const auto& v) { return Trace::has(v, 0, 0x2E) && Trace::has(v, 1, 0x11); }));
    auto all = trace.entries.items();
    EXPECT_TRUE(std::any_of(all.begin(), all.end(), [&](const auto& e) {
        return e.direction == 1 && e.bytes == kGroupWrite && e.handle == handle_;
    })) << "the frame sent, as sent";
    EXPECT_TRUE(Trace::has(all, 1, 0xF6)) << "the layer write of the open is traced";
    EXPECT_TRUE(Trace::has(all, 0, 0xF5)) << "and its confirmation";

    // After the disconnect the callback is no longer called, although the callback stays set.
    ASSERT_EQ(tessel_ap_packet_trace_disconnect(handle_), 0);
    trace.entries.clear();
    ev_.events.clear();
    ASSERT_EQ(tessel_ap_send(handle_, kGroupWrite.data(), static_cast<uint32_t>(kGroupWrite.size())), 0);
    // The send's transmit notification comes before its confirm event on the same thread.
    ASSERT_TRUE(ev_.sawEvent(10));
    EXPECT_FALSE(Trace::has(trace.entries.items(), 1, 0x11)) << "nothing traced after the disconnect";
}
