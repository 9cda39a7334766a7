// The RF link against a simulated stick on a simulated medium in this process: opening in
// link-layer mode with the device's addresses and serial number, sending and its checks,
// receiving into the ring with back-pressure, closing, a failed open tried again, and the open
// on a thread of its own beside the main loop.
#include "FwkPwrMgm.h"
#include "FwkTm.h"
#include "KnxMem.h"
#include "KnxMsg.h"
#include "KnxRam.h"
#include "KnxRfLl.h"
#include "KnxTesselAccess.h"
#include "PfiPwrMgm.h"
#include "PfiRo.h"
#include "PfiTm.h"
#include "SimFixture.h"
#include "mem/MemTestDir.h"
#include "support/IdleLoop.h"
#include "support/TraceCapture.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <random>
#include <thread>
#include <vector>

namespace {

using Msg = std::array<std::uint8_t, KNXMSG_SIZE>;
using Bytes = std::vector<std::uint8_t>;

// A stack message holding the cEMI frame from byte 1 on.
Msg MessageOf(const Bytes& frame)
{
    Msg p{};
    p[0] = static_cast<std::uint8_t>(frame.size());
    std::copy(frame.begin(), frame.end(), p.begin() + 1);
    return p;
}

// An L_Data.req group write of nTotal frame bytes as the media dispatcher hands it over; the
// RF slot carries RF-Info 0x55 and LFN 0x03, which the link must replace.
Bytes GroupWriteRequest(std::size_t nTotal)
{
    Bytes f = {0x11, 10, 0x02, 0x08, 0x55, 0x00, 0xFA, 0x00, 0x00, 0x00, 0x01, 0x03, 0xBC, 0xE0, 0x00, 0x00, 0x0A, 0x03};
    const std::size_t nTpdu = nTotal - f.size() - 1;
    f.push_back(static_cast<std::uint8_t>(nTpdu - 1));
    f.push_back(0x00);
    f.push_back(0x80);
    for (std::size_t i = 2; i < nTpdu; ++i) {
        f.push_back(static_cast<std::uint8_t>(i));
    }
    return f;
}

// A received frame of nTotal bytes whose content is unique to nTag.
Bytes ReceivedFrame(std::size_t nTotal, std::uint8_t nTag)
{
    Bytes f(nTotal);
    for (std::size_t i = 0; i < nTotal; ++i) {
        f[i] = static_cast<std::uint8_t>(nTag * 7 + i);
    }
    f[0] = MC_L_DATA_IND;
    return f;
}

void Deliver(const Bytes& frame)
{
    KnxRfLl_OnTelegramReceived(frame.data(), static_cast<std::uint32_t>(frame.size()), nullptr);
}

class KnxRfLlSimTest : public tessel_test::SimFixture {
protected:
    void SetUp() override
    {
        SimFixture::SetUp();
        if (HasFatalFailure()) {
            return;
        }
        PfiTm_UseManualClockForTest(0xFFFFFFF0u);
        FwkTm_Init();
        KnxRam_Close();
        ASSERT_TRUE(KnxMem_Init()) << m_trace.Take();
        m_trace.Take();
    }
    void TearDown() override
    {
        KnxRfLl_Close();
        KnxRam_Close();
        PfiTm_UseRealClockForTest();
        SimFixture::TearDown();
    }

