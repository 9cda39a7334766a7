/*
 * Drives the connection-oriented transport layer through its entry points and checks each frame it
 * passes on, the state it ends in and what it traces. Frames are assembled byte by byte at the
 * KNXMSG_POS offsets. KnxTlc_OnUpFrame and KnxTlc_OnDownFrame rewrite or drop the caller's buffer,
 * while KnxTlc_GetUpFrame and KnxTlc_GetDownFrame hand out frames the layer queued itself.
 * KnxTlcTestBase runs Step rows: one input, two fetch passes, then comparisons through Describe,
 * State and the trace. A table of single transitions from five start states and a list of longer
 * scenarios each run once from clock 0 and once just before the 32-bit wrap; further tests cover
 * connectionless code translation, idle-loop wake-up times and the length check.
 */
#include "FwkTm.h"
#include "KnxMsg.h"
#include "KnxTlc.h"
#include "PfiTm.h"
#include "support/IdleLoop.h"
#include "support/TraceCapture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <deque>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

namespace {

using Frame = std::array<std::uint8_t, KNXMSG_SIZE>;

constexpr std::uint16_t A = 0x1101;    // the partner
constexpr std::uint16_t B = 0x1202;    // somebody else
constexpr std::uint16_t OWN = 0x1105;  // this device

// Every time-out runs once from 0 and once across the 32-bit wrap of the millisecond counter.
constexpr std::uint32_t g_cnClockStarts[] = {0x00000000, 0xFFFFFFF0};

// Two upper-case hex digits of the low byte only: Hex2(0x1C2) is "C2".
std::string Hex2(unsigned n)
{
    char s[8];
    std::snprintf(s, sizeof s, "%02X", n & 0xFF);
    return s;
}

// Four digits, high byte first: Hex4(0x1101) is "1101".
std::string Hex4(unsigned n) { return Hex2(n >> 8) + Hex2(n); }

// Addresses are stored high byte first, as SetAddr writes them.
std::uint16_t GetAddr(const Frame& m, std::size_t nPos)
{
    return static_cast<std::uint16_t>((m[nPos] << 8) | m[nPos + 1]);
}

void SetAddr(Frame& m, std::size_t nPos, std::uint16_t nAddr)
{
    m[nPos] = static_cast<std::uint8_t>(nAddr >> 8);
    m[nPos + 1] = static_cast<std::uint8_t>(nAddr);
}

// A frame as the network layer hands it up: from nSrc to this device, still with its RF block.
Frame UpFrame(std::uint8_t nCode, std::uint16_t nSrc, std::uint8_t nTpci, std::vector<std::uint8_t> apdu = {})
{
    // Zero-filled, so each byte not set below is 0 and whole-frame comparisons are exact.
    Frame m{};
    // The length is the base plus the APDU bytes, while L holds the APDU size alone;
    // KnxTlc_CheckTelegramLength checks that relation.
    m[KNXMSG_POS_LEN] = static_cast<std::uint8_t>(KNXMSG_LEN_BASE + apdu.size());
    m[KNXMSG_POS_CODE] = nCode;
    m[KNXMSG_POS_ADDINFO_LEN] = KNXMSG_ADDINFO_RF_LEN;
    m[KNXMSG_POS_ADDINFO_TYPE] = KNXMSG_ADDINFO_RF_TYPE;
    m[KNXMSG_POS_ADDINFO_BLKLEN] = KNXMSG_ADDINFO_RF_BLKLEN;
    m[KNXMSG_POS_RF_INFO] = 0x42;
    for (std::size_t i = 0; i < KNXMSG_SN_DOA_SIZE; ++i) {
        m[KNXMSG_POS_SN_DOA + i] = static_cast<std::uint8_t>(0xA0 + i);
    }
    m[KNXMSG_POS_LFN] = 0x03;
    m[KNXMSG_POS_CTRL1] = 0xB7;  // every bit set that some mask must remove
    m[KNXMSG_POS_CTRL2] = 0x60;
    SetAddr(m, KNXMSG_POS_SRC, nSrc);
    // The destination is always this device.
    SetAddr(m, KNXMSG_POS_DST, OWN);
    m[KNXMSG_POS_L] = static_cast<std::uint8_t>(apdu.size());
    m[KNXMSG_POS_TPCI] = nTpci;
    std::copy(apdu.begin(), apdu.end(), m.begin() + KNXMSG_POS_APCI);
    return m;
}

Frame Connect(std::uint16_t nSrc) { return UpFrame(MC_N_DATA_INDIVIDUAL_IND, nSrc, 0x80); }
Frame Disconnect(std::uint16_t nSrc) { return UpFrame(MC_N_DATA_INDIVIDUAL_IND, nSrc, 0x81); }
// The sequence number sits in TPCI bits 2 to 5. Ack(A, 15) gives 0xC2 | 0x3C = 0xFE, and Nak(A, 5)
// gives 0xC3 | 0x14 = 0xD7, the bytes shown in names such as "T_NAK#5[D7]".
Frame Ack(std::uint16_t nSrc, unsigned nSeq) { return UpFrame(MC_N_DATA_INDIVIDUAL_IND, nSrc, 0xC2 | (nSeq << 2)); }
Frame Nak(std::uint16_t nSrc, unsigned nSeq) { return UpFrame(MC_N_DATA_INDIVIDUAL_IND, nSrc, 0xC3 | (nSeq << 2)); }

// Numbered data from the partner; nTag is the last APDU byte, to tell frames apart.
Frame Data(std::uint16_t nSrc, unsigned nSeq, std::uint8_t nTag)
{
    // Sequence 1 gives TPCI 0x45. The APDU is 0x01 followed by the tag, so L is 2.
    return UpFrame(MC_N_DATA_INDIVIDUAL_IND, nSrc, static_cast<std::uint8_t>(0x41 | (nSeq << 2)), {0x01, nTag});
}

// A frame as management hands it down; nTag is the last APDU byte.
Frame DnFrame(std::uint8_t nCode, std::uint16_t nDst, std::uint8_t nTag)
{
    // No source address is set; it stays 0.
    Frame m{};
    m[KNXMSG_POS_LEN] = KNXMSG_LEN_BASE + 2;
    m[KNXMSG_POS_CODE] = nCode;
    m[KNXMSG_POS_CTRL1] = 0xB0;
    m[KNXMSG_POS_CTRL2] = 0x60;
    SetAddr(m, KNXMSG_POS_DST, nDst);
    m[KNXMSG_POS_L] = 2;
    // TPCI 0x03 carries no sequence bits; the layer adds the numbering when it sends.
    m[KNXMSG_POS_TPCI] = 0x03;
    m[KNXMSG_POS_APCI] = 0x40;
    m[KNXMSG_POS_DATA] = nTag;
    return m;
}

// Addressed to 0x0000; Describe expects the layer to put the partner's address in when sending.
Frame DataReq(std::uint8_t nTag) { return DnFrame(MC_T_DATA_CONNECTED_REQ, 0x0000, nTag); }

// Gives a frame a length that no longer matches its L.
Frame WithLength(Frame m, std::uint8_t nLength)
{
    m[KNXMSG_POS_LEN] = nLength;
    return m;
}

// The exact first bytes of a control frame or indication the layer builds.
Frame CtrlFrame(std::uint8_t nLength, std::uint8_t nCode, std::uint8_t nCtrl1, std::uint16_t nDst, std::uint8_t nTpci)
{
    // Only the fields a built control frame or indication carries; Describe compares just a
    // leading part of it, so the zero bytes after that part do not matter.
    Frame m{};
    m[KNXMSG_POS_LEN] = nLength;
    m[KNXMSG_POS_CODE] = nCode;
    m[KNXMSG_POS_CTRL1] = nCtrl1;
    SetAddr(m, KNXMSG_POS_DST, nDst);
    m[KNXMSG_POS_TPCI] = nTpci;
    return m;
}

// Null for codes without a name here, so Describe falls back to "code" and the hex byte.
const char* CodeName(std::uint8_t nCode)
{
    switch (nCode) {
        case MC_N_DATA_SYSTEMBROADCAST_REQ: return "N_Data_SystemBroadcast.req";
        case MC_N_DATA_BROADCAST_REQ: return "N_Data_Broadcast.req";
        case MC_T_DATA_SYSTEMBROADCAST_CON: return "T_Data_SystemBroadcast.con";
        case MC_T_DATA_SYSTEMBROADCAST_IND: return "T_Data_SystemBroadcast.ind";
        case MC_T_DATA_BROADCAST_IND: return "T_Data_Broadcast.ind";
        case MC_T_DATA_BROADCAST_CON: return "T_Data_Broadcast.con";
        case MC_T_DATA_INDIVIDUAL_IND: return "T_Data_Individual.ind";
        case MC_T_DATA_INDIVIDUAL_CON: return "T_Data_Individual.con";
        default: return nullptr;
    }
}

std::string TpduName(std::uint8_t nTpci)
{
    // Bits 2 to 5 hold the sequence number: 0xD7 >> 2 is 0x35, which masks to 5.
    const std::string sSeq = "#" + std::to_string((nTpci >> 2) & 0x0F);
    if (nTpci == 0x80) {
        return "T_CONNECT";
    }
    if (nTpci == 0x81) {
        return "T_DISCONNECT";
    }
    // With both top bits set, the two lowest bits tell ACK (10) from NAK (11). Top bits 01 mean
    // numbered data, and anything else, such as connectionless 0x00, is shown as a raw TPCI.
    if ((nTpci & 0xC3) == 0xC2) {
        return "T_ACK" + sSeq + "[" + Hex2(nTpci) + "]";
    }
    if ((nTpci & 0xC3) == 0xC3) {
        return "T_NAK" + sSeq + "[" + Hex2(nTpci) + "]";
    }
    if ((nTpci & 0xC0) == 0x40) {
        return "T_DATA" + sSeq;
    }
    return "TPCI " + Hex2(nTpci);
}

// A short name for a frame the layer hands on, e.g. "T_ACK#0[C2]>1101" or "T_Data_Connected.con(11)".
// The frames it builds or rewrites are checked byte by byte against their layout on the way.
std::string Describe(const Frame& m)
{
    const std::uint8_t nCode = m[KNXMSG_POS_CODE];
    const std::uint8_t nTpci = m[KNXMSG_POS_TPCI];
    const std::uint8_t nTag = m[KNXMSG_POS_DATA];
    std::string sName;
    // Starts as the frame itself and covers the whole frame, so codes without a layout rule pass
    // the comparison unchanged.
    Frame expected = m;
    std::size_t nCompared = KNXMSG_SIZE;
    switch (nCode) {
        case MC_N_DATA_INDIVIDUAL_REQ:
            sName = TpduName(nTpci);
            // TPCI 0x80 and above are control TPDUs the layer builds from nothing: base length,
            // CTRL1 0x10, destination and TPCI. Bytes are compared only up to the TPCI.
            if (nTpci >= 0x80) {
                expected = CtrlFrame(KNXMSG_LEN_BASE, nCode, 0x10, GetAddr(m, KNXMSG_POS_DST), nTpci);
                nCompared = KNXMSG_POS_TPCI + 1;
            } else if (nTpci >= 0x40) {
                // The request itself, only code, destination and sequence number filled in.
                sName += "(" + Hex2(nTag) + ")";
                expected = DataReq(nTag);
                expected[KNXMSG_POS_CODE] = nCode;
                SetAddr(expected, KNXMSG_POS_DST, GetAddr(m, KNXMSG_POS_DST));
                // The layer keeps the request's low TPCI bits 0x03 and adds the numbered flag and
                // the sequence, so sequence 1 gives 0x43 | 0x04 = 0x47.
                expected[KNXMSG_POS_TPCI] = static_cast<std::uint8_t>(0x43 | (nTpci & 0x3C));
            } else {
                // TPCI below 0x40 is connectionless individual data passed down. It is only named;
                // expected stays the frame itself.
                sName = "N_Data_Individual.req";
            }
            sName += ">" + Hex4(GetAddr(m, KNXMSG_POS_DST));
            break;
        case MC_T_CONNECT_IND:
        case MC_T_DISCONNECT_IND: {
            // A connect indication with CTRL1 0x10 is the one that Lock produces, named "/lock" to
            // set it apart from a partner's connect, which has CTRL1 0.
            const bool bHost = nCode == MC_T_CONNECT_IND && m[KNXMSG_POS_CTRL1] == 0x10;
            sName = nCode == MC_T_CONNECT_IND ? "T_Connect.ind" : "T_Disconnect.ind";
            sName += bHost ? "/lock" : "";
            expected = CtrlFrame(18, nCode, bHost ? 0x10 : 0x00, 0x0000, 0);
            // Only the first 19 bytes are compared.
            nCompared = 19;
            break;
        }
        case MC_T_DATA_CONNECTED_IND:
            sName = "T_Data_Connected.ind(" + Hex2(nTag) + ")";
            // The indication is the received data frame with its code changed, additional info
            // emptied, source and destination cleared, CTRL1 masked and the TPCI cut to its low
            // bits, 0x01 for Data frames.
            expected = Data(0x0000, 0, nTag);
            expected[KNXMSG_POS_CODE] = nCode;
            expected[KNXMSG_POS_ADDINFO_LEN] = 0;
            std::copy(m.begin() + KNXMSG_POS_ADDINFO_TYPE, m.begin() + KNXMSG_POS_CTRL1,
                      expected.begin() + KNXMSG_POS_ADDINFO_TYPE);  // the emptied block's bytes are free
            // 0xB7 & 0x0C = 0x04: of UpFrame's control bits, only these two may survive.
            expected[KNXMSG_POS_CTRL1] = 0xB7 & 0x0C;
            SetAddr(expected, KNXMSG_POS_DST, 0x0000);
            expected[KNXMSG_POS_TPCI] = 0x01;
            break;
        case MC_T_DATA_CONNECTED_CON:
            sName = "T_Data_Connected.con(" + Hex2(nTag) + ")";
            // The confirmation is the request as handed down, with only the code changed.
            expected = DataReq(nTag);
            expected[KNXMSG_POS_CODE] = nCode;
            break;
        default:
            sName = CodeName(nCode) != nullptr ? CodeName(nCode) : "code " + Hex2(nCode);
            break;
    }
    // On a mismatch, both byte runs are printed side by side.
    if (!std::equal(m.begin(), m.begin() + nCompared, expected.begin())) {
        std::string sGot, sWant;
        for (std::size_t i = 0; i < nCompared; ++i) {
            sGot += " " + Hex2(m[i]);
            sWant += " " + Hex2(expected[i]);
        }
        ADD_FAILURE() << sName << " is not laid out as it should be\n  got: " << sGot << "\n want: " << sWant;
    }
    return sName;
}

// Folds three flags into one name. Locked together with connected or waiting, and waiting without
// a connection, come out as INCONSISTENT, so the step comparison catches them.
std::string State()
{
    const bool bConnected = KnxTlc_IsConnected(), bWaiting = KnxTlc_IsWaiting(), bLocked = KnxTlc_IsLocked();
    if (bLocked) {
        return bConnected || bWaiting ? "INCONSISTENT" : "LOCKED";
    }
    if (bWaiting) {
        return bConnected ? "WAIT" : "INCONSISTENT";
    }
    return bConnected ? "IDLE" : "CLOSED";
}

// What happens to the layer in one step.
enum class Kind {
    Up,       // a frame from below, then the fetches of a pass
    UpHeld,   // a frame from below while the down buffer is busy: no fetches afterwards
    Dn,       // a frame from above, then the fetches
    Wait,     // the clock advances, then the fetches
    DnFirst,  // the clock advances, the down fetch runs while the up buffer is busy, then the fetches
    Lock,
    Unlock,
    Init,
};

// nMs is used only by Wait and DnFirst.
struct Input {
    Kind kind;
    Frame frame{};
    std::uint32_t nMs = 0;
};

// Builders for the rows of the tables below.
Input Up(const Frame& m) { return {Kind::Up, m}; }
Input UpHeld(const Frame& m) { return {Kind::UpHeld, m}; }
Input Dn(const Frame& m) { return {Kind::Dn, m}; }
Input Wait(std::uint32_t nMs) { return {Kind::Wait, {}, nMs}; }
Input DnFirst(std::uint32_t nMs) { return {Kind::DnFirst, {}, nMs}; }
Input Lock() { return {Kind::Lock}; }
Input Unlock() { return {Kind::Unlock}; }
Input Init() { return {Kind::Init}; }

// Label for SCOPED_TRACE, such as "wait 3001 ms".
std::string InputName(const Input& in)
{
    const Frame& m = in.frame;
    switch (in.kind) {
        case Kind::Up:
        case Kind::UpHeld:
            return "up " + Hex2(m[KNXMSG_POS_CODE]) + " " + TpduName(m[KNXMSG_POS_TPCI]) + " from " +
                   Hex4(GetAddr(m, KNXMSG_POS_SRC));
        case Kind::Dn: return "down " + Hex2(m[KNXMSG_POS_CODE]);
        case Kind::Wait: return "wait " + std::to_string(in.nMs) + " ms";
        case Kind::DnFirst: return "wait " + std::to_string(in.nMs) + " ms, down fetch first";
        case Kind::Lock: return "lock";
        case Kind::Unlock: return "unlock";
        case Kind::Init: return "init";
    }
    // Reached only for a Kind value outside the enum.
    return "?";
}

// One row of expectations: the input, what became of the caller's buffer ("drop", the frame, or
// the call's result), the frames fetched afterwards in order, the state, and the trace.
struct Step {
    Input in;
    // Empty for Wait and DnFirst, which hand no buffer to the layer; "true" or "false" for Lock,
    // Unlock and Init.
    const char* sBuf;
    const char* sOut;
    const char* sState;
    // Defaults to empty, so most rows also check that nothing was traced.
    const char* sTrace = "";
};

class KnxTlcTestBase : public ::testing::Test {
protected:
    // The clock is chosen before FwkTm_Init and KnxTlc_Init, so the layer's times count from
    // nStartMs. The init trace is discarded.
    void StartClock(std::uint32_t nStartMs)
    {
        PfiTm_UseManualClockForTest(nStartMs);
        FwkTm_Init();
        KnxTlc_Init();
        m_trace.Take();
    }
    void TearDown() override
    {
        // KnxTlc_Init leaves the layer closed, as the Init rows show, so no connection outlives
        // the test.
        KnxTlc_Init();
        PfiTm_UseRealClockForTest();
    }

