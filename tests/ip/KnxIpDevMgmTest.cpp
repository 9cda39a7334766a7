// The device-management connection as a table: client frames in, device frames and host frames
// out, on the test clock near the 32-bit wrap. Each case opens one connection first (channel 1)
// and the host takes its T_Connect.req.
#include "FwkPwrMgm.h"
#include "FwkTm.h"
#include "KnxIpConn.h"
#include "KnxIpDevMgm.h"
#include "KnxIpGen.h"
#include "KnxIpInt.h"
#include "KnxMem.h"
#include "KnxRam.h"
#include "PfiTm.h"
#include "mem/MemTestDir.h"
#include "support/Hex.h"
#include "support/TraceCapture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

// Where a client frame comes from.
enum class From { Data, Ctrl, Stranger, Tcp3, Tcp4 };

// Each Op is one kind of Step that Run performs (Req, Ack, Raw, Write, Tick, End) or checks (Tx,
// Host, Trace, Open). Tx and Host also take the frame they check, so a following Tx("") or
// Host("") proves that only one frame was waiting.
enum class Op {
    Req,      // DEVICE_CONFIGURATION_REQUEST (seq, cEMI hex) from `from`
    Ack,      // DEVICE_CONFIGURATION_ACK (seq) from `from`
    Raw,      // a frame given whole (hex) from `from`
    Tx,       // the device sends a frame starting with `hex` ("" = nothing)
    Host,     // the host reads a cEMI message buffer `hex` ("" = nothing)
    Write,    // the host writes cEMI `hex`, expecting result `n`
    Tick,     // the clock moves on by n ms
    Trace,    // the trace since the last check contains `hex` ("" = nothing was traced)
    Open,     // the connection is open (n = 1) or closed (n = 0)
    End,      // the device restarts: the connection is to end
};

// The meaning of n depends on op: the sequence number for Req and Ack, the expected result for
// Write, milliseconds for Tick, and 1 or 0 for Open. from matters only for frames delivered to the
// device.
struct Step {
    Op op;
    std::uint32_t n = 0;
    const char* hex = "";
    From from = From::Data;
};

// The default cEMI is seven bytes, the ones the host reads as HOST_PROPREAD behind its leading
// length byte 07.
Step Req(std::uint8_t nSeq, const char* sEmi = "fc0000010b1001", From f = From::Data)
{
    return {Op::Req, nSeq, sEmi, f};
}
// Acknowledgements come from the control endpoint by default. The cases also send one from the
// data endpoint and it is accepted, while a request from the control endpoint is refused.
Step Ack(std::uint8_t nSeq, From f = From::Ctrl) { return {Op::Ack, nSeq, "", f}; }
Step Raw(const char* s, From f = From::Data) { return {Op::Raw, 0, s, f}; }
Step Tx(const char* s) { return {Op::Tx, 0, s}; }
Step Host(const char* s) { return {Op::Host, 0, s}; }
Step Write(const char* s, std::uint32_t nResult) { return {Op::Write, nResult, s}; }
Step Tick(std::uint32_t nMs) { return {Op::Tick, nMs}; }
Step Traced(const char* s) { return {Op::Trace, 0, s}; }
Step Open(bool b) { return {Op::Open, b ? 1u : 0u}; }
Step End() { return {Op::End}; }

