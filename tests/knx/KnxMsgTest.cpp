/*
 * Exercises the dispatcher that moves KNX frames through an up buffer, a down buffer and a delayed
 * down buffer, and hands them to the network, group transport, connected transport, application,
 * management, host and medium layers of a fake layer table. Each test either plants frames
 * straight into the buffers or queues them in FakeLayers. It then runs KnxMsg_Process one pass at
 * a time and checks the fake's call log, the raised events, the length byte of each buffer and the
 * captured trace. A zero length byte marks a buffer free. A consumer that rewrites the service
 * code keeps the message for the next pass, while one that leaves the code as it was lets the
 * message be dropped. A manual clock lets delays be stepped in milliseconds.
 */
#include "FakeLayers.h"
#include "FwkApi.h"
#include "FwkPwrMgm.h"
#include "FwkTm.h"
#include "KnxMsg.h"
#include "PfiTm.h"
#include "support/IdleLoop.h"
#include "support/TraceCapture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>

namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Fixture that wires the dispatcher to FakeLayers and a manual clock for each test, and puts the
// real clock and no table back afterwards.
class KnxMsgTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        PfiTm_UseManualClockForTest(0xFFFFFFF0);  // every deadline here crosses the counter's wrap
        // Timer and power management are initialised after the clock switch, so both start from
        // the manual time.
        FwkTm_Init();
        FwkPwrMgm_Init();
        FakeLayers::Reset();
        // The fake table is installed before KnxMsg_Init so that the init already runs against the
        // fakes.
        KnxMsg_SetLayersForTest(&FakeLayers::Table());
        KnxMsg_Init();
        // Discards whatever the setup traced, so each test's first Take sees only its own output.
        m_trace.Take();
    }
    void TearDown() override
    {
        // Detaching the table and initialising again clears all buffers, so nothing planted in one
        // test leaks into the next.
        KnxMsg_SetLayersForTest(nullptr);
        KnxMsg_Init();
        PfiTm_UseRealClockForTest();
    }

    static FakeLayers& Fake() { return FakeLayers::Get(); }
    // Up and Dn return the dispatcher's own buffers: writing through them acts as if a layer had
    // filled one, and zeroing KNXMSG_POS_LEN frees it.
    static std::uint8_t* Up() { return KnxMsg_GetUpBufferForTest(); }
    static std::uint8_t* Dn() { return KnxMsg_GetDnBufferForTest(); }
    // Copies the whole Msg record, including the bytes past the frame length.
    static void Plant(std::uint8_t* pBuffer, const Msg& m) { std::memcpy(pBuffer, m.data(), m.size()); }
    // Reads a full record back, so it can be compared with EXPECT_EQ against a frame built by
    // MakeFrame.
    static Msg Copy(const std::uint8_t* p)
    {
        Msg m;
        std::memcpy(m.data(), p, m.size());
        return m;
    }
    // The next wait of the main loop after this pass.
    static std::uint32_t NextYieldAfterPass()
    {
        // Enabling with 25 ms and yielding once loads that default. A pass that leaves work may
        // shorten it, and the value taken afterwards is the loop's next wait: 25 when idle, 0 when
        // work is pending.
        FwkPwrMgm_EnableYield(25);
        FwkPwrMgm_Yield();  // the loop's own wait: loads the default of 25 ms
        KnxMsg_Process();
        const ConsultOnly consult{"the message buffers"};
        return FwkPwrMgm_TakeNextYieldMsForTest();
    }

    // Collects the dispatcher's trace text; Take returns and clears it, and tests compare whole
    // strings, so "" means nothing was traced.
    TraceCapture m_trace;
};

// ---- the up direction -------------------------------------------------------------------

TEST_F(KnxMsgTest, ReceivedGroupTelegramClimbsOneLayerPerPass)
{
    // The frame arrives through the medium queue, so the first pass only fetches it. Each later
    // pass hands it to exactly one layer: network rewrites it, group transport rewrites it again,
    // and the application releases it.
    Fake().qMDisRead.push_back(MakeFrame(MC_L_DATA_IND));
    Fake().nlUp = RewriteTo(MC_N_DATA_GROUP_IND);
    Fake().tlgUp = RewriteTo(MC_T_DATA_GROUP_IND);
    Fake().alUp = Release();

    KnxMsg_Process();  // fetch only
    EXPECT_THAT(Fake().log, IsEmpty());
    // The fetched frame sits in the up buffer, so the dispatcher is not idle.
    EXPECT_FALSE(KnxMsg_IsIdle());
    KnxMsg_Process();
    EXPECT_THAT(Fake().log, ElementsAre("Nl.Up 0x29"));
    KnxMsg_Process();
    EXPECT_THAT(Fake().log, ElementsAre("Nl.Up 0x29", "Tlg.Up 0x3A"));
    KnxMsg_Process();
    EXPECT_THAT(Fake().log, ElementsAre("Nl.Up 0x29", "Tlg.Up 0x3A", "Al.Up 0x7A"));
    // Idle again once the application released it; nothing is traced, because every layer either
    // changed the code or released the message.
    EXPECT_TRUE(KnxMsg_IsIdle());
    EXPECT_EQ(m_trace.Take(), "");
}

// One case of the upward routing: a service code and the log entry of the layer expected to get
// it.
struct UpRoute {
    std::uint8_t nCode;
    const char* sConsumer;  // log entry of the consumer, or "" for nobody
};

class KnxMsgUpRouteTest : public KnxMsgTest, public ::testing::WithParamInterface<UpRoute> {};