    // A fetch that delivers nothing leaves the buffer free.
    static void FetchUp(std::vector<std::string>& out)
    {
        Frame m{};
        if (KnxTlc_GetUpFrame(m.data())) {
            // A delivered frame must carry a length; an empty fetch must leave the zeroed buffer
            // untouched, with length 0.
            EXPECT_NE(m[KNXMSG_POS_LEN], 0);
            out.push_back("up " + Describe(m));
        } else {
            EXPECT_EQ(m[KNXMSG_POS_LEN], 0);
        }
    }
    static void FetchDn(std::vector<std::string>& out)
    {
        Frame m{};
        if (KnxTlc_GetDownFrame(m.data())) {
            EXPECT_NE(m[KNXMSG_POS_LEN], 0);
            out.push_back("dn " + Describe(m));
        } else {
            EXPECT_EQ(m[KNXMSG_POS_LEN], 0);
        }
    }

    // A frame handed to the layer: true from the layer exactly when it goes on under a new code.
    static std::string Pass(bool_t (*pfnOn)(std::uint8_t*), Frame m)
    {
        const std::uint8_t nCode = m[KNXMSG_POS_CODE];
        const bool bOn = pfnOn(m.data()) != 0;
        // The return value must match what happened to the buffer: true only when the buffer still
        // has a length and carries a new code.
        EXPECT_EQ(bOn, m[KNXMSG_POS_LEN] != 0 && m[KNXMSG_POS_CODE] != nCode);
        // Length 0 is how the layer drops a frame in place.
        return m[KNXMSG_POS_LEN] == 0 ? "drop" : Describe(m);
    }

