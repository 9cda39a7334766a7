/*
 * Tests the object server's services with no transport: a request goes in through ObjSrv_Write,
 * one cycle runs without sending, and the answer or indication is read back per connection number.
 * The base fixture starts a hand-driven clock, the memory, programming and the server, then drains
 * the indications of the first cycle so each test starts with none pending. Table suites check
 * exact answers, error codes and traces. Derived fixtures plant group objects and start the tables
 * and application layer on them. The limit suites move the buffer-size item to find where each
 * service cuts its answer.
 */
#include "FwkTm.h"
#include "KnxAl.h"
#include "KnxIpDevMgm.h"
#include "KnxTbl.h"
#include "support/EtsConfig.h"
#include "KnxMem.h"
#include "KnxPrg.h"
#include "ObjSrvConnEnum.h"
#include "ObjSrvCore.h"
#include "ObjSrvFrames.h"
#include "PfiTm.h"
#include "mem/MemTestDir.h"
#include "support/TraceCapture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using ::testing::HasSubstr;

// The object server on the device's default memory, without a transport.
class ObjSrvServiceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The clock is driven by hand so that hold times can be stepped with
        // PfiTm_AdvanceMsForTest; TearDown puts the real clock back.
        PfiTm_UseManualClockForTest(0xFFFFFFF0);
        FwkTm_Init();
        ASSERT_TRUE(KnxMem_Init());
        KnxPrg_Init();
        ObjSrv_Init();
        ObjSrvConnEnum_Init();
        // The RF link is not open: the first cycle reports the bus state change; taken here.
        ObjSrv_ProcessWithoutSendForTest();
        // Connection 0's copy of the start-up indication is checked byte for byte.
        EXPECT_EQ(Indication(0), (Bytes{0xF0, 0xC2, 0x00, 0x0A, 0x00, 0x01, 0x00, 0x0A, 0x01, 0x00}));
        // Connection 1 holds its own copy of the same indication; it is only drained so that no
        // test meets it later.
        Indication(1);
        // Setup traces are dropped so that each test's HasSubstr checks see only its own output.
        m_capture.Take();
    }
    // Without this, later tests in the same process would still run on the manual clock.
    void TearDown() override { PfiTm_UseRealClockForTest(); }

    // The answer to one request, or empty when none came.
    Bytes Ask(Bytes request, std::uint8_t nConnNo = 0)
    {
        // Only one request can be pending at a time (see the busy test), so Ask processes each
        // request before it returns, and the next Ask is accepted.
        EXPECT_TRUE(ObjSrv_Write(request.data(), static_cast<std::uint16_t>(request.size()), nConnNo));
        // A single cycle is enough to turn the pending request into a response for its connection.
        ObjSrv_ProcessWithoutSendForTest();
        return Fetch(nConnNo);
    }
    Bytes Fetch(std::uint8_t nConnNo)
    {
        // ObjSrv_ReadResp returns the length it copied; 0 gives an empty Bytes, which the tables
        // use for "no answer".
        std::uint8_t pAnswer[OBJSRV_MSG_SIZE];
        const std::uint16_t nLength = ObjSrv_ReadResp(pAnswer, nConnNo);
        return Bytes(pAnswer, pAnswer + nLength);
    }
    Bytes Indication(std::uint8_t nConnNo)
    {
        std::uint8_t pInd[OBJSRV_MSG_SIZE];
        // Each call takes one indication for that connection, so calling again shows what is left;
        // empty means none is pending.
        const std::uint16_t nLength = ObjSrv_ReadInd(pInd, nConnNo);
        return Bytes(pInd, pInd + nLength);
    }

    MemTestDir m_images;
    // Plants a download and starts the tables and the application layer on it.
    static void StartWith(const EtsConfig& sConfig)
    {
        // Planting, the tables and the application layer each assert. Because this helper returns
        // void, a failure only leaves the helper, so callers wrap it in ASSERT_NO_FATAL_FAILURE to
        // stop their SetUp too.
        std::string sError;
        ASSERT_TRUE(EtsConfig_Plant(sConfig, &sError)) << sError;
        ASSERT_TRUE(KnxTbl_Init());
        ASSERT_TRUE(KnxAl_Init());
    }

    TraceCapture m_capture;
};

// One request, the exact answer expected on connection 0, and a trace substring; an empty sTrace
// skips the trace check.
struct ServiceCase {
    const char* sName;
    Bytes request;
    Bytes answer;     // empty: no answer
    const char* sTrace;
};

// Lets gtest name a failing case by sName instead of dumping its bytes.
void PrintTo(const ServiceCase& sCase, std::ostream* pOut) { *pOut << sCase.sName; }

class ObjSrvServiceTableTest : public ObjSrvServiceTest, public ::testing::WithParamInterface<ServiceCase> {};

TEST_P(ObjSrvServiceTableTest, AnswersExactly)
{
    EXPECT_EQ(Ask(GetParam().request), GetParam().answer);
    // The trace is checked only when the case names one, because some correct answers trace
    // nothing.
    if (*GetParam().sTrace != '\0') {
        EXPECT_THAT(m_capture.Take(), HasSubstr(GetParam().sTrace));
    }
}