// Device frames by their start: acknowledgements and requests on channel 1.
constexpr const char* ACK0 = "06100311000a04010000";
// These differ from ACK0 only in the ninth byte, the sequence number.
constexpr const char* ACK1 = "06100311000a04010100";
constexpr const char* ACK2 = "06100311000a04010200";
// REQ0 and REQ1 have an odd count of hex digits. Run compares them only as a text prefix, so each
// ends half-way into the byte after the sequence number and leaves the cEMI behind it unchecked.
constexpr const char* REQ0 = "0610031000140401000";
constexpr const char* REQ1 = "0610031000140401010";
// Run compares a Tx prefix to this constant exactly, to decide that the frame must go to control
// port 50001 rather than to the data port.
constexpr const char* DISCONNECT = "0610020900100100";
// M_Reset.ind to the client with counter 0, and as the host writes it.
constexpr const char* RESET_IND0 = "06100310000b04010000f0";
// The host's form is a length byte 01 and the one byte it counts; RESET_IND0 ends with that same
// byte after its 10-byte header.
constexpr const char* HOST_RESET_IND = "01f0";
// The host's view of the request cEMI and of the device's answer written in Write steps.
constexpr const char* HOST_PROPREAD = "07fc0000010b1001";
// Buffers the host reads or writes lead with a length byte: 08 counts the eight bytes after it
// here, and 0a counts the ten after it in PROPCON.
constexpr const char* HOST_DISCONNECT = "084400000000000000";
constexpr const char* PROPCON = "0afb0000010b1001000000";

// bTcp selects one TCP endpoint for both control and data in SetUp, and the TCP arguments of
// GetDownFrame in Run. sName becomes the test name.
struct Case {
    const char* sName;
    bool bTcp;
    std::vector<Step> steps;
};

// No connection outlives a test (its close would wake the next test's loop).
void EndWithoutConnection()
{
    // Draining after the init reads away whatever is left for the host. The manual clock is
    // swapped back to the real one only at the very end.
    KnxIpDevMgm_Init();
    std::uint8_t pEmi[KNXIP_EMI_BUF_SIZE];
    while (KnxIpDevMgm_Read(pEmi)) {
    }
    KnxRam_Close();
    PfiTm_UseRealClockForTest();
}

class KnxIpDevMgmTableTest : public ::testing::TestWithParam<Case> {
protected:
    void SetUp() override
    {
        // The manual clock starts 16 ms before the 32-bit wrap, so the timeouts in the cases cross
        // it: 0xFFFFFFF0 plus Tick(10000) reads 9984 after the wrap.
        PfiTm_UseManualClockForTest(0xFFFFFFF0u);
        FwkTm_Init();
        // Members such as m_dir and m_trace are constructed before SetUp runs, so they exist while
        // the stack is initialised here.
        KnxRam_Close();
        ASSERT_TRUE(KnxMem_Init());
        ASSERT_TRUE(KnxIpGen_Init());
        // Leftovers from earlier tests are read away first, so the next Read must yield this
        // connection's T_Connect.req.
        std::uint8_t pEmi[KNXIP_EMI_BUF_SIZE];
        while (KnxIpDevMgm_Read(pEmi)) {
        }
        const bool bTcp = GetParam().bTcp;
        TAG_HPAI sCtrl{{127, 0, 0, 1}, 50001, KNXIP_HPAI_UDP, 0, false, false};
        TAG_HPAI sData{{127, 0, 0, 1}, 50002, KNXIP_HPAI_UDP, 0, false, false};
        // Over TCP, control and data share one endpoint on TCP connection 3. Deliver's Tcp3
        // matches that endpoint and Tcp4 does not.
        if (bTcp) {
            sCtrl = TAG_HPAI{{127, 0, 0, 1}, 40000, KNXIP_HPAI_TCP, 3, false, false};
            sData = sCtrl;
        }
        ASSERT_NE(KnxIpDevMgm_OpenConn(&sCtrl, &sData), nullptr);
        ASSERT_TRUE(KnxIpDevMgm_Read(pEmi));
        // Only the first nine bytes are compared: the length byte 08 and the eight bytes it
        // counts.
        ASSERT_EQ(ToHex(Bytes(pEmi, pEmi + 9)), "084300000000000000") << "T_Connect.req for the host";
        // This discards what setup traced, so a case's first Trace step, such as Traced("") or
        // {Op::Trace}, sees only its own steps.
        m_trace.Take();
    }
    void TearDown() override { EndWithoutConnection(); }

