/*
 * Tests the two built-in application entries and the stack API table. App_Entry and AppSys_Entry
 * are checked on run, property, key, ADC and message events. The object server's port is checked
 * as it follows the application's load state, along with how run control shares events between
 * both slots. The device object's description and production-mode properties are checked too. Each
 * test starts from a manual clock, freshly initialised memory, an object-server port from FreePort
 * and the programming module. TearDown closes the socket, production mode, application layer and
 * RAM and puts back the original API table. Trace output is captured and compared step by step.
 */
#include "App.h"
#include "AppProp.h"
#include "AppSys.h"
#include "DpsvSock.h"
#include "FwkApi.h"
#include "FwkArgs.h"
#include "FwkPwrMgm.h"
#include "FwkTm.h"
#include "KnxAl.h"
#include "KnxHDis.h"
#include "KnxLc.h"
#include "KnxMem.h"
#include "KnxMsg.h"
#include "KnxPrg.h"
#include "KnxProd.h"
#include "KnxPropCore.h"
#include "KnxRam.h"
#include "KnxRun.h"
#include "KnxTbl.h"
#include "PfiTm.h"
#include "mem/MemTestDir.h"
#include "support/EtsConfig.h"
#include "support/FreePort.h"
#include "support/TraceCapture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// Memory reference of the 16-bit object-server TCP port, read both as a uint16 and byte by byte,
// high byte first.
constexpr vmmref_t REF_OBJSRV_TCP_PORT = 0x13F02;

// The system slot's one-time init opens the object-server socket: on loopback, on a free port.
CommandLine g_commandLine{"vardod", "interface", "lo", "prog"};

// Shared fixture: every test begins with its trace emptied and ends with the modules it may have
// opened closed again.
class AppTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // 0xFFFFF000 ms is 4096 ms short of the 32-bit wrap; ApiTableSlotsCallTheirOperations
        // reads this value back through the table.
        PfiTm_UseManualClockForTest(0xFFFFF000u);
        FwkTm_Init();
        FwkPwrMgm_Init();
        FwkArgs_Init(g_commandLine.Argc(), g_commandLine.Argv());
        KnxRam_Close();
        ASSERT_TRUE(KnxMem_Init()) << m_trace.Take();
        // A port no other process holds, so the system slot's loopback socket can bind whatever
        // else runs on the machine.
        ASSERT_TRUE(KnxMem_WriteUint16(REF_OBJSRV_TCP_PORT, FreePort()));
        KnxPrg_Init();
        // Drops what initialisation printed, so each test's first Take sees only its own output.
        m_trace.Take();
    }
    void TearDown() override
    {
        DpsvSock_Close();
        KnxProd_DisableProdMode();
        KnxAl_Close();
        KnxRam_Close();
        // Restores g_pApi to the table captured at construction; a test that hands App_Entry a
        // local table would otherwise leave later tests calling through a table that no longer
        // exists.
        FwkApi_Init(&m_sOwnApi);
        PfiTm_UseRealClockForTest();
    }

    // One event to an application entry: its answer and its trace.
    struct EventRow {
        const char* sWhat;
        std::uint16_t nCode;
        void* pData;
        std::uint8_t nResult;
        // The exact trace expected from that one call, empty when it must print nothing.
        std::string sTrace;
    };
    // Calls pfnEntry once per row, in order, so a row may depend on state left by the rows before
    // it; each trace is taken right after its own call.
    template <std::size_t N>
    void ExpectAnswers(std::uint8_t (*pfnEntry)(std::uint16_t, void*), const EventRow (&rows)[N])
    {
        for (const EventRow& row : rows) {
            SCOPED_TRACE(row.sWhat);
            EXPECT_EQ(pfnEntry(row.nCode, row.pData), row.nResult);
            EXPECT_EQ(m_trace.Take(), row.sTrace);
        }
    }

    MemTestDir m_dir;
    TraceCapture m_trace;
    // Bound when the fixture is built, before any test can replace g_pApi.
    const TAG_API_T& m_sOwnApi = *g_pApi;
};

// ---- the stack API table ----------------------------------------------------------------

TEST_F(AppTest, ApiTableHoldsAnOperationInEverySlot)
{
    // Reads the API table as a flat array of FWKAPI_SLOT_COUNT function pointers, the size the
    // memcpy copies.
    std::array<void (*)(), FWKAPI_SLOT_COUNT> slots;
    std::memcpy(slots.data(), g_pApi, sizeof slots);
    for (std::size_t i = 0; i < slots.size(); ++i) {
        EXPECT_NE(slots[i], nullptr) << "slot " << i;
    }
    // The trace resources and the reserves hold the dummy, nothing else does.
    for (std::size_t i = 0; i < slots.size(); ++i) {
        // Every slot from index 181 onward is expected to hold FwkApi_DummyCall and every slot
        // below it a real operation.
        EXPECT_EQ(slots[i] == &FwkApi_DummyCall, i >= 181) << "slot " << i;
    }
}

