/*
 * Exercises run control: the delayed start of the user application, the main pass that serves both
 * application slots, event delivery from the user slot on to the system slot, run-control
 * commands, power-fail saving and device restart. It also covers the diagnostic operation mode and
 * programming mode. The two slots are the recording functions UserEntry and SystemEntry, installed
 * with KnxRun_SetAppEntriesForTest; they count main events, log all others in g_slots and answer
 * from per-code tables. Time is a manual clock moved by Pass or PrgPass, each followed by its
 * process call. The fixture rebuilds memory and the modules before each test and restores the real
 * clock afterwards.
 */
#include "FwkApi.h"
#include "FwkTm.h"
#include "KnxAl.h"
#include "KnxGrObjDiag.h"
#include "KnxLc.h"
#include "KnxMem.h"
#include "KnxPrg.h"
#include "KnxPropCore.h"
#include "KnxRam.h"
#include "KnxRun.h"
#include "KnxRw.h"
#include "KnxTbl.h"
#include "KnxTblAdv.h"
#include "PfiRun.h"
#include "PfiTm.h"
#include "mem/MemTestDir.h"
#include "support/EtsConfig.h"
#include "support/IdleLoop.h"
#include "support/TraceCapture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// Recording stand-ins for the two application slots. Main events are only counted; every
// other event is logged as slot letter, code and its data, e.g. "U1902(1)" or "S1900-".
struct Slots {
    std::vector<std::string> log;
    int nUserMain = 0;
    int nSystemMain = 0;
    std::map<std::uint16_t, std::uint8_t> userAnswer;    // default: 0 for init and main, else 0xFF
    std::map<std::uint16_t, std::uint8_t> systemAnswer;  // default: 0
    // API pointer taken from the last user init record; the start test compares it with g_pApi.
    const TAG_API_T* pLastApi = nullptr;
};
Slots g_slots;

// Builds the slot letter and the code as four hex digits. Stop, save and CB_SYS_PAR_PROG events
// add their first data byte in brackets. Init adds the application number, or "-" when no record
// is passed, which is how the system slot's one-time init appears as "S1900-".
std::string Entry(char cSlot, std::uint16_t nCode, const void* pData)
{
    char s[16];
    std::snprintf(s, sizeof s, "%c%04X", cSlot, nCode);
    std::string sEntry = s;
    switch (nCode) {
    case CB_RUN_STOP:
    case CB_RUN_SAVE:
    case CB_SYS_PAR_PROG:
        sEntry += "(" + std::to_string(*static_cast<const std::uint8_t*>(pData)) + ")";
        break;
    case CB_RUN_INIT:
        sEntry += pData == nullptr
                      ? std::string("-")
                      : "(" + std::to_string(static_cast<const TAG_CB_RUN_INIT_PAR*>(pData)->nAppId) + ")";
        break;
    default:
        break;
    }
    return sEntry;
}

std::uint8_t UserEntry(std::uint16_t nCode, void* pData)
{
    if (nCode == CB_RUN_MAIN) {
        ++g_slots.nUserMain;
    } else {
        g_slots.log.push_back(Entry('U', nCode, pData));
    }
    if (nCode == CB_RUN_INIT) {
        g_slots.pLastApi = static_cast<const TAG_CB_RUN_INIT_PAR*>(pData)->pApiPtr;
    }
    const auto it = g_slots.userAnswer.find(nCode);
    if (it != g_slots.userAnswer.end()) {
        return it->second;
    }
    return nCode == CB_RUN_INIT || nCode == CB_RUN_MAIN ? 0 : CB_NOT_HANDLED;
}

std::uint8_t SystemEntry(std::uint16_t nCode, void* pData)
{
    if (nCode == CB_RUN_MAIN) {
        ++g_slots.nSystemMain;
    } else {
        g_slots.log.push_back(Entry('S', nCode, pData));
    }
    const auto it = g_slots.systemAnswer.find(nCode);
    return it != g_slots.systemAnswer.end() ? it->second : 0;
}

// Object index of the application whose run state these tests read and command; indices 3 and 5
// are tried as other objects.
constexpr std::uint8_t APP = 4;
// Start a little before the millisecond counter wraps, so that the delays cross it.
constexpr std::uint32_t g_cnClockStart = 0xFFFFFA00u;

