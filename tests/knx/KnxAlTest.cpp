/*
 * Tests the group-object application layer in isolation: each test plants an ETS download, brings
 * up tables, RAM, link control and the application layer, and then feeds frames in through
 * KnxAl_OnUpFrame and takes them out through KnxAl_GetDownFrame. Time runs on a manual clock that
 * PassAfter advances before running one timer cycle, so rate limiting and read-on-init delays can
 * be measured to the millisecond. Update events from the application entry are collected in
 * g_events as object numbers. The last test routes the same traffic through the message dispatch
 * with FakeLayers standing in for every other layer.
 */
#include "FakeLayers.h"
#include "FwkApi.h"
#include "FwkPwrMgm.h"
#include "FwkTm.h"
#include "KnxAl.h"
#include "KnxLc.h"
#include "KnxMem.h"
#include "KnxMsg.h"
#include "KnxRam.h"
#include "KnxTbl.h"
#include "PfiTm.h"
#include "mem/MemTestDir.h"
#include "support/EtsConfig.h"
#include "support/IdleLoop.h"
#include "support/TraceCapture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Configuration bit sets, read off their comments: communication is 0x04, read 0x08, write 0x10,
// transmit 0x40. CFG_ROI adds update 0x20 and read on init 0x80, and CFG_ALL 0xFC is all six bits.
// Object 3 of Standard() uses 0x0C, which is communication plus read without write.
constexpr std::uint8_t CFG_RWT = 0x5C;   // communication, read, write, transmit
constexpr std::uint8_t CFG_W = 0x14;     // communication, write
constexpr std::uint8_t CFG_T = 0x44;     // communication, transmit
constexpr std::uint8_t CFG_ROI = 0xE4;   // communication, read on init, transmit, update
constexpr std::uint8_t CFG_ALL = 0xFC;
// As used below, TYPE_BYTE objects hold 1 byte, TYPE_2BYTES 2 and TYPE_4BYTES 4, while a TYPE_BIT
// value travels in the low bits of the APCI byte.
constexpr std::uint8_t TYPE_BIT = 0, TYPE_BYTE = 7, TYPE_2BYTES = 8, TYPE_4BYTES = 10;

// Object numbers of the update events in arrival order; SetUp clears it.
std::vector<std::uint16_t> g_events;

// Only CB_AL_GO_UPD is recorded, and its pData is read as a pointer to the object number; every
// other code is ignored.
std::uint8_t RecordEvent(std::uint16_t nCode, void* pData)
{
    if (nCode == CB_AL_GO_UPD) {
        g_events.push_back(*static_cast<std::uint16_t*>(pData));
    }
    return 0;
}

// A group telegram as the group transport layer hands it up: destination = connection number.
Msg GroupFrame(std::uint8_t nCode, std::uint16_t nConnNo, std::uint8_t nApci, std::vector<std::uint8_t> data = {},
               std::uint8_t nCtrl1 = 0xBC)
{
    // L counts the APCI byte plus the data bytes, so an empty data list gives L = 1 with any short
    // value inside the APCI byte.
    Msg m = MakeFrame(nCode, 0x1201, nConnNo, static_cast<std::uint8_t>(1 + data.size()));
    m[KNXMSG_POS_CTRL1] = nCtrl1;
    // Clears the filler that MakeFrame put into TPCI, so the frame is an ordinary group telegram.
    m[KNXMSG_POS_TPCI] = 0x00;
    m[KNXMSG_POS_APCI] = nApci;
    std::copy(data.begin(), data.end(), m.begin() + KNXMSG_POS_DATA);
    // Zeroes the rest of the filler pattern, so no bytes beyond the given data look like value
    // bytes.
    std::fill(m.begin() + KNXMSG_POS_DATA + data.size(), m.end(), 0);
    return m;
}

class KnxAlTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The manual clock starts 16 ms short of the 32-bit wrap, so the timed tests run across
        // the wrap within their first passes.
        PfiTm_UseManualClockForTest(0xFFFFFFF0u);
        FwkTm_Init();
        FwkPwrMgm_Init();
        KnxRam_Close();
        ASSERT_TRUE(KnxMem_Init()) << m_trace.Take();
        g_events.clear();
        KnxAl_SetAppEntryForTest(RecordEvent);
    }
    void TearDown() override
    {
        // The application layer is closed before its hooks and the dispatch table are reset, and
        // the dispatch is re-initialised with the default layers, so the next test starts from its
        // defaults.
        KnxAl_Close();
        KnxAl_SetAppEntryForTest(nullptr);
        KnxMsg_SetLayersForTest(nullptr);
        KnxMsg_Init();
        KnxRam_Close();
        PfiTm_UseRealClockForTest();
    }
    // Default download: addresses 1/0/1 ... 1/0/4; objects on connection 1 and 2.
    void Start(EtsConfig sConfig)
    {
        if (!sConfig.nRatePeriodMs) {
            sConfig.nRatePeriodMs = 0;  // no limit unless a test asks for one
        }
        std::string sError;
        // Writes the download into memory; tables, RAM, link control and the application layer are
        // then initialised in that order from the planted data.
        ASSERT_TRUE(EtsConfig_Plant(sConfig, &sError)) << sError;
        KnxRam_Close();
        ASSERT_TRUE(KnxTbl_Init()) << m_trace.Take();
        ASSERT_TRUE(KnxRam_Init());
        KnxLc_Init();
        ASSERT_TRUE(KnxAl_Init()) << m_trace.Take();
        // Drops the start-up trace, so each test compares only the trace its own steps produce.
        m_trace.Take();
    }
    static EtsConfig Standard()
    {
        // Associations are {connection, object}. Connection 1 reaches objects 1 to 3, connection 2
        // reaches objects 4 and 6, connection 3 reaches object 5 and connection 4 reaches object
        // 6. Because {4, 6} comes before {2, 6}, object 6 sends on connection 4.
        return {{0x0801, 0x0802, 0x0803, 0x0804},
                {{1, 1}, {1, 2}, {1, 3}, {2, 4}, {3, 5}, {4, 6}, {2, 6}},
                {{CFG_RWT, TYPE_BYTE}, {CFG_W, TYPE_BYTE}, {0x0C, TYPE_BYTE}, {CFG_ALL, TYPE_2BYTES},
                 {CFG_T, TYPE_BIT}, {CFG_RWT, TYPE_4BYTES}}};
    }
    // Takes the frame by value, so the check reads the copy that the layer was handed and had to
    // free.
    static void Up(Msg m)
    {
        KnxAl_OnUpFrame(m.data());
        EXPECT_EQ(m[KNXMSG_POS_LEN], 0) << "the message is always freed";
    }
    // The next telegram the application layer sends, or an empty frame.
    static Msg Down()
    {
        Msg m{};
        // A failed fetch may leave bytes in m, so the frame is zeroed and a length of 0 reliably
        // means nothing was sent.
        if (!KnxAl_GetDownFrame(m.data())) {
            m.fill(0);
        }
        return m;
    }
    static std::vector<std::uint8_t> Value(std::uint16_t nGoNo)
    {
        // The buffer length comes from the object table, so the returned vector has exactly the
        // object's size.
        std::vector<std::uint8_t> v(KnxTbl_GetGoBufferLength(nGoNo));
        EXPECT_TRUE(KnxAl_GetValue(nGoNo, v.data(), false));
        return v;
    }
    // Destination address, high byte first.
    static std::uint16_t Dst(const Msg& m) { return static_cast<std::uint16_t>((m[KNXMSG_POS_DST] << 8) | m[KNXMSG_POS_DST + 1]); }
    // One main-loop pass nMs after the last.
    static Msg PassAfter(std::uint32_t nMs)
    {
        // The clock moves before the timer cycle runs, so timers due within nMs fire in this pass
        // and the frame they queue is taken right away.
        PfiTm_AdvanceMsForTest(nMs);
        FwkTm_UpdateCycle();
        return Down();
    }

    MemTestDir m_dir;
    TraceCapture m_trace;
};

// ---- receiving ------------------------------------------------------------------------

TEST_F(KnxAlTest, WriteReachesEveryWriteEnabledObjectOfTheConnection)
{
    Start(Standard());
    Up(GroupFrame(MC_T_DATA_GROUP_IND, 1, 0x80, {0x42}));
    // Objects 1 and 2 are write-enabled, so two events; object 3 (0x0C) lacks the write bit and
    // keeps 0.
    EXPECT_THAT(g_events, ElementsAre(1, 2));  // object 3 is not write-enabled
    EXPECT_THAT(Value(1), ElementsAre(0x42));
    EXPECT_THAT(Value(2), ElementsAre(0x42));
    EXPECT_THAT(Value(3), ElementsAre(0x00));
    EXPECT_EQ(KnxAl_GetRamFlags(1), GO_UPD_CHANGED);
    EXPECT_EQ(KnxAl_GetRamFlags(3), 0);
    EXPECT_EQ(KnxAl_GetUpdateCount(), 2);

    // The same value again: updated, not changed, and still an event.
    g_events.clear();
    Up(GroupFrame(MC_T_DATA_GROUP_IND, 1, 0x80, {0x42}));
    EXPECT_THAT(g_events, ElementsAre(1, 2));
    // The second write of an equal value sets GO_UPD_UPDATED instead of GO_UPD_CHANGED.
    EXPECT_EQ(KnxAl_GetRamFlags(1), GO_UPD_UPDATED);
    EXPECT_EQ(KnxAl_GetUpdateCount(), 2);
    EXPECT_THAT(m_trace.Take(), IsEmpty());
}