    void RunStep(const Step& step)
    {
        SCOPED_TRACE(InputName(step.in));
        std::string sBuf;
        std::vector<std::string> out;
        switch (step.in.kind) {
            case Kind::Up:
            // Pass receives a copy, so step.in.frame itself stays unchanged.
            case Kind::UpHeld: sBuf = Pass(KnxTlc_OnUpFrame, step.in.frame); break;
            case Kind::Dn: sBuf = Pass(KnxTlc_OnDownFrame, step.in.frame); break;
            case Kind::Wait: PfiTm_AdvanceMsForTest(step.in.nMs); break;
            case Kind::DnFirst:
                // The down fetch runs once before the two regular passes, so it meets the time-out
                // before any up fetch can.
                PfiTm_AdvanceMsForTest(step.in.nMs);
                FetchDn(out);
                break;
            case Kind::Lock: sBuf = KnxTlc_Lock() ? "true" : "false"; break;
            case Kind::Unlock: sBuf = KnxTlc_Unlock() ? "true" : "false"; break;
            // Init's return value is recorded the same way as Lock's.
            case Kind::Init: sBuf = KnxTlc_Init() ? "true" : "false"; break;
        }
        // Two passes of the dispatch: the second shows that nothing is delivered twice.
        if (step.in.kind != Kind::UpHeld) {
            for (int nPass = 0; nPass < 2; ++nPass) {
                // Up is fetched before down in each pass, so the order in sOut shows which fetch
                // noticed an event. Idle_E16 lists the T_DISCONNECT before its indication, while
                // Wait3_E18 lists the indication first.
                FetchUp(out);
                FetchDn(out);
            }
        }
        std::string sOut;
        for (const auto& s : out) {
            sOut += (sOut.empty() ? "" : ", ") + s;
        }
        EXPECT_EQ(sBuf, step.sBuf);
        EXPECT_EQ(sOut, step.sOut);
        EXPECT_EQ(State(), step.sState);
        EXPECT_EQ(m_trace.Take(), step.sTrace);
    }
    void RunSteps(const std::vector<Step>& steps)
    {
        // Steps are numbered from 1 in failure messages.
        for (std::size_t i = 0; i < steps.size(); ++i) {
            SCOPED_TRACE("step " + std::to_string(i + 1));
            RunStep(steps[i]);
        }
    }