class KnxRunTest : public ::testing::Test {
protected:
    // g_slots and the trace are reset only after the inits and memory setup, so whatever those
    // steps send to the slots or trace is dropped.
    void SetUp() override
    {
        PfiTm_UseManualClockForTest(g_cnClockStart);
        FwkTm_Init();
        KnxRun_SetAppEntriesForTest(UserEntry, SystemEntry);
        PrepareMemory();
        PfiRun_Init();
        KnxPrg_Init();
        KnxGrObjDiag_Init();
        g_slots = {};
        m_trace.Take();
    }
    void TearDown() override
    {
        KnxAl_Close();
        KnxRun_SetAppEntriesForTest(nullptr, nullptr);
        PfiRun_Init();
        KnxGrObjDiag_Init();
        KnxRam_Close();
        PfiTm_UseRealClockForTest();
    }
    // Memory with a small download whose derived tables are built, as after a stack start.
    void PrepareMemory()
    {
        KnxRam_Close();
        // The trace so far is attached to a failed assert, to show why the memory could not be
        // prepared.
        ASSERT_TRUE(KnxMem_Init()) << m_trace.Take();
        Plant();
        KnxRam_Close();
        // Builds the derived tables from the planted download; the rebuild test plants again
        // afterwards to make them invalid.
        ASSERT_TRUE(KnxTbl_Init()) << m_trace.Take();
        ASSERT_TRUE(KnxRam_Init());
        KnxLc_Init();
    }
    static void Plant()
    {
        std::string sError;
        // Plants a fixed ETS configuration; sError carries the reason when it cannot be written.
        ASSERT_TRUE(EtsConfig_Plant({{0x0801}, {{1, 1}}, {{0x5C, 7}}}, &sError)) << sError;
    }
    // Run control's start with the individual address given.
    void StartRun(std::uint16_t nIndAddr = 0x11FF)
    {
        // The address is set before KnxRun_Init because the start delay depends on it. The log is
        // cleared so that the first entry is the system slot's one-time init.
        ASSERT_TRUE(KnxMem_SetIndAddr(nIndAddr));
        g_slots.log.clear();
        ASSERT_TRUE(KnxRun_Init());
    }
    // Moves the manual clock, then runs one run-control pass, which gives the system slot one main
    // event.
    static void Pass(std::uint32_t nMs)
    {
        PfiTm_AdvanceMsForTest(nMs);
        KnxRun_Process();
    }
    static std::uint8_t State() { return KnxRun_GetKnxRunState(APP); }
    // Writes the operation-mode property: diagnostic mode on. Returns the answer.
    static std::array<std::uint8_t, 3> SwitchDiagnosticModeOn()
    {
        // The rows of DiagnosticModeRequests treat byte 1 as the service, which must be 0, and
        // byte 2 as the mode, 1 for diagnostic.
        std::uint8_t pIn[] = {0x00, 0x00, 0x01};
        std::array<std::uint8_t, 3> pOut{};
        TAG_PROP_REQ sReq{};
        sReq.bWrite = true;
        sReq.nDataLengthIn = 3;
        sReq.pElementsIn = pIn;
        sReq.pElementsOut = pOut.data();
        EXPECT_TRUE(KnxGrObjDiag_OnPropOpMode(&sReq));
        // 0x20 is the success code here; the answer's last byte is the seconds left, 30 right
        // after switching on.
        EXPECT_EQ(sReq.nReturnCode, 0x20);
        return pOut;
    }
    // Brings the user application into a run state and clears the record.
    void Bring(std::uint8_t nState)
    {
        StartRun();
        if (nState != RUN_START_PENDING) {
            Pass(1700);
            ASSERT_EQ(State(), RUN_RUNNING);
        }
        if (nState == RUN_STOPPED) {
            KnxRun_SetKnxRunStateHalt(STOP_BY_LOAD_CONTROL);
        } else if (nState == RUN_HALTED) {
            KnxRun_SetKnxRunState(APP, RUN_CONTROL_STOP);
        }
        ASSERT_EQ(State(), nState);
        g_slots.log.clear();
        g_slots.nUserMain = g_slots.nSystemMain = 0;
        m_trace.Take();
    }

    MemTestDir m_dir;
    // Captures trace output for the whole test; each Take returns only what came since the
    // previous Take.
    TraceCapture m_trace;
};

// ---- start ------------------------------------------------------------------------------

TEST_F(KnxRunTest, UserApplicationStartsAfterTheAddressDependentDelay)
{
    struct Row {
        std::uint16_t nIndAddr;
        std::uint32_t nDelayMs;
    };
    // The rows fit delay = 1700 + 5 × (0xFF − low byte of the address): 0x00 gives 2975, 0x80
    // gives 2335 and 0xFE gives 1705.
    for (const Row& row : {Row{0x11FF, 1700}, Row{0x1100, 2975}, Row{0x1180, 2335}, Row{0x11FE, 1705}}) {
        SCOPED_TRACE(row.nIndAddr);
        StartRun(row.nIndAddr);
        EXPECT_THAT(g_slots.log, ElementsAre("S1900-")) << "the system slot's one-time init, without data";
        EXPECT_EQ(State(), RUN_START_PENDING);
        // One millisecond short of the delay, the start is still pending and there is no user main
        // event; the next millisecond starts the application.
        Pass(row.nDelayMs - 1);
        EXPECT_EQ(State(), RUN_START_PENDING);
        EXPECT_EQ(g_slots.nUserMain, 0);
        Pass(1);
        EXPECT_EQ(State(), RUN_RUNNING);
        // The user slot's init comes before the system slot's, and both carry application number
        // 1.
        EXPECT_THAT(g_slots.log, ElementsAre("S1900-", "U1900(1)", "S1900(1)"));
        // The record passes the global API table, whose entries point at the real run-control
        // functions.
        EXPECT_EQ(g_slots.pLastApi, g_pApi);
        EXPECT_EQ(g_pApi->KnxRun_GetKnxRunState, &KnxRun_GetKnxRunState);
    }
    EXPECT_EQ(m_trace.Take(), "");
}

