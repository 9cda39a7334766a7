// The RF link without a stick: a closed link refuses and drops, the fixed answers of the
// RF diagnostics and physical layer, the library event and error logging, and the exit
// status when no KNX USB interface can be opened.
#include "KnxMsg.h"
#include "KnxRfBuf.h"
#include "KnxRfDiag.h"
#include "KnxRfLl.h"
#include "KnxRfPl.h"
#include "KnxTesselAccess.h"
#include "SimFixture.h"
#include "support/TraceCapture.h"

#include "brisk/tessel_brisk.h"

#include <Poco/AutoPtr.h>
#include <Poco/Channel.h>
#include <Poco/Logger.h>
#include <Poco/Message.h>

#include <gtest/gtest.h>

#include <array>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

// A valid L_Data.req stack message: group write with the RF slot.
std::array<std::uint8_t, KNXMSG_SIZE> GroupWriteMessage()
{
    // The array is value-initialised, so every byte after the frame stays zero.
    std::array<std::uint8_t, KNXMSG_SIZE> p{};
    const std::uint8_t frame[] = {0x11, 10, 0x02, 0x08, 0x00, 0, 0, 0, 0, 0, 0, 0xFF,
                                  0xBC, 0xE0, 0x00, 0x00, 0x0A, 0x03, 0x01, 0x00, 0x81};
    // Byte 0 holds the frame length (21 here, counted by sizeof) and the frame follows from byte
    // 1; the tests below pass the whole array to KnxRfLl_Write but split it into data and length
    // for KnxRfLl_OnTelegramReceived.
    p[0] = sizeof frame;
    std::copy(std::begin(frame), std::end(frame), p.begin() + 1);
    return p;
}

// Link state is global to the library, so each test here starts by forcing the link closed and
// emptying the trace; without this an earlier test could leave a port open or trace text behind.
class KnxRfLlClosedTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Take runs after Close so that whatever Close itself traced is discarded before the test
        // body checks the trace.
        KnxRfLl_Close();
        m_trace.Take();
    }
    TraceCapture m_trace;
};

TEST_F(KnxRfLlClosedTest, ClosedLinkRefusesWritesAndDropsFrames)
{
    EXPECT_FALSE(KnxRfLl_IsOpen());
    EXPECT_EQ(KnxRfLl_GetMode(), 0xFF);
    const auto msg = GroupWriteMessage();
    // A write on a closed port returns 2 and traces exactly one line; the full text is compared,
    // so any change to the message fails here.
    EXPECT_EQ(KnxRfLl_Write(msg.data()), 2);
    EXPECT_EQ(m_trace.Take(), "KnxRfLl_Write(): Port not open\n");

    // The frame goes in without its length byte and with no user pointer, the same split a
    // received telegram would use.
    KnxRfLl_OnTelegramReceived(msg.data() + 1, msg[0], nullptr);
    EXPECT_TRUE(KnxRfLl_IsIdle()) << "nothing is queued while the link is closed";
    std::array<std::uint8_t, KNXMSG_SIZE> pRead{};
    // Read returns false because the closed link queued nothing from the telegram above.
    EXPECT_FALSE(KnxRfLl_Read(pRead.data()));
}

TEST_F(KnxRfLlClosedTest, OnlyLinkLayerModeOpens)
{
    // Each rejected mode must trace the same line once and leave the link closed with mode 0xFF;
    // taking the trace on every pass keeps one attempt's line from being counted against the next.
    for (std::uint8_t nMode : {1, 2, 0xFF}) {
        EXPECT_FALSE(KnxRfLl_Init(nMode)) << int(nMode);
        EXPECT_EQ(m_trace.Take(), "KnxRfLl_Init(): Comm mode not valid\n");
        EXPECT_FALSE(KnxRfLl_IsOpen());
        EXPECT_EQ(KnxRfLl_GetMode(), 0xFF);
    }
}

TEST_F(KnxRfLlClosedTest, AddressChangesWithoutAPortFail)
{
    // Without a port, both address setters fail and each traces its own failure line.
    EXPECT_FALSE(KnxRfLl_SetIndividualAddress(0x7A5B));
    EXPECT_EQ(m_trace.Take(), "KnxRfLl_SetIndividualAddress(): Failed to set local IA.\n");
    const std::uint8_t pDoa[6] = {0x7A, 0x5B, 0x01, 0x02, 0x03, 0x04};
    EXPECT_FALSE(KnxRfLl_SetDomainAddress(pDoa));
    EXPECT_EQ(m_trace.Take(), "KnxRfLl_SetDomainAddress(): Failed to set local DA.\n");
}