// In every answer the service byte is the request's with 0x80 set, bytes 2 and 3 carry the id, and
// 4 and 5 the record count. An error answer has count 0 and its error code in byte 6.
// ItemWrongLength, UnknownSubservice and UnknownMainService expect no answer at all, only a trace.
// In ParamsLastOneCut only one parameter byte, from 0x03E8, comes back although five were asked
// for.
INSTANTIATE_TEST_SUITE_P(
    Requests, ObjSrvServiceTableTest,
    ::testing::Values(
        ServiceCase{"ItemNotInTable", {0xF0, 0x01, 0x00, 0x0D, 0x00, 0x01}, {0xF0, 0x81, 0x00, 0x0D, 0x00, 0x00, 0x02}, ""},
        ServiceCase{"ItemStartZero", {0xF0, 0x01, 0x00, 0x00, 0x00, 0x01}, {0xF0, 0x81, 0x00, 0x00, 0x00, 0x00, 0x06},
                    "ObjSrv_OnGetServerItem(): Bad param: start"},
        ServiceCase{"ItemStartAbove53", {0xF0, 0x01, 0x00, 0x36, 0x00, 0x01}, {0xF0, 0x81, 0x00, 0x36, 0x00, 0x00, 0x06},
                    ""},
        ServiceCase{"ItemConstants", {0xF0, 0x01, 0x00, 0x02, 0x00, 0x02},
                    {0xF0, 0x81, 0x00, 0x02, 0x00, 0x02, 0x00, 0x02, 0x01, 0x10, 0x00, 0x03, 0x01, 0x44}, ""},
        ServiceCase{"ItemWrongLength", {0xF0, 0x01, 0x00, 0x02, 0x00, 0x02, 0x00}, {},
                    "ObjSrv_OnGetServerItem(): Wrong message length"},
        ServiceCase{"SetItemNoElements", {0xF0, 0x02, 0x00, 0x0E, 0x00, 0x00}, {0xF0, 0x82, 0x00, 0x0E, 0x00, 0x00, 0x0A},
                    "ObjSrv_OnSetServerItem(): No elements"},
        ServiceCase{"SetItemBadIdNoElements", {0xF0, 0x02, 0x00, 0x36, 0x00, 0x00},
                    {0xF0, 0x82, 0x00, 0x36, 0x00, 0x00, 0x07}, "ObjSrv_OnSetServerItem(): Bad Id"},
        ServiceCase{"SetItemUnknown", {0xF0, 0x02, 0x00, 0x0D, 0x00, 0x01, 0x00, 0x0D, 0x01, 0x00},
                    {0xF0, 0x82, 0x00, 0x0D, 0x00, 0x00, 0x07}, "ObjSrv_OnSetServerItem(): bad item ID"},
        ServiceCase{"SetItemNotWritable", {0xF0, 0x02, 0x00, 0x02, 0x00, 0x01, 0x00, 0x02, 0x01, 0x00},
                    {0xF0, 0x82, 0x00, 0x02, 0x00, 0x00, 0x04}, "ObjSrv_OnSetServerItem(): Item not writable"},
        ServiceCase{"SetItemBadLength", {0xF0, 0x02, 0x00, 0x0E, 0x00, 0x01, 0x00, 0x0E, 0x01, 0x14},
                    {0xF0, 0x82, 0x00, 0x0E, 0x00, 0x00, 0x09}, "ObjSrv_OnSetServerItem(): Bad length"},
        ServiceCase{"SetItemFewerThanAnnounced", {0xF0, 0x02, 0x00, 0x0E, 0x00, 0x02, 0x00, 0x0E, 0x02, 0x00, 0x14},
                    {0xF0, 0x82, 0x00, 0x0E, 0x00, 0x00, 0x0A}, "ObjSrv_OnSetServerItem(): Inconsistent message"},
        // The value would run past the message: never taken from whatever lies behind it.
        ServiceCase{"SetItemValuePastTheMessage", {0xF0, 0x02, 0x00, 0x0E, 0x00, 0x01, 0x00, 0x0E, 0x02, 0x00},
                    {0xF0, 0x82, 0x00, 0x0E, 0x00, 0x00, 0x0A}, "ObjSrv_OnSetServerItem(): Inconsistent message"},
        ServiceCase{"SetProgModeBadValue", {0xF0, 0x02, 0x00, 0x0F, 0x00, 0x01, 0x00, 0x0F, 0x01, 0x02},
                    {0xF0, 0x82, 0x00, 0x0F, 0x00, 0x00, 0x08}, "ObjSrv_OnItem_ProgMode(): Wrong value"},
        ServiceCase{"ValueFilter3", {0xF0, 0x05, 0x00, 0x01, 0x00, 0x01, 0x03}, {0xF0, 0x85, 0x00, 0x01, 0x00, 0x00, 0x06},
                    "ObjSrv_OnGetObjValue(): Bad param: filter"},
        ServiceCase{"ValueStartZero", {0xF0, 0x05, 0x00, 0x00, 0x00, 0x01, 0x00},
                    {0xF0, 0x85, 0x00, 0x00, 0x00, 0x00, 0x06}, "ObjSrv_OnGetObjValue(): Bad param: start"},
        ServiceCase{"ValueNoObjectsConfigured", {0xF0, 0x05, 0x03, 0xE7, 0x00, 0x05, 0x00},
                    {0xF0, 0x85, 0x03, 0xE7, 0x00, 0x00, 0x02}, "ObjSrv_OnGetObjValue(): no elements"},
        ServiceCase{"DescrStartAboveMax", {0xF0, 0x03, 0x03, 0xE9, 0x00, 0x01},
                    {0xF0, 0x83, 0x03, 0xE9, 0x00, 0x00, 0x06}, "ObjSrv_OnGetObjDescr(): Bad parameter(s)"},
        ServiceCase{"SetValueNoElements", {0xF0, 0x06, 0x00, 0x01, 0x00, 0x00}, {0xF0, 0x86, 0x00, 0x01, 0x00, 0x00, 0x06},
                    "ObjSrv_OnSetObjValue(): No elements"},
        ServiceCase{"SetValueBadIdNoElements", {0xF0, 0x06, 0x03, 0xE9, 0x00, 0x00},
                    {0xF0, 0x86, 0x03, 0xE9, 0x00, 0x00, 0x07}, "ObjSrv_OnSetObjValue(): Bad Id"},
        ServiceCase{"SetValueObjectAboveMax", {0xF0, 0x06, 0x03, 0xE9, 0x00, 0x01, 0x03, 0xE9, 0x01, 0x01, 0x00},
                    {0xF0, 0x86, 0x03, 0xE9, 0x00, 0x00, 0x07}, "ObjSrv_OnSetObjValue(): Bad object Id"},
        ServiceCase{"SetValueTwoAnnouncedOneCarried", {0xF0, 0x06, 0x00, 0x01, 0x00, 0x02, 0x00, 0x01, 0x00, 0x00},
                    {0xF0, 0x86, 0x00, 0x01, 0x00, 0x00, 0x0A}, "ObjSrv_OnSetObjValue(): Inconsistent message"},
        ServiceCase{"ParamsFirstThree", {0xF0, 0x07, 0x00, 0x01, 0x00, 0x03},
                    {0xF0, 0x87, 0x00, 0x01, 0x00, 0x03, 0x00, 0x00, 0x00}, ""},
        ServiceCase{"ParamsLastOneCut", {0xF0, 0x07, 0x03, 0xE8, 0x00, 0x05}, {0xF0, 0x87, 0x03, 0xE8, 0x00, 0x01, 0x00},
                    ""},
        ServiceCase{"ParamsStartZero", {0xF0, 0x07, 0x00, 0x00, 0x00, 0x01}, {0xF0, 0x87, 0x00, 0x00, 0x00, 0x00, 0x06},
                    "ObjSrv_OnGetParamByte(): Bad param: start"},
        ServiceCase{"UnknownSubservice", {0xF0, 0x08, 0x00, 0x01, 0x00, 0x01}, {},
                    "ERROR: Unknown subservice in ObjSrv_OnInMessage"},
        ServiceCase{"UnknownMainService", {0xF1, 0x01, 0x00, 0x01, 0x00, 0x01}, {},
                    "ERROR: Unknown message in ObjSrv_OnInMessage"}),
    [](const auto& info) { return std::string(info.param.sName); });