TEST_F(KnxAlTest, TelegramsThatDoNotFitTheObjectAreIgnored)
{
    Start(Standard());
    const struct {
        const char* sName;
        Msg m;
        const char* sTrace;
    } cases[] = {
        {"2-byte value for a 1-byte object", GroupFrame(MC_T_DATA_GROUP_IND, 1, 0x80, {0x12, 0x34}), ""},
        {"6-bit value for a 1-byte object", GroupFrame(MC_T_DATA_GROUP_IND, 1, 0x81), ""},
        {"response to an object without update flag", GroupFrame(MC_T_DATA_GROUP_IND, 1, 0x40, {0x11}), ""},
        {"unknown connection", GroupFrame(MC_T_DATA_GROUP_IND, 9, 0x80, {0x11}),
         "Any AssocRec table is empty or ConnNo is too high!\n"},
        {"no group service", GroupFrame(MC_T_DATA_GROUP_IND, 1, 0xC0, {0x11}), "Error: No group APCI\n"},
        {"read with data", GroupFrame(MC_T_DATA_GROUP_IND, 1, 0x00, {0x11}), "Error: Invalid length of APDU\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sName);
        Up(c.m);
        EXPECT_THAT(g_events, IsEmpty());
        EXPECT_THAT(Value(1), ElementsAre(0x00));
        EXPECT_EQ(KnxAl_GetRamFlags(1), 0);
        EXPECT_EQ(Down()[KNXMSG_POS_LEN], 0);
        EXPECT_EQ(m_trace.Take(), c.sTrace);
    }
}

TEST_F(KnxAlTest, ShortValuesUseTheLowBitsOfTheApci)
{
    Start({{0x0801}, {{1, 1}}, {{CFG_RWT, TYPE_BIT}}});
    // Low bits of APCI 0x81 give the value 0x01.
    Up(GroupFrame(MC_T_DATA_GROUP_IND, 1, 0x81));
    EXPECT_THAT(Value(1), ElementsAre(0x01));
    EXPECT_EQ(KnxAl_GetRamFlags(1), GO_UPD_CHANGED);
    Up(GroupFrame(MC_T_DATA_GROUP_IND, 1, 0x40));  // a response needs the update flag
    EXPECT_THAT(Value(1), ElementsAre(0x01));
}

TEST_F(KnxAlTest, ResponseUpdatesOnlyUpdateEnabledObjects)
{
    Start(Standard());
    // Connection 2 reaches objects 4 and 6, but only object 4 (CFG_ALL) has the update bit that a
    // response needs; object 6 is CFG_RWT.
    Up(GroupFrame(MC_T_DATA_GROUP_IND, 2, 0x40, {0xAB, 0xCD}));
    EXPECT_THAT(g_events, ElementsAre(4));
    EXPECT_THAT(Value(4), ElementsAre(0xAB, 0xCD));
}

TEST_F(KnxAlTest, MalformedMessagesAreDropped)
{
    Start(Standard());
    Msg m = GroupFrame(MC_T_DATA_GROUP_IND, 1, 0x80, {0x42});
    m[KNXMSG_POS_L] = 60;  // longer than the message
    Up(m);
    EXPECT_EQ(m_trace.Take(), "KnxAl_OnUpFrame(): Invalid frame length\n");
    Up(GroupFrame(0x7B, 1, 0x80, {0x42}));
    EXPECT_EQ(m_trace.Take(), "KnxAl_OnUpFrame(): Illegal service code\n");
    EXPECT_THAT(g_events, IsEmpty());
}

// ---- answering reads ------------------------------------------------------------------

TEST_F(KnxAlTest, ReadIsAnsweredOnceByTheFirstReadableObject)
{
    Start(Standard());
    const std::uint8_t v1 = 0x11, v3 = 0x33;
    ASSERT_TRUE(KnxAl_SetValue(1, &v1, false));
    ASSERT_TRUE(KnxAl_SetValue(3, &v3, false));
    // Objects 1 and 3 of connection 1 are readable and object 2 is not. Object 1 comes first, so
    // it answers with 0x11 and object 3 does not answer.
    Up(GroupFrame(MC_T_DATA_GROUP_IND, 1, 0x00, {}, 0xB4));
    const Msg r = Down();
    EXPECT_EQ(r[KNXMSG_POS_CODE], MC_T_DATA_GROUP_REQ);
    // 22 = base 20 + L 2, that is the APCI byte plus the single value byte.
    EXPECT_EQ(r[KNXMSG_POS_LEN], 22);
    EXPECT_EQ(r[KNXMSG_POS_CTRL1], 0x14);  // priority of the request | 0x10
    EXPECT_EQ(Dst(r), 1);
    EXPECT_EQ(r[KNXMSG_POS_L], 2);
    EXPECT_EQ(r[KNXMSG_POS_APCI], 0x40);
    EXPECT_EQ(r[KNXMSG_POS_DATA], 0x11);
    EXPECT_EQ(KnxAl_GetRamFlags(1) & GO_FLAG_TRANS_MASK, GO_TRANS_TRANSMITTING);
    EXPECT_EQ(Down()[KNXMSG_POS_LEN], 0) << "answered once";
}

// ---- sending ----------------------------------------------------------------------------

TEST_F(KnxAlTest, WriteRequestIsSentAndConfirmed)
{
    Start(Standard());
    const std::uint8_t pValue[4] = {1, 2, 3, 4};
    ASSERT_TRUE(KnxAl_SetValue(6, pValue, true));
    EXPECT_EQ(KnxAl_GetRamFlags(6), GO_FLAG_VALID | GO_TRANS_REQUEST);
    EXPECT_EQ(KnxAl_GetTransmitCount(), 1);
    const Msg m = Down();
    // Object 6 holds 4 bytes: L = 1 + 4 = 5 and length 20 + 5 = 25.
    EXPECT_EQ(m[KNXMSG_POS_LEN], 25);
    EXPECT_EQ(m[KNXMSG_POS_CODE], MC_T_DATA_GROUP_REQ);
    EXPECT_EQ(m[KNXMSG_POS_CTRL1], 0x10);
    EXPECT_EQ(Dst(m), 4) << "the first association of object 6";
    EXPECT_EQ(m[KNXMSG_POS_L], 5);
    EXPECT_EQ(m[KNXMSG_POS_APCI], 0x80);
    EXPECT_EQ(std::vector<std::uint8_t>(m.begin() + KNXMSG_POS_DATA, m.begin() + KNXMSG_POS_DATA + 4),
              std::vector<std::uint8_t>(pValue, pValue + 4));
    // Taking the frame moves the object from request to transmitting and empties the transmit
    // queue.
    EXPECT_EQ(KnxAl_GetRamFlags(6) & GO_FLAG_TRANS_MASK, GO_TRANS_TRANSMITTING);
    EXPECT_EQ(KnxAl_GetTransmitCount(), 0);

    Msg con = m;
    con[KNXMSG_POS_CODE] = MC_T_DATA_GROUP_CON;
    Up(con);
    EXPECT_EQ(KnxAl_GetRamFlags(6) & GO_FLAG_TRANS_MASK, GO_TRANS_IDLE_OK);
    ASSERT_TRUE(KnxAl_RequestValueWrite(6));
    con = Down();
    con[KNXMSG_POS_CODE] = MC_T_DATA_GROUP_CON;
    // Setting bit 0x01 of the first control byte turns the confirmation negative, which ends in
    // GO_TRANS_IDLE_ERROR instead of GO_TRANS_IDLE_OK.
    con[KNXMSG_POS_CTRL1] |= 0x01;  // not confirmed
    Up(con);
    EXPECT_EQ(KnxAl_GetRamFlags(6) & GO_FLAG_TRANS_MASK, GO_TRANS_IDLE_ERROR);
}

TEST_F(KnxAlTest, ReadRequestSendsGroupValueRead)
{
    Start(Standard());
    ASSERT_TRUE(KnxAl_RequestValueRead(1));
    const Msg m = Down();
    // A read carries no value: L = 1 (APCI 0x00 only) and length 21.
    EXPECT_EQ(m[KNXMSG_POS_LEN], 21);
    EXPECT_EQ(m[KNXMSG_POS_APCI], 0x00);
    EXPECT_EQ(m[KNXMSG_POS_L], 1);
}

TEST_F(KnxAlTest, RequestsThatCannotBeSentAreRefused)
{
    Start(Standard());
    EXPECT_FALSE(KnxAl_RequestValueRead(2));  // no transmit flag
    EXPECT_EQ(m_trace.Take(), "Error: Transmit disabled\n");
    // The refused read still leaves the read-request flag set next to the error state.
    EXPECT_EQ(KnxAl_GetRamFlags(2), GO_FLAG_READ_REQ | GO_TRANS_IDLE_ERROR);
    // Standard() has six objects, so 7 is out of range, and so is 0.
    EXPECT_FALSE(KnxAl_RequestValueWrite(7));
    EXPECT_EQ(m_trace.Take(), "KnxAl_RequestValueWrite(): Invalid GoNo in request\n");
    EXPECT_FALSE(KnxAl_RequestValueRead(0));
    EXPECT_EQ(m_trace.Take(), "KnxAl_RequestValueRead() Invalid GoNo in request\n");
    EXPECT_EQ(KnxAl_GetTransmitCount(), 0);
}

TEST_F(KnxAlTest, LocalConfirmationUpdatesTheOtherObjectsOfTheGroup)
{
    Start(Standard());
    const std::uint8_t v = 0x5A;
    ASSERT_TRUE(KnxAl_SetValue(1, &v, true));
    Msg con = Down();
    con[KNXMSG_POS_CODE] = MC_T_DATA_GROUP_CON;
    Up(con);
    // The confirmation of object 1's own write updates the other write-enabled object on
    // connection 1 (object 2), never the sender itself.
    EXPECT_THAT(g_events, ElementsAre(2));  // object 1 sent it, object 3 is not write-enabled
    EXPECT_THAT(Value(2), ElementsAre(0x5A));
    EXPECT_EQ(KnxAl_GetRamFlags(1), GO_FLAG_VALID);
}

TEST_F(KnxAlTest, SpilledTransmitQueueStillSendsEveryObject)
{
    std::vector<std::uint16_t> addrs;
    std::vector<EtsAssoc> assocs;
    std::vector<EtsGo> gos;
    // Forty byte objects with transmit enabled, each on its own address and connection, so every
    // destination names its object.
    for (std::uint16_t n = 1; n <= 40; ++n) {
        addrs.push_back(static_cast<std::uint16_t>(0x0800 + n));
        assocs.push_back({n, n});
        gos.push_back({CFG_T, TYPE_BYTE});
    }
    Start({addrs, assocs, gos});
    for (std::uint16_t n = 1; n <= 35; ++n) {
        ASSERT_TRUE(KnxAl_RequestValueWrite(n));
    }
    // After the spill the transmit count reads 255 rather than the number of requests.
    EXPECT_EQ(KnxAl_GetTransmitCount(), 255);
    // The 33rd request spills the queue; each later one reports the overflow again.
    const std::string sOverflow = "KnxAlQue_AddToQueue: Queue overflow!\n";
    const std::string sTrace = m_trace.Take();
    std::size_t nOverflows = 0;
    for (std::size_t nPos = sTrace.find(sOverflow); nPos != std::string::npos;
         nPos = sTrace.find(sOverflow, nPos + 1)) {
        ++nOverflows;
    }
    EXPECT_EQ(nOverflows, 3u) << sTrace;
    std::vector<std::uint16_t> sent;
    // More fetches than requests; empty frames are skipped, and sorting makes the check
    // independent of the order after the spill.
    for (int n = 0; n < 40; ++n) {
        const Msg m = Down();
        if (m[KNXMSG_POS_LEN] != 0) {
            sent.push_back(Dst(m));
        }
    }
    std::sort(sent.begin(), sent.end());
    std::vector<std::uint16_t> expected;
    for (std::uint16_t n = 1; n <= 35; ++n) {
        expected.push_back(n);
    }
    EXPECT_EQ(sent, expected);
    EXPECT_EQ(KnxAl_GetTransmitCount(), 0);
    // Normal queueing resumes.
    ASSERT_TRUE(KnxAl_RequestValueWrite(40));
    EXPECT_EQ(KnxAl_GetTransmitCount(), 1);
    EXPECT_EQ(Dst(Down()), 40);
}

TEST_F(KnxAlTest, RateLimitAllowsABurstThenEvenSpacing)
{
    std::vector<std::uint16_t> addrs;
    std::vector<EtsAssoc> assocs;
    std::vector<EtsGo> gos;
    for (std::uint16_t n = 1; n <= 30; ++n) {
        addrs.push_back(static_cast<std::uint16_t>(0x0800 + n));
        assocs.push_back({n, n});
        gos.push_back({CFG_T, TYPE_BYTE});
    }
    EtsConfig sConfig{addrs, assocs, gos};
    // At most 10 telegrams per 1000 ms.
    sConfig.nRatePeriodMs = 1000;
    sConfig.nRateMaxTelegrams = 10;
    Start(sConfig);
    for (std::uint16_t n = 1; n <= 30; ++n) {
        ASSERT_TRUE(KnxAl_RequestValueWrite(n));
    }
    int nBurst = 0;
    // 1-ms passes send until the first pass that returns nothing, which counts the initial burst.
    while (PassAfter(1)[KNXMSG_POS_LEN] != 0) {
        ++nBurst;
    }
    EXPECT_EQ(nBurst, 10);
    // Then one telegram per 100 ms, passes of 10 ms each.
    std::vector<std::uint32_t> sentAt;
    // Over the next 1000 ms of 10-ms passes, 10 telegrams should go out, 1000 / 10 = 100 ms apart.
    for (std::uint32_t t = 10; t <= 1000; t += 10) {
        if (PassAfter(10)[KNXMSG_POS_LEN] != 0) {
            sentAt.push_back(t);
        }
    }
    ASSERT_EQ(sentAt.size(), 10u);
    for (std::size_t n = 1; n < sentAt.size(); ++n) {
        EXPECT_EQ(sentAt[n] - sentAt[n - 1], 100u);
    }
}

// ---- read on init -----------------------------------------------------------------------

TEST_F(KnxAlTest, ReadOnInitReadsEachObjectOnceAfterFourSeconds)
{
    // Objects 1 and 3 have read on init. Object 2 (CFG_RWT) must never be read, and object 3 also
    // gets the write bit.
    Start({{0x0801, 0x0802, 0x0803},
           {{1, 1}, {2, 2}, {3, 3}},
           {{CFG_ROI, TYPE_BYTE}, {CFG_RWT, TYPE_BYTE}, {CFG_ROI | CFG_W, TYPE_BYTE}}});
    std::vector<std::pair<std::uint32_t, std::uint16_t>> reads;  // (time, connection)
    std::uint32_t t = 0;
    // Each sent read is confirmed at once; the time recorded is the end of the pass that produced
    // it (t + 10).
    auto Run = [&](std::uint32_t nUntil) {
        for (; t < nUntil; t += 10) {
            Msg m = PassAfter(10);
            if (m[KNXMSG_POS_LEN] != 0) {
                EXPECT_EQ(m[KNXMSG_POS_APCI], 0x00);
                reads.emplace_back(t + 10, Dst(m));
                m[KNXMSG_POS_CODE] = MC_T_DATA_GROUP_CON;
                Up(m);
                if (Dst(m) == 3) {  // object 3 gets its answer
                    // Object 3's read-on-init config includes the update bit, so this response is
                    // taken into its value.
                    Up(GroupFrame(MC_T_DATA_GROUP_IND, 3, 0x40, {0x77}));
                }
            }
        }
    };
    // Up to 3990 ms nothing may be read; the first read should come near 4000 ms.
    Run(3990);
    EXPECT_THAT(reads, IsEmpty());
    Run(10000);
    ASSERT_EQ(reads.size(), 2u);
    EXPECT_EQ(reads[0].second, 1);
    EXPECT_NEAR(reads[0].first, 4010, 20);
    EXPECT_EQ(reads[1].second, 3);
    // Object 1 never gets a response, so object 3 is read only after the 1 s response time-out,
    // which puts its read between 5010 and 5100 ms.
    EXPECT_GT(reads[1].first, 5010u) << "next object after the 1 s response time-out";
    EXPECT_LT(reads[1].first, 5100u);
    EXPECT_THAT(m_trace.Take(), HasSubstr("Warning: No response in ROI\n"));
    EXPECT_THAT(Value(3), ElementsAre(0x77));
    // Without a response, object 1 stays invalid.
    EXPECT_EQ(KnxAl_GetRamFlags(1) & GO_FLAG_VALID, 0);
}

// An idle loop sleeps between the read-on-init steps: each one still comes exactly when due.
TEST_F(KnxAlTest, IdleLoopWakesForEachReadOnInitStep)
{
    Start({{0x0801, 0x0802}, {{1, 1}, {2, 2}}, {{CFG_ROI, TYPE_BYTE}, {CFG_ROI, TYPE_BYTE}}});
    const ConsultOnly consult{"the application layer"};
    std::vector<std::uint16_t> reads;
    const auto fnPass = [&reads] {
        Msg m = Down();
        if (m[KNXMSG_POS_LEN] != 0) {
            reads.push_back(Dst(m));
            m[KNXMSG_POS_CODE] = MC_T_DATA_GROUP_CON;
            Up(m);
        }
    };
    // RunIdleUntil's result is compared with the milliseconds to the first read (4001) and then to
    // the second (1001).
    EXPECT_EQ(RunIdleUntil(fnPass, [&reads] { return reads.size() == 1; }, 20000), 4001u) << "after the start delay";
    EXPECT_EQ(RunIdleUntil(fnPass, [&reads] { return reads.size() == 2; }, 20000), 1001u)
        << "the next object after the response time-out";
    EXPECT_THAT(reads, ElementsAre(1, 2));
    m_trace.Take();
}

// ---- faults mended ----------------------------------------------------------------------

TEST_F(KnxAlTest, CloseEmptiesBothQueuesSoTheStackCanRestart)
{
    Start(Standard());
    ASSERT_TRUE(KnxAl_RequestValueWrite(1));
    Up(GroupFrame(MC_T_DATA_GROUP_IND, 1, 0x80, {0x42}));
    // One queued transmit and one queued update keep the layer busy.
    EXPECT_FALSE(KnxAl_IsIdle());
    KnxAl_Close();
    EXPECT_TRUE(KnxAl_IsIdle());
    EXPECT_EQ(KnxAl_GetTransmitCount(), 0);
    EXPECT_EQ(KnxAl_GetUpdateCount(), 0);
    m_trace.Take();
    // After closing, requests and incoming frames are refused with a trace. Up still checks that
    // the refused frame was freed.
    EXPECT_FALSE(KnxAl_RequestValueWrite(1));
    EXPECT_EQ(m_trace.Take(), "KnxAl_RequestValueWrite(): Module not active\n");
    Up(GroupFrame(MC_T_DATA_GROUP_IND, 1, 0x80, {0x42}));
    EXPECT_EQ(m_trace.Take(), "KnxAl_OnUpFrame(): Module not active\n");
    // Re-initialising reopens the layer, and requests are accepted again.
    EXPECT_TRUE(KnxAl_Init());
    EXPECT_TRUE(KnxAl_RequestValueWrite(1));
}

TEST_F(KnxAlTest, ReceivedValueKeepsAPendingReadRequest)
{
    Start(Standard());
    ASSERT_TRUE(KnxAl_RequestValueRead(1));
    Up(GroupFrame(MC_T_DATA_GROUP_IND, 1, 0x80, {0x42}));
    // The received write sets GO_UPD_CHANGED without clearing the pending read request.
    EXPECT_EQ(KnxAl_GetRamFlags(1), GO_UPD_CHANGED | GO_FLAG_READ_REQ | GO_TRANS_REQUEST);
    const Msg m = Down();
    EXPECT_EQ(m[KNXMSG_POS_APCI], 0x00) << "still a GroupValue_Read";
    EXPECT_EQ(m[KNXMSG_POS_L], 1);
}

TEST_F(KnxAlTest, TransmittingObjectDoesNotTakeItsOwnConfirmationForNews)
{
    Start(Standard());
    const std::uint8_t v = 0x10;
    ASSERT_TRUE(KnxAl_SetValue(1, &v, true));
    Msg con = Down();
    // Before the confirmation arrives, another device writes a newer value.
    Up(GroupFrame(MC_T_DATA_GROUP_IND, 1, 0x80, {0x20}));
    // A write from another device during the object's own transmission leaves the transmit state
    // unchanged.
    EXPECT_EQ(KnxAl_GetRamFlags(1) & GO_FLAG_TRANS_MASK, GO_TRANS_TRANSMITTING);
    con[KNXMSG_POS_CODE] = MC_T_DATA_GROUP_CON;
    Up(con);
    // The late confirmation carries 0x10, yet the newer 0x20 stays and the state ends in
    // GO_TRANS_IDLE_OK.
    EXPECT_THAT(Value(1), ElementsAre(0x20));
    EXPECT_EQ(KnxAl_GetRamFlags(1) & GO_FLAG_TRANS_MASK, GO_TRANS_IDLE_OK);
}

TEST_F(KnxAlTest, ValueSetWhileTransmittingKeepsWaitingForTheConfirmation)
{
    Start(Standard());
    const std::uint8_t vOld = 0x10, vNew = 0x30;
    ASSERT_TRUE(KnxAl_SetValue(1, &vOld, true));
    Msg con = Down();
    ASSERT_TRUE(KnxAl_SetValue(1, &vNew, false));
    // Setting a value without a send request keeps GO_TRANS_TRANSMITTING.
    EXPECT_EQ(KnxAl_GetRamFlags(1), GO_FLAG_VALID | GO_TRANS_TRANSMITTING);
    con[KNXMSG_POS_CODE] = MC_T_DATA_GROUP_CON;
    Up(con);
    EXPECT_THAT(Value(1), ElementsAre(0x30)) << "the confirmation of the old value is not news";
    EXPECT_EQ(KnxAl_GetRamFlags(1), GO_FLAG_VALID);
}

// Written three times faster than the medium confirms: each confirmation is one of the
// object's own telegrams, so none brings an older value back, and only the last ends the
// transmission. Object 2 on the same group address still takes over each value sent.
TEST_F(KnxAlTest, ConfirmationsOfEarlierOwnTelegramsDoNotBringTheirValueBack)
{
    Start(Standard());
    std::vector<Msg> cons;
    // Three sends are queued and taken before any confirmation arrives.
    for (const std::uint8_t v : {0x10, 0x20, 0x30}) {
        ASSERT_TRUE(KnxAl_SetValue(1, &v, true));
        cons.push_back(Down());
        cons.back()[KNXMSG_POS_CODE] = MC_T_DATA_GROUP_CON;
    }
    for (std::size_t n = 0; n < cons.size(); ++n) {
        Up(cons[n]);
        EXPECT_THAT(Value(1), ElementsAre(0x30)) << "after confirmation " << n;
        // Object 2 takes the value carried by each confirmation in turn: 0x10, 0x20, 0x30.
        EXPECT_THAT(Value(2), ElementsAre(cons[n][KNXMSG_POS_DATA]));
        EXPECT_EQ(KnxAl_GetRamFlags(1) & GO_FLAG_TRANS_MASK,
                  n + 1 < cons.size() ? GO_TRANS_TRANSMITTING : GO_TRANS_IDLE_OK);
    }
    EXPECT_THAT(g_events, ElementsAre(2, 2, 2)) << "object 1 never updated by its own telegrams";
}

TEST_F(KnxAlTest, SpilledUpdateQueueHandsOutEveryUpdatedObject)
{
    // Forty write-enabled byte objects, all on connection 1, so one telegram updates all of them.
    std::vector<EtsGo> gos(40, {CFG_W, TYPE_BYTE});
    std::vector<EtsAssoc> assocs;
    for (std::uint16_t n = 1; n <= 40; ++n) {
        assocs.push_back({1, n});
    }
    Start({{0x0801}, assocs, gos});
    Up(GroupFrame(MC_T_DATA_GROUP_IND, 1, 0x80, {0x42}));
    EXPECT_EQ(g_events.size(), 40u);
    // Forty updates overflow the update queue, and the count then reads 255.
    EXPECT_EQ(KnxAl_GetUpdateCount(), 255);
    std::vector<std::uint16_t> seen;
    std::uint16_t nGoNo = 0;
    // The size bound stops the loop even if the same object kept being handed out.
    while (seen.size() <= 40 && KnxAl_GetUpdatedGo(&nGoNo)) {
        seen.push_back(nGoNo);
        ASSERT_TRUE(KnxAl_ClearUpdate(nGoNo));
    }
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen.size(), 40u);
    // After sorting, std::unique must find no duplicates, so each object was handed out once.
    EXPECT_EQ(std::unique(seen.begin(), seen.end()), seen.end());
    EXPECT_EQ(KnxAl_GetUpdateCount(), 0);
    EXPECT_THAT(m_trace.Take(), HasSubstr("KnxAlQue_GetUpdatedGo(): Warning Queue spilled\n"));
}