TEST_F(AppTest, ApiTableSlotsCallTheirOperations)
{
    EXPECT_EQ(g_pApi->KnxStack_IsIdle, &KnxStack_IsIdle);
    EXPECT_EQ(g_pApi->KnxAl_SetValueDpt19, &KnxAl_SetValueDpt19);
    // The cast picks the form of KnxMem_GetIndAddr that fills a two-byte buffer; another form
    // returns the address.
    EXPECT_EQ(g_pApi->KnxMem_GetIndAddr, static_cast<void (*)(std::uint8_t*)>(&KnxMem_GetIndAddr));
    EXPECT_EQ(g_pApi->KnxRfPl_GetRssiNow, &KnxRfPl_GetRssiNow);
    EXPECT_EQ(g_pApi->PfiPorts_CheckBusVoltage, &PfiPorts_CheckBusVoltage);

    g_pApi->KnxPrg_SetProgMode(true);
    EXPECT_TRUE(KnxPrg_IsProgMode());
    // The programming-mode timeout read through the table is 240000 ms, four minutes.
    EXPECT_EQ(g_pApi->KnxPrg_GetProgModeTimeoutMs(), 240000u);
    EXPECT_EQ(g_pApi->FwkTm_GetTimeMs(), 0xFFFFF000u);
    std::uint8_t pIndAddr[2] = {};
    g_pApi->KnxMem_GetIndAddr(pIndAddr);
    // The buffer form writes the high byte first: an address 0x1103 gives {0x11, 0x03}, recombined
    // to the other form's result.
    EXPECT_EQ((pIndAddr[0] << 8) | pIndAddr[1], KnxMem_GetIndAddr());
    std::uint16_t nMaxApdu = 0;
    // Property 21 of object 0 is the description; its maximum length reported here is 30.
    EXPECT_TRUE(g_pApi->KnxPropCore_GetPropertyMaxLengthById(0, 21, &nMaxApdu));
    EXPECT_EQ(nMaxApdu, 30);
    EXPECT_EQ(g_pApi->KnxRun_GetKnxRunState(5), 0);
}

TEST_F(AppTest, ApiPointerIsKeptOnlyWhenGiven)
{
    const TAG_API_T* pOwn = g_pApi;
    // A null table is refused and the current pointer kept; an init event with a table adopts it
    // and answers 0, one without parameters answers 1.
    EXPECT_FALSE(FwkApi_Init(nullptr));
    EXPECT_EQ(g_pApi, pOwn);
    TAG_API_T sOther = *pOwn;
    TAG_CB_RUN_INIT_PAR sInit{&sOther, 1};
    EXPECT_EQ(App_Entry(CB_RUN_INIT, &sInit), 0);
    EXPECT_EQ(g_pApi, &sOther);
    EXPECT_EQ(App_Entry(CB_RUN_INIT, nullptr), 1);
}

// ---- the built-in user application ------------------------------------------------------