TEST_F(ObjSrvServiceTest, AllItemsInAscendingOrder)
{
    // Asks for 0x35 (53) items starting at 1; items that do not exist are left out, not reported
    // as errors.
    const Bytes answer = Ask({0xF0, 0x01, 0x00, 0x01, 0x00, 0x35});
    ASSERT_GE(answer.size(), 6u);
    EXPECT_EQ(Bytes(answer.begin(), answer.begin() + 4), (Bytes{0xF0, 0x81, 0x00, 0x01}));
    std::vector<int> ids;
    // Each record is a 2-byte id, a 1-byte data length and the data, so the walk steps 3 plus that
    // length from the 6-byte header on.
    for (std::size_t i = 6; i + 3 <= answer.size(); i += 3 + answer[i + 2]) {
        ids.push_back(answer[i] << 8 | answer[i + 1]);
    }
    // Thirty-one ids; gaps such as 13, 18 and 19 are ids the server does not answer for.
    const std::vector<int> expected{1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 14, 15, 16, 17,
                                    20, 29, 30, 35, 36, 37, 38, 39, 40, 41, 46, 50, 51, 52, 53};
    EXPECT_EQ(ids, expected);
    // The count field must agree with the records actually carried.
    EXPECT_EQ(answer[4] << 8 | answer[5], static_cast<int>(expected.size()));
}

TEST_F(ObjSrvServiceTest, BufferSizeIsCappedAndLimitsAnswers)
{
    // Writing 300 (0x012C) to item 14 is accepted with error 0, but the next read shows the value
    // capped.
    EXPECT_EQ(Ask({0xF0, 0x02, 0x00, 0x0E, 0x00, 0x01, 0x00, 0x0E, 0x02, 0x01, 0x2C}),
              (Bytes{0xF0, 0x82, 0x00, 0x0E, 0x00, 0x00, 0x00}));
    EXPECT_EQ(Ask({0xF0, 0x01, 0x00, 0x0E, 0x00, 0x01}),
              (Bytes{0xF0, 0x81, 0x00, 0x0E, 0x00, 0x01, 0x00, 0x0E, 0x02, 0x00, 0xFA}))
        << "300 is stored as 250";
    // Buffer size 20 for the parameter read that follows.
    Ask({0xF0, 0x02, 0x00, 0x0E, 0x00, 0x01, 0x00, 0x0E, 0x02, 0x00, 0x14});
    // Parameter bytes need index less start plus 6 below the size: index 14 gives 19 < 20 and
    // fits, index 15 gives 20 and fails. The whole answer then becomes an error whose id is 15,
    // with none of the 14 that fit.
    EXPECT_EQ(Ask({0xF0, 0x07, 0x00, 0x01, 0x00, 0x20}), (Bytes{0xF0, 0x87, 0x00, 0x0F, 0x00, 0x00, 0x03}))
        << "with 20 bytes, parameter 15 no longer fits";
}

TEST_F(ObjSrvServiceTest, DescriptionStringsWithoutBlockAreNotSupported)
{
    // A zero reference at the address the limit fixture reads the description string block from.
    ASSERT_TRUE(KnxMem_WriteVmmRef(0x13ED1, 0));
    EXPECT_EQ(Ask({0xF0, 0x04, 0x00, 0x01, 0x00, 0x01}), (Bytes{0xF0, 0x84, 0x00, 0x01, 0x00, 0x00, 0x05}));
    EXPECT_THAT(m_capture.Take(), HasSubstr("ObjSrv_Api_GetDescrStr(): Service not supported"));
}

TEST_F(ObjSrvServiceTest, SecondRequestBeforeTheFirstIsProcessedGetsBusy)
{
    Bytes first{0xF0, 0x07, 0x00, 0x01, 0x00, 0x01};
    Bytes second{0xF0, 0x01, 0x00, 0x02, 0x00, 0x01};
    // The first request is taken and stays pending until a cycle runs.
    ASSERT_TRUE(ObjSrv_Write(first.data(), 6, 0));
    // Refused while the first is pending, yet the server still answers it on connection 1 in the
    // same cycle.
    EXPECT_FALSE(ObjSrv_Write(second.data(), 6, 1));
    ObjSrv_ProcessWithoutSendForTest();
    // The busy answer echoes the second request's service and id, with count 0.
    EXPECT_EQ(Fetch(1), (Bytes{0xF0, 0x81, 0x00, 0x02, 0x00, 0x00, 0x0B})) << "busy for the second";
    EXPECT_EQ(Fetch(0), (Bytes{0xF0, 0x87, 0x00, 0x01, 0x00, 0x01, 0x00})) << "the first is answered normally";
}

TEST_F(ObjSrvServiceTest, ProgrammingModeIsIndicatedOncePerConnection)
{
    // Programming mode is set, and the change is then announced to the applications by the next
    // call.
    KnxPrg_SetProgMode(true);
    KnxPrg_Process();  // announces the change to the applications
    const Bytes indication{0xF0, 0xC2, 0x00, 0x0F, 0x00, 0x01, 0x00, 0x0F, 0x01, 0x01};
    EXPECT_EQ(Indication(0), indication);
    // A second read on the same connection is empty: each connection gets the indication once.
    EXPECT_EQ(Indication(0), Bytes{});
    // Connection 1 has not read yet, so it still gets its own copy.
    EXPECT_EQ(Indication(1), indication);
}

TEST_F(ObjSrvServiceTest, NoIndicationsWhileSendingIsOff)
{
    // Setting item 0x11 to 0 turns indications off, as the test name says; the write is answered
    // with error 0.
    EXPECT_EQ(Ask({0xF0, 0x02, 0x00, 0x11, 0x00, 0x01, 0x00, 0x11, 0x01, 0x00}),
              (Bytes{0xF0, 0x82, 0x00, 0x11, 0x00, 0x00, 0x00}));
    KnxPrg_SetProgMode(true);
    KnxPrg_Process();
    // The change made while sending is off produces nothing.
    EXPECT_EQ(Indication(0), Bytes{});
    Ask({0xF0, 0x02, 0x00, 0x11, 0x00, 0x01, 0x00, 0x11, 0x01, 0x01});
    // Turning it back on releases the indication that was flagged in the meantime.
    EXPECT_EQ(Indication(0).size(), 10u) << "the flag kept accumulating";
}

TEST_F(ObjSrvServiceTest, FriendlyNameWriteIsStoredAndIndicated)
{
    // Item 0x25 with a 30-byte (0x1E) value; the name is zero-padded to the full length.
    Bytes request{0xF0, 0x02, 0x00, 0x25, 0x00, 0x01, 0x00, 0x25, 0x1E};
    Bytes name(30, 0);
    std::memcpy(name.data(), "Kitchen", 7);
    request.insert(request.end(), name.begin(), name.end());
    EXPECT_EQ(Ask(request), (Bytes{0xF0, 0x82, 0x00, 0x25, 0x00, 0x00, 0x00}));
    std::uint8_t pStored[30];
    // The value lands unchanged at 0x13EE1.
    ASSERT_TRUE(KnxMem_ReadArea(0x13EE1, pStored, 30));
    EXPECT_EQ(Bytes(pStored, pStored + 30), name);
    // Checked on connection 1, which did not send the write.
    const Bytes indication = Indication(1);
    // 6-byte header, 3-byte record head (id and length), 30 bytes of name.
    ASSERT_EQ(indication.size(), 6u + 3u + 30u);
    EXPECT_EQ(Bytes(indication.begin(), indication.begin() + 9), (Bytes{0xF0, 0xC2, 0x00, 0x25, 0x00, 0x01, 0x00, 0x25, 0x1E}));
}