TEST_F(KnxRunTest, InitRecordCarriesTheApplicationNumber)
{
    // 0x1234 is read back by KnxRun_GetAppId and appears in both init records as 4660, its decimal
    // form.
    ASSERT_TRUE(KnxMem_WriteUint16(0x2345D, 0x1234));
    EXPECT_EQ(KnxRun_GetAppId(), 0x1234);
    Bring(RUN_START_PENDING);
    Pass(1700);
    EXPECT_THAT(g_slots.log, ElementsAre("U1900(4660)", "S1900(4660)"));
}

TEST_F(KnxRunTest, BoardHooksAskForNoMasterResetAndAnApplicationStart)
{
    // The test board reports neither a master reset nor a request to skip the application start,
    // so the start goes ahead and no soft start is pending.
    EXPECT_FALSE(PfiRun_CheckMasterReset());
    EXPECT_FALSE(PfiRun_CheckNoAppStart());
    StartRun();
    EXPECT_EQ(State(), RUN_START_PENDING);
    EXPECT_FALSE(KnxRun_IsSoftStartPending());
}

// Answers 0 and CB_NOT_HANDLED both count as a successful user init. Answer 1 stops the user
// application, and the system slot then gets no init record.
TEST_F(KnxRunTest, UserInitResultDecidesTheStart)
{
    struct Row {
        std::uint8_t nInitAnswer;
        std::uint8_t nState;
        std::vector<std::string> log;
        std::string sTrace;
    };
    const Row rows[] = {
        {0, RUN_RUNNING, {"U1900(1)", "S1900(1)"}, ""},
        {CB_NOT_HANDLED, RUN_RUNNING, {"U1900(1)", "S1900(1)"}, ""},
        {1, RUN_STOPPED, {"U1900(1)"}, "Init user APP failed\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(int(row.nInitAnswer));
        g_slots.userAnswer[CB_RUN_INIT] = row.nInitAnswer;
        Bring(RUN_START_PENDING);
        Pass(1700);
        EXPECT_EQ(State(), row.nState);
        EXPECT_THAT(g_slots.log, ElementsAreArray(row.log));
        EXPECT_EQ(m_trace.Take(), row.sTrace);
    }
}

// Each row breaks one thing in freshly prepared memory. The start then leaves the user application
// stopped while the system slot runs on.
TEST_F(KnxRunTest, InvalidApplicationHeaderLeavesTheApplicationStopped)
{
    const std::string sInvalid = "KnxRun_GetAppEntry: Invalid APP header\n";
    struct Row {
        const char* sWhat;
        vmmref_t nRef;
        std::uint8_t nByte;
        std::string sTrace;
    };
    const Row rows[] = {
        {"header key", 0x13E86, 'X', sInvalid},
        {"API version", 0x13E8B, 4, sInvalid},
        {"entry in downloaded code", 0x13E91, 0x01, sInvalid},
        // The application layer refuses first; the header is not reached.
        {"application not loaded", 0x23459, 0, "KnxRun_InitApplication() AL init failed\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.sWhat);
        PrepareMemory();
        ASSERT_TRUE(KnxMem_WriteByte(row.nRef, row.nByte));
        Bring(RUN_START_PENDING);
        Pass(1700);
        EXPECT_EQ(State(), RUN_STOPPED);
        EXPECT_THAT(m_trace.Take(), HasSubstr(row.sTrace));
        EXPECT_THAT(g_slots.log, IsEmpty()) << "the user entry stays the substitute";
        Pass(10);
        // Two system main events: one in the 1700 ms pass that tried the start, and one in the 10
        // ms pass.
        EXPECT_EQ(g_slots.nSystemMain, 2) << "the system application keeps running";
        EXPECT_EQ(g_slots.nUserMain, 0);
        // Starts out as UserEntry, so its replacement by the substitute can be seen.
        AppEntry_t pfnEntry = UserEntry;
        EXPECT_FALSE(KnxRun_GetAppEntry(&pfnEntry));
        EXPECT_THAT(m_trace.Take(), HasSubstr(sInvalid));
        EXPECT_EQ(pfnEntry(CB_RUN_MAIN, nullptr), CB_NOT_HANDLED) << "the substitute";
    }
}

TEST_F(KnxRunTest, InitApplicationWhileRunningChangesNothing)
{
    Bring(RUN_RUNNING);
    // Returns true, traces that the application is already running and sends no event.
    EXPECT_TRUE(KnxRun_InitApplication());
    EXPECT_EQ(m_trace.Take(), "KnxRun_InitRunConditions() Already running\n");
    EXPECT_THAT(g_slots.log, IsEmpty());
}

TEST_F(KnxRunTest, StartRebuildsDerivedTablesMissingAfterADownload)
{
    // Planting again, after the fixture built the tables, leaves the load states valid but the
    // derived tables invalid; the start must rebuild them.
    Plant();  // a download leaves the derived tables invalid
    ASSERT_TRUE(KnxLc_CheckLoadStates());
    ASSERT_FALSE(KnxTblAdv_CheckLoadStateAdvTables());
    Bring(RUN_START_PENDING);
    Pass(1700);
    EXPECT_EQ(State(), RUN_RUNNING);
    EXPECT_TRUE(KnxTblAdv_CheckLoadStateAdvTables());
    EXPECT_EQ(KnxTbl_GetSendConnNo(1), 1);
}

// ---- main pass --------------------------------------------------------------------------

TEST_F(KnxRunTest, SystemSlotGetsItsMainEventInEveryRunState)
{
    // In every state two passes must give the system slot two main events, and the user slot two
    // only when running.
    for (std::uint8_t nState : {RUN_STOPPED, RUN_RUNNING, RUN_START_PENDING, RUN_HALTED}) {
        SCOPED_TRACE(int(nState));
        Bring(nState);
        Pass(1);
        Pass(1);
        EXPECT_EQ(g_slots.nSystemMain, 2);
        EXPECT_EQ(g_slots.nUserMain, nState == RUN_RUNNING ? 2 : 0);
    }
}

TEST_F(KnxRunTest, UserMainAnswerOneStopsItWithoutStopEvent)
{
    // Answer 1 from the user main event stops the application without a stop event, and the user
    // slot gets no main event afterwards.
    Bring(RUN_RUNNING);
    g_slots.userAnswer[CB_RUN_MAIN] = 1;
    Pass(1);
    EXPECT_EQ(State(), RUN_STOPPED);
    EXPECT_THAT(g_slots.log, IsEmpty());
    Pass(1);
    EXPECT_EQ(g_slots.nUserMain, 1);
    EXPECT_EQ(g_slots.nSystemMain, 2);
    // Halted now, events still pass the substitute, not the application that stopped.
    KnxRun_SetKnxRunState(APP, RUN_CONTROL_STOP);
    EXPECT_EQ(State(), RUN_HALTED);
    g_slots.log.clear();
    KnxRun_CallAppEntry(CB_AL_GO_UPD, nullptr);
    EXPECT_THAT(g_slots.log, ElementsAre("S0700"));
}

// Each source sets its flag bits: bus 0x80, supply 0x40, both 0xC0, and a lost link the same as
// bus. The next pass traces a warning, writes dirty memory back, sends the save event with the
// flags and clears them.
TEST_F(KnxRunTest, PowerFailWritesBackAndSavesInBothSlotsOnce)
{
    struct Row {
        const char* sWhat;
        void (*pfnRaise)();
        std::string sHookTrace;
        std::uint8_t nFlags;
    };
    const Row rows[] = {
        {"bus", PfiRun_BusPowerFailInterrupt, "PfiRun_BusPowerFailInterrupt()\n", 0x80},
        {"supply", PfiRun_SupplyPowerFailInterrupt, "PfiRun_SupplyPowerFailInterrupt()\n", 0x40},
        {"link lost", [] { PfiRun_SetConnState(false); }, "", 0x80},
        {"both", [] { PfiRun_BusPowerFailInterrupt(); PfiRun_SupplyPowerFailInterrupt(); },
         "PfiRun_BusPowerFailInterrupt()\nPfiRun_SupplyPowerFailInterrupt()\n", 0xC0},
    };
    std::uint8_t nValue = 0x50;
    for (const std::uint8_t nState : {RUN_RUNNING, RUN_START_PENDING}) {
        for (const Row& row : rows) {
            SCOPED_TRACE(std::string(row.sWhat) + (nState == RUN_RUNNING ? " running" : " pending"));
            Bring(nState);
            // A new value each time: only a change makes the memory dirty.
            ASSERT_TRUE(KnxMem_WriteByte(0x23402, ++nValue));
            ASSERT_TRUE(KnxRw_IsDirty());
            row.pfnRaise();
            EXPECT_EQ(PfiRun_GetPowerFail(), row.nFlags);
            Pass(1);
            EXPECT_EQ(m_trace.Take(), row.sHookTrace + "Warning KnxRun_Process: Power Failure\n");
            // The save event's data is the flag byte; a bus failure, for example, logs
            // "U1903(128)".
            const std::string sSave = "1903(" + std::to_string(row.nFlags) + ")";
            if (nState == RUN_RUNNING) {
                EXPECT_THAT(g_slots.log, ElementsAre("U" + sSave, "S" + sSave));
            } else {
                EXPECT_THAT(g_slots.log, ElementsAre("S" + sSave));
            }
            EXPECT_FALSE(KnxRw_IsDirty()) << "written back";
            EXPECT_EQ(PfiRun_GetPowerFail(), 0) << "cleared in the same pass";
            // The system main event still runs once in that pass.
            EXPECT_EQ(g_slots.nSystemMain, 1);
            Pass(1);
            // A second pass adds no log entry, because the flags were already cleared.
            EXPECT_EQ(g_slots.log.size(), nState == RUN_RUNNING ? 2u : 1u) << "saved once";
        }
    }
}

TEST_F(KnxRunTest, RestoredLinkRaisesNoPowerFail)
{
    // Restoring the link sets no flag, and clearing afterwards leaves the flags at 0 whatever was
    // raised.
    PfiRun_SetConnState(true);
    EXPECT_EQ(PfiRun_GetPowerFail(), 0);
    PfiRun_SupplyPowerFailInterrupt();
    PfiRun_ClearPowerFail();
    EXPECT_EQ(PfiRun_GetPowerFail(), 0);
}

TEST_F(KnxRunTest, DiagnosticModePausesOnlyTheUserMainEvent)
{
    Bring(RUN_RUNNING);
    // The answer 0, 1, 30 means diagnostic mode is on with 30 seconds left.
    EXPECT_THAT(SwitchDiagnosticModeOn(), ElementsAre(0x00, 0x01, 30));
    // In 29 one-second passes the system main event runs each time and the user main event never
    // runs.
    for (int i = 0; i < 29; ++i) {
        Pass(1000);
    }
    EXPECT_EQ(g_slots.nSystemMain, 29);
    EXPECT_EQ(g_slots.nUserMain, 0);
    Pass(1000);  // 30 s: the mode ends
    EXPECT_EQ(g_slots.nUserMain, 1);
    EXPECT_FALSE(KnxGrObjDiag_IsInDiagnosticMode());
}

TEST_F(KnxRunTest, DiagnosticModeRequests)
{
    struct Row {
        const char* sWhat;
        std::uint8_t nState;
        bool bWrite;
        std::vector<std::uint8_t> in;
        std::uint8_t nReturnCode;
        std::vector<std::uint8_t> out;
        bool bModeOn;
    };
    // Each answer is three bytes: the service, the current mode, and the seconds left or 0xFF when
    // off. Only a three-byte write with service 0 and mode 1, made while running, switches the
    // mode on. Each refusal answers 0xA0, and a read with the mode off succeeds with 0x20.
    const Row rows[] = {
        {"on", RUN_RUNNING, true, {0, 0, 1}, 0x20, {0, 1, 30}, true},
        {"on, application not running", RUN_START_PENDING, true, {0, 0, 1}, 0xA0, {0, 0, 0xFF}, false},
        {"unknown mode", RUN_RUNNING, true, {0, 0, 2}, 0xA0, {0, 0, 0xFF}, false},
        {"service not 0", RUN_RUNNING, true, {0, 1, 1}, 0xA0, {1, 0, 0xFF}, false},
        {"too short", RUN_RUNNING, true, {0}, 0xA0, {0, 0, 0xFF}, false},
        {"command too long", RUN_RUNNING, true, {0, 0, 1, 0}, 0xA0, {0, 0, 0xFF}, false},
        {"state read, off", RUN_RUNNING, false, {0, 0}, 0x20, {0, 0, 0xFF}, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.sWhat);
        // Resets the mode so that a previous row's switch-on does not carry over.
        KnxGrObjDiag_Init();
        Bring(row.nState);
        // Preset to 0x55 so that every byte the handler writes is checked.
        std::vector<std::uint8_t> out(3, 0x55);
        TAG_PROP_REQ sReq{};
        sReq.bWrite = row.bWrite;
        sReq.nDataLengthIn = static_cast<std::uint8_t>(row.in.size());
        sReq.pElementsIn = row.in.data();
        sReq.pElementsOut = out.data();
        EXPECT_TRUE(KnxGrObjDiag_OnPropOpMode(&sReq));
        EXPECT_EQ(sReq.nReturnCode, row.nReturnCode);
        EXPECT_EQ(sReq.nDataLengthOut, 3);
        EXPECT_EQ(out, row.out);
        EXPECT_EQ(KnxGrObjDiag_IsInDiagnosticMode(), row.bModeOn);
    }
}

TEST_F(KnxRunTest, DiagnosticModeStateReadCountsDownAndModeOffEndsIt)
{
    Bring(RUN_RUNNING);
    std::uint8_t pOn[] = {0, 0, 1}, pOff[] = {0, 0, 0}, pRead[] = {0, 0};
    std::uint8_t pOut[3] = {};
    TAG_PROP_REQ sReq{};
    sReq.pElementsOut = pOut;
    auto Request = [&](bool bWrite, std::uint8_t* pIn, std::uint8_t nLength) {
        sReq.bWrite = bWrite;
        sReq.pElementsIn = pIn;
        sReq.nDataLengthIn = nLength;
        KnxGrObjDiag_OnPropOpMode(&sReq);
    };
    Request(true, pOn, 3);
    // Ten seconds after switching on, a read reports mode 1 with 20 seconds left.
    PfiTm_AdvanceMsForTest(10000);
    Request(false, pRead, 2);
    EXPECT_EQ(sReq.nReturnCode, 0x20);
    EXPECT_THAT(pOut, ElementsAre(0, 1, 20));
    // A write of mode 0 ends the mode at once and succeeds.
    Request(true, pOff, 3);
    EXPECT_EQ(sReq.nReturnCode, 0x20);
    EXPECT_FALSE(KnxGrObjDiag_IsInDiagnosticMode());
}

// ---- event delivery ---------------------------------------------------------------------

TEST_F(KnxRunTest, EventsReachTheUserSlotFirstAndPassOnWith0xFF)
{
    struct Row {
        std::uint8_t nState;
        std::uint8_t nUserAnswer;
        std::uint8_t nResult;
        std::vector<std::string> log;
    };
    // Only while running does the user slot see the event first. Its 0xFF passes the event on, and
    // the result is then the system slot's 7, while answers 0 and 1 are returned as final. In the
    // other states only the system slot answers.
    const Row rows[] = {
        {RUN_RUNNING, CB_NOT_HANDLED, 7, {"U0700", "S0700"}},
        {RUN_RUNNING, 0, 0, {"U0700"}},
        {RUN_RUNNING, 1, 1, {"U0700"}},
        {RUN_START_PENDING, 0, 7, {"S0700"}},
        {RUN_STOPPED, 0, 7, {"S0700"}},
        {RUN_HALTED, 0, 7, {"S0700"}},  // through the substitute
    };
    g_slots.systemAnswer[CB_AL_GO_UPD] = 7;
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << int(row.nState) << " " << int(row.nUserAnswer));
        g_slots.userAnswer[CB_AL_GO_UPD] = row.nUserAnswer;
        Bring(row.nState);
        std::uint16_t nGoNo = 1;
        EXPECT_EQ(KnxRun_CallAppEntry(CB_AL_GO_UPD, &nGoNo), row.nResult);
        EXPECT_THAT(g_slots.log, ElementsAreArray(row.log));
    }
}