    // Opens the link and waits until it is quiet: the library also hands the receive handler
    // the management confirmations of the open, and may do so after it returned. A confirmed
    // send is delivered behind them on the same thread, so once its confirmation is read the
    // ring is empty and nothing more is on its way.
    void Open()
    {
        ASSERT_TRUE(KnxRfLl_Init(0)) << m_trace.Take();
        const Msg m = MessageOf(GroupWriteRequest(21));
        ASSERT_EQ(KnxRfLl_Write(m.data()), 0);
        Msg con{};
        ASSERT_TRUE(ReadWithin(con.data(), 5000, MC_L_DATA_CON));
        ASSERT_TRUE(KnxRfLl_IsIdle());
        ASSERT_EQ(m_trace.Take(), "");
    }
    // Fills the ring with frames 1 to 3 and lets a library thread deliver frame 4, which has to
    // wait for a free slot; the future is ready once it is in.
    std::future<void> FillRingAndDeliverAFourth(std::thread* pLibrary)
    {
        for (std::uint8_t n = 1; n <= 3; ++n) {
            Deliver(ReceivedFrame(30 + n, n));
        }
        auto pDelivered = std::make_shared<std::promise<void>>();
        std::future<void> done = pDelivered->get_future();
        *pLibrary = std::thread([pDelivered] {
            Deliver(ReceivedFrame(34, 4));
            pDelivered->set_value();
        });
        return done;
    }
    std::size_t ReportsToStick() { return sim().reportsFrom(0).size(); }
    std::size_t FramesOnMedium() { return sim().waitFrames(0, 0).size(); }
    // Waits for a received frame with message code nCode as the main loop does (its yield
    // ends with each commit), passing over others as the stack's up fetch does.
    static bool ReadWithin(std::uint8_t* pBuffer, unsigned nTimeoutMs, std::uint8_t nCode)
    {
        const auto tDeadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(nTimeoutMs);
        for (;;) {
            if (KnxRfLl_Read(pBuffer)) {
                if (pBuffer[KNXMSG_POS_CODE] == nCode) {
                    return true;
                }
                continue;
            }
            if (std::chrono::steady_clock::now() >= tDeadline) {
                return false;
            }
            PfiPwrMgm_Yield(20);
        }
    }
    static std::array<std::uint8_t, 6> StoredDomainAddress()
    {
        std::array<std::uint8_t, 6> p{};
        KnxMem_GetDomainAddr(p.data());
        return p;
    }