TEST_F(AppTest, UserApplicationEvents)
{
    // Stop byte 3 is known and 4 traces as unknown; resume reasons 1 and 3 answer 0, reason 2
    // CB_NOT_HANDLED, and reason 0 traces an unknown reason.
    std::uint8_t nStop3 = 3, nStop4 = 4, nIrq = 5, nReason = 1;
    TAG_CB_RUN_PAR sResume1{1, 0}, sResume2{2, 0}, sResume3{3, 0}, sResume0{0, 0};
    std::uint8_t pOut[32] = {};
    TAG_PROP_REQ sFnc{};
    sFnc.nPropId = 251;
    sFnc.pElementsOut = pOut;
    TAG_PROP_REQ sRead = sFnc;
    sRead.nPropId = 22;
    const EventRow rows[] = {
        {"main", CB_RUN_MAIN, nullptr, 0, ""},
        {"stop", CB_RUN_STOP, &nStop3, 0, ""},
        {"unknown stop", CB_RUN_STOP, &nStop4, 0, "Unknown stop event\n"},
        {"save", CB_RUN_SAVE, &nStop3, 0, ""},
        {"suspend", CB_RUN_SUSPEND, nullptr, 0, ""},
        {"pre-resume", CB_RUN_PRE_RESUME, &nReason, 0, ""},
        {"resume 1", CB_RUN_RESUME, &sResume1, 0, ""},
        {"resume 2", CB_RUN_RESUME, &sResume2, CB_NOT_HANDLED, ""},
        {"resume 3", CB_RUN_RESUME, &sResume3, 0, ""},
        {"resume unknown", CB_RUN_RESUME, &sResume0, 0, "APP resumed by UNKNOWN reason\n"},
        {"irq", CB_RUN_IRQ, &nIrq, CB_NOT_HANDLED, "APP: Unexpected IRQ5\n"},
        {"function command", CB_PRP_FNC_CMD, &sFnc, CB_NOT_HANDLED, "No prop function cmd in APP\n"},
        {"function read", CB_PRP_FNC_READ, &sFnc, CB_NOT_HANDLED, "No prop function read in APP\n"},
        {"value read", CB_PRP_VAL_READ, &sRead, CB_NOT_HANDLED, "AppProp_PropValRead: Unknown prop. ID22\n"},
        {"value write", CB_PRP_VAL_WRITE, &sRead, CB_NOT_HANDLED, ""},
        {"key", CB_KEY_CHANGED, nullptr, CB_NOT_HANDLED, ""},
        {"is idle", CB_RUN_IS_IDLE, nullptr, CB_NOT_HANDLED, ""},
        {"programming mode", CB_SYS_PAR_PROG, nullptr, CB_NOT_HANDLED, ""},
        {"unknown", 0x4242, nullptr, CB_NOT_HANDLED, "Error: unknown APP event\n"},
    };
    ExpectAnswers(App_Entry, rows);
}

TEST_F(AppTest, ResumeSetsTheTimeToSuspendThroughTheApiTable)
{
    // 0xFFFFFFFF first, so the 2000 ms read afterwards can only come from the resume event.
    FwkPwrMgm_SetTimeToSuspendMs(0xFFFFFFFF);
    TAG_CB_RUN_PAR sResume{3, 100};
    App_Entry(CB_RUN_RESUME, &sResume);
    EXPECT_EQ(FwkPwrMgm_GetTimeToSuspendMs(), 2000u);
}

// ---- the system application -------------------------------------------------------------

TEST_F(AppTest, SystemApplicationEvents)
{
    std::uint8_t nByte = 0;
    TAG_PROP_REQ sReq{};
    // On an empty property request the system slot answers 1 for function read, function command
    // and value read, and 0 for the run, group-object, master-reset and load-state events.
    const EventRow rows[] = {
        {"stop", CB_RUN_STOP, &nByte, 0, ""},
        {"suspend", CB_RUN_SUSPEND, nullptr, 0, ""},
        {"save", CB_RUN_SAVE, &nByte, 0, ""},
        {"group object", CB_AL_GO_UPD, nullptr, 0, ""},
        {"master reset", CB_MEM_MASTER_RESET, nullptr, 0, ""},
        {"load state", CB_SYS_PAR_LC, nullptr, 0, ""},
        {"function read", CB_PRP_FNC_READ, &sReq, 1, ""},
        {"function command", CB_PRP_FNC_CMD, &sReq, 1, ""},
        {"value read", CB_PRP_VAL_READ, &sReq, 1, ""},
        {"is idle", CB_RUN_IS_IDLE, nullptr, 0, ""},
        {"unknown", 0x4242, nullptr, CB_NOT_HANDLED, "Error: unknown APP_SYS event\n"},
    };
    ExpectAnswers(AppSys_Entry, rows);
}

// The object server's port comes from the application program only while it is loaded; a
// download that cut it off (or left port 0) falls back to the default.
TEST_F(AppTest, ObjectServerPortComesOnlyFromALoadedApplication)
{
    const struct {
        const char* sWhat;
        std::uint8_t nAppState;
        std::uint16_t nStored;
        std::uint16_t nPort;
        const char* sTrace;
    } rows[] = {
        {"loaded", LC_STATE_LOADED, 12345, 12345, ""},
        {"loaded, no port named", LC_STATE_LOADED, 0, 12004,
         "Warning: the application names no object server port, 12004 is used\n"},
        {"being loaded", LC_STATE_LOADING, 0, 12004, ""},
        {"unloaded", LC_STATE_UNLOADED, 23456, 12004, ""},
        {"in error", LC_STATE_ERROR, 23456, 12004, ""},
    };
    // Each row stores a port and slot 4's load state. Only LC_STATE_LOADED with a non-zero port
    // yields the stored value; a zero port warns and gives 12004, and any other state gives 12004
    // whatever is stored.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.sWhat);
        ASSERT_TRUE(KnxMem_WriteUint16(REF_OBJSRV_TCP_PORT, row.nStored));
        ASSERT_TRUE(KnxLc_SetLoadState(4, row.nAppState));
        m_trace.Take();
        EXPECT_EQ(DpsvSock_GetConfiguredPort(), row.nPort);
        EXPECT_EQ(m_trace.Take(), row.sTrace);
    }
}