TEST_F(KnxRunTest, IdleWhenTheAnsweringSlotSaysSo)
{
    struct Row {
        std::uint8_t nUser;
        std::uint8_t nSystem;
        bool bIdle;
    };
    // The user answer decides unless it is CB_NOT_HANDLED, in which case the system slot's answer
    // decides; 0 means idle.
    for (const Row& row : {Row{CB_NOT_HANDLED, 1, false}, Row{CB_NOT_HANDLED, 0, true}, Row{0, 1, true},
                           Row{1, 0, false}}) {
        SCOPED_TRACE(testing::Message() << int(row.nUser) << " " << int(row.nSystem));
        g_slots.userAnswer[CB_RUN_IS_IDLE] = row.nUser;
        g_slots.systemAnswer[CB_RUN_IS_IDLE] = row.nSystem;
        Bring(RUN_RUNNING);
        EXPECT_EQ(KnxRun_IsIdle(), row.bIdle);
    }
}

// ---- run-control commands ---------------------------------------------------------------

TEST_F(KnxRunTest, RunControlCommands)
{
    struct Row {
        std::uint8_t nFrom;
        std::uint8_t nObjectIdx;
        std::uint8_t nControl;
        std::uint8_t nTo;
        std::vector<std::string> log;
        std::string sTrace;
    };
    // Restart from running sends stop with 1 and then both inits; from halted or stopped it sends
    // only the inits; while pending it stays pending. Stop from running sends stop with 0 and
    // halts; from the other states it halts without events. The unknown control 3 is traced and
    // ignored, and objects 3 and 5 change nothing.
    const Row rows[] = {
        {RUN_RUNNING, APP, RUN_CONTROL_NOP, RUN_RUNNING, {}, ""},
        {RUN_RUNNING, APP, RUN_CONTROL_RESTART, RUN_RUNNING, {"U1902(1)", "S1902(1)", "U1900(1)", "S1900(1)"}, ""},
        {RUN_HALTED, APP, RUN_CONTROL_RESTART, RUN_RUNNING, {"U1900(1)", "S1900(1)"}, ""},
        {RUN_STOPPED, APP, RUN_CONTROL_RESTART, RUN_RUNNING, {"U1900(1)", "S1900(1)"}, ""},
        {RUN_START_PENDING, APP, RUN_CONTROL_RESTART, RUN_START_PENDING, {}, ""},
        {RUN_RUNNING, APP, RUN_CONTROL_STOP, RUN_HALTED, {"U1902(0)", "S1902(0)"}, ""},
        {RUN_STOPPED, APP, RUN_CONTROL_STOP, RUN_HALTED, {}, ""},
        {RUN_START_PENDING, APP, RUN_CONTROL_STOP, RUN_HALTED, {}, ""},
        {RUN_HALTED, APP, RUN_CONTROL_STOP, RUN_HALTED, {}, ""},
        {RUN_RUNNING, APP, 3, RUN_RUNNING, {}, "Error: Illegal run control\n"},
        {RUN_RUNNING, 5, RUN_CONTROL_STOP, RUN_RUNNING, {}, ""},
        {RUN_HALTED, 3, RUN_CONTROL_RESTART, RUN_HALTED, {}, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << "from " << int(row.nFrom) << " object " << int(row.nObjectIdx)
                                        << " control " << int(row.nControl));
        Bring(row.nFrom);
        KnxRun_SetKnxRunState(row.nObjectIdx, row.nControl);
        EXPECT_EQ(State(), row.nTo);
        EXPECT_THAT(g_slots.log, ElementsAreArray(row.log));
        EXPECT_EQ(m_trace.Take(), row.sTrace);
    }
}