    void Deliver(Bytes f, From from)
    {
        TAG_KNX_IP_BUF s{};
        std::copy(f.begin(), f.end(), s.pBuffer);
        s.nLength = static_cast<std::uint16_t>(f.size());
        TAG_CONN_DATA& c = s.sConnData;
        const std::uint8_t pLocal[4] = {127, 0, 0, 1};
        std::memcpy(c.pSrcIpAddr, pLocal, 4);
        std::memcpy(c.pDstIpAddr, pLocal, 4);
        c.pDstPort = 3671;
        c.nAddrMode = KNXIP_ADDR_UNICAST;
        c.nProtocol = KNXIP_PROT_UDP;
        switch (from) {
        case From::Data:
            c.pSrcPort = 50002;
            break;
        case From::Ctrl:
            c.pSrcPort = 50001;
            break;
        case From::Stranger:
            c.pSrcIpAddr[3] = 2;
            c.pSrcPort = 50002;
            break;
        case From::Tcp3:
        case From::Tcp4:
            c.nProtocol = KNXIP_PROT_TCP;
            c.nTcpConnNo = from == From::Tcp3 ? 3 : 4;
            c.pSrcPort = 40000;
            break;
        }
        KnxIpDevMgm_OnUpFrame(&s);
    }
    // Two digits make each byte and a trailing odd digit is dropped: "0610" gives {0x06, 0x10},
    // and "" gives no bytes. std::stoul throws on text that is not hex.
    static Bytes Hex(const std::string& s)
    {
        Bytes b;
        for (std::size_t i = 0; i + 1 < s.size(); i += 2) {
            b.push_back(static_cast<std::uint8_t>(std::stoul(s.substr(i, 2), nullptr, 16)));
        }
        return b;
    }
    // The header is 10 bytes long. It holds the service code in the fourth byte, the total length
    // in the sixth, the 04 01 that the WrongConnectionHeaderLength and WrongChannel cases alter,
    // and the sequence number. For the 7-byte default cEMI, the length is 17.
    static Bytes DevCfg(std::uint8_t nService, std::uint8_t nSeq, const Bytes& emi)
    {
        Bytes f = {6, 0x10, 3, nService, 0, static_cast<std::uint8_t>(10 + emi.size()), 4, 1, nSeq, 0};
        f.insert(f.end(), emi.begin(), emi.end());
        return f;
    }
    void Run(const Step& s, std::size_t nIndex)
    {
        // A failure names the step index, counted from 0 within the case's step list.
        SCOPED_TRACE("step " + std::to_string(nIndex));
        const bool bTcp = GetParam().bTcp;
        switch (s.op) {
        case Op::Req:
            Deliver(DevCfg(0x10, static_cast<std::uint8_t>(s.n), Hex(s.hex)), s.from);
            break;
        case Op::Ack:
            Deliver(DevCfg(0x11, static_cast<std::uint8_t>(s.n), {}), s.from);
            break;
        case Op::Raw:
            Deliver(Hex(s.hex), s.from);
            break;
        case Op::Tx: {
            TAG_KNX_IP_BUF b{};
            // An empty hex expects no frame at all. Otherwise only the start of the frame's hex
            // text is compared, and then its destination is checked.
            const bool bSent = KnxIpDevMgm_GetDownFrame(&b, bTcp ? 2 : 1, bTcp ? 3 : 0);
            const std::string sGot = bSent ? ToHex(Bytes(b.pBuffer, b.pBuffer + b.nLength)) : "";
            if (std::string(s.hex).empty()) {
                EXPECT_EQ(sGot, "");
            } else {
                EXPECT_EQ(sGot.substr(0, std::strlen(s.hex)), s.hex) << sGot;
                // Over UDP the device writes to the client's data endpoint, over TCP to its
                // connection; a DISCONNECT_REQUEST goes to the control endpoint.
                const bool bToCtrl = std::string(s.hex) == DISCONNECT;
                if (bTcp) {
                    EXPECT_EQ(b.sConnData.nProtocol, KNXIP_PROT_TCP);
                    EXPECT_EQ(b.sConnData.nTcpConnNo, 3);
                } else {
                    EXPECT_EQ(b.sConnData.pDstPort, bToCtrl ? 50001 : 50002);
                }
            }
            break;
        }
        case Op::Host: {
            std::uint8_t pEmi[KNXIP_EMI_BUF_SIZE] = {};
            // The first byte read is the length of what follows, so 1 + pEmi[0] bytes are
            // compared; for HOST_PROPREAD, 07 gives eight.
            const bool bRead = KnxIpDevMgm_Read(pEmi);
            EXPECT_EQ(bRead ? ToHex(Bytes(pEmi, pEmi + 1 + pEmi[0])) : "", s.hex);
            break;
        }
        case Op::Write: {
            const Bytes e = Hex(s.hex);
            // In the cases, result 1 comes with the trace "Send buffer not free", and 2 comes when
            // no connection exists or the service code is refused.
            EXPECT_EQ(KnxIpDevMgm_Write(e.data()), s.n);
            break;
        }
        case Op::Tick:
            // The clock only moves here. The cases follow with a Tx step, and an expiry shows up
            // as the next down frame.
            PfiTm_AdvanceMsForTest(s.n);
            break;
        case Op::Trace:
            if (std::string(s.hex).empty()) {
                EXPECT_EQ(m_trace.Take(), "");
            } else {
                EXPECT_THAT(m_trace.Take(), ::testing::HasSubstr(s.hex));
            }
            break;
        case Op::Open:
            EXPECT_EQ(KnxIpDevMgm_IsConnected(), s.n == 1);
            break;
        case Op::End:
            // The restart cases show that this waits for a pending acknowledgement before the
            // DISCONNECT goes out, and sends it at once when nothing waits.
            KnxIpDevMgm_EndConn();
            break;
        }
    }