// A consumer that leaves the code as it is has not taken the message: it is dropped at once.
TEST_P(KnxMsgUpRouteTest, GoesToItsLayerAndAnUntouchedMessageIsDropped)
{
    const UpRoute r = GetParam();
    // The frame is planted directly, so the first pass dispatches it without a fetch. The default
    // fakes leave the code as it is, so every case ends with a freed buffer and the untouched
    // trace, whether or not a layer saw the frame.
    Plant(Up(), MakeFrame(r.nCode));
    KnxMsg_Process();
    if (*r.sConsumer != '\0') {
        EXPECT_THAT(Fake().log, ElementsAre(r.sConsumer));
    } else {
        EXPECT_THAT(Fake().log, IsEmpty());
    }
    EXPECT_EQ(Up()[KNXMSG_POS_LEN], 0);
    EXPECT_EQ(m_trace.Take(), "KnxMsg_ProcessUpFrame(): Service untouched\n");
}

// The tested points probe the edges of each range: 0x29–0x2F go to network, 0x30 and 0x3E to group
// transport, 0x40–0x4F to connected transport, 0x70 and 0x7A to application and 0x80–0x9F to
// management. 0x10, 0x50, 0x6F, 0xA0, 0xCF, 0xF1 and 0xFC reach no layer.
INSTANTIATE_TEST_SUITE_P(ByCodeRange, KnxMsgUpRouteTest,
                         ::testing::Values(UpRoute{0x29, "Nl.Up 0x29"}, UpRoute{0x2E, "Nl.Up 0x2E"},
                                           UpRoute{0x2F, "Nl.Up 0x2F"}, UpRoute{0x30, "Tlg.Up 0x30"},
                                           UpRoute{0x3E, "Tlg.Up 0x3E"}, UpRoute{0x40, "Tlc.Up 0x40"},
                                           UpRoute{0x4F, "Tlc.Up 0x4F"}, UpRoute{0x70, "Al.Up 0x70"},
                                           UpRoute{0x7A, "Al.Up 0x7A"}, UpRoute{0x80, "Mgm.Up 0x80"},
                                           UpRoute{0x9F, "Mgm.Up 0x9F"}, UpRoute{0x10, ""}, UpRoute{0x50, ""},
                                           UpRoute{0x6F, ""}, UpRoute{0xA0, ""}, UpRoute{0xCF, ""},
                                           UpRoute{0xF1, ""}, UpRoute{0xFC, ""}));

// Connected transport rewrites the individual indication into a connected one. The buffer stays
// full, and the next pass routes the new code 0x89 to management, which releases it.
TEST_F(KnxMsgTest, AConsumerThatRewritesTheCodeKeepsTheMessageForTheNextPass)
{
    Plant(Up(), MakeFrame(MC_N_DATA_INDIVIDUAL_IND));
    Fake().tlcUp = RewriteTo(MC_T_DATA_CONNECTED_IND);
    KnxMsg_Process();
    EXPECT_EQ(Up()[KNXMSG_POS_CODE], MC_T_DATA_CONNECTED_IND);
    EXPECT_NE(Up()[KNXMSG_POS_LEN], 0);
    Fake().mgmUp = Release();
    KnxMsg_Process();
    EXPECT_THAT(Fake().log, ElementsAre("Tlc.Up 0x49", "Mgm.Up 0x89"));
    EXPECT_EQ(m_trace.Take(), "");
}

// Events are cleared for each code, so the count checks one event per message; the data pointer is
// the up buffer itself, and no layer is called.
TEST_F(KnxMsgTest, UserServiceCodesRaiseTheUserMessageEventAndAreFreed)
{
    for (std::uint8_t nCode : {0xD0, 0xD2, 0xE2, 0xEF}) {
        Fake().events.clear();
        Plant(Up(), MakeFrame(nCode));
        KnxMsg_Process();
        ASSERT_EQ(Fake().events.size(), 1u) << int(nCode);
        EXPECT_EQ(Fake().events[0].nCode, CB_MSG_USER_MSG);
        EXPECT_EQ(Fake().events[0].pData, Up());
        EXPECT_EQ(Up()[KNXMSG_POS_LEN], 0);
    }
    EXPECT_EQ(m_trace.Take(), "");
}

TEST_F(KnxMsgTest, LinkServiceRaisesItsEventWithTheControlFieldsThenGoesToManagement)
{
    Msg m = MakeFrame(MC_L_SERVICE_IND);
    Plant(Up(), m);
    std::uint8_t nCtrl1SeenByApp = 0;
    // The handler reads the control byte during the event, which proves the event fires while the
    // up buffer still holds the frame.
    Fake().onAppEvent = [&](std::uint16_t, void* p) { nCtrl1SeenByApp = *static_cast<std::uint8_t*>(p); };
    KnxMsg_Process();
    ASSERT_EQ(Fake().events.size(), 1u);
    EXPECT_EQ(Fake().events[0].nCode, CB_MSG_LL_SERV);
    // The event data points into the up buffer at the first control field, not at the start of the
    // record.
    EXPECT_EQ(Fake().events[0].pData, Up() + KNXMSG_POS_CTRL1);
    EXPECT_EQ(nCtrl1SeenByApp, m[KNXMSG_POS_CTRL1]);
    EXPECT_THAT(Fake().log, ElementsAre("Mgm.Up 0x20"));
    EXPECT_EQ(Up()[KNXMSG_POS_LEN], 0);
    EXPECT_EQ(m_trace.Take(), "");
}