TEST_F(KnxRunTest, RestartWhilePendingMovesTheDeadline)
{
    StartRun(0x1100);  // 2975 ms
    Pass(1000);
    // The restart sets a new deadline 1700 ms after the command, so running begins 2700 ms after
    // the start instead of 2975.
    KnxRun_SetKnxRunState(APP, RUN_CONTROL_RESTART);
    EXPECT_EQ(State(), RUN_START_PENDING) << "not at once";
    Pass(1699);
    EXPECT_EQ(State(), RUN_START_PENDING) << "the old deadline would have passed by now";
    Pass(1);
    EXPECT_EQ(State(), RUN_RUNNING);
}

TEST_F(KnxRunTest, RunStateOfOtherObjects)
{
    // Index 5 reads 0 without a trace, index 3 reads 0 with one, and no soft restart was recorded.
    Bring(RUN_HALTED);
    EXPECT_EQ(KnxRun_GetKnxRunState(APP), RUN_HALTED);
    EXPECT_EQ(KnxRun_GetKnxRunState(5), 0);
    EXPECT_EQ(m_trace.Take(), "");
    EXPECT_EQ(KnxRun_GetKnxRunState(3), 0);
    EXPECT_EQ(m_trace.Take(), "KnxRun_GetKnxRunState() wrong nObjectIdx.\n");
    EXPECT_FALSE(KnxRun_WasSoftRestart());
}