TEST_F(KnxRfLlClosedTest, ClosingAClosedLinkIsQuiet)
{
    // Closing with nothing open succeeds and traces nothing, and the same holds for the access
    // layer below, so a second Close anywhere is harmless.
    EXPECT_TRUE(KnxRfLl_Close()) << "no port, no handler to remove";
    EXPECT_EQ(m_trace.Take(), "");
    EXPECT_FALSE(KnxRfLl_IsOpen());
    EXPECT_TRUE(KnxTesselAccess_Close()) << "no port: nothing to close";
    EXPECT_EQ(m_trace.Take(), "");
}

// No fixture runs here, so these answers must hold whatever state earlier tests left the link in.
TEST(KnxRfFixedAnswers, WhatTheUsbStickCannotTell)
{
    EXPECT_TRUE(KnxRfLl_IsSendBufferFree());
    // Retransmission mode is refused in both directions and reads back false.
    EXPECT_FALSE(KnxRfLl_SetRetransMode(true));
    EXPECT_FALSE(KnxRfLl_SetRetransMode(false));
    EXPECT_FALSE(KnxRfLl_GetRetransMode());
    EXPECT_TRUE(KnxRfDiag_Init());
    EXPECT_TRUE(KnxRfDiag_WasTraffic());
    EXPECT_FALSE(KnxRfDiag_WasError());
    const std::uint8_t pFilter[3] = {0x11, 0x05, 0x01};
    EXPECT_TRUE(KnxRfDiag_SetSourceFilter(0, pFilter));
    // Marker bytes are placed in the buffer so the test can show that GetLinkQuality reports
    // success without writing into it.
    std::uint8_t pQuality[4] = {0xA1, 0xA2, 0xA3, 0xA4};
    EXPECT_TRUE(KnxRfDiag_GetLinkQuality(1, pQuality));
    EXPECT_EQ(pQuality[0], 0xA1);
    EXPECT_EQ(pQuality[3], 0xA4) << "the entry stays as the caller prepared it";
    // All three RSSI readings come back as zero.
    EXPECT_EQ(KnxRfPl_GetRssiNoise(), 0);
    EXPECT_EQ(KnxRfPl_GetRssiLast(), 0);
    EXPECT_EQ(KnxRfPl_GetRssiNow(), 0);
}

// Collects what is logged on the library's "tessel.brisk" logger while it lives.
class LibraryLog {
public:
    // Takes the process-wide "tessel.brisk" logger, saves its level for the destructor, installs a
    // capturing channel and lowers the level to trace so messages of every priority reach the
    // channel.
    LibraryLog() : m_rLogger(Poco::Logger::get("tessel.brisk")), m_nOldLevel(m_rLogger.getLevel())
    {
        m_pChannel = new Channel;
        m_rLogger.setChannel(m_pChannel);
        m_rLogger.setLevel(Poco::Message::PRIO_TRACE);
    }
    ~LibraryLog()
    {
        // The level saved by the constructor is put back before tessel_logger_console is called.
        m_rLogger.setLevel(m_nOldLevel);
        tessel_logger_console();
    }
    // Copying is deleted because each copy's destructor would restore the level and call
    // tessel_logger_console again.
    LibraryLog(const LibraryLog&) = delete;
    LibraryLog& operator=(const LibraryLog&) = delete;

    // (priority, text) of each message since the last call.
    std::vector<std::pair<int, std::string>> Take() { return m_pChannel->Take(); }

private:
    // log and Take can run on different threads, so both lock the same mutex around m_lines.
    class Channel : public Poco::Channel {
    public:
        void log(const Poco::Message& msg) override
        {
            std::lock_guard lock(m_mutex);
            m_lines.emplace_back(static_cast<int>(msg.getPriority()), msg.getText());
        }
        std::vector<std::pair<int, std::string>> Take()
        {
            std::lock_guard lock(m_mutex);
            // std::exchange returns the collected lines and leaves an empty vector, so each Take
            // sees only messages logged since the previous one.
            return std::exchange(m_lines, {});
        }