TEST_F(KnxMsgTest, ResetFromBelowEmptiesAllBuffersAndResetsTheTransportLayer)
{
    // A reset indication needs only length 1 and the code; the rest of the record stays zero.
    Msg reset{};
    reset[KNXMSG_POS_LEN] = 1;
    reset[KNXMSG_POS_CODE] = MC_M_RESET_IND;
    Plant(Up(), reset);
    Plant(Dn(), MakeFrame(MC_T_DATA_GROUP_REQ));
    const Msg delayed = MakeFrame(MC_N_DATA_BROADCAST_REQ);
    // A delay of 0 makes the delayed message due at once, so the reset has to wipe it before it
    // could go out.
    ASSERT_TRUE(KnxMsg_WriteDelayedDnMsg(delayed.data(), 0));

    KnxMsg_Process();

    // One pass re-initialises connected transport once and raises the bus reset event with no
    // data. It also empties the up, down and delayed buffers.
    EXPECT_EQ(Fake().nTlcInits, 1);
    ASSERT_EQ(Fake().events.size(), 1u);
    EXPECT_EQ(Fake().events[0].nCode, CB_MSG_BUS_RESET);
    EXPECT_EQ(Fake().events[0].pData, nullptr);
    EXPECT_TRUE(KnxMsg_IsIdle());
    EXPECT_THAT(Fake().log, IsEmpty());  // the group request was dropped, not dispatched
    EXPECT_EQ(m_trace.Take(), "");
}

// A message the application queues in answer to the reset event is not wiped by the reset.
TEST_F(KnxMsgTest, MessageQueuedInAnswerToTheResetEventSurvives)
{
    Msg reset{};
    reset[KNXMSG_POS_LEN] = 1;
    reset[KNXMSG_POS_CODE] = MC_M_RESET_IND;
    Plant(Up(), reset);
    const Msg answer = MakeFrame(MC_M_USER_DATA_CONNECTED_REQ);
    bool_t bQueued = false;
    // The answer is written during the reset event, so it lands in the down buffer after the wipe.
    Fake().onAppEvent = [&](std::uint16_t nCode, void*) {
        if (nCode == CB_MSG_BUS_RESET) {
            bQueued = KnxMsg_WriteUserMsg(answer.data());
        }
    };
    Fake().mgmDn = RewriteTo(MC_T_DATA_CONNECTED_REQ);
    KnxMsg_Process();
    ASSERT_TRUE(bQueued);
    // Management handles the answer in the same pass and rewrites it, so it stays in the down
    // buffer with the new code.
    EXPECT_THAT(Fake().log, ElementsAre("Mgm.Dn 0x82"));
    EXPECT_EQ(Dn()[KNXMSG_POS_CODE], MC_T_DATA_CONNECTED_REQ);
}

TEST_F(KnxMsgTest, UpSourcesAreAskedTransportFirstThenMediumThenHost)
{
    // Each pass fetches only into a free up buffer, so the test zeroes the length between passes
    // to let the next source be asked.
    Fake().qTlcUp.push_back(MakeFrame(MC_T_CONNECT_IND));
    Fake().qMDisRead.push_back(MakeFrame(MC_L_DATA_IND));
    Fake().qHDisTll.push_back(MakeFrame(MC_T_DATA_INDIVIDUAL_IND));
    KnxMsg_Process();
    EXPECT_EQ(Up()[KNXMSG_POS_CODE], MC_T_CONNECT_IND);
    // The medium queue still holds its frame after the first pass: only one source is taken per
    // fetch.
    EXPECT_EQ(Fake().qMDisRead.size(), 1u);
    Up()[KNXMSG_POS_LEN] = 0;
    KnxMsg_Process();
    EXPECT_EQ(Up()[KNXMSG_POS_CODE], MC_L_DATA_IND);
    EXPECT_EQ(Fake().qHDisTll.size(), 1u);
    Up()[KNXMSG_POS_LEN] = 0;
    KnxMsg_Process();
    EXPECT_EQ(Up()[KNXMSG_POS_CODE], MC_T_DATA_INDIVIDUAL_IND);
}

// One case of a frame offered by the medium: its service code and whether the fetch accepts it.
struct MediumCode {
    std::uint8_t nCode;
    bool bAccepted;
};

class KnxMsgMediumCodeTest : public KnxMsgTest, public ::testing::WithParamInterface<MediumCode> {};

TEST_P(KnxMsgMediumCodeTest, OnlyLinkServicesFromTheMediumAreAccepted)
{
    const MediumCode c = GetParam();
    Msg m = MakeFrame(c.nCode);
    // The host queue also holds a frame, so a refused medium frame shows whether the same fetch
    // moves on to the host.
    Fake().qMDisRead.push_back(m);
    Fake().qHDisTll.push_back(MakeFrame(MC_T_DATA_INDIVIDUAL_IND));
    KnxMsg_Process();
    if (c.bAccepted) {
        // An accepted frame is copied into the up buffer unchanged, record for record.
        EXPECT_EQ(Copy(Up()), m);
        EXPECT_EQ(m_trace.Take(), "");
    } else {
        char sExpected[80];
        std::snprintf(sExpected, sizeof sExpected, "KnxMsg_FetchUpFrame: Unexpected service code: 0x%02X\n", c.nCode);
        EXPECT_EQ(m_trace.Take(), sExpected);
        // The fetch goes on with the host.
        EXPECT_EQ(Up()[KNXMSG_POS_CODE], MC_T_DATA_INDIVIDUAL_IND);
    }
}

// Accepted here are 0x20, 0x29, 0x2E, 0xE2 and 0xF0; refused are 0x2B, 0x2D, 0x11, 0x7A and 0xAB.
INSTANTIATE_TEST_SUITE_P(Codes, KnxMsgMediumCodeTest,
                         ::testing::Values(MediumCode{0x20, true}, MediumCode{0x29, true}, MediumCode{0x2E, true},
                                           MediumCode{0xE2, true}, MediumCode{0xF0, true}, MediumCode{0x2B, false},
                                           MediumCode{0x2D, false}, MediumCode{0x11, false},
                                           MediumCode{0x7A, false}, MediumCode{0xAB, false}));

// One malformed medium frame: its service code, the record length byte and the L field it carries.
struct BadLength {
    std::uint8_t nCode;
    std::uint8_t nLen;
    std::uint8_t nL;
};

class KnxMsgBadLengthTest : public KnxMsgTest, public ::testing::WithParamInterface<BadLength> {};