    TraceCapture m_trace;
};

// ---- the state machine, one transition per row ----------------------------------------------

enum class Start { Closed, Idle, Wait, Wait3, Locked };

// How each start state is reached, itself checked on the way. The partner is A, both sequence
// numbers are 0, and in the waiting states the frame tagged 11 waits for its T_ACK (after three
// repetitions in Wait3).
std::vector<Step> Preamble(Start start)
{
    // The Closed start needs no steps, because StartClock already leaves the layer closed.
    std::vector<Step> steps;
    if (start == Start::Locked) {
        steps.push_back({Lock(), "true", "up T_Connect.ind/lock", "LOCKED"});
    }
    if (start == Start::Idle || start == Start::Wait || start == Start::Wait3) {
        steps.push_back({Up(Connect(A)), "T_Connect.ind", "", "IDLE"});
    }
    if (start == Start::Wait || start == Start::Wait3) {
        steps.push_back({Dn(DataReq(0x11)), "T_DATA#0(11)>1101", "", "WAIT"});
    }
    if (start == Start::Wait3) {
        for (int i = 0; i < 3; ++i) {
            // 3001 ms is one past the acknowledgement time-out; Wait_E17_Not_At_3000 shows that
            // 3000 ms alone repeats nothing.
            steps.push_back({Wait(3001), "", "dn T_DATA#0(11)>1101", "WAIT"});
        }
    }
    return steps;
}

struct Transition {
    const char* sName;
    Start start;
    Step step;
};

// Makes gtest show a parameter by its row name instead of its bytes.
void PrintTo(const Transition& t, std::ostream* os) { *os << t.sName; }

// Trace texts shared by several rows.
const char* const g_csWrongSource = "KnxTlc_OnNumDataInd(): wrong source address ignored!\n";
const char* const g_csUnexpectedReq = "Error: Unexpected T_Data.req\n";
const char* const g_csLockFailed = "KnxTlc_Lock(): Lock failed\n";

// Each row holds a name, the start state Preamble reaches, and the one step that follows; names
// keep their event labels such as E04 as they stand. Rows named Ignored or Dropped leave the state
// unchanged. A wrong-sequence ACK while waiting, a NAK while idle and a NAK after three
// repetitions close the connection with a T_DISCONNECT to the partner.
const std::vector<Transition> g_csTransitions = {
    // Closed: only a T_CONNECT, from anybody, does something.
    {"Closed_Connect_Opens", Start::Closed, {Up(Connect(A)), "T_Connect.ind", "", "IDLE"}},
    {"Closed_Disconnect_Dropped", Start::Closed, {Up(Disconnect(A)), "drop", "", "CLOSED"}},
    {"Closed_Data_Dropped", Start::Closed, {Up(Data(A, 0, 0x22)), "drop", "", "CLOSED", g_csWrongSource}},
    {"Closed_Ack_Dropped", Start::Closed, {Up(Ack(A, 0)), "drop", "", "CLOSED"}},
    {"Closed_Nak_Dropped", Start::Closed, {Up(Nak(A, 0)), "drop", "", "CLOSED"}},
    {"Closed_E15_Dropped", Start::Closed, {Dn(DataReq(0x33)), "drop", "", "CLOSED"}},
    {"Closed_NoTimeouts", Start::Closed, {Wait(7000), "", "", "CLOSED"}},
    {"Closed_Lock", Start::Closed, {Lock(), "true", "up T_Connect.ind/lock", "LOCKED"}},
    {"Closed_Unlock", Start::Closed, {Unlock(), "true", "", "CLOSED"}},

    // Open and idle.
    {"Idle_E00_ConnectAgain_Ignored", Start::Idle, {Up(Connect(A)), "drop", "", "IDLE"}},
    {"Idle_E01_OtherConnect_Rejected", Start::Idle, {Up(Connect(B)), "drop", "dn T_DISCONNECT>1202", "IDLE"}},
    {"Idle_E02_Disconnect", Start::Idle, {Up(Disconnect(A)), "T_Disconnect.ind", "", "CLOSED"}},
    {"Idle_OtherDisconnect_Ignored", Start::Idle, {Up(Disconnect(B)), "drop", "", "IDLE"}},
    {"Idle_E04_Data_DeliveredAndAcked", Start::Idle,
     {Up(Data(A, 0, 0x22)), "T_Data_Connected.ind(22)", "dn T_ACK#0[C2]>1101", "IDLE"}},
    {"Idle_E05_Repeated_AckedOnly", Start::Idle, {Up(Data(A, 15, 0x22)), "drop", "dn T_ACK#15[FE]>1101", "IDLE"}},
    {"Idle_E06_OutOfSequence_Naked", Start::Idle, {Up(Data(A, 5, 0x22)), "drop", "dn T_NAK#5[D7]>1101", "IDLE"}},
    {"Idle_OtherData_Ignored", Start::Idle, {Up(Data(B, 0, 0x22)), "drop", "", "IDLE", g_csWrongSource}},
    {"Idle_E08_Ack_Ignored", Start::Idle, {Up(Ack(A, 0)), "drop", "", "IDLE"}},
    {"Idle_E09_Ack_Ignored", Start::Idle, {Up(Ack(A, 3)), "drop", "", "IDLE"}},
    {"Idle_E12_Nak_Closes", Start::Idle, {Up(Nak(A, 0)), "T_Disconnect.ind", "dn T_DISCONNECT>1101", "CLOSED"}},
    {"Idle_NakOtherSeq_Ignored", Start::Idle, {Up(Nak(A, 1)), "drop", "", "IDLE"}},
    {"Idle_OtherNak_Ignored", Start::Idle, {Up(Nak(B, 0)), "drop", "", "IDLE"}},
    {"Idle_E15_DataReq_Sent", Start::Idle, {Dn(DataReq(0x33)), "T_DATA#0(33)>1101", "", "WAIT"}},
    {"Idle_E16_Not_At_6000", Start::Idle, {Wait(6000), "", "", "IDLE"}},
    {"Idle_E16_ConnectionTimeout", Start::Idle,
     {Wait(6001), "", "dn T_DISCONNECT>1101, up T_Disconnect.ind", "CLOSED"}},
    {"Idle_IllegalNumberedControl", Start::Idle,
     {Up(UpFrame(MC_N_DATA_INDIVIDUAL_IND, A, 0xC0)), "drop", "", "IDLE", "KnxTlc_OnNumControlInd(): Ill. TPDU #1\n"}},
    {"Idle_IllegalUnnumberedControl", Start::Idle,
     {Up(UpFrame(MC_N_DATA_INDIVIDUAL_IND, A, 0x82)), "drop", "", "IDLE", "KnxTlc_OnUnumControlInd(): Ill. TPDU #2\n"}},
    {"Idle_InconsistentLength_Dropped", Start::Idle,
     {Up(WithLength(Disconnect(A), 21)), "drop", "", "IDLE", "Error: Length incons.\n"}},
    {"Idle_Lock_Fails", Start::Idle, {Lock(), "false", "", "IDLE", g_csLockFailed}},
    {"Idle_Unlock_NoEffect", Start::Idle, {Unlock(), "true", "", "IDLE"}},
    {"Idle_Init_Closes", Start::Idle, {Init(), "true", "", "CLOSED"}},

    // Open and waiting for the T_ACK of the frame tagged 11.
    {"Wait_E00_ConnectAgain_Ignored", Start::Wait, {Up(Connect(A)), "drop", "", "WAIT"}},
    {"Wait_E01_OtherConnect_Rejected", Start::Wait, {Up(Connect(B)), "drop", "dn T_DISCONNECT>1202", "WAIT"}},
    {"Wait_E02_Disconnect", Start::Wait, {Up(Disconnect(A)), "T_Disconnect.ind", "", "CLOSED"}},
    {"Wait_E04_Data_DeliveredAndAcked", Start::Wait,
     {Up(Data(A, 0, 0x22)), "T_Data_Connected.ind(22)", "dn T_ACK#0[C2]>1101", "WAIT"}},
    {"Wait_E05_Repeated_AckedOnly", Start::Wait, {Up(Data(A, 15, 0x22)), "drop", "dn T_ACK#15[FE]>1101", "WAIT"}},
    {"Wait_E06_OutOfSequence_Naked", Start::Wait, {Up(Data(A, 5, 0x22)), "drop", "dn T_NAK#5[D7]>1101", "WAIT"}},
    {"Wait_E08_Ack_Confirms", Start::Wait, {Up(Ack(A, 0)), "T_Data_Connected.con(11)", "", "IDLE"}},
    {"Wait_E09_AckWrongSeq_Closes", Start::Wait,
     {Up(Ack(A, 1)), "T_Disconnect.ind", "dn T_DISCONNECT>1101", "CLOSED"}},
    {"Wait_OtherAck_Ignored", Start::Wait, {Up(Ack(B, 0)), "drop", "", "WAIT"}},
    {"Wait_E12_Nak_Repeats", Start::Wait, {Up(Nak(A, 0)), "drop", "dn T_DATA#0(11)>1101", "WAIT"}},
    {"Wait_NakOtherSeq_Ignored", Start::Wait, {Up(Nak(A, 1)), "drop", "", "WAIT"}},
    {"Wait_OtherNak_Ignored", Start::Wait, {Up(Nak(B, 0)), "drop", "", "WAIT"}},
    {"Wait_E15_SecondReq_Refused", Start::Wait, {Dn(DataReq(0x33)), "drop", "", "WAIT", g_csUnexpectedReq}},
    {"Wait_E17_Not_At_3000", Start::Wait, {Wait(3000), "", "", "WAIT"}},
    {"Wait_E17_AckTimeout_Repeats", Start::Wait, {Wait(3001), "", "dn T_DATA#0(11)>1101", "WAIT"}},
    {"Wait_E16_ConnectionTimeout", Start::Wait,
     {DnFirst(6001), "", "dn T_DISCONNECT>1101, up T_Disconnect.ind", "CLOSED"}},
    {"Wait_Lock_Fails", Start::Wait, {Lock(), "false", "", "WAIT", g_csLockFailed}},
    {"Wait_Init_ForgetsTheFrame", Start::Wait, {Init(), "true", "", "CLOSED"}},

    // Waiting after three repetitions.
    {"Wait3_E13_Nak_Closes", Start::Wait3, {Up(Nak(A, 0)), "T_Disconnect.ind", "dn T_DISCONNECT>1101", "CLOSED"}},
    {"Wait3_E18_Not_At_3000", Start::Wait3, {Wait(3000), "", "", "WAIT"}},
    {"Wait3_E18_AckTimeout_Closes", Start::Wait3,
     {Wait(3001), "", "up T_Disconnect.ind, dn T_DISCONNECT>1101", "CLOSED"}},
    {"Wait3_E08_LateAck_Confirms", Start::Wait3, {Up(Ack(A, 0)), "T_Data_Connected.con(11)", "", "IDLE"}},

    // Locked: the host owns the transport layer.
    {"Locked_Connect_Defended", Start::Locked,
     {Up(Connect(B)), "drop", "dn T_DISCONNECT>1202", "LOCKED", "KnxTlc_OnUnumControlInd(): TL locked, defend IA\n"}},
    {"Locked_Disconnect_Skipped", Start::Locked,
     {Up(Disconnect(B)), "drop", "", "LOCKED", "KnxTlc_OnUnumControlInd(): TL locked, skip close\n"}},
    {"Locked_Data_Skipped", Start::Locked,
     {Up(Data(B, 0, 0x22)), "drop", "", "LOCKED", "KnxTlc_OnNumDataInd(): TL locked, Skip NDT\n"}},
    {"Locked_Ack_Skipped", Start::Locked,
     {Up(Ack(B, 0)), "drop", "", "LOCKED", "KnxTlc_OnNumControlInd(): TL locked, skip NCT\n"}},
    {"Locked_Connectionless_Skipped", Start::Locked,
     {Up(UpFrame(MC_N_DATA_INDIVIDUAL_IND, B, 0x00, {0x00})), "drop", "", "LOCKED",
      "KnxTlc_OnUpFrame(): TL locked, skip UDT\n"}},
    {"Locked_Broadcast_Passes", Start::Locked,
     {Up(UpFrame(MC_N_DATA_BROADCAST_IND, B, 0x00, {0x00})), "T_Data_Broadcast.ind", "", "LOCKED"}},
    {"Locked_E15_Refused", Start::Locked, {Dn(DataReq(0x33)), "drop", "", "LOCKED", g_csUnexpectedReq}},
    {"Locked_NoTimeouts", Start::Locked, {Wait(7000), "", "", "LOCKED"}},
    {"Locked_LockAgain", Start::Locked, {Lock(), "true", "", "LOCKED"}},
    {"Locked_Unlock", Start::Locked, {Unlock(), "true", "up T_Disconnect.ind", "CLOSED"}},
    {"Locked_Init", Start::Locked, {Init(), "true", "", "CLOSED"}},
};

// Each transition is paired with each clock start.
class KnxTlcTransitionTest : public KnxTlcTestBase,
                             public ::testing::WithParamInterface<std::tuple<Transition, std::uint32_t>> {};

TEST_P(KnxTlcTransitionTest, FromStartStateToNextState)
{
    const auto& [transition, nClockStart] = GetParam();
    // The clock starts first, so the preamble's waits already count from the chosen start.
    StartClock(nClockStart);
    {
        // Failures while reaching the start state are labelled apart from the transition under
        // test.
        SCOPED_TRACE("reaching the start state");
        RunSteps(Preamble(transition.start));
    }
    RunStep(transition.step);
}

// Clock-start part of the generated test names.
std::string ClockSuffix(std::uint32_t nClockStart) { return nClockStart == 0 ? "_Clock0" : "_ClockNearWrap"; }

// Test names join the row name and the clock, for example Idle_E02_Disconnect_ClockNearWrap.
INSTANTIATE_TEST_SUITE_P(Table, KnxTlcTransitionTest,
                         ::testing::Combine(::testing::ValuesIn(g_csTransitions), ::testing::ValuesIn(g_cnClockStarts)),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).sName) +
                                    ClockSuffix(std::get<1>(info.param));
                         });