    private:
        std::mutex m_mutex;
        std::vector<std::pair<int, std::string>> m_lines;
    };

    Poco::Logger& m_rLogger;
    int m_nOldLevel;
    // The AutoPtr owns the reference from the constructor's new; the logger holds its own
    // reference after setChannel.
    Poco::AutoPtr<Channel> m_pChannel;
};

TEST(KnxRfLibraryCallbacks, EventsAreLoggedByName)
{
    LibraryLog log;
    // Event 12 must log nothing, while 13 and 0xFFFFFFFF show that numbers above 12 fall back to
    // one generic text.
    const std::pair<std::uint32_t, const char*> cases[] = {
        {0, "Access Port Error"},        {1, "Access Port Opening"},       {2, "Access Port Opened"},
        {3, "Access Port Closing"},      {4, "Access Port Closed"},        {5, "Access Port Terminated"},
        {6, "KNX Bus Connected"},        {7, "KNX Bus Disconnected"},      {8, "Local Device Reset"},
        {9, "Telegram Indication"},      {10, "Telegram Confirm"},         {11, "Telegram Confirm Timeout"},
        {12, nullptr},                   {13, "Unknown tessel event"},     {0xFFFFFFFF, "Unknown tessel event"},
    };
    for (const auto& [nEvent, sText] : cases) {
        KnxRfLl_OnEvent(1, nEvent, nullptr);
        // Draining after every event keeps lines from one event out of the next event's check.
        const auto lines = log.Take();
        if (sText == nullptr) {
            EXPECT_TRUE(lines.empty()) << "event " << nEvent;
            continue;
        }
        // ASSERT ends the test on a wrong count, so lines[0] is never read from an empty vector.
        ASSERT_EQ(lines.size(), 1u) << "event " << nEvent;
        EXPECT_EQ(lines[0].first, Poco::Message::PRIO_INFORMATION) << "event " << nEvent;
        EXPECT_EQ(lines[0].second, sText);
    }
}

TEST(KnxRfLibraryCallbacks, ErrorsAreLoggedWithTheirTextButTimeoutsAreNot)
{
    // Records a text for code 7 (unknown handle) before the log is watched.
    ASSERT_EQ(tessel_ap_close(0x7FFF0000), 7);
    LibraryLog log;
    // Code 3 must log nothing, code 7 logs the prefix followed by the text recorded above, and the
    // unknown code 0x5555 logs the prefix with nothing after it.
    const std::pair<int, const char*> cases[] = {
        {3, nullptr},
        {7, "tessel error: tesselAccess exception"},
        {0x5555, "tessel error: "},
    };
    for (const auto& [nCode, sText] : cases) {
        KnxTesselAccess_OnError(nCode, nullptr);
        const auto lines = log.Take();
        if (sText == nullptr) {
            EXPECT_TRUE(lines.empty()) << "code " << nCode;
            continue;
        }
        ASSERT_EQ(lines.size(), 1u) << "code " << nCode;
        // Every logged error uses error priority, unlike the information priority used for events.
        EXPECT_EQ(lines[0].first, Poco::Message::PRIO_ERROR);
        EXPECT_EQ(lines[0].second, sText);
    }
}

TEST(KnxTesselAccessDeathTest, NoInterfaceEndsTheProcessWith89)
{
    // The threadsafe style runs the child from a fresh start of the test binary instead of forking
    // the current process with whatever library threads it has.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // A directory that cannot exist, so no stick is found and nothing is left behind by the
    // child process, which ends without running destructors.
    const std::string sNowhere = "/proc/self/vardo-no-stick";
    ::setenv("VARDO_RFSIM", sNowhere.c_str(), 1);
    // USB enumeration is pointed at the same impossible directory, so no hiddev device can match.
    tessel::io::usb::UsbDriverEnumerator::instance().setHiddevPattern(sNowhere + "/hiddev*");
    // GetPort must end the process with status 89; the expected text is a regular expression
    // matched against stderr, hence the escaped parentheses.
    EXPECT_EXIT(KnxTesselAccess_GetPort(), ::testing::ExitedWithCode(89),
                "KnxTesselAccess_GetUsbStick\\(\\): Unable to open USB interface");
}

}  // namespace