// The layers above read as many bytes as the length and L promise; a frame whose length does
// not fit the record or does not match its L never reaches them.
TEST_P(KnxMsgBadLengthTest, FrameFromTheMediumIsDropped)
{
    const BadLength b = GetParam();
    Msg m = MakeFrame(b.nCode);
    m[KNXMSG_POS_LEN] = b.nLen;
    m[KNXMSG_POS_L] = b.nL;
    Fake().qMDisRead.push_back(m);
    // The fetch rejects the frame, traces its length and leaves the up buffer free. The second
    // pass checks that no layer ever saw it.
    KnxMsg_Process();
    EXPECT_EQ(Up()[KNXMSG_POS_LEN], 0);
    EXPECT_EQ(m_trace.Take(), "KnxMsg_FetchUpFrame: Invalid frame length: " + std::to_string(b.nLen) + "\n");
    KnxMsg_Process();
    EXPECT_THAT(Fake().log, IsEmpty());
}

// Lengths 78, 200 and 255 lie beyond the 77 of the longest accepted frame. Lengths 22, 19 and 21
// are paired with an L that does not match them, for codes from three layers' ranges.
INSTANTIATE_TEST_SUITE_P(Lengths, KnxMsgBadLengthTest,
                         ::testing::Values(BadLength{0x29, 22, 1}, BadLength{0x29, 19, 0xFF},
                                           BadLength{0x2E, 21, 3}, BadLength{0x29, 78, 58},
                                           BadLength{0x29, 255, 235}, BadLength{0x20, 78, 1},
                                           BadLength{0xE2, 200, 1}));

TEST_F(KnxMsgTest, LongestReceivedFrameIsAccepted)
{
    // 57 data bytes give a length of 77, the largest the fetch takes from the medium; it is copied
    // whole, with no trace.
    Msg m = MakeFrame(MC_L_DATA_IND, 0x1101, 0x0A01, 57);
    ASSERT_EQ(m[KNXMSG_POS_LEN], 77);
    Fake().qMDisRead.push_back(m);
    KnxMsg_Process();
    EXPECT_EQ(Copy(Up()), m);
    EXPECT_EQ(m_trace.Take(), "");
}

// ---- the down direction -----------------------------------------------------------------

TEST_F(KnxMsgTest, LinkRequestWithoutSourceLeavesWithTheOwnAddress)
{
    // A zero source address is replaced with the device's own address 0x1105 before the frame goes
    // to the medium. A non-zero source goes out as it was built.
    Plant(Dn(), MakeFrame(MC_L_DATA_REQ, 0x0000));
    KnxMsg_Process();
    Plant(Dn(), MakeFrame(MC_L_DATA_REQ, 0x2203));
    KnxMsg_Process();
    ASSERT_EQ(Fake().medium.size(), 2u);
    EXPECT_EQ(Fake().medium[0][KNXMSG_POS_SRC], 0x11);
    EXPECT_EQ(Fake().medium[0][KNXMSG_POS_SRC + 1], 0x05);
    EXPECT_EQ(Fake().medium[1], MakeFrame(MC_L_DATA_REQ, 0x2203));
    // A successful write frees the down buffer.
    EXPECT_EQ(Dn()[KNXMSG_POS_LEN], 0);
    EXPECT_EQ(m_trace.Take(), "");
}

TEST_F(KnxMsgTest, BusyMediumKeepsTheFrameForTheNextPassAndAnErrorDropsIt)
{
    Plant(Dn(), MakeFrame(MC_L_DATA_REQ));
    // The medium answers from this script, one result per write: 1 keeps the frame for another
    // pass and 0 sends and frees it, so the log shows three attempts.
    Fake().mediumResults = {1, 1, 0};
    KnxMsg_Process();
    KnxMsg_Process();
    EXPECT_NE(Dn()[KNXMSG_POS_LEN], 0);
    KnxMsg_Process();
    EXPECT_THAT(Fake().log, ElementsAre("Medium 0x11", "Medium 0x11", "Medium 0x11"));
    EXPECT_EQ(Dn()[KNXMSG_POS_LEN], 0);

    Plant(Dn(), MakeFrame(MC_MEDIA_REQ));
    // A result of 2 drops the frame after the busy attempt, also without the untouched trace.
    Fake().mediumResults = {1, 2};
    KnxMsg_Process();
    EXPECT_NE(Dn()[KNXMSG_POS_LEN], 0);
    KnxMsg_Process();
    EXPECT_EQ(Dn()[KNXMSG_POS_LEN], 0);
    EXPECT_EQ(m_trace.Take(), "");  // a kept frame is not "untouched"
}

TEST_F(KnxMsgTest, MediaRequestGoesToTheMediumUnchanged)
{
    // Unlike a link request, a media request with a zero source reaches the medium unchanged.
    Msg m = MakeFrame(MC_MEDIA_REQ, 0x0000);
    Plant(Dn(), m);
    KnxMsg_Process();
    ASSERT_EQ(Fake().medium.size(), 1u);
    EXPECT_EQ(Fake().medium[0], m);
}

// One downward routing case: the code, the expected log entry, and the trace the drop leaves.
struct DnRoute {
    std::uint8_t nCode;
    const char* sConsumer;
    const char* sTrace;
};

class KnxMsgDnRouteTest : public KnxMsgTest, public ::testing::WithParamInterface<DnRoute> {};

TEST_P(KnxMsgDnRouteTest, GoesToItsLayerAndAnUntouchedMessageIsDropped)
{
    const DnRoute r = GetParam();
    Plant(Dn(), MakeFrame(r.nCode));
    KnxMsg_Process();
    if (*r.sConsumer != '\0') {
        EXPECT_THAT(Fake().log, ElementsAre(r.sConsumer));
    } else {
        EXPECT_THAT(Fake().log, IsEmpty());
    }
    EXPECT_EQ(Dn()[KNXMSG_POS_LEN], 0);
    EXPECT_EQ(m_trace.Take(), r.sTrace);
}