    MemTestDir m_dir;
    TraceCapture m_trace;
};

// Steps run strictly in table order, and a failed EXPECT does not stop the steps after it.
TEST_P(KnxIpDevMgmTableTest, Steps)
{
    const std::vector<Step>& steps = GetParam().steps;
    for (std::size_t i = 0; i < steps.size(); ++i) {
        Run(steps[i], i);
    }
}

// Each case starts from SetUp's open connection. Over UDP the first Req must carry 0, as
// SequenceJumpIsDropped shows, while the TCP case delivers sequence 5 and is accepted.
const Case g_cpCases[] = {
    {"InOrderFramesAreDeliveredAndAcknowledged",
     false,
     {Req(0), Host(HOST_PROPREAD), Tx(ACK0), Tx(""), Req(1), Tx(ACK1), Host(HOST_PROPREAD), Traced("")}},
    {"RepeatIsAcknowledgedAgainButNotDeliveredTwice",
     false,
     {Req(0), Tx(ACK0), Host(HOST_PROPREAD), Req(0), Traced("Rep. rcvd."), Tx(ACK0), Host(""), Req(1), Tx(ACK1),
      Host(HOST_PROPREAD)}},
    {"RepeatBeforeTheFirstAcknowledgementLeft",
     false,
     {Req(0), Req(0), Traced("Rep. rcvd."), Tx(ACK0), Tx(""), Host(HOST_PROPREAD), Host("")}},
    {"SequenceJumpIsDropped",
     false,
     {Req(2), Traced("Inv. SeqNr."), Tx(""), Host(""), Req(0), Tx(ACK0), Host(HOST_PROPREAD)}},
    {"WrongChannelIsDropped",
     false,
     {Raw("061003100011040700" "00fc0000010b1001"), Traced("Wrong channel ID"), Tx(""), Host("")}},
    {"WrongConnectionHeaderLengthIsDropped",
     false,
     {Raw("061003100011050100" "00fc0000010b1001"), Traced("Wrong channel ID"), Tx(""), Host("")}},
    {"FrameWithoutConnectionHeaderIsDropped",
     false,
     {Raw("061003100008" "0401"), Traced("Frame too short"), Tx(""), Host("")}},
    {"UnknownDeviceManagementServiceIsDropped",
     false,
     {Raw("06100312000a04010000"), Traced("Unknown service"), Tx(""), Host("")}},
    {"SenderOtherThanTheDataEndpointIsRefused",
     false,
     {Req(0, "fc0000010b1001", From::Stranger), Traced("Sender is not the connection's endpoint"), Tx(""),
      Host(""), Req(0, "fc0000010b1001", From::Ctrl), Traced("Sender is not the connection's endpoint"),
      Req(0, "fc0000010b1001", From::Tcp3), Traced("Sender is not the connection's endpoint"), Req(0), Tx(ACK0)}},
    {"FrameThatFindsTheBufferFullIsNotAcknowledged",
     false,
     {Req(0), Tx(ACK0), Req(1), Traced("Receive buffer not free"), Tx(""), Host(HOST_PROPREAD), Req(1), Tx(ACK1),
      Host(HOST_PROPREAD)}},
    {"MalformedCemiIsAcknowledgedAndDropped",
     false,
     {Req(0, "11050000"), Traced("Unexpected Additional Info"), Tx(ACK0), Host(""), Req(1), Tx(ACK1)}},
    {"SentFrameIsRepeatedThreeTimesThenTheClientIsDisconnected",
     false,
     {Write(PROPCON, 0), Tx(REQ0), Tx(""), Tick(9999), Tx(""), Tick(1), Tx(REQ0), Traced("Rep."), Tick(10000),
      Tx(REQ0), Tick(10000), Tx(REQ0), Tick(9999), Tx(""), Tick(1), Tx(DISCONNECT), Traced("No ACK"), Open(false),
      Host(HOST_DISCONNECT), Host("")}},
    {"AcknowledgementConfirmsAndTheNextFrameCarriesTheNextCounter",
     false,
     {Write(PROPCON, 0), Write(PROPCON, 1), Traced("Send buffer not free"), Tx(REQ0), Ack(0), Write(PROPCON, 0),
      Tx(REQ1), Ack(1, From::Data), Tx(""), Tick(30000), Tx(""), Open(true)}},
    {"AcknowledgementWithTheWrongCounterConfirmsNothing",
     false,
     {Write(PROPCON, 0), Tx(REQ0), Ack(1), Traced("Wrong seq."), Tick(10000), Tx(REQ0), Ack(0), Tick(10000),
      Tx("")}},
    {"AcknowledgementFromAStrangerConfirmsNothing",
     false,
     {Write(PROPCON, 0), Tx(REQ0), Ack(0, From::Stranger), Traced("Sender is not"), Tick(10000), Tx(REQ0)}},
    {"SilentClientIsDisconnectedAfter120s",
     false,
     {Tick(119999), Tx(""), Open(true), Tick(1), Tx(DISCONNECT), Traced("Conn. time out"), Open(false),
      Host(HOST_DISCONNECT)}},
    {"EveryAcceptedFrameRestartsTheConnectionTimeout",
     false,
     {Tick(100000), Req(0), Tx(ACK0), Host(HOST_PROPREAD), Tick(100000), Tx(""), Open(true), Tick(20000),
      Tx(DISCONNECT), Open(false)}},
    {"ReportOfTheKnxSideReachesTheClient",
     false,
     {{Op::Trace}, Tx(""), Write("08f7000b0145100101", 0), Tx("06100310001204010000f7000b0145100101")}},
    {"TcpFramesAreNeitherAcknowledgedNorRepeated",
     true,
     {Req(5, "fc0000010b1001", From::Tcp3), Host(HOST_PROPREAD), Tx(""), Write(PROPCON, 0), Tx(REQ0), Tx(""),
      Tick(50000), Tx(""), Open(true)}},
    {"TcpFramesFromAnotherConnectionAreRefused",
     true,
     {Req(0, "fc0000010b1001", From::Tcp4), Traced("Sender is not the connection's endpoint"), Host(""),
      Req(0, "fc0000010b1001", From::Data), Traced("Sender is not"), Host("")}},
    {"TcpConnectionTimesOutToo",
     true,
     {Tick(120000), Tx(DISCONNECT), Open(false), Host(HOST_DISCONNECT)}},
    // A device that resets ends its connection, so the tool neither waits nor blocks the next.
    {"AcknowledgedResetIndicationIsFollowedByTheDisconnect",
     false,
     {Write(HOST_RESET_IND, 0), Tx(RESET_IND0), Tx(""), Open(true), Ack(0), Tx(DISCONNECT), Open(false),
      Host(HOST_DISCONNECT), Traced("")}},
    {"UnacknowledgedResetIndicationEndsTheConnectionAfterItsRepetitions",
     false,
     {Write(HOST_RESET_IND, 0), Tx(RESET_IND0), Tick(10000), Tx(RESET_IND0), Tick(10000), Tx(RESET_IND0),
      Tick(10000), Tx(RESET_IND0), Tick(10000), Tx(DISCONNECT), Traced("No ACK"), Open(false)}},
    {"ResetIndicationOverTcpIsFollowedByTheDisconnect",
     true,
     {Write(HOST_RESET_IND, 0), Tx(RESET_IND0), Tx(DISCONNECT), Open(false), Host(HOST_DISCONNECT), Traced("")}},
    {"RestartEndsTheConnectionOnceTheWaitingFrameIsAcknowledged",
     false,
     {Write(PROPCON, 0), Tx(REQ0), End(), Tx(""), Open(true), Ack(0), Tx(DISCONNECT), Open(false),
      Host(HOST_DISCONNECT)}},
    {"RestartWithNothingWaitingEndsTheConnectionAtOnce",
     true,
     {End(), Tx(DISCONNECT), Open(false), Host(HOST_DISCONNECT)}},
};