    MemTestDir m_dir;
    TraceCapture m_trace;
};

TEST_F(KnxRfLlSimTest, OpenPutsTheStickIntoLinkLayerWithTheDeviceAddresses)
{
    Open();
    EXPECT_TRUE(KnxRfLl_IsOpen());
    EXPECT_EQ(KnxRfLl_GetMode(), 0);
    EXPECT_TRUE(KnxRfLl_IsIdle());
    const rfsim::StickState st = sim().state(0);
    EXPECT_EQ(st.commMode, 0x00) << "link layer";
    EXPECT_EQ(st.individualAddress, KnxMem_GetIndAddr());
    EXPECT_EQ(st.domainAddress, StoredDomainAddress());

    const std::size_t nReports = ReportsToStick();
    EXPECT_TRUE(KnxRfLl_Init(0)) << "already open";
    EXPECT_FALSE(KnxRfLl_Init(1));
    EXPECT_EQ(m_trace.Take(), "KnxRfLl_Init(): Comm mode not valid\n");
    EXPECT_TRUE(KnxRfLl_IsOpen()) << "a refused mode leaves the link as it was";
    EXPECT_EQ(KnxRfLl_GetMode(), 0);
    EXPECT_EQ(ReportsToStick(), nReports) << "neither call reached the stick";
}

TEST_F(KnxRfLlSimTest, StickSerialNumberReplacesTheStoredOne)
{
    const std::array<std::uint8_t, 6> pStick = sim().state(0).serial;
    std::array<std::uint8_t, 6> pStored{};
    KnxMem_GetSerialNum(pStored.data());
    ASSERT_NE(pStored, pStick) << "the default differs from the simulated stick's";

    Open();
    KnxMem_GetSerialNum(pStored.data());
    EXPECT_EQ(pStored, pStick);
    EXPECT_TRUE(PfiRo_IsChanged()) << "the read-only image is due for writing";

    // With the same stick the stored number stays untouched.
    ASSERT_TRUE(PfiRo_WriteComplete());
    ASSERT_TRUE(KnxRfLl_Close());
    Open();
    EXPECT_FALSE(PfiRo_IsChanged());
}

TEST_F(KnxRfLlSimTest, AddressesReachTheStickOnlyWhenTheyChange)
{
    Open();
    const std::array<std::uint8_t, 6> pDoaNew = {0x00, 0xFA, 0xAB, 0xCD, 0xEF, 0x01};
    const std::array<std::uint8_t, 6> pDoaStored = StoredDomainAddress();
    const std::uint16_t nIaStored = KnxMem_GetIndAddr();
    struct Case {
        const char* sName;
        std::function<bool_t()> call;
        bool bReachesStick;
    };
    const Case cases[] = {
        {"same individual address", [&] { return KnxRfLl_SetIndividualAddress(nIaStored); }, false},
        {"new individual address", [] { return KnxRfLl_SetIndividualAddress(0x1105); }, true},
        {"new individual address again", [] { return KnxRfLl_SetIndividualAddress(0x1105); }, false},
        {"same domain address", [&] { return KnxRfLl_SetDomainAddress(pDoaStored.data()); }, false},
        {"new domain address", [&] { return KnxRfLl_SetDomainAddress(pDoaNew.data()); }, true},
        {"new domain address again", [&] { return KnxRfLl_SetDomainAddress(pDoaNew.data()); }, false},
    };
    for (const Case& c : cases) {
        const std::size_t nReports = ReportsToStick();
        EXPECT_TRUE(c.call()) << c.sName;
        EXPECT_EQ(ReportsToStick() > nReports, c.bReachesStick) << c.sName;
    }
    EXPECT_EQ(sim().state(0).individualAddress, 0x1105);
    EXPECT_EQ(sim().state(0).domainAddress, pDoaNew);
    EXPECT_EQ(m_trace.Take(), "");
}

TEST_F(KnxRfLlSimTest, SendChecks)
{
    Open();
    struct Case {
        const char* sName;
        std::function<void(Msg&)> change;
        std::uint8_t nResult;
        const char* sTrace;
        bool bCloseFirst = false;
    };
    const Case cases[] = {
        {"75-byte L_Data.req", [](Msg&) {}, 0, ""},
        {"76-byte L_Data.req", [](Msg& m) { m[0] = 76; }, 2, "KnxRfLl_Write(): Ill. length in L_Data.req\n"},
        {"L_Data.ind code", [](Msg& m) { m[1] = MC_L_DATA_IND; }, 2, "KnxRfLl_Write(): Ill. service in RF LL\n"},
        {"code checked before length", [](Msg& m) { m[1] = 0x29; m[0] = 76; }, 2, "KnxRfLl_Write(): Ill. service in RF LL\n"},
        {"no additional info", [](Msg& m) { m[2] = 0; }, 2, "KnxRfLl_Write: Wrong add. info length for L_Data\n"},
        {"additional info of 9", [](Msg& m) { m[2] = 9; }, 2, "KnxRfLl_Write: Wrong add. info length for L_Data\n"},
        {"additional info type 3", [](Msg& m) { m[3] = 0x03; }, 2,
         "KnxRfLl_PrepareLDataReq(): Unexpected add. info type\n"},
        {"port not open, checked first", [](Msg& m) { m[1] = 0x29; }, 2, "KnxRfLl_Write(): Port not open\n", true},
    };
    const Bytes request = GroupWriteRequest(75);
    for (const Case& c : cases) {
        Msg m = MessageOf(request);
        c.change(m);
        if (c.bCloseFirst) {
            ASSERT_TRUE(KnxRfLl_Close());
        }
        const std::size_t nFrames = FramesOnMedium();
        EXPECT_EQ(KnxRfLl_Write(m.data()), c.nResult) << c.sName;
        EXPECT_EQ(m_trace.Take(), c.sTrace) << c.sName;
        EXPECT_EQ(FramesOnMedium(), nFrames + (c.nResult == 0 ? 1 : 0)) << c.sName;
    }
    const auto frames = sim().waitFrames(0, 0);
    ASSERT_FALSE(frames.empty());
    const Bytes& onAir = frames.back().frame;
    ASSERT_EQ(onAir.size(), 75u) << "the last frame on air is the 75-byte one";
    EXPECT_EQ(onAir[4], 0x00) << "sent with RF-Info 0";
    EXPECT_TRUE(std::equal(request.begin() + 18, request.end(), onAir.begin() + 18)) << "length and TPDU as given";
}

TEST_F(KnxRfLlSimTest, SentFrameComesBackAsConfirmationWithTheSendRfBlock)
{
    Open();
    const Bytes request = GroupWriteRequest(21);
    const Msg m = MessageOf(request);
    ASSERT_EQ(KnxRfLl_Write(m.data()), 0);
    Msg con{};
    ASSERT_TRUE(ReadWithin(con.data(), 5000, MC_L_DATA_CON));
    EXPECT_EQ(con[0], 21);
    EXPECT_EQ(con[1], MC_L_DATA_CON);
    EXPECT_EQ(con[5], 0x00) << "RF-Info";
    EXPECT_EQ(con[12], 0xFF) << "LFN";
    EXPECT_TRUE(std::equal(request.begin() + 16, request.end(), con.begin() + 17)) << "destination and TPDU";
}

TEST_F(KnxRfLlSimTest, ForeignFrameIsQueuedWithItsRfInformation)
{
    Open();
    const auto pDoa = StoredDomainAddress();
    Bytes frame = {0x29, 0x0A, 0x02, 0x08, 0x04};
    frame.insert(frame.end(), pDoa.begin(), pDoa.end());
    frame.insert(frame.end(), {0x05, 0xBC, 0xE0, 0x12, 0x07, 0x0A, 0x03, 0x01, 0x00, 0x80});
    sim().inject(frame);
    Msg m{};
    ASSERT_TRUE(ReadWithin(m.data(), 5000, MC_L_DATA_IND));
    Msg expected = MessageOf(frame);
    EXPECT_EQ(m, expected);
    EXPECT_TRUE(KnxRfLl_IsIdle());
}

TEST_F(KnxRfLlSimTest, ReceivedFramesUpTo77BytesAreQueued)
{
    Open();
    struct Case {
        std::size_t nLength;
        bool bQueued;
        const char* sTrace;
    };
    const Case cases[] = {
        {21, true, ""},
        {77, true, ""},
        {78, false, "KnxRfLl_OnTelegramReceived(): Ill. length\n"},
        {200, false, "KnxRfLl_OnTelegramReceived(): Ill. length\n"},
    };
    for (const Case& c : cases) {
        const Bytes frame = ReceivedFrame(c.nLength, 1);
        Deliver(frame);
        EXPECT_EQ(m_trace.Take(), c.sTrace) << c.nLength;
        Msg m{};
        ASSERT_EQ(KnxRfLl_Read(m.data()), c.bQueued) << c.nLength;
        if (c.bQueued) {
            EXPECT_EQ(m, MessageOf(frame)) << c.nLength;
        }
        EXPECT_TRUE(KnxRfLl_IsIdle()) << c.nLength;
    }
}

// The stick's answers to the library's own local management (M_PropRead.con 0xFB, M_PropWrite.con
// 0xF5, M_FuncPropCommand.con 0xFA, ...) are not the stack's: the link drops them, while a
// reset indication (0xF0) still goes up.
TEST_F(KnxRfLlSimTest, LocalManagementFramesDoNotReachTheStack)
{
    ASSERT_TRUE(KnxRfLl_Init(0)) << m_trace.Take();
    const Msg req = MessageOf(GroupWriteRequest(21));
    ASSERT_EQ(KnxRfLl_Write(req.data()), 0);
    // Everything the open and the send produced is in the ring before the confirmation.
    Msg m{};
    const auto tDeadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!KnxRfLl_Read(m.data()) && std::chrono::steady_clock::now() < tDeadline) {
        std::this_thread::yield();
    }
    EXPECT_EQ(m[KNXMSG_POS_CODE], MC_L_DATA_CON) << "first frame up after the open";
    struct Case {
        std::uint8_t nCode;
        bool bQueued;
    };
    const Case cases[] = {{0xFB, false}, {0xF5, false}, {0xF7, false}, {0xFA, false}, {0xFC, false},
                          {0xF0, true},  {0x29, true}};
    for (const Case& c : cases) {
        Bytes frame = ReceivedFrame(21, 2);
        frame[0] = c.nCode;
        Deliver(frame);
        EXPECT_EQ(KnxRfLl_Read(m.data()), c.bQueued) << static_cast<int>(c.nCode);
    }
    EXPECT_EQ(m_trace.Take(), "");
}