// ---- value access -----------------------------------------------------------------------

TEST_F(KnxAlTest, TypedAccessNeedsTheDatapointSize)
{
    Start(Standard());
    // Object 6 holds 4 bytes: a 2-byte float neither fits in nor comes out of it.
    const std::uint8_t pOld[4] = {9, 8, 7, 6};
    ASSERT_TRUE(KnxAl_SetValue(6, pOld, false));
    EXPECT_FALSE(KnxAl_SetValueDpt09(6, 21.5f, false));
    EXPECT_THAT(Value(6), ElementsAre(9, 8, 7, 6));
    float f = 0;
    EXPECT_EQ(KnxAl_GetValueDpt09(6, &f), GVDR_ERROR);
    EXPECT_THAT(m_trace.Take(), HasSubstr("size does not match"));

    EXPECT_TRUE(KnxAl_SetValueDpt09(4, 21.5f, false));
    EXPECT_EQ(KnxAl_GetValueDpt09(4, &f), GVDR_VALID);
    EXPECT_FLOAT_EQ(f, 21.5f);
    EXPECT_TRUE(KnxAl_SetValueDpt14(6, -1.25f, false));
    // DPT 14 is an IEEE 754 single, high byte first: -1.25 is 0xBFA00000.
    EXPECT_THAT(Value(6), ElementsAre(0xBF, 0xA0, 0x00, 0x00));
    EXPECT_TRUE(KnxAl_SetValueDpt07(4, 0xBEEF, false));
    std::uint16_t n = 0;
    EXPECT_EQ(KnxAl_GetValueDpt07(4, &n), GVDR_VALID);
    EXPECT_EQ(n, 0xBEEF);
    Up(GroupFrame(MC_T_DATA_GROUP_IND, 2, 0x80, {0x12, 0x34}));
    // A new value from the bus makes the next typed read report GVDR_CHANGE.
    EXPECT_EQ(KnxAl_GetValueDpt07(4, &n), GVDR_CHANGE);
    EXPECT_EQ(n, 0x1234);
    std::uint8_t b = 0;
    // Object 1 was never given a value, so its read reports GVDR_INVALID.
    EXPECT_EQ(KnxAl_GetValueDptByte(1, &b), GVDR_INVALID);
}