// A download that names another port moves the listening socket once the application has
// finished loading, not before.
TEST_F(AppTest, CompletedApplicationLoadMovesTheObjectServer)
{
    std::uint16_t nFirst = 0;
    ASSERT_TRUE(KnxMem_ReadUint16(REF_OBJSRV_TCP_PORT, &nFirst));
    ASSERT_TRUE(DpsvSock_Init());
    ASSERT_EQ(DpsvSock_GetBoundPort(), nFirst);
    const std::uint16_t nSecond = FreePort();
    ASSERT_TRUE(KnxMem_WriteUint16(REF_OBJSRV_TCP_PORT, nSecond));
    ASSERT_TRUE(KnxLc_SetLoadState(4, LC_STATE_LOADING));
    // The load-state notification makes the system slot compare the bound and configured ports;
    // while still loading it leaves the socket where it is.
    EXPECT_EQ(AppSys_Entry(CB_SYS_PAR_LC, nullptr), 0);
    EXPECT_EQ(DpsvSock_GetBoundPort(), nFirst) << "still loading";
    m_trace.Take();
    ASSERT_TRUE(KnxLc_SetLoadState(4, LC_STATE_LOADED));
    EXPECT_EQ(AppSys_Entry(CB_SYS_PAR_LC, nullptr), 0);
    EXPECT_EQ(DpsvSock_GetBoundPort(), nSecond);
    EXPECT_THAT(m_trace.Take(), ::testing::HasSubstr("DpsvSock: the object server moves to port " +
                                                     std::to_string(nSecond) + "\n"));
    // A socket opened on a port of the caller's choosing stays where it is.
    DpsvSock_Close();
    // Port 0 lets the system choose; FollowConfiguredPort then reports true without moving a
    // socket placed this way.
    ASSERT_TRUE(DpsvSock_Open(0));
    const std::uint16_t nChosen = DpsvSock_GetBoundPort();
    EXPECT_TRUE(DpsvSock_FollowConfiguredPort());
    EXPECT_EQ(DpsvSock_GetBoundPort(), nChosen);
}

// A port another program holds: the object server stays on its old port and says so.
TEST_F(AppTest, ObjectServerStaysWhereItWasWhenTheNewPortIsTaken)
{
    std::uint16_t nFirst = 0;
    ASSERT_TRUE(KnxMem_ReadUint16(REF_OBJSRV_TCP_PORT, &nFirst));
    ASSERT_TRUE(DpsvSock_Init());
    const std::uint16_t nTaken = FreePort();
    // Holds the port on loopback, the address the object server binds to in this fixture, so
    // DpsvSock's bind on it fails.
    const int nHolder = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sAddr{};
    sAddr.sin_family = AF_INET;
    sAddr.sin_port = htons(nTaken);
    sAddr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(nHolder, reinterpret_cast<sockaddr*>(&sAddr), sizeof sAddr), 0);
    ASSERT_EQ(listen(nHolder, 1), 0);
    ASSERT_TRUE(KnxMem_WriteUint16(REF_OBJSRV_TCP_PORT, nTaken));
    m_trace.Take();
    // The failed move answers false and keeps the old socket bound, so the server is not left
    // without a port.
    EXPECT_FALSE(DpsvSock_FollowConfiguredPort());
    EXPECT_EQ(DpsvSock_GetBoundPort(), nFirst);
    EXPECT_THAT(m_trace.Take(), ::testing::HasSubstr("DpsvSock_Open(): Failed to bind socket: "));
    close(nHolder);
    // Free again: the next try moves it.
    EXPECT_TRUE(DpsvSock_FollowConfiguredPort());
    EXPECT_EQ(DpsvSock_GetBoundPort(), nTaken);
}