TEST_F(KnxRfLlSimTest, FourthFrameWaitsUntilTheMainLoopReadsOne)
{
    Open();
    std::thread library;
    std::future<void> done = FillRingAndDeliverAFourth(&library);
    EXPECT_EQ(done.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout) << "no room for it yet";
    Msg m{};
    ASSERT_TRUE(KnxRfLl_Read(m.data()));
    EXPECT_EQ(m, MessageOf(ReceivedFrame(31, 1)));
    const bool bDelivered = done.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    if (!bDelivered) {
        KnxRfLl_Close();  // lets the waiting thread go
    }
    library.join();
    ASSERT_TRUE(bDelivered);
    for (std::uint8_t n = 2; n <= 4; ++n) {
        ASSERT_TRUE(KnxRfLl_Read(m.data())) << int(n);
        EXPECT_EQ(m, MessageOf(ReceivedFrame(30 + n, n))) << "frame " << int(n) << " whole and in order";
    }
    EXPECT_FALSE(KnxRfLl_Read(m.data()));
    EXPECT_TRUE(KnxRfLl_CheckBuffer());
    EXPECT_EQ(m_trace.Take(), "");
}

TEST_F(KnxRfLlSimTest, CloseLetsAWaitingLibraryThreadGo)
{
    Open();
    std::thread library;
    std::future<void> done = FillRingAndDeliverAFourth(&library);
    EXPECT_TRUE(KnxRfLl_Close());
    EXPECT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    library.join();
    EXPECT_FALSE(KnxRfLl_IsOpen());
    EXPECT_TRUE(KnxRfLl_IsIdle()) << "the ring is empty and the dropped frame is not in it";
    Msg m{};
    EXPECT_FALSE(KnxRfLl_Read(m.data()));
    EXPECT_EQ(m_trace.Take(), "");
}