// Three group objects: 1 (1 byte) and 2 (2 bytes) communicate, 3 is disabled.
class ObjSrvObjectTest : public ObjSrvServiceTest {
protected:
    void SetUp() override
    {
        ObjSrvServiceTest::SetUp();
        EtsConfig sConfig;
        sConfig.addrs = {EtsGroupAddr(1, 0, 1), EtsGroupAddr(1, 0, 2)};
        sConfig.assocs = {{1, 1}, {2, 2}};
        // The objects' configurations: the first two communicate, the third, with 0x00, is
        // disabled.
        sConfig.gos = {{0xDC, 7}, {0xDC, 8}, {0x00, 7}};
        ASSERT_NO_FATAL_FAILURE(StartWith(sConfig));
        ASSERT_TRUE(KnxMem_WriteByte(0x13F04, 1));  // datapoint types of objects 1 and 2
        ASSERT_TRUE(KnxMem_WriteByte(0x13F05, 7));
        m_capture.Take();
    }
    // Value records carry these low six bits of the object's RAM flags as their state byte.
    std::uint8_t State(std::uint16_t nGoNo) { return KnxAl_GetRamFlags(nGoNo) & 0x3F; }
};

TEST_F(ObjSrvObjectTest, ValuesOfTheEnabledObjects)
{
    // Start 1, count 3, filter 0: the disabled object 3 is skipped, so the count is 2. Each record
    // is id, state, length and value, and both values are still zero.
    EXPECT_EQ(Ask({0xF0, 0x05, 0x00, 0x01, 0x00, 0x03, 0x00}),
              (Bytes{0xF0, 0x85, 0x00, 0x01, 0x00, 0x02, 0x00, 0x01, State(1), 0x01, 0x00, 0x00, 0x02, State(2), 0x02,
                     0x00, 0x00}));
}

TEST_F(ObjSrvObjectTest, DescriptionsAndConfiguredCount)
{
    // A description record is the id, the two planted configuration bytes in reverse order, then
    // the datapoint type: {0xDC, 7} with type 1 gives 0x07 0xDC 0x01.
    EXPECT_EQ(Ask({0xF0, 0x03, 0x00, 0x01, 0x00, 0x03}),
              (Bytes{0xF0, 0x83, 0x00, 0x01, 0x00, 0x02, 0x00, 0x01, 0x07, 0xDC, 0x01, 0x00, 0x02, 0x08, 0xDC, 0x07}));
    // Item 0x27 reports 2, the objects that communicate, not the three planted.
    EXPECT_EQ(Ask({0xF0, 0x01, 0x00, 0x27, 0x00, 0x01}),
              (Bytes{0xF0, 0x81, 0x00, 0x27, 0x00, 0x01, 0x00, 0x27, 0x02, 0x00, 0x02}));
}

TEST_F(ObjSrvObjectTest, SetWithoutSendingStoresTheValue)
{
    // Element: object 2, command 0x01, length 2, value 0x1234. Command 0x01 stores without
    // sending, as the transmit count shows.
    EXPECT_EQ(Ask({0xF0, 0x06, 0x00, 0x02, 0x00, 0x01, 0x00, 0x02, 0x01, 0x02, 0x12, 0x34}),
              (Bytes{0xF0, 0x86, 0x00, 0x02, 0x00, 0x00, 0x00}));
    std::uint8_t pValue[2];
    ASSERT_TRUE(KnxAl_GetValue(2, pValue, false));
    EXPECT_EQ(Bytes(pValue, pValue + 2), (Bytes{0x12, 0x34}));
    EXPECT_EQ(KnxAl_GetTransmitCount(), 0u);
}

// One bad element for object 1's request, the error code it must give and the trace naming the
// check.
struct SetCase {
    const char* sName;
    Bytes elements;  // after the 6-byte header announcing one element for object 1
    std::uint8_t nError;
    const char* sTrace;
};

void PrintTo(const SetCase& sCase, std::ostream* pOut) { *pOut << sCase.sName; }

class ObjSrvSetValueTest : public ObjSrvObjectTest, public ::testing::WithParamInterface<SetCase> {};

TEST_P(ObjSrvSetValueTest, RefusedWithItsError)
{
    Bytes request{0xF0, 0x06, 0x00, 0x01, 0x00, 0x01};
    request.insert(request.end(), GetParam().elements.begin(), GetParam().elements.end());
    // The error answer's id is the object number from the element, not the request header's
    // 0x0001.
    const std::uint16_t nObj = GetParam().elements[0] << 8 | GetParam().elements[1];
    EXPECT_EQ(Ask(request), (Bytes{0xF0, 0x86, static_cast<std::uint8_t>(nObj >> 8), static_cast<std::uint8_t>(nObj),
                                   0x00, 0x00, GetParam().nError}));
    EXPECT_THAT(m_capture.Take(), HasSubstr(GetParam().sTrace));
    // A refused element must never reach the bus.
    EXPECT_EQ(KnxAl_GetTransmitCount(), 0u) << "nothing was sent";
}

// Each element is object, command, length and value. DisabledObject targets object 3, and
// ValuePastTheMessage announces 1 byte but carries none.
INSTANTIATE_TEST_SUITE_P(
    Elements, ObjSrvSetValueTest,
    ::testing::Values(SetCase{"LengthZeroWithSet", {0x00, 0x01, 0x01, 0x00}, 9, "ObjSrv_OnSetObjValue(): Length = 0"},
                      SetCase{"WrongLength", {0x00, 0x01, 0x03, 0x02, 0x00, 0x00}, 9, "ObjSrv_OnSetObjValue(): Bad length"},
                      SetCase{"UnknownCommand", {0x00, 0x01, 0x06, 0x01, 0x00}, 8,
                              "ObjSrv_OnSetObjValue(): Command not valid"},
                      SetCase{"DisabledObject", {0x00, 0x03, 0x01, 0x01, 0x00}, 7,
                              "ObjSrv_OnSetObjValue(): Object not valid"},
                      // The value would run past the message: never taken from what lies behind it.
                      SetCase{"ValuePastTheMessage", {0x00, 0x01, 0x03, 0x01}, 10,
                              "ObjSrv_OnSetObjValue(): Inconsistent message"}),
    [](const auto& info) { return std::string(info.param.sName); });