TEST_F(AppTest, AdcChannels)
{
    struct Row {
        std::uint8_t nPort;
        std::uint8_t nResult;
        std::string sTrace;
    };
    // Channel 4 answers 0, channels 0 to 7 otherwise answer 1 silently, 8 and 9 trace an illegal
    // channel; the value preset to 0x5555 is expected to read 0 afterwards in every case.
    for (const Row& row : {Row{4, 0, ""}, Row{0, 1, ""}, Row{3, 1, ""}, Row{5, 1, ""}, Row{7, 1, ""},
                           Row{8, 1, "Error: Ill. ADC channel\n"}, Row{9, 1, "Error: Ill. ADC channel\n"}}) {
        SCOPED_TRACE(int(row.nPort));
        TAG_CB_ADC_PAR sAdc{row.nPort, 4, 0x5555};
        EXPECT_EQ(AppSys_Entry(CB_MGM_GET_ADC_VALUE, &sAdc), row.nResult);
        EXPECT_EQ(sAdc.nValue, 0);
        EXPECT_EQ(m_trace.Take(), row.sTrace);
    }
}

TEST_F(AppTest, ProgrammingKeyTogglesOnlyWithKeyZeroEventTwo)
{
    struct Row {
        TAG_CB_KEY_PAR sKey;
        bool bProgMode;
    };
    // Rows run in sequence: key 0 with event 2 turns programming mode on, then off; key 1 or event
    // 1 leave it off, and a further key 0 event 2 turns it on again.
    const Row rows[] = {
        {{0, 2, 0}, true}, {{0, 2, 0}, false}, {{1, 2, 0}, false}, {{0, 1, 0}, false}, {{0, 2, 0}, true},
    };
    for (const Row& row : rows) {
        TAG_CB_KEY_PAR sKey = row.sKey;
        EXPECT_EQ(AppSys_Entry(CB_KEY_CHANGED, &sKey), 0);
        EXPECT_EQ(KnxPrg_IsProgMode(), row.bProgMode) << int(sKey.nKeyNo) << " " << int(sKey.nKeyEv);
    }
}

TEST_F(AppTest, UserMessagesOutsideObjectServerModeStayWithTheStack)
{
    ASSERT_EQ(KnxHDis_GetCommMode(), 0) << "data link layer";
    // Communication mode 0 is the data link layer: the system slot answers 0, leaves the length
    // byte 21 as it was and prints nothing. The host dispatcher answers 2, clears that byte so the
    // buffer counts as freed, and traces that DPSV is disabled.
    std::uint8_t pMsg[KNXMSG_SIZE] = {21, MC_M_USER_DATA_INDIVIDUAL_IND};
    EXPECT_EQ(AppSys_Entry(CB_MSG_USER_MSG, pMsg), 0);
    EXPECT_EQ(pMsg[KNXMSG_POS_LEN], 21);
    EXPECT_EQ(m_trace.Take(), "");
    // Handed to the host dispatcher directly, it is refused and freed.
    EXPECT_EQ(KnxHDis_WriteDpsv(pMsg), 2);
    EXPECT_EQ(pMsg[KNXMSG_POS_LEN], 0);
    EXPECT_EQ(m_trace.Take(), "KnxHDis_WriteDpsv(): DPSV disabled\n");
    EXPECT_FALSE(KnxHDis_IsDpsvPortActive());
}

TEST_F(AppTest, MainEventKeepsTheDeviceAwakeWithoutSuspendRequest)
{
    FwkPwrMgm_SetTimeToSuspendMs(500);
    EXPECT_EQ(AppSys_Entry(CB_RUN_MAIN, nullptr), 0);
    // The main event replaces the 500 ms with 0xFFFFFFFF, the value used here for no suspend
    // request.
    EXPECT_EQ(FwkPwrMgm_GetTimeToSuspendMs(), 0xFFFFFFFFu);
}

TEST_F(AppTest, SecondSystemInitDoesNotOpenTheSocketAgain)
{
    const bool bFirst = DpsvSock_GetBoundPort() == 0;
    EXPECT_EQ(AppSys_Entry(CB_RUN_INIT, nullptr), 0) << m_trace.Take();
    if (bFirst) {
        // The stored port read high byte first, the same value KnxMem_ReadUint16 gives.
        EXPECT_EQ(DpsvSock_GetBoundPort(), KnxMem_GetByte(REF_OBJSRV_TCP_PORT) << 8 |
                                               KnxMem_GetByte(REF_OBJSRV_TCP_PORT + 1));
        EXPECT_EQ(DpsvSock_GetBoundAddress(), 0x7F000001u) << "the interface key's loopback";
        EXPECT_TRUE(KnxPrg_IsProgMode()) << "the prog key";
    }
    DpsvSock_Close();
    EXPECT_EQ(AppSys_Entry(CB_RUN_INIT, nullptr), 0);
    TAG_CB_RUN_INIT_PAR sInit{g_pApi, 1};
    EXPECT_EQ(AppSys_Entry(CB_RUN_INIT, &sInit), 0);
    // After a close, neither an init without parameters nor one carrying the API table opens the
    // socket again.
    EXPECT_EQ(DpsvSock_GetBoundPort(), 0);
}