// ---- device restart ---------------------------------------------------------------------

TEST_F(KnxRunTest, DeviceRestartStopsBothSlotsAndRequestsASoftStart)
{
    // Types 0 and 1 both send stop data 3, to both slots when running and otherwise only to the
    // system slot. They also close the application layer and mark a soft start pending; type 1
    // additionally traces a soft firmware reset.
    struct Row {
        std::uint8_t nFrom;
        std::uint8_t nType;
        std::vector<std::string> log;
        std::string sTrace;
    };
    const Row rows[] = {
        {RUN_RUNNING, 0, {"U1902(3)", "S1902(3)"}, ""},
        {RUN_RUNNING, 1, {"U1902(3)", "S1902(3)"}, "SOFT FW RESET\n"},
        {RUN_STOPPED, 0, {"S1902(3)"}, ""},
        {RUN_START_PENDING, 0, {"S1902(3)"}, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << int(row.nFrom) << " type " << int(row.nType));
        PrepareMemory();
        Bring(row.nFrom);
        KnxRun_RestartDevice(row.nType);
        EXPECT_EQ(State(), RUN_STOPPED);
        EXPECT_THAT(g_slots.log, ElementsAreArray(row.log));
        EXPECT_EQ(m_trace.Take(), row.sTrace);
        EXPECT_TRUE(KnxRun_IsSoftStartPending());
        EXPECT_FALSE(KnxAl_IsOpen());
    }
    // After the rows, a new run-control start clears the pending soft start.
    PrepareMemory();
    StartRun();
    EXPECT_FALSE(KnxRun_IsSoftStartPending()) << "the soft start's run-control start clears it";
}