// The generator returns sName as it is. gtest allows only letters, digits and underscores in such
// a name, so each sName must be one such word and distinct from the others.
INSTANTIATE_TEST_SUITE_P(Cases, KnxIpDevMgmTableTest, ::testing::ValuesIn(g_cpCases),
                         [](const auto& info) { return std::string(info.param.sName); });

// Unlike the table fixture, no connection is open after SetUp. Each test opens its own, with
// m_sHpai as both the control and the data endpoint.
class KnxIpDevMgmTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        PfiTm_UseManualClockForTest(0xFFFFFFF0u);
        FwkTm_Init();
        KnxRam_Close();
        ASSERT_TRUE(KnxMem_Init());
        ASSERT_TRUE(KnxIpGen_Init());
        Drain();
        m_trace.Take();
    }
    void TearDown() override { EndWithoutConnection(); }
    // Returns how many host messages were read, for example 1 right after an OpenConn that queued
    // its T_Connect.req.
    static int Drain()
    {
        int n = 0;
        std::uint8_t pEmi[KNXIP_EMI_BUF_SIZE];
        while (KnxIpDevMgm_Read(pEmi)) {
            ++n;
        }
        return n;
    }
    MemTestDir m_dir;
    TraceCapture m_trace;
    TAG_HPAI m_sHpai{{127, 0, 0, 1}, 50001, KNXIP_HPAI_UDP, 0, false, false};
};