TEST_F(ObjSrvObjectTest, ReceivedValueIsIndicatedToBothConnections)
{
    // Marks object 1 as updated; the cycle that follows turns the mark into a value indication for
    // both connections.
    ASSERT_TRUE(KnxAl_SetUpdate(1, GO_UPD_CHANGED));
    ObjSrv_ProcessWithoutSendForTest();
    for (std::uint8_t nConnNo : {0, 1}) {
        const Bytes indication = Indication(nConnNo);
        // 6-byte header, 2-byte id, state, length and a 1-byte value.
        ASSERT_EQ(indication.size(), 11u) << int(nConnNo);
        EXPECT_EQ(Bytes(indication.begin(), indication.begin() + 8), (Bytes{0xF0, 0xC1, 0x00, 0x01, 0x00, 0x01, 0x00, 0x01}));
        // Bit 0x08 of the state is set in an indication record.
        EXPECT_NE(indication[8] & 0x08, 0) << "the state carries the indication bit";
        EXPECT_EQ(indication[9], 1);
        // Each connection's indication is taken once.
        EXPECT_EQ(Indication(nConnNo), Bytes{});
    }
}

TEST_F(ObjSrvObjectTest, NewConnectionGetsNoStaleIndication)
{
    ASSERT_TRUE(KnxAl_SetUpdate(2, GO_UPD_CHANGED));
    ObjSrv_ProcessWithoutSendForTest();
    // Clearing connection 1's flags drops what was pending there and leaves connection 0
    // untouched.
    ASSERT_TRUE(ObjSrv_Api_DeleteIndicationFlags(1));  // a client connects on connection 1
    EXPECT_EQ(Indication(1), Bytes{});
    // 6-byte header plus a record for the 2-byte object 2: 2 + 1 + 1 + 2.
    EXPECT_EQ(Indication(0).size(), 12u);
}

TEST_F(ObjSrvObjectTest, ValueSentByAClientIsIndicatedAfterTheHoldTime)
{
    // Command 0x03 both stores and sends 0x42, unlike 0x01.
    EXPECT_EQ(Ask({0xF0, 0x06, 0x00, 0x01, 0x00, 0x01, 0x00, 0x01, 0x03, 0x01, 0x42}),
              (Bytes{0xF0, 0x86, 0x00, 0x01, 0x00, 0x00, 0x00}));
    EXPECT_EQ(KnxAl_GetTransmitCount(), 1u) << "set and sent";
    EXPECT_EQ(Indication(0), Bytes{}) << "held back for 100 ms";
    // At 99 ms the indication is still held back.
    PfiTm_AdvanceMsForTest(99);
    ObjSrv_ProcessWithoutSendForTest();
    EXPECT_EQ(Indication(1), Bytes{});
    // The 100th millisecond releases it to both connections.
    PfiTm_AdvanceMsForTest(1);
    ObjSrv_ProcessWithoutSendForTest();
    for (std::uint8_t nConnNo : {0, 1}) {
        const Bytes indication = Indication(nConnNo);
        ASSERT_EQ(indication.size(), 11u);
        // The value sent, at the end of the 11-byte indication.
        EXPECT_EQ(indication[10], 0x42);
    }
}

TEST_F(ObjSrvObjectTest, FilterUpdatedReturnsOnlyIndicatedObjects)
{
    ASSERT_TRUE(KnxAl_SetUpdate(2, GO_UPD_CHANGED));
    ObjSrv_ProcessWithoutSendForTest();
    // Filter 2 answers only objects with a pending indication flag: object 2 alone, 6 + 6 bytes.
    const Bytes answer = Ask({0xF0, 0x05, 0x00, 0x01, 0x00, 0x03, 0x02});
    ASSERT_EQ(answer.size(), 12u);
    EXPECT_EQ(Bytes(answer.begin(), answer.begin() + 8), (Bytes{0xF0, 0x85, 0x00, 0x01, 0x00, 0x01, 0x00, 0x02}));
    // The read cleared the flag, so the same request now finds nothing, error 2.
    EXPECT_EQ(Ask({0xF0, 0x05, 0x00, 0x01, 0x00, 0x03, 0x02}), (Bytes{0xF0, 0x85, 0x00, 0x01, 0x00, 0x00, 0x02}))
        << "reading it cleared the flag";
}

}  // namespace