// ---- runs of several steps ------------------------------------------------------------------

struct Scenario {
    const char* sName;
    std::vector<Step> steps;
};

void PrintTo(const Scenario& s, std::ostream* os) { *os << s.sName; }

// The same text Describe gives for a sent data frame: DataName(1, 0x12, 0x1101) is
// "T_DATA#1(12)>1101".
std::string DataName(unsigned nSeq, std::uint8_t nTag, std::uint16_t nDst)
{
    return "T_DATA#" + std::to_string(nSeq) + "(" + Hex2(nTag) + ")>" + Hex4(nDst);
}

// Keeps the texts of generated steps; a deque never moves what it holds.
const char* Keep(std::string s)
{
    // Static, so the texts outlive each Step that points at them; Step stores plain char pointers.
    static std::deque<std::string> texts;
    texts.push_back(std::move(s));
    return texts.back().c_str();
}

// Sixteen frames each way, and the sequence numbers start over at 0.
std::vector<Step> SequenceWrap()
{
    std::vector<Step> steps = {{Up(Connect(A)), "T_Connect.ind", "", "IDLE"}};
    // i runs up to 16 inclusive, 17 rounds, so the last round uses sequence 0 again (16 & 0x0F)
    // with tag 0x10.
    for (unsigned i = 0; i <= 16; ++i) {
        const unsigned nSeq = i & 0x0F;
        const auto nTag = static_cast<std::uint8_t>(i);
        // The expected ACK byte: sequence 3 gives 0xC2 | 0x0C = 0xCE.
        const std::string sAck = "dn T_ACK#" + std::to_string(nSeq) + "[" + Hex2(0xC2 | (nSeq << 2)) + "]>1101";
        const char* sInd = Keep("T_Data_Connected.ind(" + Hex2(nTag) + ")");
        // Each round receives the partner's frame n, sends our frame numbered n and takes the
        // partner's ACK n, so both counters advance together.
        steps.push_back({Up(Data(A, nSeq, nTag)), sInd, Keep(sAck), "IDLE"});
        steps.push_back({Dn(DataReq(nTag)), Keep(DataName(nSeq, nTag, A)), "", "WAIT"});
        steps.push_back({Up(Ack(A, nSeq)), Keep("T_Data_Connected.con(" + Hex2(nTag) + ")"), "", "IDLE"});
    }
    // 0 was just received, so a second 0 is a repetition.
    steps.push_back({Up(Data(A, 0, 0x99)), "drop", "dn T_ACK#0[C2]>1101", "IDLE"});
    return steps;
}