TEST_F(KnxIpDevMgmTest, SecondConnectWhileOneIsOpenIsRefusedAndTheFirstStays)
{
    TAG_CONNECTION* p = KnxIpDevMgm_OpenConn(&m_sHpai, &m_sHpai);
    ASSERT_NE(p, nullptr);
    // The second connect with the same endpoints fails and traces. FindConn still returns the
    // first connection by its channel.
    EXPECT_EQ(KnxIpDevMgm_OpenConn(&m_sHpai, &m_sHpai), nullptr);
    EXPECT_EQ(m_trace.Take(), "KnxIpDevMgm_OpenConn(): No new conn. possible\n");
    EXPECT_EQ(KnxIpDevMgm_FindConn(p->nChannelId), p);
}

TEST_F(KnxIpDevMgmTest, FramesWithoutAConnectionAreIgnored)
{
    TAG_KNX_IP_BUF b{};
    // The frame is a request on channel 1 with sequence 0. While no connection exists, it neither
    // reaches the host nor draws an acknowledgement.
    const std::uint8_t pFrame[] = {6, 0x10, 3, 0x10, 0, 17, 4, 1, 0, 0, 0x41, 0, 0xB0, 0x60, 0, 0, 0x11, 0x01, 1, 3, 0};
    std::copy(std::begin(pFrame), std::end(pFrame), b.pBuffer);
    b.nLength = sizeof pFrame;
    b.sConnData = TAG_CONN_DATA{{127, 0, 0, 1}, 50001, {127, 0, 0, 1}, 3671, KNXIP_PROT_UDP, 0, KNXIP_ADDR_UNICAST};
    KnxIpDevMgm_OnUpFrame(&b);
    EXPECT_EQ(Drain(), 0);
    EXPECT_FALSE(KnxIpDevMgm_GetDownFrame(&b, 1, 0));
    EXPECT_EQ(m_trace.Take(), "");
    const std::uint8_t pEmi[] = {2, 0xFB, 0};
    // Even the host's write fails, with 2, while no connection exists.
    EXPECT_EQ(KnxIpDevMgm_Write(pEmi), 2);
}