TEST_F(KnxAlTest, UpdatedObjectsAreHandedOutUntilCleared)
{
    Start(Standard());
    Up(GroupFrame(MC_T_DATA_GROUP_IND, 1, 0x80, {0x42}));
    std::uint16_t nGoNo = 0;
    ASSERT_TRUE(KnxAl_GetUpdatedGo(&nGoNo));
    EXPECT_EQ(nGoNo, 1);
    ASSERT_TRUE(KnxAl_GetUpdatedGo(&nGoNo));
    // GetUpdatedGo reports the first pending object without taking it off the queue.
    EXPECT_EQ(nGoNo, 1) << "not removed by the query";
    std::uint8_t v = 0;
    // Reading with the last argument true removes object 1 from the pending updates, so object 2
    // comes next.
    ASSERT_TRUE(KnxAl_GetValue(1, &v, true));
    ASSERT_TRUE(KnxAl_GetUpdatedGo(&nGoNo));
    EXPECT_EQ(nGoNo, 2);
    EXPECT_TRUE(KnxAl_ClearUpdate(2));
    EXPECT_FALSE(KnxAl_GetUpdatedGo(&nGoNo));
    // The changed flag stays set after the update has been taken.
    EXPECT_EQ(KnxAl_GetRamFlags(1), GO_FLAG_VALID | GO_FLAG_CHANGED);
}