// ---- both slots under run control -------------------------------------------------------

TEST_F(AppTest, BuiltInSlotsShareTheEventsUnderRunControl)
{
    std::string sError;
    // Plants a configuration, rebuilds the tables, RAM and load state, then drives run control for
    // 30 passes of 100 ms until slot 4 reaches RUN_RUNNING.
    ASSERT_TRUE(EtsConfig_Plant({{0x0801}, {{1, 1}}, {{0x5C, 7}}}, &sError)) << sError;
    KnxRam_Close();
    ASSERT_TRUE(KnxTbl_Init());
    ASSERT_TRUE(KnxRam_Init());
    KnxLc_Init();
    // With both entries null, the checks below expect run control's events to reach App_Entry and
    // AppSys_Entry.
    KnxRun_SetAppEntriesForTest(nullptr, nullptr);
    ASSERT_TRUE(KnxRun_Init());
    for (int i = 0; i < 30; ++i) {
        PfiTm_AdvanceMsForTest(100);
        KnxRun_Process();
    }
    ASSERT_EQ(KnxRun_GetKnxRunState(4), RUN_RUNNING) << m_trace.Take();
    m_trace.Take();
    // Programming mode starts off, so the key event's toggle is seen turning it on.
    KnxPrg_SetProgMode(false);

    TAG_CB_KEY_PAR sKey{0, 2, 0};
    EXPECT_EQ(KnxRun_CallAppEntry(CB_KEY_CHANGED, &sKey), 0);
    EXPECT_TRUE(KnxPrg_IsProgMode()) << "the user slot passed the key on to the system slot";
    EXPECT_TRUE(KnxRun_IsIdle()) << "the object server has no work";

    std::uint8_t pOut[32] = {};
    TAG_PROP_REQ sReq{};
    sReq.nPropId = 251;
    sReq.pElementsOut = pOut;
    // The user slot refuses function property 251 and traces it; the answer run control returns is
    // the system slot's 1.
    EXPECT_EQ(KnxRun_CallAppEntry(CB_PRP_FNC_CMD, &sReq), 1) << "refused by the system slot";
    EXPECT_EQ(m_trace.Take(), "No prop function cmd in APP\n");

    // "Hall" written from element 1 over a five-character description leaves its length at 5, so
    // element 0 reads {0, 5} and elements 1 to 5 read "Hallo", the old fifth character still
    // there.
    const std::uint8_t pName[] = {'H', 'a', 'l', 'l'};
    sReq = TAG_PROP_REQ{};
    sReq.nPropId = 21;
    sReq.bWrite = true;
    sReq.nStartIdx = 1;
    sReq.nNoElem = 4;
    sReq.nDataLengthIn = 4;
    sReq.pElementsIn = pName;
    sReq.pElementsOut = pOut;
    EXPECT_EQ(KnxRun_CallAppEntry(CB_PRP_VAL_WRITE, &sReq), 0) << "written by the system slot";
    sReq.bWrite = false;
    sReq.nStartIdx = 0;
    sReq.nNoElem = 1;
    EXPECT_EQ(KnxRun_CallAppEntry(CB_PRP_VAL_READ, &sReq), 0) << "read by the user slot";
    EXPECT_THAT(std::vector<std::uint8_t>(pOut, pOut + sReq.nDataLengthOut), ElementsAre(0, 5))
        << "\"Hall\" over the default \"Vardo\"";
    sReq.nStartIdx = 1;
    sReq.nNoElem = 5;
    EXPECT_EQ(KnxRun_CallAppEntry(CB_PRP_VAL_READ, &sReq), 0);
    EXPECT_EQ(std::string(pOut, pOut + sReq.nDataLengthOut), "Hallo");

    // An unknown event passes through both slots: each traces its own error, user slot first, and
    // the combined answer is CB_NOT_HANDLED.
    EXPECT_EQ(KnxRun_CallAppEntry(0x4242, nullptr), CB_NOT_HANDLED);
    EXPECT_EQ(m_trace.Take(), "Error: unknown APP event\nError: unknown APP_SYS event\n");
}

// ---- application properties -------------------------------------------------------------