// A client that asks for the connection state every 60 s keeps its connection for good.
TEST_F(KnxIpDevMgmTest, ConnectionStateRequestsKeepTheConnection)
{
    TAG_CONNECTION* p = KnxIpDevMgm_OpenConn(&m_sHpai, &m_sHpai);
    ASSERT_NE(p, nullptr);
    TAG_KNX_IP_BUF b{};
    // Ten rounds of 60 s make 600 s, five times the 120 s after which a silent client is cut off.
    // Each retrigger restarts that count, so no DISCONNECT is ever sent.
    for (int i = 0; i < 10; ++i) {
        PfiTm_AdvanceMsForTest(60000);
        EXPECT_FALSE(KnxIpDevMgm_GetDownFrame(&b, 1, 0));
        KnxIpDevMgm_RetriggerTimer(p);
    }
    EXPECT_TRUE(KnxIpDevMgm_IsConnected());
    // A null connection is refused with a trace, and nothing is retriggered.
    KnxIpDevMgm_RetriggerTimer(nullptr);
    EXPECT_EQ(m_trace.Take(), "KnxIpDevMgm_RetriggerTimer: Invalid Conn.\n");
}

TEST_F(KnxIpDevMgmTest, SecuredConfigurationRefusesEveryConnection)
{
    // With this byte set to 1, OpenConn refuses at once and traces the reason.
    ASSERT_TRUE(KnxMem_WriteByte(0x27445, 1));
    EXPECT_EQ(KnxIpDevMgm_OpenConn(&m_sHpai, &m_sHpai), nullptr);
    EXPECT_EQ(m_trace.Take(), "KnxIpDevMgm_OpenConn(): No secure conn.\n");
}