namespace {

// A reference that KnxMem_ReadByte refuses, as UnreadableStringBlockIsAnInternalFailure checks
// first.
constexpr vmmref_t g_cnUnmappedRef = 0x7FFF0000;

// Writes server item 14, the largest answer the client accepts.
Bytes SetBufSizeRequest(std::uint16_t nSize)
{
    // Big-endian 2-byte value: 300 gives 0x01 0x2C.
    return {0xF0, 0x02, 0x00, 0x0E, 0x00, 0x01, 0x00, 0x0E, 0x02, static_cast<std::uint8_t>(nSize >> 8),
            static_cast<std::uint8_t>(nSize)};
}

// The boundary of each service's room check: the answer's header and length, or its error.
struct LimitCase {
    const char* sName;
    std::uint16_t nBufSize;
    // Written to the string length in memory before the request; 0 keeps the length the fixture
    // found.
    std::uint16_t nStrLen;  // length of each description string; 0 leaves the memory's
    Bytes request;
    std::uint16_t nId;      // id field of the answer
    // When 0, the answer must be exactly 7 bytes with nError in its last byte.
    std::uint16_t nCount;   // records returned; 0 for the error answer
    std::size_t nLength;    // answer length
    std::uint8_t nError;    // the error code when nCount is 0
};

void PrintTo(const LimitCase& sCase, std::ostream* pOut) { *pOut << sCase.sName; }

// Sixty communicating 1-byte objects, each with datapoint type 1 and an empty description.
class ObjSrvLimitTest : public ObjSrvServiceTest, public ::testing::WithParamInterface<LimitCase> {
protected:
    void SetUp() override
    {
        ObjSrvServiceTest::SetUp();
        EtsConfig sConfig;
        sConfig.addrs = {EtsGroupAddr(1, 0, 1)};
        sConfig.assocs = {{1, 1}};
        sConfig.gos.assign(60, EtsGo{0xDC, 7});
        ASSERT_NO_FATAL_FAILURE(StartWith(sConfig));
        vmmref_t nStrings = 0;
        // Base of the description strings and the length of each; the strings sit one after the
        // other.
        ASSERT_TRUE(KnxMem_ReadVmmRef(0x13ED1, &nStrings));
        std::uint16_t nStrLen = 0;
        ASSERT_TRUE(KnxMem_ReadUint16(0x13F00, &nStrLen));
        // Up to 120 strings, past the 60 objects, because the string cases ask for as many as 100
        // (0x64); a zero first byte leaves each one empty.
        for (std::uint16_t nObj = 1; nObj <= 120; ++nObj) {
            ASSERT_TRUE(KnxMem_WriteByte(nStrings + (nObj - 1u) * nStrLen, 0));
        }
        for (std::uint16_t nObj = 1; nObj <= 60; ++nObj) {
            // Datapoint type 1 for every object, one byte each from 0x13F04.
            ASSERT_TRUE(KnxMem_WriteByte(0x13F04 + nObj - 1u, 1));
        }
        m_capture.Take();
    }
};

TEST_P(ObjSrvLimitTest, CutAtTheBoundary)
{
    const LimitCase& c = GetParam();
    if (c.nStrLen != 0) {
        ASSERT_TRUE(KnxMem_WriteUint16(0x13F00, c.nStrLen));
    }
    // The buffer size must be accepted before the request, or the boundary under test would be
    // another.
    ASSERT_EQ(Ask(SetBufSizeRequest(c.nBufSize)), (Bytes{0xF0, 0x82, 0x00, 0x0E, 0x00, 0x00, 0x00}));
    const Bytes answer = Ask(c.request);
    ASSERT_GE(answer.size(), 6u);
    // The answer's service is the request's with 0x80 set.
    EXPECT_EQ(answer[1], c.request[1] | 0x80);
    EXPECT_EQ(answer[2] << 8 | answer[3], c.nId);
    EXPECT_EQ(answer[4] << 8 | answer[5], c.nCount);
    EXPECT_EQ(answer.size(), c.nLength);
    if (c.nCount == 0) {
        ASSERT_EQ(answer.size(), 7u);
        EXPECT_EQ(answer[6], c.nError);
    }
}

// Item 1's record takes 9 bytes, 6 of them data: size 11 leaves 11 − 6 = 5 and fails, while size
// 12 leaves 6 and fits, giving 15 bytes. Values at size 11 leave 5, which exceeds 1 + 3. For
// parameters, 244 bytes from 1 end at 244 − 1 + 6 = 249 < 250; a 245th reaches 250, so the error
// id is 245.
INSTANTIATE_TEST_SUITE_P(
    Services, ObjSrvLimitTest,
    ::testing::Values(
        // Items: the capacity is the size less the offset; the 3-byte record head is not counted.
        LimitCase{"ItemDataShortOfRoom", 11, 0, {0xF0, 0x01, 0x00, 0x01, 0x00, 0x01}, 1, 0, 7, 3},
        LimitCase{"ItemDataJustFits", 12, 0, {0xF0, 0x01, 0x00, 0x01, 0x00, 0x01}, 1, 1, 15, 0},
        LimitCase{"SecondItemNoRoom", 15, 0, {0xF0, 0x01, 0x00, 0x01, 0x00, 0x02}, 2, 0, 7, 3},
        LimitCase{"SecondItemJustFits", 16, 0, {0xF0, 0x01, 0x00, 0x01, 0x00, 0x02}, 1, 2, 19, 0},
        LimitCase{"AllItemsAtFullSize", 250, 0, {0xF0, 0x01, 0x00, 0x01, 0x00, 0x35}, 1, 31, 190, 0},
        // Descriptions: the offset plus 5 must stay below the size, and 3 or more bytes of
        // capacity (size less offset less 6) must remain.
        LimitCase{"DescrCapacityTwo", 14, 0, {0xF0, 0x03, 0x00, 0x01, 0x00, 0x01}, 1, 0, 7, 3},
        LimitCase{"DescrCapacityThree", 15, 0, {0xF0, 0x03, 0x00, 0x01, 0x00, 0x01}, 1, 1, 11, 0},
        LimitCase{"DescrOffsetReachesSize", 16, 0, {0xF0, 0x03, 0x00, 0x01, 0x00, 0x02}, 2, 0, 7, 3},
        LimitCase{"DescrSecondCapacityTwo", 19, 0, {0xF0, 0x03, 0x00, 0x01, 0x00, 0x02}, 2, 0, 7, 3},
        LimitCase{"DescrSecondFits", 20, 0, {0xF0, 0x03, 0x00, 0x01, 0x00, 0x02}, 1, 2, 16, 0},
        LimitCase{"DescrCutAtFullSize", 250, 0, {0xF0, 0x03, 0x00, 0x01, 0x00, 0x3C}, 49, 0, 7, 3},
        // Description strings: the capacity (size less offset less 6) must hold a whole string.
        LimitCase{"StrShortOfOneString", 71, 0, {0xF0, 0x04, 0x00, 0x01, 0x00, 0x01}, 1, 0, 7, 3},
        LimitCase{"StrOneString", 72, 0, {0xF0, 0x04, 0x00, 0x01, 0x00, 0x01}, 1, 1, 8, 0},
        LimitCase{"StrSecondShort", 73, 0, {0xF0, 0x04, 0x00, 0x01, 0x00, 0x02}, 2, 0, 7, 3},
        LimitCase{"StrSecondFits", 74, 0, {0xF0, 0x04, 0x00, 0x01, 0x00, 0x02}, 1, 2, 10, 0},
        LimitCase{"StrCutAtFullSize", 250, 0, {0xF0, 0x04, 0x00, 0x01, 0x00, 0x64}, 91, 0, 7, 3},
        LimitCase{"StrOffsetReachesSize", 11, 1, {0xF0, 0x04, 0x00, 0x01, 0x00, 0x01}, 1, 0, 7, 3},
        LimitCase{"StrOneByteShort", 12, 1, {0xF0, 0x04, 0x00, 0x01, 0x00, 0x01}, 1, 0, 7, 3},
        LimitCase{"StrOneByteFits", 13, 1, {0xF0, 0x04, 0x00, 0x01, 0x00, 0x01}, 1, 1, 8, 0},
        // Values: the capacity (size less offset) must exceed the value length plus 3; an error
        // carries the number of values placed plus 1.
        LimitCase{"ValueShortOfRoom", 10, 0, {0xF0, 0x05, 0x00, 0x01, 0x00, 0x01, 0x00}, 1, 0, 7, 3},
        LimitCase{"ValueJustFits", 11, 0, {0xF0, 0x05, 0x00, 0x01, 0x00, 0x01, 0x00}, 1, 1, 11, 0},
        LimitCase{"SecondValueShort", 15, 0, {0xF0, 0x05, 0x00, 0x01, 0x00, 0x02, 0x00}, 2, 0, 7, 3},
        LimitCase{"SecondValueFits", 16, 0, {0xF0, 0x05, 0x00, 0x01, 0x00, 0x02, 0x00}, 1, 2, 16, 0},
        LimitCase{"ValueCutAtFullSize", 250, 0, {0xF0, 0x05, 0x00, 0x01, 0x00, 0x3C, 0x00}, 49, 0, 7, 3},
        // Parameter bytes: index less start plus 6 must stay below the size.
        LimitCase{"ParamsAtFullSize", 250, 0, {0xF0, 0x07, 0x00, 0x01, 0x00, 0xF4}, 1, 244, 250, 0},
        LimitCase{"ParamsCutAtFullSize", 250, 0, {0xF0, 0x07, 0x00, 0x01, 0x00, 0xF5}, 245, 0, 7, 3}),
    [](const auto& info) { return std::string(info.param.sName); });

TEST_F(ObjSrvLimitTest, TracesOfTheTwoDescriptionChecks)
{
    // Size 14 with one description: capacity 14 − 6 − 6 = 2, below 3, fails in the per-record
    // check.
    Ask(SetBufSizeRequest(14));
    Ask({0xF0, 0x03, 0x00, 0x01, 0x00, 0x01});
    EXPECT_THAT(m_capture.Take(), HasSubstr("ObjSrv_Api_GetObjDescr(): Buffer too small"));
    // Size 16 with two: after the first 5-byte record the offset is 11, and 11 + 5 reaches 16,
    // failing the offset check in the other function.
    Ask(SetBufSizeRequest(16));
    Ask({0xF0, 0x03, 0x00, 0x01, 0x00, 0x02});
    EXPECT_THAT(m_capture.Take(), HasSubstr("ObjSrv_OnGetObjDescr(): Buffer too small"));
}

// A value indication takes records while each fits in the buffer size less the message so far
// (records plus the 6-byte header); the objects left over come in the next one.
TEST_F(ObjSrvLimitTest, ValueIndicationCutAtTheBoundary)
{
    struct {
        std::uint16_t nBufSize;
        std::uint16_t nFirstRecords;
    } const cases[] = {{10, 0}, {11, 1}, {15, 1}, {16, 2}, {20, 2}, {21, 3}, {22, 3}, {250, 48}};
    for (const auto& c : cases) {
        Ask(SetBufSizeRequest(c.nBufSize));
        for (std::uint16_t nObj = 1; nObj <= 60; ++nObj) {
            // All 60 flags, so the first indication is always cut and traces.
            ASSERT_TRUE(ObjSrv_SetObjValueIndicationFlag(nObj));
        }
        const Bytes first = Indication(0);
        EXPECT_THAT(m_capture.Take(), HasSubstr("ObjSrv_Api_GetObjValueInd(): Buffer too small"));
        // Size 10 fits no record; the flags are cleared so the next case starts empty.
        if (c.nFirstRecords == 0) {
            EXPECT_EQ(first, Bytes{}) << "not even one record fits";
            ASSERT_TRUE(ObjSrv_Api_DeleteIndicationFlags(0));
            continue;
        }
        ASSERT_EQ(first.size(), 6u + 5u * c.nFirstRecords) << c.nBufSize;
        EXPECT_LE(first.size(), c.nBufSize);
        EXPECT_EQ(first[4] << 8 | first[5], c.nFirstRecords) << c.nBufSize;
        const Bytes next = Indication(0);
        ASSERT_GE(next.size(), 6u);
        // Objects left over come in the next indication, starting right after the last one
        // carried.
        EXPECT_EQ(next[2] << 8 | next[3], c.nFirstRecords + 1) << "the next starts where the first ended";
        // Drops the rest so that the next buffer size starts from its first object again.
        ASSERT_TRUE(ObjSrv_Api_DeleteIndicationFlags(0));
    }
}

// Flags scattered over the bitmap, on both sides of byte boundaries and at the last object: the
// indication carries exactly those objects, in order, and nothing is left over.
TEST_F(ObjSrvLimitTest, ValueIndicationCarriesEveryFlaggedObjectInOrder)
{
    // 7 and 8, then 15 and 16, sit on either side of a byte boundary of the flag bitmap; 60 is the
    // last object.
    const std::vector<std::uint16_t> flagged = {7, 8, 15, 16, 33, 60};
    Ask(SetBufSizeRequest(250));
    for (std::uint16_t nObj : flagged) {
        ASSERT_TRUE(ObjSrv_SetObjValueIndicationFlag(nObj));
    }
    const Bytes ind = Indication(0);
    ASSERT_GE(ind.size(), 6u);
    EXPECT_EQ(ind[2] << 8 | ind[3], flagged.front());
    EXPECT_EQ(ind[4] << 8 | ind[5], flagged.size());
    std::vector<std::uint16_t> carried;
    // Records are id, state, length and value, so each step is 4 plus the length byte.
    for (std::size_t nPos = 6; nPos + 4 <= ind.size(); nPos += 4u + ind[nPos + 3]) {
        carried.push_back(static_cast<std::uint16_t>(ind[nPos] << 8 | ind[nPos + 1]));
    }
    EXPECT_EQ(carried, flagged);
    EXPECT_EQ(Indication(0), Bytes{});
}

// Three changed objects of 1, 2 and 4 bytes (records of 5, 6 and 8 bytes) under a small buffer
// size: every one is indicated, in as few indications as the size allows, none longer than it.
class ObjSrvSmallBufferTest : public ObjSrvServiceTest {
protected:
    void SetUp() override
    {
        ObjSrvServiceTest::SetUp();
        EtsConfig sConfig;
        sConfig.addrs = {EtsGroupAddr(1, 0, 1)};
        sConfig.assocs = {{1, 1}};
        sConfig.gos = {{0xDC, 7}, {0xDC, 8}, {0xDC, 10}};
        ASSERT_NO_FATAL_FAILURE(StartWith(sConfig));
        // These lengths make the records 5, 6 and 8 bytes that the cases below count on.
        ASSERT_EQ(KnxTbl_GetGoBufferLength(1), 1);
        ASSERT_EQ(KnxTbl_GetGoBufferLength(2), 2);
        ASSERT_EQ(KnxTbl_GetGoBufferLength(3), 4);
        m_capture.Take();
    }
};

TEST_F(ObjSrvSmallBufferTest, EveryChangedObjectIsIndicated)
{
    struct {
        std::uint16_t nBufSize;
        std::vector<std::vector<std::uint16_t>> indications;  // objects carried by each
    } const cases[] = {{16, {{1}, {2}, {3}}},
                       {17, {{1, 2}, {3}}},
                       {20, {{1, 2}, {3}}},
                       {25, {{1, 2, 3}}},
                       {250, {{1, 2, 3}}}};
    for (const auto& c : cases) {
        Ask(SetBufSizeRequest(c.nBufSize));
        for (std::uint16_t nObj : {1, 2, 3}) {
            // Marks all three as updated; the cycle then sets each connection's indication flags.
            ASSERT_TRUE(KnxAl_SetUpdate(nObj, GO_UPD_CHANGED));
        }
        ObjSrv_ProcessWithoutSendForTest();
        for (const auto& objects : c.indications) {
            const Bytes ind = Indication(0);
            ASSERT_GE(ind.size(), 6u) << c.nBufSize;
            EXPECT_LE(ind.size(), c.nBufSize);
            EXPECT_EQ(ind[1], 0xC1);
            EXPECT_EQ(ind[2] << 8 | ind[3], objects.front()) << c.nBufSize;
            EXPECT_EQ(ind[4] << 8 | ind[5], objects.size()) << c.nBufSize;
            std::size_t nExpected = 6;
            for (std::uint16_t nObj : objects) {
                nExpected += 4u + KnxTbl_GetGoBufferLength(nObj);
            }
            // The length is exactly the header plus each carried object's record, so nothing is
            // padded or half-written.
            EXPECT_EQ(ind.size(), nExpected) << c.nBufSize;
        }
        EXPECT_EQ(Indication(0), Bytes{}) << c.nBufSize << ": nothing left over";
        // Connection 0 was read until empty; connection 1 still holds its flags, so clearing them
        // leaves no pending indication for the next case.
        ASSERT_TRUE(ObjSrv_Api_DeleteIndicationFlags(1));
    }
}

// Internal failures: memory that cannot be read, an object without a value buffer.
TEST_F(ObjSrvServiceTest, UnreadableStringBlockIsAnInternalFailure)
{
    std::uint8_t nByte = 0;
    // Proves the reference really is unreadable, so the answer below cannot come from readable
    // memory.
    ASSERT_FALSE(KnxMem_ReadByte(g_cnUnmappedRef, &nByte));
    ASSERT_TRUE(KnxMem_WriteVmmRef(0x13ED1, g_cnUnmappedRef));
    m_capture.Take();
    // Error 1 for the string read, with id 2 as requested.
    EXPECT_EQ(Ask({0xF0, 0x04, 0x00, 0x02, 0x00, 0x01}), (Bytes{0xF0, 0x84, 0x00, 0x02, 0x00, 0x00, 0x01}));
    EXPECT_THAT(m_capture.Take(), HasSubstr("ERROR: ReadMem failed in GetDescrStr"));
}

TEST_F(ObjSrvServiceTest, UnreadableParameterBlockIsAnInternalFailure)
{
    // The parameter block's reference at 0x13ED6 now points where nothing can be read.
    ASSERT_TRUE(KnxMem_WriteVmmRef(0x13ED6, g_cnUnmappedRef));
    m_capture.Take();
    EXPECT_EQ(Ask({0xF0, 0x07, 0x00, 0x05, 0x00, 0x02}), (Bytes{0xF0, 0x87, 0x00, 0x06, 0x00, 0x00, 0x01}))
        << "the id field carries the index plus 1";
    EXPECT_THAT(m_capture.Take(), HasSubstr("ObjSrv_Api_GetParamByte(): ReadByte"));
}

TEST_F(ObjSrvServiceTest, ManagementClientItemFollowsTheDeviceManagementConnection)
{
    ASSERT_TRUE(KnxIpDevMgm_Init());
    const Bytes request{0xF0, 0x01, 0x00, 0x1E, 0x00, 0x01};
    const Bytes closed{0xF0, 0x81, 0x00, 0x1E, 0x00, 0x01, 0x00, 0x1E, 0x01, 0x00};
    const Bytes open{0xF0, 0x81, 0x00, 0x1E, 0x00, 0x01, 0x00, 0x1E, 0x01, 0x01};
    // Item 0x1E reads 0 while no device management connection is open.
    EXPECT_EQ(Ask(request), closed);
    const TAG_HPAI sHpai{{127, 0, 0, 1}, 3671, 1, 0, false, false};
    // Opening one turns the item to 1 on the next request; closing turns it back.
    TAG_CONNECTION* pConn = KnxIpDevMgm_OpenConn(&sHpai, &sHpai);
    ASSERT_NE(pConn, nullptr);
    EXPECT_EQ(Ask(request), open);
    KnxIpDevMgm_CloseConn(pConn);
    EXPECT_EQ(Ask(request), closed);
    // The host dispatcher would take the close's notice; nothing waits for a later test.
    std::uint8_t pEmi[78];
    // Reads until KnxIpDevMgm_Read reports nothing left.
    while (KnxIpDevMgm_Read(pEmi)) {
    }
}

// Objects 1 and 3 are 1-byte objects; object 2 communicates, but after the start its value
// type in memory was changed to one that has no value buffer.
class ObjSrvBrokenObjectTest : public ObjSrvServiceTest {
protected:
    void SetUp() override
    {
        ObjSrvServiceTest::SetUp();
        EtsConfig sConfig;
        sConfig.addrs = {EtsGroupAddr(1, 0, 1)};
        sConfig.assocs = {{1, 1}};
        sConfig.gos = {{0xDC, 7}, {0xDC, 7}, {0xDC, 7}};
        ASSERT_NO_FATAL_FAILURE(StartWith(sConfig));
        // Byte 1 of object 2's descriptor gets a type value for which the buffer length becomes 0,
        // as the next line asserts.
        ASSERT_TRUE(KnxMem_WriteByte(KnxTbl_GetGoDescRef(2) + 1, 200));
        ASSERT_EQ(KnxTbl_GetGoBufferLength(2), 0);
        m_capture.Take();
    }
};

TEST_F(ObjSrvBrokenObjectTest, ValueWithoutBufferIsAnInternalFailure)
{
    // Object 1's value is placed before object 2 fails, so the error's id is the count placed plus
    // 1.
    EXPECT_EQ(Ask({0xF0, 0x05, 0x00, 0x01, 0x00, 0x03, 0x00}), (Bytes{0xF0, 0x85, 0x00, 0x02, 0x00, 0x00, 0x01}))
        << "one value placed before it: the id field is 2";
    EXPECT_THAT(m_capture.Take(), HasSubstr("ObjSrv_Api_GetObjValue(): GetGoBufferLength failed"));
}

TEST_F(ObjSrvBrokenObjectTest, ObjectWithoutBufferEndsTheValueIndication)
{
    // Flags for all three objects, to see what the break at object 2 does to the indication.
    for (std::uint16_t nObj : {1, 2, 3}) {
        ASSERT_TRUE(ObjSrv_SetObjValueIndicationFlag(nObj));
    }
    for (std::uint8_t nConnNo : {0, 1}) {
        const Bytes first = Indication(nConnNo);
        // The indication stops at the object without a buffer.
        ASSERT_EQ(first.size(), 11u) << "object 1 only: the building ended at object 2";
        EXPECT_EQ(Bytes(first.begin(), first.begin() + 8), (Bytes{0xF0, 0xC1, 0x00, 0x01, 0x00, 0x01, 0x00, 0x01}));
        const Bytes second = Indication(nConnNo);
        // Object 3 still arrives, in an indication of its own; object 2 is never indicated.
        ASSERT_EQ(second.size(), 11u) << "object 3 follows in the next indication";
        EXPECT_EQ(Bytes(second.begin(), second.begin() + 8), (Bytes{0xF0, 0xC1, 0x00, 0x03, 0x00, 0x01, 0x00, 0x03}));
        // No third indication follows on either connection.
        EXPECT_EQ(Indication(nConnNo), Bytes{});
    }
    EXPECT_THAT(m_capture.Take(), HasSubstr("ObjSrv_Api_GetObjValueInd(): No group object"));
}

}  // namespace