// ---- idle loop ----------------------------------------------------------------------------

// An idle daemon sleeps until the next due time: each time-out of run control wakes the loop
// exactly when it is due, not at the next long idle yield.
TEST_F(KnxRunTest, IdleLoopWakesExactlyForEachTimeOut)
{
    const ConsultOnly consult{"run control", "group object diagnostics", "programming mode"};
    const auto fnRunPass = [] { KnxRun_Process(); };
    const auto fnBothPasses = [] {
        KnxPrg_Process();
        KnxRun_Process();
    };

    StartRun(0x1100);
    // The result is the time the loop let pass; for 0x1100 it must equal the 2975 ms start delay
    // exactly.
    EXPECT_EQ(RunIdleUntil(fnRunPass, [] { return State() == RUN_RUNNING; }, 10000), 2975u) << "application start";

    PfiTm_AdvanceMsForTest(400);  // the diagnostic mode starts 400 ms into a second
    SwitchDiagnosticModeOn();
    // The end is computed from the second counter rather than as 30000 ms, because the mode
    // started 400 ms into a second.
    const std::uint32_t nModeEndsInMs = FwkTm_GetMsUntilSec(FwkTm_GetTimeSec() + 30);
    EXPECT_EQ(RunIdleUntil(fnRunPass, [] { return !KnxGrObjDiag_IsInDiagnosticMode(); }, 60000), nModeEndsInMs)
        << "diagnostic mode ends with its 30th second";

    KnxPrg_SetProgMode(true);
    // Programming mode is timed by KnxPrg_Process, so this stage runs both passes; its four-minute
    // timeout is 240000 ms.
    EXPECT_EQ(RunIdleUntil(fnBothPasses, [] { return !KnxPrg_IsProgMode(); }, 300000), 240000u)
        << "programming mode";
}

