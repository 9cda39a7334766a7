/*
 * Drives the group object diagnostics service end to end. The fixture plants a five-object
 * download and brings the stack up to RUN_RUNNING on a manual clock. Each test then calls the two
 * function properties through Mode and Diag and checks the return code, the response octets and
 * the exact trace. The sender limit is refused unless diagnostic mode was first switched on
 * through Mode, and it lapses with the mode's window. Send commands leave their telegram in the
 * single delayed down buffer; Delayed copies it out and KnxMsg_CancelDelayedDnMsg frees it before
 * the next send.
 */
#include "FakeLayers.h"
#include "FwkTm.h"
#include "KnxAl.h"
#include "KnxGrObjDiag.h"
#include "KnxLc.h"
#include "KnxMem.h"
#include "KnxMsg.h"
#include "KnxRam.h"
#include "KnxRun.h"
#include "KnxTbl.h"
#include "PfiRun.h"
#include "PfiTm.h"
#include "mgmt/PropFixture.h"
#include "support/EtsConfig.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Short names for the two services, so each call reads as Mode(C, ...) for a command or Diag(S,
// ...) for a state read.
constexpr auto C = PropService::Command;
constexpr auto S = PropService::State;
constexpr std::uint16_t GA_1 = 0x0801, GA_2 = 0x0802, GA_UNKNOWN = 0x0877;
constexpr std::uint8_t CFG_RWT = 0x5C, CFG_T = 0x44, CFG_READ_ONLY = 0x0C;
constexpr std::uint8_t TYPE_BYTE = 7, TYPE_2BYTES = 8, TYPE_LARGEST = 60;

// Used for both application entries so no application code touches the group objects; it returns 0
// on every call.
std::uint8_t AppsDoNothing(std::uint16_t, void*) { return 0; }

// Group object diagnostics through the function properties 52 of the application object and
// 66 of the group object table object, on a small download, with the test clock near its wrap.
class KnxGrObjDiagTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Starts the manual clock 16 below the 32-bit wrap, so the first 100 ms step of the run
        // loop already crosses it and every window below is timed across the wrap.
        PfiTm_UseManualClockForTest(0xFFFFFFF0u);
        FwkTm_Init();
        KnxRun_SetAppEntriesForTest(AppsDoNothing, AppsDoNothing);
        // KnxMem_Init runs with RAM closed and the download is planted next. RAM is closed again
        // before KnxTbl_Init and KnxRam_Init so they start from the planted tables.
        KnxRam_Close();
        ASSERT_TRUE(KnxMem_Init()) << m_trace.Take();
        std::string sError;
        // GO 1 byte (read/write/transmit) on 1/0/1, GO 2 two bytes on 1/0/2, GO 3 read-only,
        // GO 4 transmit only, GO 5 the largest value type.
        ASSERT_TRUE(EtsConfig_Plant({{GA_1, GA_2},
                                     {{1, 1}, {2, 2}, {1, 3}, {2, 4}, {1, 5}},
                                     {{CFG_RWT, TYPE_BYTE}, {CFG_RWT, TYPE_2BYTES}, {CFG_READ_ONLY, TYPE_BYTE},
                                      {CFG_T, TYPE_BYTE}, {CFG_RWT, TYPE_LARGEST}},
                                     0},
                                    &sError))
            << sError;
        KnxRam_Close();
        ASSERT_TRUE(KnxTbl_Init()) << m_trace.Take();
        ASSERT_TRUE(KnxRam_Init());
        KnxLc_Init();
        ASSERT_TRUE(KnxAl_Init()) << m_trace.Take();
        KnxMsg_Init();
        KnxGrObjDiag_Init();
        PfiRun_Init();
        ASSERT_TRUE(KnxMem_SetIndAddr(0x11FF));
        ASSERT_TRUE(KnxRun_Init());
        // Gives the run state machine at most 40 steps of 100 ms, 4 s of test clock, to reach
        // RUN_RUNNING; the assert below fails the setup otherwise.
        for (int i = 0; i < 40 && KnxRun_GetKnxRunState(4) != RUN_RUNNING; ++i) {
            PfiTm_AdvanceMsForTest(100);
            KnxRun_Process();
        }
        ASSERT_EQ(KnxRun_GetKnxRunState(4), RUN_RUNNING);
        // Discards the start-up trace so each test compares only its own lines.
        m_trace.Take();
    }
    void TearDown() override
    {
        // Undoes SetUp so the next test starts with no application entries, re-initialised message
        // and diagnostics state, and the real clock.
        KnxAl_Close();
        KnxRun_SetAppEntriesForTest(nullptr, nullptr);
        PfiRun_Init();
        KnxGrObjDiag_Init();
        KnxMsg_Init();
        KnxRam_Close();
        PfiTm_UseRealClockForTest();
    }
    static PropOutcome Mode(PropService e, const Bytes& in) { return RunProp(e, {4, 52, 1, 1, 2, in}, 51); }
    static PropOutcome Diag(PropService e, const Bytes& in) { return RunProp(e, {3, 66, 1, 1, 2, in}, 51); }
    static Bytes Delayed()
    {
        // Copies the message waiting in the delayed down buffer as its length octet plus that many
        // octets, or nothing when no message waits.
        const std::uint8_t* p = KnxMsg_GetDelayedDnBufferUsed();
        return p == nullptr ? Bytes{} : Bytes(p, p + 1 + p[KNXMSG_POS_LEN]);
    }

    MemTestDir m_dir;
    TraceCapture m_trace;
};