TEST_F(KnxRfLlSimTest, CloseThenWriteIsRefused)
{
    Open();
    Deliver(ReceivedFrame(21, 1));
    EXPECT_TRUE(KnxRfLl_Close());
    EXPECT_EQ(m_trace.Take(), "");
    EXPECT_FALSE(KnxRfLl_IsOpen());
    EXPECT_EQ(KnxRfLl_GetMode(), 0xFF);
    EXPECT_TRUE(KnxRfLl_IsIdle()) << "the ring is emptied at close";

    const std::size_t nFrames = FramesOnMedium();
    const Msg m = MessageOf(GroupWriteRequest(21));
    EXPECT_EQ(KnxRfLl_Write(m.data()), 2);
    EXPECT_EQ(m_trace.Take(), "KnxRfLl_Write(): Port not open\n");
    EXPECT_EQ(FramesOnMedium(), nFrames);

    // Open again: a new port on the same stick.
    Open();
    EXPECT_EQ(KnxRfLl_Write(m.data()), 0);
}

// Runs main-loop passes until the open begun on its thread is completed, waiting between them
// as the loop does; the result of the completing pass.
std::uint8_t FinishBegunOpen()
{
    std::uint8_t nResult = MDIS_OPEN_PENDING;
    const auto tDeadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while ((nResult = KnxRfLl_FinishOpen()) == MDIS_OPEN_PENDING && std::chrono::steady_clock::now() < tDeadline) {
        PfiPwrMgm_Yield(20);
    }
    return nResult;
}

// The stick stops answering management requests: an open fails with its trace, whether it runs
// at once or on its thread, leaves the link closed and refusing sends, and is tried again with
// success once the stick answers.
struct FailedOpenCase {
    const char* sName;
    bool bOnThread;
};

void PrintTo(const FailedOpenCase& sCase, std::ostream* pOut) { *pOut << sCase.sName; }

class KnxRfLlFailedOpenTest : public KnxRfLlSimTest, public ::testing::WithParamInterface<FailedOpenCase> {};

TEST_P(KnxRfLlFailedOpenTest, LeavesTheLinkClosedAndIsTriedAgain)
{
    ASSERT_GT(KnxTesselAccess_GetPort(), 0);
    rfsim::Faults f;
    f.noManagementAnswer = true;
    sim().setFaults(0, f);
    if (GetParam().bOnThread) {
        ASSERT_TRUE(KnxRfLl_BeginOpen(0));
        EXPECT_EQ(FinishBegunOpen(), MDIS_OPEN_FAILED);
    } else {
        EXPECT_FALSE(KnxRfLl_Init(0));
    }
    EXPECT_EQ(m_trace.Take(), "KnxRfLl_Init(): Unable to set interface to link layer mode\n");
    EXPECT_FALSE(KnxRfLl_IsOpen());
    EXPECT_EQ(KnxRfLl_GetMode(), 0xFF);
    const Msg m = MessageOf(GroupWriteRequest(21));
    EXPECT_EQ(KnxRfLl_Write(m.data()), 2);
    EXPECT_EQ(m_trace.Take(), "KnxRfLl_Write(): Port not open\n");

    sim().setFaults(0, rfsim::Faults{});
    Open();
    EXPECT_TRUE(KnxRfLl_IsOpen());
    EXPECT_EQ(sim().state(0).commMode, 0x00);
    EXPECT_EQ(KnxRfLl_Write(m.data()), 0);
}