// ---- programming mode -------------------------------------------------------------------

class KnxPrgTest : public KnxRunTest {
protected:
    // Runs only the programming-mode pass, without run control.
    static void PrgPass(std::uint32_t nMs)
    {
        PfiTm_AdvanceMsForTest(nMs);
        KnxPrg_Process();
    }
};

TEST_F(KnxPrgTest, TimesOutAfterFourMinutesWithOneNotificationPerChange)
{
    Bring(RUN_START_PENDING);
    KnxPrg_SetProgMode(true);
    EXPECT_EQ(KnxPrg_GetProgModeTimeoutMs(), 240000u);
    EXPECT_THAT(g_slots.log, IsEmpty()) << "announced in the next pass";
    // A pass with no time advance is enough to send the notification.
    PrgPass(0);
    EXPECT_THAT(g_slots.log, ElementsAre("SFF00(1)"));
    // At 239999 ms one millisecond is left and the mode is still on.
    PrgPass(239999);
    EXPECT_TRUE(KnxPrg_IsProgMode());
    EXPECT_EQ(KnxPrg_GetProgModeTimeoutMs(), 1u);
    PrgPass(1);
    EXPECT_FALSE(KnxPrg_IsProgMode());
    EXPECT_EQ(KnxPrg_GetProgModeTimeoutMs(), 0u);
    EXPECT_THAT(g_slots.log, ElementsAre("SFF00(1)", "SFF00(0)"));
    // The end is announced once; a further pass adds nothing.
    PrgPass(1);
    EXPECT_EQ(g_slots.log.size(), 2u);
}

TEST_F(KnxPrgTest, SwitchingOnAgainRestartsTheTimeoutWithoutNotification)
{
    Bring(RUN_START_PENDING);
    KnxPrg_SetProgMode(true);
    PrgPass(0);
    PrgPass(180000);
    // At 180000 ms, switching on again resets the timeout to the full 240000 ms, and because the
    // mode was already on no second notification follows.
    KnxPrg_SetProgMode(true);
    EXPECT_EQ(KnxPrg_GetProgModeTimeoutMs(), 240000u);
    PrgPass(0);
    EXPECT_THAT(g_slots.log, ElementsAre("SFF00(1)")) << "a single notification";
    PrgPass(239999);
    EXPECT_TRUE(KnxPrg_IsProgMode()) << "7 minutes after the first switch, 4 after the second";
    PrgPass(1);
    EXPECT_FALSE(KnxPrg_IsProgMode());
    EXPECT_THAT(g_slots.log, ElementsAre("SFF00(1)", "SFF00(0)"));
}

TEST_F(KnxPrgTest, ChangesBetweenPassesAreAnnouncedOnceWithTheStateThen)
{
    struct Row {
        std::vector<bool> switches;
        std::vector<std::string> log;
    };
    // Only the state at the next pass is announced, and only once: on then off sends 0, off from
    // off sends nothing, and on twice sends 1 once.
    const Row rows[] = {
        {{true, false}, {"SFF00(0)"}},
        {{false}, {}},
        {{true, true}, {"SFF00(1)"}},
    };
    for (const Row& row : rows) {
        // Resets programming mode so that each row starts with it off.
        KnxPrg_Init();
        Bring(RUN_START_PENDING);
        for (const bool bOn : row.switches) {
            KnxPrg_SetProgMode(bOn);
        }
        PrgPass(0);
        PrgPass(0);
        EXPECT_THAT(g_slots.log, ElementsAreArray(row.log));
    }
}

TEST_F(KnxPrgTest, NotificationReachesTheUserSlotFirst)
{
    Bring(RUN_RUNNING);
    KnxPrg_SetProgMode(true);
    PrgPass(0);
    // While running, the user slot is told first and then the system slot.
    EXPECT_THAT(g_slots.log, ElementsAre("UFF00(1)", "SFF00(1)"));
}

}  // namespace