const std::vector<Scenario>& Scenarios()
{
    // Built once on the first call and kept for the whole run. Among other things, the scenarios
    // expect that a request made after 4000 ms idle still leaves a full connection time-out, that
    // repetitions come 3001 ms apart and the fourth expiry closes, that NAKs and acknowledgement
    // time-outs draw on the same three repetitions, and that each received or sent frame restarts
    // the 6000 ms connection time-out.
    static const std::vector<Scenario> s = {
        {"OneConnectionAtATime",
         {
             {Up(Connect(A)), "T_Connect.ind", "", "IDLE"},
             {Up(Connect(B)), "drop", "dn T_DISCONNECT>1202", "IDLE"},
             {Up(Connect(A)), "drop", "", "IDLE"},
             {Up(Data(A, 0, 0x21)), "T_Data_Connected.ind(21)", "dn T_ACK#0[C2]>1101", "IDLE"},
             {Up(Disconnect(A)), "T_Disconnect.ind", "", "CLOSED"},
             // Now B may connect, and starts with fresh sequence numbers.
             {Up(Connect(B)), "T_Connect.ind", "", "IDLE"},
             {Up(Data(A, 0, 0x22)), "drop", "", "IDLE", g_csWrongSource},
             {Up(Data(B, 0, 0x23)), "T_Data_Connected.ind(23)", "dn T_ACK#0[C2]>1202", "IDLE"},
             {Dn(DataReq(0x24)), "T_DATA#0(24)>1202", "", "WAIT"},
             {Up(Ack(B, 0)), "T_Data_Connected.con(24)", "", "IDLE"},
         }},
        {"ReceivedSequence",
         {
             {Up(Connect(A)), "T_Connect.ind", "", "IDLE"},
             {Up(Data(A, 0, 0x21)), "T_Data_Connected.ind(21)", "dn T_ACK#0[C2]>1101", "IDLE"},
             {Up(Data(A, 0, 0x21)), "drop", "dn T_ACK#0[C2]>1101", "IDLE"},
             {Up(Data(A, 5, 0x25)), "drop", "dn T_NAK#5[D7]>1101", "IDLE"},
             {Up(Data(A, 1, 0x31)), "T_Data_Connected.ind(31)", "dn T_ACK#1[C6]>1101", "IDLE"},
             // Only the one frame before the expected one counts as a repetition.
             {Up(Data(A, 0, 0x21)), "drop", "dn T_NAK#0[C3]>1101", "IDLE"},
             {Up(Data(A, 1, 0x31)), "drop", "dn T_ACK#1[C6]>1101", "IDLE"},
         }},
        {"SequenceNumbersWrap", SequenceWrap()},
        {"FourSendingsThreeSecondsApartThenClose",
         {
             {Up(Connect(A)), "T_Connect.ind", "", "IDLE"},
             {Wait(4000), "", "", "IDLE"},
             {Dn(DataReq(0x11)), "T_DATA#0(11)>1101", "", "WAIT"},
             {Wait(3000), "", "", "WAIT"},
             {Wait(1), "", "dn T_DATA#0(11)>1101", "WAIT"},
             {Wait(3000), "", "", "WAIT"},
             {Wait(1), "", "dn T_DATA#0(11)>1101", "WAIT"},
             {Wait(3000), "", "", "WAIT"},
             {Wait(1), "", "dn T_DATA#0(11)>1101", "WAIT"},
             {Wait(3000), "", "", "WAIT"},
             {Wait(1), "", "up T_Disconnect.ind, dn T_DISCONNECT>1101", "CLOSED"},
             {Wait(7000), "", "", "CLOSED"},
         }},
        {"NaksRepeatThreeTimesThenClose",
         {
             {Up(Connect(A)), "T_Connect.ind", "", "IDLE"},
             {Dn(DataReq(0x11)), "T_DATA#0(11)>1101", "", "WAIT"},
             {Up(Nak(A, 0)), "drop", "dn T_DATA#0(11)>1101", "WAIT"},
             {Up(Nak(A, 0)), "drop", "dn T_DATA#0(11)>1101", "WAIT"},
             {Up(Nak(A, 0)), "drop", "dn T_DATA#0(11)>1101", "WAIT"},
             {Up(Nak(A, 0)), "T_Disconnect.ind", "dn T_DISCONNECT>1101", "CLOSED"},
         }},
        {"NaksAndTimeoutsShareTheRepetitions",
         {
             {Up(Connect(A)), "T_Connect.ind", "", "IDLE"},
             {Dn(DataReq(0x11)), "T_DATA#0(11)>1101", "", "WAIT"},
             {Wait(3001), "", "dn T_DATA#0(11)>1101", "WAIT"},
             {Up(Nak(A, 0)), "drop", "dn T_DATA#0(11)>1101", "WAIT"},
             // The NAK restarted the acknowledgement time.
             {Wait(3000), "", "", "WAIT"},
             {Wait(1), "", "dn T_DATA#0(11)>1101", "WAIT"},
             {Up(Nak(A, 0)), "T_Disconnect.ind", "dn T_DISCONNECT>1101", "CLOSED"},
         }},
        {"EachDataFrameHasItsOwnRepetitions",
         {
             {Up(Connect(A)), "T_Connect.ind", "", "IDLE"},
             {Dn(DataReq(0x11)), "T_DATA#0(11)>1101", "", "WAIT"},
             {Wait(3001), "", "dn T_DATA#0(11)>1101", "WAIT"},
             {Wait(3001), "", "dn T_DATA#0(11)>1101", "WAIT"},
             {Wait(3001), "", "dn T_DATA#0(11)>1101", "WAIT"},
             {Up(Ack(A, 0)), "T_Data_Connected.con(11)", "", "IDLE"},
             {Dn(DataReq(0x12)), "T_DATA#1(12)>1101", "", "WAIT"},
             {Wait(3001), "", "dn T_DATA#1(12)>1101", "WAIT"},
             {Wait(3001), "", "dn T_DATA#1(12)>1101", "WAIT"},
             {Wait(3001), "", "dn T_DATA#1(12)>1101", "WAIT"},
             {Wait(3001), "", "up T_Disconnect.ind, dn T_DISCONNECT>1101", "CLOSED"},
         }},
        {"ReceivedFramesKeepTheConnection",
         {
             {Up(Connect(A)), "T_Connect.ind", "", "IDLE"},
             {Wait(5000), "", "", "IDLE"},
             {Up(Data(A, 0, 0x21)), "T_Data_Connected.ind(21)", "dn T_ACK#0[C2]>1101", "IDLE"},
             {Wait(5000), "", "", "IDLE"},
             {Up(Data(A, 0, 0x21)), "drop", "dn T_ACK#0[C2]>1101", "IDLE"},
             {Wait(5000), "", "", "IDLE"},
             {Up(Data(A, 7, 0x27)), "drop", "dn T_NAK#7[DF]>1101", "IDLE"},
             {Wait(6000), "", "", "IDLE"},
             {Wait(1), "", "dn T_DISCONNECT>1101, up T_Disconnect.ind", "CLOSED"},
         }},
        {"SentFramesKeepTheConnection",
         {
             {Up(Connect(A)), "T_Connect.ind", "", "IDLE"},
             {Wait(4000), "", "", "IDLE"},
             {Dn(DataReq(0x11)), "T_DATA#0(11)>1101", "", "WAIT"},
             {Wait(2000), "", "", "WAIT"},
             {Up(Ack(A, 0)), "T_Data_Connected.con(11)", "", "IDLE"},
             {Wait(6000), "", "", "IDLE"},
             {Wait(1), "", "dn T_DISCONNECT>1101, up T_Disconnect.ind", "CLOSED"},
         }},
        {"ConnectionTimeoutWhileTheUpBufferIsBusy",
         {
             {Up(Connect(A)), "T_Connect.ind", "", "IDLE"},
             {Dn(DataReq(0x11)), "T_DATA#0(11)>1101", "", "WAIT"},
             {DnFirst(6000), "", "dn T_DATA#0(11)>1101", "WAIT"},  // the up fetch marked the repetition
             {DnFirst(6001), "", "dn T_DISCONNECT>1101, up T_Disconnect.ind", "CLOSED"},
         }},
        {"PendingRepetitionDiesWithTheConnection",
         {
             {Up(Connect(A)), "T_Connect.ind", "", "IDLE"},
             {Dn(DataReq(0x11)), "T_DATA#0(11)>1101", "", "WAIT"},
             {UpHeld(Nak(A, 0)), "drop", "", "WAIT"},
             {Up(Disconnect(A)), "T_Disconnect.ind", "", "CLOSED"},
             {Up(Connect(A)), "T_Connect.ind", "", "IDLE"},
             {Wait(3001), "", "", "IDLE"},
         }},
        {"AckBeforeTheRepetitionLeaves",
         {
             {Up(Connect(A)), "T_Connect.ind", "", "IDLE"},
             {Dn(DataReq(0x11)), "T_DATA#0(11)>1101", "", "WAIT"},
             {UpHeld(Nak(A, 0)), "drop", "", "WAIT"},
             {Up(Ack(A, 0)), "T_Data_Connected.con(11)", "", "IDLE"},
             {Wait(6000), "", "", "IDLE"},
         }},
        {"InitDropsPendingFrames",
         {
             {Up(Connect(A)), "T_Connect.ind", "", "IDLE"},
             {UpHeld(Data(A, 0, 0x21)), "T_Data_Connected.ind(21)", "", "IDLE"},
             {Init(), "true", "", "CLOSED"},
             {Wait(7000), "", "", "CLOSED"},
         }},
        {"HostTakesAndReturnsTheTransportLayer",
         {
             {Lock(), "true", "up T_Connect.ind/lock", "LOCKED"},
             {Up(Connect(B)), "drop", "dn T_DISCONNECT>1202", "LOCKED",
              "KnxTlc_OnUnumControlInd(): TL locked, defend IA\n"},
             {Unlock(), "true", "up T_Disconnect.ind", "CLOSED"},
             {Up(Connect(B)), "T_Connect.ind", "", "IDLE"},
             {Lock(), "false", "", "IDLE", g_csLockFailed},
             {Unlock(), "true", "", "IDLE"},
             {Up(Disconnect(B)), "T_Disconnect.ind", "", "CLOSED"},
             {Lock(), "true", "up T_Connect.ind/lock", "LOCKED"},
         }},
    };
    return s;
}