INSTANTIATE_TEST_SUITE_P(Opens, KnxRfLlFailedOpenTest,
                         ::testing::Values(FailedOpenCase{"AtOnce", false}, FailedOpenCase{"OnItsThread", true}),
                         [](const auto& info) { return std::string(info.param.sName); });

// The open on a thread: the link stays closed until a pass completes it; meanwhile a send is
// held (busy, nothing reaches the medium), and an address the memory takes meanwhile is the one
// the stick gets. Completed, it is the same open as one at once.
TEST_F(KnxRfLlSimTest, BegunOpenIsCompletedOnALaterPassAndHoldsSendsUntilThen)
{
    EXPECT_EQ(KnxRfLl_FinishOpen(), MDIS_OPEN_NONE);
    ASSERT_TRUE(KnxRfLl_BeginOpen(0));
    EXPECT_TRUE(KnxRfLl_IsOpening());
    EXPECT_TRUE(KnxRfLl_BeginOpen(0)) << "under way";
    EXPECT_FALSE(KnxRfLl_IsOpen());
    const Msg m = MessageOf(GroupWriteRequest(21));
    EXPECT_EQ(KnxRfLl_Write(m.data()), 1) << "held while opening";
    ASSERT_TRUE(KnxMem_WriteUint16(REF_IND_ADDR, 0x1107));
    EXPECT_TRUE(KnxRfLl_SetIndividualAddress(0x1107));

    EXPECT_EQ(FinishBegunOpen(), MDIS_OPEN_DONE) << m_trace.Take();
    EXPECT_FALSE(KnxRfLl_IsOpening());
    EXPECT_EQ(KnxRfLl_FinishOpen(), MDIS_OPEN_NONE) << "completed once";
    EXPECT_TRUE(KnxRfLl_IsOpen());
    EXPECT_EQ(FramesOnMedium(), 0u) << "nothing was sent while opening";
    const rfsim::StickState st = sim().state(0);
    EXPECT_EQ(st.commMode, 0x00);
    EXPECT_EQ(st.individualAddress, 0x1107);
    EXPECT_EQ(st.domainAddress, StoredDomainAddress());
    std::array<std::uint8_t, 6> pStored{};
    KnxMem_GetSerialNum(pStored.data());
    EXPECT_EQ(pStored, st.serial);
    EXPECT_EQ(KnxRfLl_Write(m.data()), 0);
    EXPECT_EQ(FramesOnMedium(), 1u);
    EXPECT_EQ(m_trace.Take(), "");
}

// The stick gets the device's individual address as the open's last step, on the main loop:
// whoever sees it on the stick (a test, a tool) finds the stick's serial number in the device
// memory, the domain address set and the receive handler in, so a group frame of the device's
// domain sent at that moment is received.
TEST_F(KnxRfLlSimTest, StickCarryingTheDeviceAddressAlreadyReceivesItsDomain)
{
    constexpr std::uint16_t nIndAddr = 0x1109;
    ASSERT_TRUE(KnxMem_WriteUint16(REF_IND_ADDR, nIndAddr));
    ASSERT_NE(sim().state(0).individualAddress, nIndAddr) << "the stick's default differs from the device's";
    const auto pDoa = StoredDomainAddress();
    Bytes frame = {0x29, 0x0A, 0x02, 0x08, 0x04};
    frame.insert(frame.end(), pDoa.begin(), pDoa.end());
    frame.insert(frame.end(), {0x05, 0xBC, 0xE0, 0x12, 0x07, 0x0A, 0x03, 0x01, 0x00, 0x80});
    ASSERT_TRUE(KnxRfLl_BeginOpen(0));
    // A tool beside the daemon: sends as soon as the stick has the device's address.
    std::thread tool([&] {
        if (sim().waitState(0, [&](const rfsim::StickState& st) { return st.individualAddress == nIndAddr; }, 10000)) {
            sim().inject(frame);
        }
    });
    EXPECT_EQ(FinishBegunOpen(), MDIS_OPEN_DONE) << m_trace.Take();
    tool.join();
    Msg m{};
    ASSERT_TRUE(ReadWithin(m.data(), 5000, MC_L_DATA_IND)) << "a frame sent once the stick had the address";
    EXPECT_EQ(m, MessageOf(frame));
    std::array<std::uint8_t, 6> pSerial{};
    KnxMem_GetSerialNum(pSerial.data());
    EXPECT_EQ(pSerial, sim().state(0).serial);
}