TEST_F(KnxAlTest, InvalidNumbersAndClosedModuleAreReported)
{
    Start(Standard());
    const struct {
        std::uint16_t nGoNo;
    } numbers[] = {{0}, {7}, {0xFFFF}};
    for (const auto& c : numbers) {
        std::uint8_t p[8] = {};
        // For an invalid number the flag query returns 0x80 and writes a trace.
        EXPECT_EQ(KnxAl_GetRamFlags(c.nGoNo), 0x80);
        EXPECT_EQ(m_trace.Take(), "KnxAl_GetRamFlags(): Inv. GoNo\n");
        EXPECT_FALSE(KnxAl_GetValue(c.nGoNo, p, false));
        EXPECT_EQ(m_trace.Take(), "KnxAl_GetValue(): Inv. GoNo\n");
        EXPECT_FALSE(KnxAl_ClearState(c.nGoNo));
        EXPECT_EQ(m_trace.Take(), "KnxAl_ClearState(): GO no. not valid\n");
        EXPECT_FALSE(KnxAl_SetRamFlagsStatus(c.nGoNo, 1));
        EXPECT_EQ(m_trace.Take(), "KnxAl_SetRamFlagsStatus: Inv. GoNo\n");
        EXPECT_FALSE(KnxAl_IsGoValueValid(c.nGoNo));
    }
    // 0x10 is refused as an update event.
    EXPECT_FALSE(KnxAl_SetUpdate(1, 0x10));
    EXPECT_EQ(m_trace.Take(), "KnxAl_SetUpdate(): Illegal update event\n");
    KnxAl_Close();
    m_trace.Take();
    std::uint8_t p[8] = {};
    EXPECT_FALSE(KnxAl_GetValue(1, p, false));
    EXPECT_EQ(m_trace.Take(), "KnxAl_GetValue(): Module not active\n");
    EXPECT_EQ(KnxAl_GetRamFlags(1), 0x80);
    EXPECT_EQ(m_trace.Take(), "KnxAl_GetRamFlags(): Module not active\n");
    EXPECT_FALSE(KnxAl_SetUpdate(1, GO_UPD_UPDATED));
    EXPECT_EQ(m_trace.Take(), "KnxAl_SetUpdate(): Module not active\n");
    // A closed layer also hands out no frame.
    EXPECT_FALSE(KnxAl_GetDownFrame(p));
}