// Traced when a layer got the message but left its code as it was.
constexpr const char* g_csUntouched = "KnxMsg_ProcessDownFrame(): Service untouched\n";
// Traced when no layer owns the code at all.
constexpr const char* g_csUnknownDest = "Error: Unknown dest. in StackDown\n";

// Network takes 0x21 and 0x2C, group transport 0x32 and 0x33, connected transport 0x41 and 0x4C,
// and management 0x81 and 0x9F. 0x50, 0x7A, 0xD1 and 0xF6 have no downward owner, although 0x7A
// goes to the application upward.
INSTANTIATE_TEST_SUITE_P(
    ByCodeRange, KnxMsgDnRouteTest,
    ::testing::Values(DnRoute{0x21, "Nl.Dn 0x21", g_csUntouched}, DnRoute{0x2C, "Nl.Dn 0x2C", g_csUntouched},
                      DnRoute{0x32, "Tlg.Dn 0x32", g_csUntouched}, DnRoute{0x33, "Tlg.Dn 0x33", g_csUntouched},
                      DnRoute{0x41, "Tlc.Dn 0x41", g_csUntouched}, DnRoute{0x4C, "Tlc.Dn 0x4C", g_csUntouched},
                      DnRoute{0x81, "Mgm.Dn 0x81", g_csUntouched}, DnRoute{0x9F, "Mgm.Dn 0x9F", g_csUntouched},
                      DnRoute{0x50, "", g_csUnknownDest}, DnRoute{0x7A, "", g_csUnknownDest},
                      DnRoute{0xD1, "", g_csUnknownDest}, DnRoute{0xF6, "", g_csUnknownDest}));

TEST_F(KnxMsgTest, HostThatOwnsTheTransportLayerTakesTheManagementRequests)
{
    // With the host accepting, connected and individual transport requests go to the host instead
    // of connected transport, and each is freed.
    Fake().bHDisAccepts = true;
    for (std::uint8_t nCode : {MC_T_DATA_CONNECTED_REQ, MC_T_DATA_INDIVIDUAL_REQ}) {
        Plant(Dn(), MakeFrame(nCode));
        KnxMsg_Process();
        EXPECT_EQ(Dn()[KNXMSG_POS_LEN], 0);
    }
    Plant(Dn(), MakeFrame(MC_T_DATA_BROADCAST_REQ));
    // A broadcast request still goes to connected transport, which the log's third entry confirms.
    Fake().tlcDn = RewriteTo(MC_N_DATA_BROADCAST_REQ);
    KnxMsg_Process();
    EXPECT_THAT(Fake().log, ElementsAre("Host 0x41", "Host 0x4A", "Tlc.Dn 0x4C"));
    EXPECT_EQ(m_trace.Take(), "");

    // A host that refuses leaves the request untouched, and it is dropped.
    Fake().nHDisWriteResult = 2;
    Plant(Dn(), MakeFrame(MC_T_DATA_CONNECTED_REQ));
    KnxMsg_Process();
    EXPECT_EQ(Dn()[KNXMSG_POS_LEN], 0);
    EXPECT_EQ(m_trace.Take(), g_csUntouched);
}

// A busy host (its send buffer still waits for the tool's acknowledgement) must not lose the
// management's response: it stays in the down buffer and goes out once the host takes it.
TEST_F(KnxMsgTest, BusyHostKeepsTheRequestUntilItTakesIt)
{
    Fake().bHDisAccepts = true;
    // A host result of 1 keeps the request: two passes leave the same length and no trace, and
    // each attempt shows in the log.
    Fake().nHDisWriteResult = 1;
    const Msg m = MakeFrame(MC_T_DATA_CONNECTED_REQ);
    Plant(Dn(), m);
    KnxMsg_Process();
    KnxMsg_Process();
    EXPECT_EQ(Dn()[KNXMSG_POS_LEN], m[KNXMSG_POS_LEN]);
    EXPECT_EQ(m_trace.Take(), "");
    // Result 0 lets the third attempt go through and frees the buffer.
    Fake().nHDisWriteResult = 0;
    KnxMsg_Process();
    EXPECT_EQ(Dn()[KNXMSG_POS_LEN], 0);
    EXPECT_THAT(Fake().log, ElementsAre("Host 0x41", "Host 0x41", "Host 0x41"));
    EXPECT_EQ(m_trace.Take(), "");
}

// The medium tag at byte 76 and the RF block would overwrite frame data of longer frames.
TEST_F(KnxMsgTest, FrameTooLongOrInconsistentForTheMediumIsDroppedNotSent)
{
    // 56 data bytes give length 76, which is refused downward even though 77 is accepted upward.
    Msg m = MakeFrame(MC_L_DATA_REQ, 0x1101, 0x0A01, 56);
    ASSERT_EQ(m[KNXMSG_POS_LEN], 76);
    Plant(Dn(), m);
    KnxMsg_Process();
    EXPECT_EQ(m_trace.Take(), "KnxMsg_ProcessDownFrame(): Frame too long: 76\n");

    m = MakeFrame(MC_MEDIA_REQ);
    m[KNXMSG_POS_LEN] = 77;
    Plant(Dn(), m);
    KnxMsg_Process();
    EXPECT_EQ(m_trace.Take(), "KnxMsg_ProcessDownFrame(): Frame too long: 77\n");

    // L is raised to 9 on a frame built with 3 data bytes, so its length of 23 no longer matches
    // and the frame is refused; nothing reaches the medium.
    m = MakeFrame(MC_L_DATA_REQ, 0x1101, 0x0A01, 3);
    m[KNXMSG_POS_L] = 9;
    Plant(Dn(), m);
    KnxMsg_Process();
    EXPECT_EQ(m_trace.Take(), "KnxMsg_ProcessDownFrame(): Invalid frame length: 23\n");
    EXPECT_THAT(Fake().medium, IsEmpty());
    EXPECT_EQ(Dn()[KNXMSG_POS_LEN], 0);

    // 55 data bytes (length 75) is the longest frame shown to go out.
    Plant(Dn(), MakeFrame(MC_L_DATA_REQ, 0x1101, 0x0A01, 55));
    KnxMsg_Process();
    EXPECT_EQ(Fake().medium.size(), 1u);
}