TEST_F(KnxGrObjDiagTest, ThirtySecondWindow)
{
    // Switching diagnostic mode on answers 0x20 with 30 as the last octet, the seconds left; ten
    // seconds later the state read shows 20.
    EXPECT_EQ(Mode(C, {0, 0, 1}), (PropOutcome{true, 0x20, {0x00, 0x01, 30}}));
    PfiTm_AdvanceMsForTest(10000);
    EXPECT_EQ(Mode(S, {0, 0}), (PropOutcome{true, 0x20, {0x00, 0x01, 20}}));
    // Command 4 takes the individual address 0x1105, 1.1.5, as two octets; from then on only that
    // sender passes the filter.
    EXPECT_EQ(Diag(C, {0, 4, 0x11, 0x05}), (PropOutcome{true, 0x00, {4}})) << "limit senders to 1.1.5";
    EXPECT_FALSE(KnxGrObjDiag_CheckSenderFilter(0x1106));
    EXPECT_TRUE(KnxGrObjDiag_CheckSenderFilter(0x1105));

    Msg m = MakeFrame(MC_T_DATA_GROUP_IND, 0x1106, 1, 2);
    // TPCI 0 and APCI 0x80 make a GroupValue_Write carrying 0x77, which would change GO 1 if the
    // filter let it through.
    m[KNXMSG_POS_TPCI] = 0x00;
    m[KNXMSG_POS_APCI] = 0x80;
    m[KNXMSG_POS_DATA] = 0x77;
    KnxAl_OnUpFrame(m.data());
    EXPECT_EQ(m_trace.Take(), "Warning: frame rejected in KnxAl_OnGroupDataInd\n");
    std::uint8_t nValue = 0xEE;
    ASSERT_TRUE(KnxAl_GetValue(1, &nValue, false));
    EXPECT_EQ(nValue, 0x00) << "the frame from 1.1.6 changed nothing";

    // The window counts in whole seconds of the second counter.
    PfiTm_AdvanceMsForTest(19000);
    // 10 s + 19 s = 29 s into the 30 s window the mode still holds; the next second ends it and
    // lifts the sender limit with it.
    EXPECT_TRUE(KnxGrObjDiag_IsInDiagnosticMode());
    PfiTm_AdvanceMsForTest(1000);
    EXPECT_FALSE(KnxGrObjDiag_IsInDiagnosticMode());
    EXPECT_TRUE(KnxGrObjDiag_CheckSenderFilter(0x1106)) << "every sender again";
    // Out of the mode the state read answers 0x00 then 0xFF, and a new limit is refused with 0xF3.
    EXPECT_EQ(Mode(S, {0, 0}), (PropOutcome{true, 0x20, {0x00, 0x00, 0xFF}}));
    EXPECT_EQ(Diag(C, {0, 4, 0x11, 0x05}), (PropOutcome{true, 0xF3, {4}}));
    EXPECT_EQ(m_trace.Take(), "Error: mode in KnxGrObjDiag_OnGD_LimitSenders\n");
}