class AppPropTest : public AppTest {
protected:
    // One property request on the device object; the answer octets, empty on failure.
    struct Answer {
        std::uint8_t nResult;
        std::uint8_t nReturnCode;
        std::vector<std::uint8_t> out;
    };
    // Builds a request on object 0 with a 32-byte output buffer preset to 0xEE and calls the write
    // or read handler directly. On result 0 only nDataLengthOut bytes are kept; on failure out is
    // empty and nReturnCode carries the error code.
    static Answer Request(bool bWrite, std::uint16_t nPropId, std::uint16_t nStart, std::uint8_t nCount,
                          std::vector<std::uint8_t> in = {})
    {
        std::vector<std::uint8_t> out(32, 0xEE);
        TAG_PROP_REQ sReq{};
        sReq.nObjectIdx = 0;
        sReq.nPropId = nPropId;
        sReq.bWrite = bWrite;
        sReq.nStartIdx = nStart;
        sReq.nNoElem = nCount;
        sReq.nDataLengthIn = static_cast<std::uint8_t>(in.size());
        sReq.pElementsIn = in.data();
        sReq.pElementsOut = out.data();
        const std::uint8_t nResult = bWrite ? AppProp_PropValWrite(&sReq) : AppProp_PropValRead(&sReq);
        out.resize(nResult == 0 ? sReq.nDataLengthOut : 0);
        return {nResult, sReq.nReturnCode, out};
    }
    static std::vector<std::uint8_t> Bytes(const std::string& s) { return {s.begin(), s.end()}; }
    // Writes length 0 first, which empties the text, then the new text from element 1, so the
    // stored description is exactly s; its trace is dropped.
    void SetDescription(const std::string& s)
    {
        Request(true, 21, 0, 1, {0, 0});
        if (!s.empty()) {
            ASSERT_EQ(Request(true, 21, 1, static_cast<std::uint8_t>(s.size()), Bytes(s)).nResult, 0);
        }
        m_trace.Take();
    }
};

TEST_F(AppPropTest, DescriptionReads)
{
    SetDescription("Kitchen");
    struct Row {
        std::uint16_t nStart;
        std::uint8_t nCount;
        std::uint8_t nResult;
        std::uint8_t nReturnCode;
        std::vector<std::uint8_t> out;
        std::string sTrace;
    };
    // Element 0 is the length as two bytes, high first (7 gives {0, 7}); text starts at element 1,
    // so 5 to 7 read "hen". A range reaching past element 7, such as 6 plus 3 ending at 8, fails
    // with return code 0x99 and a trace.
    const Row rows[] = {
        {0, 1, 0, 0, {0, 7}, ""},
        {1, 3, 0, 0, Bytes("Kit"), ""},
        {5, 3, 0, 0, Bytes("hen"), ""},
        {7, 1, 0, 0, Bytes("n"), ""},
        {8, 1, 1, 0x99, {}, "Error: Requested elements not in range\n"},
        {6, 3, 1, 0x99, {}, "Error: Requested elements not in range\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << row.nStart << "+" << int(row.nCount));
        const Answer answer = Request(false, 21, row.nStart, row.nCount);
        EXPECT_EQ(answer.nResult, row.nResult);
        EXPECT_EQ(answer.nReturnCode, row.nReturnCode);
        EXPECT_EQ(answer.out, row.out);
        EXPECT_EQ(m_trace.Take(), row.sTrace);
    }
}

TEST_F(AppPropTest, DescriptionWrites)
{
    struct Row {
        const char* sBefore;
        std::uint16_t nStart;
        std::vector<std::uint8_t> in;
        std::uint8_t nResult;
        std::vector<std::uint8_t> out;
        std::string sTrace;
        std::vector<std::uint8_t> text;  // what element 0 and a full read then show
    };
    // An element-0 write only shortens: 3 cuts "Kitchen" to "Kit", while 12 exceeds the actual
    // length, keeps 7 and traces. A write at 1 on an empty text sets its length and one at 2
    // overwrites inside it. Two bytes at 29 reach element 30 and succeed without changing the
    // visible text; three would reach 31 and are refused.
    const Row rows[] = {
        {"Kitchen", 0, {0, 3}, 0, {0, 3}, "", Bytes("Kit")},
        {"Kitchen", 0, {0, 12}, 0, {0, 7}, "Error: Set new length equal actual length\n", Bytes("Kitchen")},
        {"", 1, Bytes("Hall"), 0, Bytes("Hall"), "", Bytes("Hall")},
        {"Kitchen", 2, Bytes("OO"), 0, Bytes("OO"), "", Bytes("KOOchen")},
        {"Kitchen", 29, Bytes("xy"), 0, Bytes("xy"), "", Bytes("Kitchen")},
        {"Kitchen", 29, Bytes("xyz"), 1, {}, "Error: Received elements not in range\n", Bytes("Kitchen")},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << row.sBefore << " @" << row.nStart);
        SetDescription(row.sBefore);
        // A length write is one element of two bytes; a text write counts one element per byte.
        const std::uint8_t nCount = row.nStart == 0 ? 1 : static_cast<std::uint8_t>(row.in.size());
        const Answer answer = Request(true, 21, row.nStart, nCount, row.in);
        EXPECT_EQ(answer.nResult, row.nResult);
        EXPECT_EQ(answer.out, row.out);
        EXPECT_EQ(m_trace.Take(), row.sTrace);
        const std::vector<std::uint8_t> length{0, static_cast<std::uint8_t>(row.text.size())};
        EXPECT_EQ(Request(false, 21, 0, 1).out, length);
        EXPECT_EQ(Request(false, 21, 1, static_cast<std::uint8_t>(row.text.size())).out, row.text);
    }
}