TEST_F(KnxMsgTest, TransportControlFrameReachesTheMediumInTheSamePass)
{
    // Connected transport supplies the frame and network turns it into a link request, which is
    // written to the medium within the same pass.
    Fake().qTlcDn.push_back(MakeFrame(MC_N_DATA_INDIVIDUAL_REQ));
    Fake().qMgmDn.push_back(MakeFrame(MC_T_DATA_CONNECTED_REQ));
    Fake().nlDn = RewriteTo(MC_L_DATA_REQ);
    KnxMsg_Process();
    EXPECT_THAT(Fake().log, ElementsAre("Nl.Dn 0x21", "Medium 0x11"));
    // The buffer was free again, so the management response was taken in the same pass.
    EXPECT_EQ(Dn()[KNXMSG_POS_CODE], MC_T_DATA_CONNECTED_REQ);
    EXPECT_EQ(m_trace.Take(), "");
}

TEST_F(KnxMsgTest, TransportControlFrameOnABusyMediumStopsTheFetch)
{
    Fake().qTlcDn.push_back(MakeFrame(MC_N_DATA_INDIVIDUAL_REQ));
    Fake().qMgmDn.push_back(MakeFrame(MC_T_DATA_CONNECTED_REQ));
    Fake().nlDn = RewriteTo(MC_L_DATA_REQ);
    // A busy medium keeps the link request in the down buffer, so the fetch stops before asking
    // management; the next pass retries and sends it.
    Fake().mediumResults = {1};
    KnxMsg_Process();
    EXPECT_EQ(Dn()[KNXMSG_POS_CODE], MC_L_DATA_REQ);
    EXPECT_EQ(Fake().qMgmDn.size(), 1u);
    KnxMsg_Process();  // the retry
    EXPECT_EQ(Fake().medium.size(), 1u);
    EXPECT_EQ(m_trace.Take(), "");
}

TEST_F(KnxMsgTest, ManagementResponsesWaitWhileTheTransportLayerAwaitsItsAcknowledgement)
{
    Fake().qMgmDn.push_back(MakeFrame(MC_T_DATA_CONNECTED_REQ));
    Fake().qAlDn.push_back(MakeFrame(MC_T_DATA_GROUP_REQ));
    // While connected transport waits, the management queue is skipped but the application queue
    // is still served.
    Fake().bTlcWaiting = true;
    KnxMsg_Process();
    EXPECT_EQ(Dn()[KNXMSG_POS_CODE], MC_T_DATA_GROUP_REQ);
    Dn()[KNXMSG_POS_LEN] = 0;
    KnxMsg_Process();
    EXPECT_EQ(Dn()[KNXMSG_POS_LEN], 0);
    EXPECT_EQ(Fake().qMgmDn.size(), 1u);
    // Once the wait ends, the next pass fetches the management response.
    Fake().bTlcWaiting = false;
    KnxMsg_Process();
    EXPECT_EQ(Dn()[KNXMSG_POS_CODE], MC_T_DATA_CONNECTED_REQ);
}

TEST_F(KnxMsgTest, ManagementGoesBeforeGroupTelegrams)
{
    // With both queues offering a frame, management is fetched first and the application queue
    // keeps its frame.
    Fake().qMgmDn.push_back(MakeFrame(MC_T_DATA_CONNECTED_REQ));
    Fake().qAlDn.push_back(MakeFrame(MC_T_DATA_GROUP_REQ));
    KnxMsg_Process();
    EXPECT_EQ(Dn()[KNXMSG_POS_CODE], MC_T_DATA_CONNECTED_REQ);
    EXPECT_EQ(Fake().qAlDn.size(), 1u);
}

// ---- the delayed buffer -----------------------------------------------------------------

TEST_F(KnxMsgTest, DelayedMessageIsDueAtItsTimeAndYieldsToEveryOtherSource)
{
    const Msg delayed = MakeFrame(MC_N_DATA_SYSTEMBROADCAST_REQ);
    // Set at 0xFFFFFFF0, the 100 ms deadline lies past the counter's wrap, and 99 ms later it is
    // not yet due.
    ASSERT_TRUE(KnxMsg_WriteDelayedDnMsg(delayed.data(), 100));
    PfiTm_AdvanceMsForTest(99);
    KnxMsg_Process();
    EXPECT_EQ(Dn()[KNXMSG_POS_LEN], 0);

    PfiTm_AdvanceMsForTest(1);  // due now, past the counter's wrap
    Fake().qAlDn.push_back(MakeFrame(MC_T_DATA_GROUP_REQ));
    Fake().qMgmDn.push_back(MakeFrame(MC_T_DATA_CONNECTED_REQ));
    Fake().qTlcDn.push_back(MakeFrame(MC_N_DATA_INDIVIDUAL_REQ));
    Fake().nlDn = Release();
    // A planted group request already occupies the down buffer, and three queues also offer
    // frames, so the delayed message competes with every other source.
    Plant(Dn(), MakeFrame(MC_T_DATA_GROUP_REQ));
    Fake().tlgDn = Release();
    std::vector<std::uint8_t> taken;
    // Each pass that leaves a full down buffer has its code recorded and the buffer freed, as a
    // consumer would.
    for (int i = 0; i < 4; ++i) {
        KnxMsg_Process();
        if (Dn()[KNXMSG_POS_LEN] != 0) {
            taken.push_back(Dn()[KNXMSG_POS_CODE]);
            Dn()[KNXMSG_POS_LEN] = 0;
        }
    }
    // Pass 1 dispatches the busy buffer; pass 2 pushes the transport frame (released on its way)
    // and takes the management response; then the group telegram; the delayed message last.
    EXPECT_THAT(taken, ElementsAre(MC_T_DATA_CONNECTED_REQ, MC_T_DATA_GROUP_REQ, MC_N_DATA_SYSTEMBROADCAST_REQ));
    // After four passes every source, including the delayed buffer, is drained.
    EXPECT_TRUE(KnxMsg_IsIdle());
    EXPECT_EQ(m_trace.Take(), "");
}