// Every way of closing tells the host: a re-initialisation (link down) as much as a
// disconnect. A connection opened before the host read the notice does not hide it.
TEST_F(KnxIpDevMgmTest, EveryCloseReachesTheHostBeforeTheNextConnect)
{
    std::uint8_t pEmi[KNXIP_EMI_BUF_SIZE];
    ASSERT_NE(KnxIpDevMgm_OpenConn(&m_sHpai, &m_sHpai), nullptr);
    // The single message is the first connection's T_Connect.req.
    ASSERT_EQ(Drain(), 1);
    // KnxIpGen_Init ends the connection. Its T_Disconnect.req stays queued ahead of the next
    // connect's T_Connect.req, so the host reads 0x44, then 0x43, then nothing.
    KnxIpGen_Init();
    EXPECT_FALSE(KnxIpDevMgm_IsConnected());
    ASSERT_NE(KnxIpDevMgm_OpenConn(&m_sHpai, &m_sHpai), nullptr);
    ASSERT_TRUE(KnxIpDevMgm_Read(pEmi));
    EXPECT_EQ(pEmi[1], 0x44) << "T_Disconnect.req first";
    ASSERT_TRUE(KnxIpDevMgm_Read(pEmi));
    EXPECT_EQ(pEmi[1], 0x43);
    EXPECT_FALSE(KnxIpDevMgm_Read(pEmi));

    // Closing by TCP connection number leaves a UDP connection untouched.
    KnxIpDevMgm_CloseConnViaTcp(0);
    EXPECT_TRUE(KnxIpDevMgm_IsConnected()) << "a UDP connection does not end with a TCP connection";
    // The first close queues one more 0x44 for the host. The second close finds nothing open,
    // returns false and traces.
    EXPECT_TRUE(KnxIpDevMgm_CloseConn(nullptr));
    EXPECT_FALSE(KnxIpDevMgm_CloseConn(nullptr));
    EXPECT_EQ(m_trace.Take(), "KnxIpDevMgm_CloseConn(): Not open\n");
    ASSERT_TRUE(KnxIpDevMgm_Read(pEmi));
    EXPECT_EQ(pEmi[1], 0x44);
}

TEST_F(KnxIpDevMgmTest, HostWritesOnlyWhatAToolExpects)
{
    ASSERT_NE(KnxIpDevMgm_OpenConn(&m_sHpai, &m_sHpai), nullptr);
    // Each entry holds the code the host writes, the expected result and the exact trace. 0xF7,
    // the state report, is the only code accepted with 0.
    struct {
        std::uint8_t nCode;
        std::uint8_t nResult;
        const char* sTrace;
    } const cases[] = {
        {0x29, 2, ""}, {0x2E, 2, ""}, {0x11, 2, "KnxIpInt_Write(): Unexpected service code\n"},
        {0xF7, 0, ""},  // the device-state report
    };
    for (const auto& c : cases) {
        const std::uint8_t pEmi[] = {2, c.nCode, 0};
        EXPECT_EQ(KnxIpInt_Write(pEmi), c.nResult) << int(c.nCode);
        EXPECT_EQ(m_trace.Take(), c.sTrace);
    }
    // After this close, code 0xFB is refused with 2 as well.
    KnxIpDevMgm_CloseConn(nullptr);
    const std::uint8_t pProp[] = {2, 0xFB, 0};
    EXPECT_EQ(KnxIpInt_Write(pProp), 2) << "no connection";
}

TEST_F(KnxIpDevMgmTest, KnxSideStateChangesAreReportedWhileNothingElseWaits)
{
    KnxIpInt_Init();
    // The first state is only recorded and not reported, so the connection opened next has nothing
    // queued.
    KnxIpInt_SetKnxConnState(true);  // the first state is no change
    ASSERT_NE(KnxIpDevMgm_OpenConn(&m_sHpai, &m_sHpai), nullptr);
    KnxIpInt_SetKnxConnState(false);
    TAG_KNX_IP_BUF b{};
    // The report begins after the 10-byte connection header, hence the offset 10 into the buffer.
    ASSERT_TRUE(KnxIpDevMgm_GetDownFrame(&b, 1, 0));
    EXPECT_EQ(ToHex(Bytes(b.pBuffer + 10, b.pBuffer + b.nLength)), "f7000b0145100101");
    // The report is still unacknowledged, so this change finds the buffer taken and is only
    // traced.
    KnxIpInt_SetKnxConnState(true);
    EXPECT_EQ(m_trace.Take(), "KnxIpDevMgm_SendKnxConnState(): Buffer not free\n");
}

}  // namespace