TEST_F(KnxGrObjDiagTest, LimitSendersToNobody)
{
    // Mode goes on first, so the refusal below comes from the address 0.0.0 itself and not from
    // the mode check.
    ASSERT_EQ(Mode(C, {0, 0, 1}).nReturnCode, 0x20);
    EXPECT_EQ(Diag(C, {0, 4, 0x00, 0x00}), (PropOutcome{true, 0xFF, {4}}));
    EXPECT_EQ(m_trace.Take(), "Error: IA in KnxGrObjDiag_OnGD_LimitSenders\n");
    // The refused limit left the filter open, so any sender still passes.
    EXPECT_TRUE(KnxGrObjDiag_CheckSenderFilter(0x1106));
}

TEST_F(KnxGrObjDiagTest, ObjectConfigurationAndValues)
{
    // One call per row: the service, the octets sent, the expected outcome and the trace it must
    // leave.
    struct Row {
        const char* sWhat;
        PropService eService;
        Bytes in;
        PropOutcome sExpected;
        std::string sTrace;
    };
    // Rows run in order and share device state, so the value set in "set value" is what "read it"
    // gets back. Each input is a reserved octet that must be 0, the sub-command, then mostly the
    // GO number in two octets and any value. Answers echo the sub-command first. For example,
    // setting GO 2 to 0x12 0x34 answers 0x21 with 0, the GO number 0 2, its type 0x08 and the
    // value.
    const Row rows[] = {
        {"configuration", S, {0, 0, 0, 1}, {true, 0x20, {0, 0, 1, 0x04, CFG_RWT, TYPE_BYTE, 0, 0, 0, 0}}, ""},
        {"configuration of a bad number", S, {0, 0, 0, 99}, {true, 0xA1, {0}},
         "Error: bad GO number in KnxGrObjDiag_OnGD_GetGoConfig\n"},
        {"set value", C, {0, 0, 0, 2, 0x12, 0x34}, {true, 0x21, {0, 0, 2, 0x08, 0x12, 0x34}}, ""},
        {"read it", S, {0, 1, 0, 2}, {true, 0x21, {1, 0, 2, 0x08, 0x12, 0x34}}, ""},
        {"two octets for one", C, {0, 0, 0, 1, 0x12, 0x34}, {true, 0xA3, {0}},
         "Error: invalid length in KnxGrObjDiag_OnGD_SetGoValue\n"},
        {"not write enabled", C, {0, 0, 0, 3, 0x01}, {true, 0xA2, {0}},
         "Error: GO not wr.en. in KnxGrObjDiag_OnGD_SetGoValue\n"},
        {"set a bad number", C, {0, 0, 0, 0, 0x01}, {true, 0xA1, {0}},
         "Error: bad GO number in KnxGrObjDiag_OnGD_SetGoValue\n"},
        {"read a bad number", S, {0, 1, 0x07, 0xD1}, {true, 0xA1, {1}},
         "Error: bad GO number in KnxGrObjDiag_OnGD_GetGoValue\n"},
        {"read with a value", S, {0, 1, 0, 1, 0}, {true, 0xFF, {}}, ""},
        {"a value that does not fit the response", S, {0, 1, 0, 5}, {true, 0xF4, {1}},
         "Error: value too long for the response in KnxGrObjDiag_OnGoDiagnostic\n"},
        {"send the object's value", C, {0, 2, 0, 4}, {true, 0x21, {2, 0, 4, 0x03, 0x00}}, ""},
        {"send an object that may not", C, {0, 2, 0, 3}, {true, 0xA2, {2}},
         "Error: not send. in KnxGrObjDiag_OnGD_SendGoValue\n"},
        {"unknown command", C, {0, 9}, {true, 0xF2, {9}}, ""},
        {"unknown state read", S, {0, 2, 0, 1}, {true, 0xF2, {2}}, ""},
        {"reserved octet set", C, {1, 0, 0, 1, 5}, {true, 0xFF, {}}, ""},
        {"one octet", C, {0}, {true, 0xFF, {}}, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.sWhat);
        EXPECT_EQ(Diag(row.eService, row.in), row.sExpected);
        EXPECT_EQ(m_trace.Take(), row.sTrace);
    }
    // The refused two-octet write to GO 1 must not have changed its starting value of 0.
    std::uint8_t nValue = 0xEE;
    ASSERT_TRUE(KnxAl_GetValue(1, &nValue, false));
    EXPECT_EQ(nValue, 0x00) << "refused writes left GO 1 alone";
}