TEST_F(KnxMsgTest, IdleLoopWakesWhenTheDelayedMessageIsDue)
{
    ASSERT_TRUE(KnxMsg_WriteDelayedDnMsg(MakeFrame(MC_N_DATA_SYSTEMBROADCAST_REQ).data(), 700));
    // The run returns 700, which equals the delay: the idle loop wakes at the deadline.
    EXPECT_EQ(RunIdleUntil(KnxMsg_Process, [] { return Dn()[KNXMSG_POS_LEN] != 0; }, 10000), 700u);
}

TEST_F(KnxMsgTest, DelayedMessageBuiltInPlace)
{
    // The delayed buffer is filled in place and then passed to the write as its own source.
    std::uint8_t* p = KnxMsg_GetDelayedDnBufferFree();
    ASSERT_NE(p, nullptr);
    const Msg m = MakeFrame(MC_N_DATA_BROADCAST_REQ);
    std::memcpy(p, m.data(), m.size());
    ASSERT_TRUE(KnxMsg_WriteDelayedDnMsg(p, 10));
    // Once written, the buffer is reported used and no longer offered as free; the refusal is
    // traced.
    EXPECT_EQ(KnxMsg_GetDelayedDnBufferUsed(), p);
    EXPECT_EQ(KnxMsg_GetDelayedDnBufferFree(), nullptr);
    EXPECT_EQ(m_trace.Take(), "KnxMsg_GetDelayedDnBufferFree(): Delayed buffer not free\n");
    PfiTm_AdvanceMsForTest(10);
    KnxMsg_Process();
    // When due, the message is moved into the down buffer whole and the delayed buffer is free
    // again.
    EXPECT_EQ(Copy(Dn()), m);
    EXPECT_EQ(KnxMsg_GetDelayedDnBufferUsed(), nullptr);
    EXPECT_EQ(m_trace.Take(), "KnxMsg_GetDelayedDnBufferUsed(): Delayed buffer free\n");
}

TEST_F(KnxMsgTest, DelayedBufferRefusals)
{
    std::uint8_t* p = KnxMsg_GetDelayedDnBufferFree();
    // The fresh buffer holds no frame, so writing it is refused as empty.
    EXPECT_FALSE(KnxMsg_WriteDelayedDnMsg(p, 10));
    EXPECT_EQ(m_trace.Take(), "KnxMsg_WriteDelayedDnMsg(): Buffer empty\n");

    const Msg first = MakeFrame(MC_N_DATA_BROADCAST_REQ);
    const Msg second = MakeFrame(MC_N_DATA_SYSTEMBROADCAST_REQ);
    ASSERT_TRUE(KnxMsg_WriteDelayedDnMsg(first.data(), 10));
    // A second write while one is pending is refused, and the first message stays in place.
    EXPECT_FALSE(KnxMsg_WriteDelayedDnMsg(second.data(), 10));
    EXPECT_EQ(m_trace.Take(), "KnxMsg_WriteDelayedDnMsg(): Buffer not free\n");
    EXPECT_EQ(Copy(KnxMsg_GetDelayedDnBufferUsed()), first);

    // The first cancel clears the buffer silently; a second finds it empty and traces that.
    KnxMsg_CancelDelayedDnMsg();
    EXPECT_EQ(m_trace.Take(), "");
    KnxMsg_CancelDelayedDnMsg();
    EXPECT_EQ(m_trace.Take(), "KnxMsg_CancelDelayedDnMsg(): Delayed buffer empty\n");
    PfiTm_AdvanceMsForTest(10);
    KnxMsg_Process();
    // Nothing goes out at the old deadline after the cancel.
    EXPECT_EQ(Dn()[KNXMSG_POS_LEN], 0);
}

// An empty or oversized message would be reported as scheduled and never sent, or sent broken.
TEST_F(KnxMsgTest, DelayedWriteOfAnUnusableMessageFails)
{
    Msg m{};
    EXPECT_FALSE(KnxMsg_WriteDelayedDnMsg(m.data(), 0));
    EXPECT_EQ(m_trace.Take(), "KnxMsg_WriteDelayedDnMsg(): Buffer empty\n");
    m = MakeFrame(MC_N_DATA_BROADCAST_REQ);
    // A length of 78 is refused with its value traced.
    m[KNXMSG_POS_LEN] = 78;
    EXPECT_FALSE(KnxMsg_WriteDelayedDnMsg(m.data(), 0));
    EXPECT_EQ(m_trace.Take(), "KnxMsg_WriteDelayedDnMsg(): Invalid length: 78\n");
    // Writing the same oversized frame in place also fails, and the buffer is released rather than
    // left holding it.
    std::uint8_t* p = KnxMsg_GetDelayedDnBufferFree();
    std::memcpy(p, m.data(), m.size());
    EXPECT_FALSE(KnxMsg_WriteDelayedDnMsg(p, 0));
    EXPECT_EQ(KnxMsg_GetDelayedDnBufferFree(), p);  // dropped
    // A null source is refused, and the dispatcher stays idle throughout.
    EXPECT_FALSE(KnxMsg_WriteDelayedDnMsg(nullptr, 0));
    EXPECT_TRUE(KnxMsg_IsIdle());
}