class KnxTlcScenarioTest : public KnxTlcTestBase,
                           public ::testing::WithParamInterface<std::tuple<Scenario, std::uint32_t>> {};

TEST_P(KnxTlcScenarioTest, RunsAsWritten)
{
    const auto& [scenario, nClockStart] = GetParam();
    // State carries over from step to step, so each row depends on the ones before it.
    StartClock(nClockStart);
    RunSteps(scenario.steps);
}

// Same naming as the transition table: the scenario name plus the clock suffix.
INSTANTIATE_TEST_SUITE_P(Table, KnxTlcScenarioTest,
                         ::testing::Combine(::testing::ValuesIn(Scenarios()), ::testing::ValuesIn(g_cnClockStarts)),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).sName) +
                                    ClockSuffix(std::get<1>(info.param));
                         });

// ---- connectionless frames ------------------------------------------------------------------

struct PassCase {
    // True when the frame goes in through KnxTlc_OnUpFrame, false for KnxTlc_OnDownFrame.
    bool bUp;
    std::uint8_t nCode;
    std::uint8_t nTpci;
    std::uint8_t nCodeOut;  // 0: dropped; the code itself: left for the dispatch to drop
    // Expected CTRL2 after a down translation; up frames get CTRL1 masked instead.
    std::uint8_t nCtrl2Out;
    const char* sTrace;
};

const char* const g_csIllConnLess = "KnxTlc_OnUpFrame(): Ill. TPDU conn. less\n";
const char* const g_csUnknownUp = "KnxTlc_OnUpFrame(): Unknown service\n";

// Individual indications pass with TPCI 0x00 or 0x03 and are refused with 0x04 or 0x3F.
// Confirmations of numbered or control frames (0x42, 0x81) are dropped without a trace, and codes
// that do not belong upward are refused as unknown. Downward, each request becomes its
// network-layer request, with CTRL2 0x80 for both broadcast kinds and 0x00 for individual; other
// codes stay unchanged and are traced.
const PassCase g_csPassCases[] = {
    {true, MC_N_DATA_SYSTEMBROADCAST_CON, 0x00, MC_T_DATA_SYSTEMBROADCAST_CON, 0, ""},
    {true, MC_N_DATA_INDIVIDUAL_IND, 0x00, MC_T_DATA_INDIVIDUAL_IND, 0, ""},
    {true, MC_N_DATA_INDIVIDUAL_IND, 0x03, MC_T_DATA_INDIVIDUAL_IND, 0, ""},
    {true, MC_N_DATA_INDIVIDUAL_IND, 0x04, 0, 0, g_csIllConnLess},
    {true, MC_N_DATA_INDIVIDUAL_IND, 0x3F, 0, 0, g_csIllConnLess},
    {true, MC_N_DATA_SYSTEMBROADCAST_IND, 0x01, MC_T_DATA_SYSTEMBROADCAST_IND, 0, ""},
    {true, MC_N_DATA_SYSTEMBROADCAST_IND, 0x3C, 0, 0, g_csIllConnLess},
    {true, MC_N_DATA_BROADCAST_IND, 0x00, MC_T_DATA_BROADCAST_IND, 0, ""},
    {true, MC_N_DATA_BROADCAST_IND, 0x40, 0, 0, g_csIllConnLess},
    {true, MC_N_DATA_INDIVIDUAL_CON, 0x02, MC_T_DATA_INDIVIDUAL_CON, 0, ""},
    {true, MC_N_DATA_INDIVIDUAL_CON, 0x10, 0, 0, g_csIllConnLess},
    {true, MC_N_DATA_INDIVIDUAL_CON, 0x42, 0, 0, ""},  // the link's confirmation of our numbered frame
    {true, MC_N_DATA_INDIVIDUAL_CON, 0x81, 0, 0, ""},
    {true, MC_N_DATA_BROADCAST_CON, 0x00, MC_T_DATA_BROADCAST_CON, 0, ""},
    {true, MC_N_DATA_SYSTEMBROADCAST_CON, 0x08, 0, 0, g_csIllConnLess},
    {true, 0x40, 0x00, 0, 0, g_csUnknownUp},
    {true, MC_T_DATA_CONNECTED_REQ, 0x00, 0, 0, g_csUnknownUp},
    {true, MC_T_DATA_INDIVIDUAL_REQ, 0x00, 0, 0, g_csUnknownUp},
    {false, MC_T_DATA_SYSTEMBROADCAST_REQ, 0x03, MC_N_DATA_SYSTEMBROADCAST_REQ, 0x80, ""},
    {false, MC_T_DATA_INDIVIDUAL_REQ, 0x03, MC_N_DATA_INDIVIDUAL_REQ, 0x00, ""},
    {false, MC_T_DATA_BROADCAST_REQ, 0x03, MC_N_DATA_BROADCAST_REQ, 0x80, ""},
    {false, 0x48, 0x03, 0x48, 0, "KnxTlc_OnDownFrame(): Ill. serv.\n"},
    {false, MC_N_DATA_INDIVIDUAL_CON, 0x03, MC_N_DATA_INDIVIDUAL_CON, 0, "KnxTlc_OnDownFrame(): Ill. serv.\n"},
};