TEST_F(KnxGrObjDiagTest, GroupValueWriteTelegrams)
{
    // Builds the message expected in the delayed buffer. It holds length 21 plus the data octets,
    // the group request code, zeros up to KNXMSG_POS_CTRL1, then fixed control octets and source
    // 0. After that come the group address high octet first, L = 1 plus the data octets, TPCI 0
    // and the APCI octet.
    auto frame = [](std::uint16_t nGa, std::uint8_t nApci, const Bytes& data) {
        Bytes b = {static_cast<std::uint8_t>(21 + data.size()), MC_T_DATA_GROUPADDR_REQ};
        b.resize(KNXMSG_POS_CTRL1, 0);
        b.insert(b.end(), {0x1C, 0x00, 0x00, 0x00, static_cast<std::uint8_t>(nGa >> 8), static_cast<std::uint8_t>(nGa),
                           static_cast<std::uint8_t>(1 + data.size()), 0x00, nApci});
        b.insert(b.end(), data.begin(), data.end());
        return b;
    };
    // Input is reserved 0, sub-command 1, a flags octet, the group address and the value. 0x25 is
    // below 64, so it rides in the APCI octet: 0x80 | 0x25 = 0xA5, with no data octet.
    EXPECT_EQ(Diag(C, {0, 1, 0x00, 0x08, 0x01, 0x25}), (PropOutcome{true, 0x00, {1}}));
    EXPECT_EQ(Delayed(), frame(GA_1, 0xA5, {})) << "a small value in the APCI octet";
    // The delayed buffer holds one message; until it is sent or cancelled a second write is
    // refused with 0xF9.
    EXPECT_EQ(Diag(C, {0, 1, 0x00, 0x08, 0x01, 0x26}), (PropOutcome{true, 0xF9, {1}})) << "the first still waits";
    EXPECT_EQ(m_trace.Take(), "KnxMsg_GetDelayedDnBufferFree(): Delayed buffer not free\n"
                              "Error: no buffer in KnxGrObjDiag_OnGD_SendGroupValueWrite\n");
    KnxMsg_CancelDelayedDnMsg();
    EXPECT_EQ(Diag(C, {0, 1, 0x00, 0x08, 0x01, 0x40}), (PropOutcome{true, 0x00, {1}}));
    EXPECT_EQ(Delayed(), frame(GA_1, 0x80, {0x40})) << "64 and more in a data octet, L 2";
    KnxMsg_CancelDelayedDnMsg();
    EXPECT_EQ(Diag(C, {0, 1, 0x80, 0x08, 0x02, 0x01}), (PropOutcome{true, 0x00, {1}}));
    EXPECT_EQ(Delayed(), frame(GA_2, 0x80, {0x01})) << "flag bit 7 asks for a data octet";
    KnxMsg_CancelDelayedDnMsg();
    EXPECT_EQ(Diag(S, {0, 3, 0x00, 0x08, 0x02}), (PropOutcome{true, 0xF2, {3}})) << "a read is a command";
    EXPECT_EQ(Diag(C, {0, 3, 0x00, 0x08, 0x02}), (PropOutcome{true, 0x00, {3}}));
    EXPECT_EQ(Delayed(), frame(GA_2, 0x00, {})) << "GroupValue_Read";
    KnxMsg_CancelDelayedDnMsg();
    m_trace.Take();

    // Largest value: 54 octets keep the telegram inside the stack message; 55 do not.
    Bytes in = {0, 1, 0x00, 0x08, 0x01};
    // Five header octets plus 54 value octets; the queued message is 21 + 54 = 75 octets behind
    // its length octet, which must equal KNXMSG_LEN_MAX_SEND.
    in.resize(5 + 54, 0xAB);
    EXPECT_EQ(Diag(C, in), (PropOutcome{true, 0x00, {1}}));
    EXPECT_EQ(Delayed().size(), 1u + KNXMSG_LEN_MAX_SEND);
    KnxMsg_CancelDelayedDnMsg();
    // A 55th octet makes 76, so it is refused as malformed with 0xFF and an empty answer, and
    // nothing is queued.
    in.push_back(0xAB);
    EXPECT_EQ(Diag(C, in), (PropOutcome{true, 0xFF, {}}));
    EXPECT_EQ(m_trace.Take(), "Error: data len in KnxGrObjDiag_OnGD_SendGroupValueWrite\n");
    EXPECT_EQ(Delayed(), Bytes{});
    m_trace.Take();
}