// A delay of 2^31 ms or more would look like a deadline in the past and go out at once.
TEST_F(KnxMsgTest, VeryLongDelayIsNotTakenForAPastDeadline)
{
    const Msg m = MakeFrame(MC_N_DATA_BROADCAST_REQ);
    // After 1 ms plus 0x7FFFFFFE ms, 0x7FFFFFFF ms have passed in total, and each message is due
    // by then. Neither goes out after the first millisecond, even though 0xFFFFFFFF asks for far
    // longer.
    for (std::uint32_t nDelay : {0x80000001u, 0xFFFFFFFFu}) {
        ASSERT_TRUE(KnxMsg_WriteDelayedDnMsg(m.data(), nDelay));
        PfiTm_AdvanceMsForTest(1);
        KnxMsg_Process();
        EXPECT_EQ(Dn()[KNXMSG_POS_LEN], 0) << nDelay;
        PfiTm_AdvanceMsForTest(0x7FFFFFFE);
        KnxMsg_Process();
        EXPECT_EQ(Copy(Dn()), m) << nDelay;
        Dn()[KNXMSG_POS_LEN] = 0;
    }
}

// ---- user messages ------------------------------------------------------------------------

TEST_F(KnxMsgTest, UserMessageGoesDownOnTheNextPass)
{
    // The write copies the message straight into the down buffer, so Copy matches at once, before
    // any pass.
    const Msg m = MakeFrame(MC_M_USER_DATA_INDIVIDUAL_REQ);
    ASSERT_TRUE(KnxMsg_WriteUserMsg(m.data()));
    EXPECT_EQ(Copy(Dn()), m);
    const Msg other = MakeFrame(MC_M_USER_DATA_CONNECTED_REQ);
    // While that message waits, another write is refused and the first stays untouched.
    EXPECT_FALSE(KnxMsg_WriteUserMsg(other.data()));
    EXPECT_EQ(m_trace.Take(), "KnxMsg_WriteUserMsg(): Buffer not free\n");
    EXPECT_EQ(Copy(Dn()), m);
    // The next pass gives the message to management, which rewrites it.
    Fake().mgmDn = RewriteTo(MC_T_DATA_INDIVIDUAL_REQ);
    KnxMsg_Process();
    EXPECT_THAT(Fake().log, ElementsAre("Mgm.Dn 0x81"));
}

TEST_F(KnxMsgTest, UnusableUserMessageIsRefused)
{
    // A zero length and a length of 0xC0 (192) are each refused with the length traced, and null
    // with its own trace; nothing is left pending.
    Msg m{};
    EXPECT_FALSE(KnxMsg_WriteUserMsg(m.data()));
    EXPECT_EQ(m_trace.Take(), "KnxMsg_WriteUserMsg(): Invalid length: 0\n");
    m = MakeFrame(MC_M_USER_DATA_INDIVIDUAL_REQ);
    m[KNXMSG_POS_LEN] = 0xC0;
    EXPECT_FALSE(KnxMsg_WriteUserMsg(m.data()));
    EXPECT_EQ(m_trace.Take(), "KnxMsg_WriteUserMsg(): Invalid length: 192\n");
    EXPECT_FALSE(KnxMsg_WriteUserMsg(nullptr));
    EXPECT_EQ(m_trace.Take(), "KnxMsg_WriteUserMsg(): No message\n");
    EXPECT_TRUE(KnxMsg_IsIdle());
}

// ---- pending jobs -------------------------------------------------------------------------

TEST_F(KnxMsgTest, PendingWorkShortensTheNextYield)
{
    EXPECT_EQ(NextYieldAfterPass(), 25u);  // nothing to do

    Fake().qMDisRead.push_back(MakeFrame(MC_L_DATA_IND));
    EXPECT_EQ(NextYieldAfterPass(), 0u);  // fetched into the up buffer
    Up()[KNXMSG_POS_LEN] = 0;

    Fake().qAlDn.push_back(MakeFrame(MC_T_DATA_GROUP_REQ));
    EXPECT_EQ(NextYieldAfterPass(), 0u);  // a message in the down buffer
    Dn()[KNXMSG_POS_LEN] = 0;

    // A link request waiting for a busy medium does not spin the loop.
    Plant(Dn(), MakeFrame(MC_L_DATA_REQ));
    Fake().mediumResults = {1};
    Fake().bSendBufferFree = false;
    EXPECT_EQ(NextYieldAfterPass(), 25u);
    // With a free send buffer the retry is worth doing at once, so the wait drops to 0.
    Fake().bSendBufferFree = true;
    Fake().mediumResults = {1};
    EXPECT_EQ(NextYieldAfterPass(), 0u);
    Dn()[KNXMSG_POS_LEN] = 0;

    // A management response that may be fetched next pass.
    Fake().bMgmIdle = false;
    EXPECT_EQ(NextYieldAfterPass(), 0u);
    Fake().bTlcWaiting = true;
    EXPECT_EQ(NextYieldAfterPass(), 25u);
}

TEST_F(KnxMsgTest, InitFreesEverything)
{
    Plant(Up(), MakeFrame(MC_L_DATA_IND));
    Plant(Dn(), MakeFrame(MC_L_DATA_REQ));
    const Msg m = MakeFrame(MC_N_DATA_BROADCAST_REQ);
    ASSERT_TRUE(KnxMsg_WriteDelayedDnMsg(m.data(), 5));
    EXPECT_FALSE(KnxMsg_IsIdle());
    // Init returns true and clears the up, down and delayed buffers alike.
    EXPECT_TRUE(KnxMsg_Init());
    EXPECT_TRUE(KnxMsg_IsIdle());
}

}  // namespace