class KnxTlcPassTest : public KnxTlcTestBase {};

// The loop sleeps while a connection is open and nothing is queued: the acknowledgement and
// connection time-outs still come exactly when due.
TEST_F(KnxTlcPassTest, IdleLoopWakesForTheTimeOutsOfAnOpenConnection)
{
    for (std::uint32_t nStart : g_cnClockStarts) {
        SCOPED_TRACE(nStart);
        StartClock(nStart);
        const ConsultOnly consult{"the transport layer"};
        std::vector<std::string> out;
        // One dispatch pass, as the idle loop would run it.
        const auto fnPass = [&out] {
            FetchUp(out);
            FetchDn(out);
        };
        Pass(KnxTlc_OnUpFrame, Connect(A));
        // RunIdleUntil must report exactly 6001 ms, the first millisecond past the 6000 ms
        // connection time-out.
        EXPECT_EQ(RunIdleUntil(fnPass, [] { return !KnxTlc_IsConnected(); }, 20000), 6001u) << "connection time-out";

        // The time-out closed the connection, so it is opened again for the acknowledgement case.
        Pass(KnxTlc_OnUpFrame, Connect(A));
        out.clear();
        Pass(KnxTlc_OnDownFrame, DataReq(0x11));
        ASSERT_TRUE(KnxTlc_IsWaiting());
        const auto fnRepeated = [&out] {
            // rfind at position 0 is a prefix test: any fetched repetition with sequence 0.
            return std::any_of(out.begin(), out.end(), [](const std::string& s) { return s.rfind("dn T_DATA#0", 0) == 0; });
        };
        // The first repetition is due 3001 ms after the request.
        EXPECT_EQ(RunIdleUntil(fnPass, fnRepeated, 20000), 3001u) << "first repetition";
        // Drops this start's trace before the next clock start.
        m_trace.Take();
    }
}

// Connectionless frames only change code and control fields, whether a connection is open or not.
TEST_F(KnxTlcPassTest, ConnectionlessFramesPassWithTheirCodeTranslated)
{
    for (const bool bConnected : {false, true}) {
        // A fresh start for each state, so the connected pass begins from its own connect.
        StartClock(0);
        if (bConnected) {
            RunStep({Up(Connect(A)), "T_Connect.ind", "", "IDLE"});
        }
        const std::string sState = bConnected ? "IDLE" : "CLOSED";
        for (const PassCase& c : g_csPassCases) {
            SCOPED_TRACE((bConnected ? "connected, " : "closed, ") + std::string(c.bUp ? "up " : "down ") +
                         Hex2(c.nCode) + " TPCI " + Hex2(c.nTpci));
            // Up frames come from A with a two-byte APDU and down frames go to B; the TPCI is then
            // forced to the case's value.
            Frame in = c.bUp ? UpFrame(c.nCode, A, c.nTpci, {0x80, 0x01}) : DnFrame(c.nCode, B, 0x01);
            in[KNXMSG_POS_TPCI] = c.nTpci;
            Frame m = in;
            const bool bOn = (c.bUp ? KnxTlc_OnUpFrame(m.data()) : KnxTlc_OnDownFrame(m.data())) != 0;
            // True only when the frame goes on under a new code; frames with an unchanged code are
            // left for the dispatch to drop.
            EXPECT_EQ(bOn, c.nCodeOut != 0 && c.nCodeOut != c.nCode);
            if (c.nCodeOut == 0) {
                EXPECT_EQ(m[KNXMSG_POS_LEN], 0);
            } else if (c.nCodeOut == c.nCode) {
                EXPECT_EQ(m, in);
            } else {
                Frame expected = in;
                expected[KNXMSG_POS_CODE] = c.nCodeOut;
                if (c.bUp) {
                    // Up, CTRL1 keeps only 0xB7 & 0x0D = 0x05; down, CTRL2 takes the row's value.
                    expected[KNXMSG_POS_CTRL1] = 0xB7 & 0x0D;
                } else {
                    expected[KNXMSG_POS_CTRL2] = c.nCtrl2Out;
                }
                EXPECT_EQ(m, expected);
            }
            EXPECT_EQ(m_trace.Take(), c.sTrace);
            std::vector<std::string> out;
            FetchUp(out);
            FetchDn(out);
            // A connectionless frame must queue nothing. The streamed front() is evaluated only
            // when the check fails, that is when out is not empty.
            EXPECT_TRUE(out.empty()) << out.front();
            // The state stays as it was before the frame.
            EXPECT_EQ(State(), sState);
        }
    }
}

// ---- the length check -----------------------------------------------------------------------

TEST_F(KnxTlcPassTest, LengthMustBeAbove7AndEqualTo20PlusL)
{
    StartClock(0);
    struct LengthCase {
        std::uint8_t nLength;
        std::uint8_t nL;
        bool bOk;
    };
    // The last four agree modulo 256 only: the sum must not be taken in 8 bits.
    const LengthCase cases[] = {{20, 0, true},    {21, 1, true},    {77, 57, true},  {22, 1, false},
                                {21, 0, false},   {20, 1, false},   {8, 244, false}, {19, 255, false},
                                {7, 243, false},  {0, 236, false}};
    // Worked case: 20 + 244 = 264, which is 8 in 8 bits, so {8, 244} would pass an 8-bit sum; {7,
    // 243} wraps to 7 and {0, 236} to 0.
    for (const LengthCase& c : cases) {
        SCOPED_TRACE("length " + std::to_string(c.nLength) + ", L " + std::to_string(c.nL));
        Frame m = UpFrame(MC_N_DATA_INDIVIDUAL_IND, A, 0x00);
        m[KNXMSG_POS_LEN] = c.nLength;
        m[KNXMSG_POS_L] = c.nL;
        const Frame before = m;
        // The check only answers, and the frame is left byte for byte as it was, even when
        // refused.
        EXPECT_EQ(KnxTlc_CheckTelegramLength(m.data()) != 0, c.bOk);
        EXPECT_EQ(m, before);
        EXPECT_EQ(m_trace.Take(), c.bOk ? "" : "Error: Length incons.\n");
    }
}

}  // namespace