TEST_F(KnxGrObjDiagTest, SendRefusals)
{
    // Each row is a command that must be refused before anything reaches the delayed buffer; the
    // flags octet is the third input octet.
    struct Row {
        const char* sWhat;
        Bytes in;
        PropOutcome sExpected;
        std::string sTrace;
    };
    // Flags 0x04 and 0x02 are refused as bad parameters, and 0x01 asks for a secured telegram that
    // fails for want of a key. 0x0877 is not among the two planted addresses.
    const Row rows[] = {
        {"write too short", {0, 1, 0x00, 0x08, 0x01}, {true, 0xFF, {}},
         "Error: data len in KnxGrObjDiag_OnGD_SendGroupValueWrite\n"},
        {"write to an unknown address", {0, 1, 0x00, 0x08, 0x77, 1}, {true, 0xF8, {1}},
         "Error: param in KnxGrObjDiag_OnGD_SendGroupValueWrite\n"},
        {"write with reserved flags", {0, 1, 0x04, 0x08, 0x01, 1}, {true, 0xF8, {1}},
         "Error: param in KnxGrObjDiag_OnGD_SendGroupValueWrite\n"},
        {"write in security mode 2", {0, 1, 0x02, 0x08, 0x01, 1}, {true, 0xF8, {1}},
         "Error: param in KnxGrObjDiag_OnGD_SendGroupValueWrite\n"},
        {"write secured", {0, 1, 0x01, 0x08, 0x01, 1}, {true, 0xF8, {1}},
         "Error: no key in KnxGrObjDiag_OnGD_SendGroupValueWrite\n"},
        {"read with a value", {0, 3, 0x00, 0x08, 0x01, 1}, {true, 0xFF, {}},
         "Error: data len in KnxGrObjDiag_OnGD_SendGroupValueRead\n"},
        {"read with flags 4", {0, 3, 0x04, 0x08, 0x01}, {true, 0xF8, {3}},
         "Error: param in KnxGrObjDiag_OnGD_SendGroupValueRead\n"},
        {"read secured", {0, 3, 0x01, 0x08, 0x01}, {true, 0xF8, {3}},
         "Error: no key in KnxGrObjDiag_OnGD_SendGroupValueRead\n"},
        {"limit with a short address", {0, 4, 0x11}, {true, 0xFF, {}}, "Error: data len in KnxGrObjDiag_OnGD_LimitSenders\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.sWhat);
        EXPECT_EQ(Diag(C, row.in), row.sExpected);
        EXPECT_EQ(m_trace.Take(), row.sTrace);
        // Each refusal must leave the delayed buffer empty.
        EXPECT_EQ(Delayed(), Bytes{});
        m_trace.Take();
    }
    (void)GA_UNKNOWN;
}

}  // namespace