TEST_F(KnxAlTest, InitRefusesTablesThatAreNotReady)
{
    Start(Standard());
    KnxAl_Close();
    // With that byte cleared, KnxAl_Init must fail and the layer must stay closed.
    KnxMem_WriteByte(0x234C3, 0);  // derived tables missing
    EXPECT_FALSE(KnxAl_Init());
    EXPECT_EQ(m_trace.Take(), "KnxAl_Init() Init or check load states error!\n");
    EXPECT_FALSE(KnxAl_IsOpen());
}

// ---- through the message dispatch --------------------------------------------------------

TEST_F(KnxAlTest, DispatchCarriesTelegramsUpAndDown)
{
    Start(Standard());
    // The table is copied so that only the two application layer entries point at the real layer;
    // Reset afterwards still works because every fake entry reads the instance at call time.
    TAG_KNX_MSG_LAYERS layers = FakeLayers::Table();
    layers.pfnAlOnUpFrame = KnxAl_OnUpFrame;
    layers.pfnAlGetDownFrame = KnxAl_GetDownFrame;
    FakeLayers::Reset();
    KnxMsg_SetLayersForTest(&layers);
    KnxMsg_Init();
    const Msg m = GroupFrame(MC_T_DATA_GROUP_IND, 1, 0x80, {0x42});
    // The frame is placed directly in the dispatch's up buffer, as if a lower layer had delivered
    // it.
    std::memcpy(KnxMsg_GetUpBufferForTest(), m.data(), m.size());
    KnxMsg_Process();
    EXPECT_THAT(g_events, ElementsAre(1, 2));
    // Processing frees the up buffer after the application layer has handled the frame.
    EXPECT_EQ(KnxMsg_GetUpBufferForTest()[KNXMSG_POS_LEN], 0);

    ASSERT_TRUE(KnxAl_RequestValueWrite(1));
    KnxMsg_Process();
    KnxMsg_Process();
    // The write request leaves the application layer and reaches the fake group transport layer's
    // downward entry.
    EXPECT_THAT(FakeLayers::Get().log, ::testing::Contains("Tlg.Dn 0x32"));
}

}  // namespace