// A close while the open is on its way waits for it and undoes it; the next open starts afresh.
TEST_F(KnxRfLlSimTest, CloseDuringABegunOpenUndoesIt)
{
    ASSERT_TRUE(KnxRfLl_BeginOpen(0));
    EXPECT_TRUE(KnxRfLl_Close());
    EXPECT_FALSE(KnxRfLl_IsOpening());
    EXPECT_FALSE(KnxRfLl_IsOpen());
    EXPECT_EQ(KnxRfLl_FinishOpen(), MDIS_OPEN_NONE);
    ASSERT_TRUE(KnxRfLl_BeginOpen(0));
    EXPECT_EQ(FinishBegunOpen(), MDIS_OPEN_DONE) << m_trace.Take();
}

// The opening thread hands its end to the main loop, which runs passes with random sends and
// random pauses and waits with a long idle wait in between, as the daemon does. Every end of
// an open ends the wait it meets (a wait that runs to its time-out is a lost wake-up), and
// every frame sent while the stick opened goes out, in order, in the pass that completes the
// open: nothing is lost or late. The random choices follow fixed seeds.
TEST_F(KnxRfLlSimTest, EveryOpenOnItsThreadEndsTheWaitAndReleasesItsHeldFrames)
{
    ConsultOnly only({"the stick's open"});
    constexpr std::uint32_t cnIdleWaitMs = 5000;
    constexpr int cnOpens = 6;
    FwkPwrMgm_Init();
    for (const unsigned nSeed : {1u, 7u, 42u, 2024u}) {
        std::mt19937 random(nSeed);
        for (int nOpen = 0; nOpen < cnOpens; ++nOpen) {
            const std::size_t nOnMediumBefore = FramesOnMedium();
            FwkPwrMgm_EnableYield(cnIdleWaitMs);
            ASSERT_TRUE(KnxRfLl_BeginOpen(0)) << m_trace.Take();
            std::vector<std::uint8_t> held;
            std::uint8_t nTag = 0;
            std::uint8_t nResult = MDIS_OPEN_PENDING;
            while (nResult == MDIS_OPEN_PENDING) {
                if (random() % 3 == 0) {
                    held.push_back(++nTag);
                }
                nResult = KnxRfLl_FinishOpen();
                // The sender's retry in the same pass, as the message dispatch does; what comes
                // back (confirmations) is read, as the loop does.
                Msg in{};
                while (KnxRfLl_Read(in.data())) {
                }
                while (!held.empty()) {
                    Bytes f = GroupWriteRequest(21);
                    f.back() = held.front();
                    const Msg m = MessageOf(f);
                    const std::uint8_t nWrite = KnxRfLl_Write(m.data());
                    if (nWrite == 1) {
                        ASSERT_EQ(nResult, MDIS_OPEN_PENDING) << "held after the open was completed";
                        break;
                    }
                    ASSERT_EQ(nWrite, 0) << m_trace.Take();
                    held.erase(held.begin());
                    while (KnxRfLl_Read(in.data())) {
                    }
                }
                if (nResult != MDIS_OPEN_PENDING) {
                    break;
                }
                for (unsigned n = random() % 4; n > 0; --n) {
                    std::this_thread::yield();
                }
                FwkPwrMgm_Yield();
                if (PfiPwrMgm_GetResumeReason() == PFI_WAKEUP_TIMEOUT) {
                    ADD_FAILURE() << "seed " << nSeed << ", open " << nOpen << ": the open's end did not end the wait";
                    nResult = FinishBegunOpen();
                }
            }
            ASSERT_EQ(nResult, MDIS_OPEN_DONE) << "seed " << nSeed << "\n" << m_trace.Take();
            EXPECT_TRUE(held.empty());
            const auto frames = sim().waitFrames(nOnMediumBefore + nTag, 5000);
            ASSERT_EQ(frames.size(), nOnMediumBefore + nTag) << "seed " << nSeed;
            for (std::uint8_t i = 0; i < nTag; ++i) {
                EXPECT_EQ(frames[nOnMediumBefore + i].frame.back(), i + 1) << "seed " << nSeed << ": in order";
            }
            ASSERT_TRUE(KnxRfLl_Close());
        }
    }
    FwkPwrMgm_DisableYield();
    FwkPwrMgm_TakeNextYieldMsForTest();
    EXPECT_EQ(m_trace.Take(), "");
}

}  // namespace