TEST_F(AppPropTest, DescriptionIsKeptInTheApplicationParameters)
{
    SetDescription("Porch");
    std::uint8_t p[6] = {};
    // The description is kept from 0x13EE1 in the application parameters; the byte after "Porch"
    // reads 0.
    ASSERT_TRUE(KnxMem_ReadArea(0x13EE1, p, sizeof p));
    EXPECT_THAT(p, ElementsAre('P', 'o', 'r', 'c', 'h', 0));
}

TEST_F(AppPropTest, ProductionModeSwitchToggles)
{
    struct Row {
        std::uint8_t nObjectIdx;
        std::uint16_t nPropId;
        std::uint16_t nStart;
        bool bOpen;
    };
    // Rows run in sequence with value 1, each followed by the expected switch state; the two
    // writes to 252 at element 1 show it flipping open, then closed. Both access checks follow the
    // switch: 16 bytes ending at the top of the 32-bit range and one byte at 0x100.
    const Row rows[] = {
        {0, 11, 1, true}, {0, 12, 1, false}, {0, 15, 2, false}, {0, 19, 1, true},
        {0, 78, 0, true}, {0, 78, 1, false}, {0, 252, 1, true}, {0, 252, 1, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << row.nPropId << " @" << row.nStart);
        std::uint8_t nValue = 1;
        TAG_PROP_REQ sReq{};
        sReq.nObjectIdx = row.nObjectIdx;
        sReq.nPropId = row.nPropId;
        sReq.bWrite = true;
        sReq.nStartIdx = row.nStart;
        sReq.nNoElem = 1;
        sReq.nDataLengthIn = 1;
        sReq.pElementsIn = &nValue;
        EXPECT_EQ(AppProp_PropValWrite(&sReq), 0);
        EXPECT_EQ(KnxProd_IsProdModeAccessible(0xFFFFFFF0, 16), row.bOpen);
        EXPECT_EQ(KnxProd_IsProdModeAccessible(0x100, 1), row.bOpen);
    }
    EXPECT_EQ(m_trace.Take(), "");
}

TEST_F(AppPropTest, OtherPropertiesAreNotHandled)
{
    struct Row {
        bool bWrite;
        std::uint8_t nObjectIdx;
        std::uint16_t nPropId;
        std::string sTrace;
    };
    // Property 22 and object 1 are unknown to the reader, property 54 and object 1 to the writer;
    // each answers CB_NOT_HANDLED with its own trace.
    const Row rows[] = {
        {false, 0, 22, "AppProp_PropValRead: Unknown prop. ID22\n"},
        {false, 1, 21, "AppProp_PropValRead: Unknown prop. ID21\n"},
        {true, 0, 54, "AppProp_PropValWrite: Unknown prop. ID54\n"},
        {true, 1, 11, "AppProp_PropValWrite: Unknown prop. ID11\n"},
    };
    for (const Row& row : rows) {
        TAG_PROP_REQ sReq{};
        sReq.nObjectIdx = row.nObjectIdx;
        sReq.nPropId = row.nPropId;
        sReq.nStartIdx = 1;
        const std::uint8_t nResult = row.bWrite ? AppProp_PropValWrite(&sReq) : AppProp_PropValRead(&sReq);
        EXPECT_EQ(nResult, CB_NOT_HANDLED);
        EXPECT_EQ(m_trace.Take(), row.sTrace);
    }
    // None of these requests opened production mode.
    EXPECT_FALSE(KnxProd_IsProdModeAccessible(0x100, 1));
}

}  // namespace
