// The host dispatcher: its length table per message code, the additional-info adjustment, the
// communication modes, and the host's transport-layer-local frames through a real
// device-management connection on loopback (the client is this test's UDP socket).
#include "FwkArgs.h"
#include "FwkTm.h"
#include "IpStack.h"
#include "KnxHDis.h"
#include "KnxIpConn.h"
#include "KnxIpDevMgm.h"
#include "KnxMem.h"
#include "KnxMsg.h"
#include "KnxPrg.h"
#include "KnxRam.h"
#include "KnxTlc.h"
#include "PfiIpSock.h"
#include "PfiTm.h"
#include "mem/MemTestDir.h"
#include "support/Hex.h"
#include "support/FreePort.h"
#include "support/IdleLoop.h"
#include "support/LoopbackNet.h"
#include "support/TraceCapture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <poll.h>

#include <array>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

// A cEMI message buffer (length octet, then the frame) in a buffer of the host side's size.
std::array<std::uint8_t, HDIS_DN_BUFFER_SIZE> EmiBuffer(const Bytes& frame)
{
    // Zero-filled, so octets past the frame read as 0; the frame must fit in HDIS_DN_BUFFER_SIZE -
    // 1 octets or the copy overruns.
    std::array<std::uint8_t, HDIS_DN_BUFFER_SIZE> b{};
    b[0] = static_cast<std::uint8_t>(frame.size());
    std::copy(frame.begin(), frame.end(), b.begin() + 1);
    return b;
}

// A frame of n octets with message code nCode; octets 2 on are zero unless given.
Bytes Sized(std::uint8_t nCode, std::size_t n, const Bytes& head = {})
{
    // head lands from index 1, right after the message code, and must be shorter than n.
    Bytes f(n, 0);
    f[0] = nCode;
    std::copy(head.begin(), head.end(), f.begin() + 1);
    return f;
}
// An L/T_Data frame with no additional information and L data octets behind TPCI/APCI's
// first octet: n = L + 10.
Bytes TData(std::uint8_t nCode, std::uint8_t nL) { return Sized(nCode, nL + 10u, {0, 0xB0, 0x60, 0, 0, 0x11, 0x01, nL}); }

// Name, frame, whether KnxHDis_CheckLengthInfo accepts it, and the exact trace it must leave.
struct LengthCase {
    const char* sName;
    Bytes frame;
    bool bOk;
    const char* sTrace;
};
class KnxHDisLengthTest : public ::testing::TestWithParam<LengthCase> {};

TEST_P(KnxHDisLengthTest, Check)
{
    // A capture per case, so each case's trace is checked alone.
    TraceCapture trace;
    const auto b = EmiBuffer(GetParam().frame);
    EXPECT_EQ(KnxHDis_CheckLengthInfo(b.data()), GetParam().bOk);
    EXPECT_EQ(trace.Take(), GetParam().sTrace);
}

// Trace lines shared by several cases.
constexpr const char* MAXLEN = "KnxHDis_CheckLengthInfo: Out of max. length\n";
constexpr const char* TDATA = "KnxHDis_CheckLengthInfo: failed L/T_Data\n";

// Most codes stop at 77 octets, so 78 fails the maximum, while 0xF0 passes at 200. L/T_Data must
// be L + 10 plus its additional information: TData(0x4A, 67) is exactly 77, and 10 or 12 octets
// with L = 1 fail. With additional information of 4, 11 + 4 = 15. T_Connect accepts 8 and refuses
// 9, and T_Disconnect refuses 7. M_Reset must be 1, M_PropRead 7, M_PropWrite at least 7, function
// property services at least 5. 0xFB is refused.
INSTANTIATE_TEST_SUITE_P(
    PerMessageCode, KnxHDisLengthTest,
    ::testing::Values(
        LengthCase{"LRaw77", Sized(0x10, 77), true, ""}, LengthCase{"LRaw78", Sized(0x10, 78), false, MAXLEN},
        LengthCase{"UserInd77", Sized(0x81, 77), true, ""}, LengthCase{"UserCon78", Sized(0x82, 78), false, MAXLEN},
        LengthCase{"ObjSrvAnyLength", Sized(0xF0, 200), true, ""},
        LengthCase{"LData", TData(0x11, 5), true, ""}, LengthCase{"TDataConnected", TData(0x41, 1), true, ""},
        LengthCase{"TDataIndividualLongest", TData(0x4A, 67), true, ""},
        LengthCase{"TDataIndividual78", TData(0x4A, 68), false, MAXLEN},
        LengthCase{"TDataOneShort", Sized(0x41, 10, {0, 0xB0, 0x60, 0, 0, 0x11, 0x01, 1}), false, TDATA},
        LengthCase{"TDataOneLong", Sized(0x41, 12, {0, 0xB0, 0x60, 0, 0, 0x11, 0x01, 1}), false, TDATA},
        LengthCase{"TDataTooShortForItsL", Sized(0x41, 3, {5}), false, TDATA},
        LengthCase{"TDataWithAddInfo", Sized(0x41, 15, {4, 3, 2, 0xAA, 0xBB, 0xB0, 0x60, 0, 0, 0x11, 0x01, 1}), true,
                   ""},
        LengthCase{"TConnect8", Sized(0x43, 8), true, ""},
        LengthCase{"TConnect9", Sized(0x43, 9), false, "KnxHDis_CheckLengthInfo: failed Con./Disc.\n"},
        LengthCase{"TDisconnect7", Sized(0x44, 7), false, "KnxHDis_CheckLengthInfo: failed Con./Disc.\n"},
        LengthCase{"MReset1", Sized(0xF1, 1), true, ""},
        LengthCase{"MReset2", Sized(0xF1, 2), false, "KnxHDis_CheckLengthInfo: failed M_Reset\n"},
        LengthCase{"PropWrite7", Sized(0xF6, 7), true, ""},
        LengthCase{"PropWrite6", Sized(0xF6, 6), false, "KnxHDis_CheckLengthInfo: failed M_PropWrite\n"},
        LengthCase{"PropWrite78", Sized(0xF6, 78), false, MAXLEN},
        LengthCase{"FuncPropCommand5", Sized(0xF8, 5), true, ""},
        LengthCase{"FuncPropCommand4", Sized(0xF8, 4), false, "KnxHDis_CheckLengthInfo: failed M_FuncPropCommand\n"},
        LengthCase{"FuncPropStateRead4", Sized(0xF9, 4), false,
                   "KnxHDis_CheckLengthInfo: failed M_FuncPropStateRead\n"},
        LengthCase{"FuncPropStateRead77", Sized(0xF9, 77), true, ""},
        LengthCase{"PropRead7", Sized(0xFC, 7), true, ""},
        LengthCase{"PropRead8", Sized(0xFC, 8), false, "KnxHDis_CheckLengthInfo: failed M_PropRead\n"},
        LengthCase{"PropRead6", Sized(0xFC, 6), false, "KnxHDis_CheckLengthInfo: failed M_PropRead\n"},
        LengthCase{"PropReadCon", Sized(0xFB, 8), false, "KnxHDis_CheckLengthInfo: Unknown service\n"},
        LengthCase{"Unknown", Sized(0x55, 3), false, "KnxHDis_CheckLengthInfo: Unknown service\n"}),
    [](const auto& info) { return std::string(info.param.sName); });

TEST(KnxHDisAddInfo, FrameWithoutAddInfoGetsTheRfSlotUpToItsLimit)
{
    TraceCapture trace;
    // TData(0x41, 57) is 67 octets; marking the last one shows the frame is shifted, not cut, when
    // the slot goes in.
    auto b = EmiBuffer(TData(0x41, 57));
    ASSERT_EQ(b[0], 67);
    b[67] = 0x5A;
    ASSERT_TRUE(KnxHDis_AdjustAddInfoForStack(b.data()));
    // A 10-octet RF slot is inserted behind the empty additional information: 67 + 10 = 77, the
    // most allowed. Octet 2 becomes 0x0a, followed by one block of type 2 and length 8.
    EXPECT_EQ(b[0], 77);
    EXPECT_EQ(ToHex(Bytes(b.begin() + 2, b.begin() + 15)), "0a020800000000000000ffb060");
    EXPECT_EQ(b[KNXMSG_POS_L], 57);
    EXPECT_EQ(b[77], 0x5A) << "the last octet moved with the frame";
    EXPECT_EQ(trace.Take(), "");

    // L = 58 gives 68 octets, and 78 with the slot, so the adjustment fails.
    b = EmiBuffer(TData(0x41, 58));
    EXPECT_FALSE(KnxHDis_AdjustAddInfoForStack(b.data()));
    EXPECT_EQ(trace.Take(), "KnxHDis_PrepareRfAddInfo: Frame too long\n");
}

TEST(KnxHDisAddInfo, ForeignBlocksAreRemovedThenTheRfSlotIsAdded)
{
    TraceCapture trace;
    // Two blocks, types 3 and 4, then the frame: ctrl, addresses, L = 1, TPCI, APCI.
    auto b = EmiBuffer(Hex("41 07 0301aa 0402bbcc b060 0000 1101 01 0300"));
    ASSERT_TRUE(KnxHDis_CheckLengthInfo(b.data()));
    ASSERT_TRUE(KnxHDis_AdjustAddInfoForStack(b.data()));
    EXPECT_EQ(trace.Take(), "KnxHDis_GetAddInfoType: More than 1 add. info\n"
                            "KnxHDis_RemoveAddInfoBut: Removing add. info\n"
                            "KnxHDis_RemoveAddInfoBut: Removing add. info\n");
    // Both blocks go and the 10-octet slot comes in: 18 - 7 + 10 = 21. The frame from its control
    // octet on starts at index 13, unchanged.
    EXPECT_EQ(b[0], 21);
    EXPECT_EQ(ToHex(Bytes(b.begin() + 13, b.begin() + 22)), "b060000011010103" "00");

    // A block running past the additional information, and an RF block not of the stack's
    // shape, are refused.
    b = EmiBuffer(Hex("41 03 0309aa b060 0000 1101 01 0300"));
    EXPECT_FALSE(KnxHDis_AdjustAddInfoForStack(b.data()));
    // A type 2 block with 2 octets instead of the 8 of the slot inserted above.
    b = EmiBuffer(Hex("41 04 0202aabb b060 0000 1101 01 0300"));
    EXPECT_FALSE(KnxHDis_AdjustAddInfoForStack(b.data()));
    EXPECT_THAT(trace.Take(), ::testing::HasSubstr("RF add. info malformed"));
}

class KnxHDisTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The clock starts 16 below the 32-bit wrap, so timed behaviour below, such as the 120 s
        // timeout, runs across it.
        PfiTm_UseManualClockForTest(0xFFFFFFF0u);
        FwkTm_Init();
        KnxRam_Close();
        ASSERT_TRUE(KnxMem_Init());
        KnxPrg_Init();
        KnxTlc_Init();
        KnxMsg_Init();
        // Arguments naming the loopback interface, so the IP stack runs on lo.
        FwkArgs_Init(m_args.Argc(), m_args.Argv());
        // A free port for the device's server instead of 3671, which TearDown restores.
        m_nPort = FreePort();
        PfiIpSock_SetPortForTest(m_nPort);
        ASSERT_TRUE(KnxHDis_Init()) << m_trace.Take();
        // A connection an earlier test left open was closed by the start; its notice goes.
        std::uint8_t pEmi[KNXIP_EMI_BUF_SIZE];
        while (KnxIpDevMgm_Read(pEmi)) {
        }
        PfiTm_AdvanceMsForTest(1001);
        KnxHDis_Process();
        // The client socket; its port is what Connect and FromTool put into the endpoints.
        m_nUdp = BindLoopbackUdp(&m_nClientPort);
        ASSERT_GE(m_nUdp, 0);
        m_trace.Take();
    }
    void TearDown() override
    {
        // Closes the connection and drains its notices so the next SetUp does not find it open.
        KnxIpDevMgm_Init();
        std::uint8_t pEmi[KNXIP_EMI_BUF_SIZE];
        while (KnxIpDevMgm_Read(pEmi)) {
        }
        close(m_nUdp);
        PfiIpSock_CloseSockets();
        KnxRam_Close();
        KnxTlc_Init();
        FwkArgs_Init(0, nullptr);
        PfiIpSock_SetPortForTest(3671);
        PfiTm_UseRealClockForTest();
    }
    // A device-management connection whose endpoints are this test's socket.
    void Connect()
    {
        // The same loopback endpoint for control and data, so every answer of the connection comes
        // to m_nUdp.
        const TAG_HPAI h{{127, 0, 0, 1}, m_nClientPort, 1, 0, false, false};
        ASSERT_NE(KnxIpDevMgm_OpenConn(&h, &h), nullptr);
    }
    // What the device sent to the client within a few passes; empty when nothing.
    Bytes FromDevice() { return ReceiveWhilePassing(m_nUdp, 50, 10, KnxHDis_Process); }
    // The tool's cEMI frame in a DEVICE_CONFIGURATION_REQUEST, straight into the connection.
    void FromTool(const Bytes& emi)
    {
        TAG_KNX_IP_BUF s{};
        const Bytes f = [&] {
            // KNXnet/IP header: 6 octets, version 0x10, service 0x0310, total length 10 plus the
            // cEMI. The 4-octet connection header of channel 1 follows, with a sequence counter
            // that rises per call and wraps at 256.
            Bytes x = {6, 0x10, 3, 0x10, 0, static_cast<std::uint8_t>(10 + emi.size()), 4, 1, m_nToolSeq++, 0};
            x.insert(x.end(), emi.begin(), emi.end());
            return x;
        }();
        std::copy(f.begin(), f.end(), s.pBuffer);
        s.nLength = static_cast<std::uint16_t>(f.size());
        // Handed straight to KnxIpDevMgm_OnUpFrame, so the request skips the socket but carries
        // the client's port as its source.
        s.sConnData = TAG_CONN_DATA{{127, 0, 0, 1}, m_nClientPort, {127, 0, 0, 1}, 3671, 17, 0, 1};
        KnxIpDevMgm_OnUpFrame(&s);
    }
    void Passes(int n)
    {
        // Each pass is one KnxHDis_Process call; tests use a few so queued work moves through the
        // layers.
        for (int i = 0; i < n; ++i) {
            KnxHDis_Process();
        }
    }

    MemTestDir m_dir;
    TraceCapture m_trace;
    CommandLine m_args{"vardod", "interface", "lo"};
    int m_nUdp = -1;
    std::uint16_t m_nPort = 0;
    std::uint16_t m_nClientPort = 0;
    std::uint8_t m_nToolSeq = 0;
};

TEST_F(KnxHDisTest, CommunicationModes)
{
    // The dispatcher starts with the link-layer flag only.
    EXPECT_EQ(KnxHDis_GetCommFlags(), HDIS_FLAG_LL);
    // Modes 1, 240 and 7 answer unsupported and 255 fails; none of them changes the flags, and
    // flags 0x03 are refused with their value traced.
    EXPECT_EQ(KnxHDis_SetCommMode(1), HDIS_E_UNSUPPORTED);
    EXPECT_EQ(KnxHDis_GetCommFlags(), HDIS_FLAG_LL) << "unchanged";
    EXPECT_EQ(KnxHDis_SetCommMode(240), HDIS_E_UNSUPPORTED);
    EXPECT_EQ(KnxHDis_SetCommMode(255), HDIS_E_FAILED);
    EXPECT_EQ(KnxHDis_SetCommMode(7), HDIS_E_UNSUPPORTED);
    EXPECT_EQ(KnxHDis_SetCommFlags(0x03), HDIS_E_UNSUPPORTED);
    EXPECT_THAT(m_trace.Take(), ::testing::HasSubstr("nCommFlags: 3\n"));
    // Mode 6 locks the transport connection for the host, and mode 0 gives it back.
    EXPECT_EQ(KnxHDis_SetCommMode(6), 0);
    EXPECT_TRUE(KnxTlc_IsLocked());
    EXPECT_EQ(KnxHDis_GetCommMode(), 6);
    EXPECT_EQ(KnxHDis_SetCommMode(0), 0);
    EXPECT_FALSE(KnxTlc_IsLocked());
    // While a transport connection is open on the medium the host cannot take it.
    std::array<std::uint8_t, KNXMSG_SIZE> m{};
    // An N_Data_Individual.ind from 1.1.5 with TPCI 0x80, a T_Connect, opens a transport
    // connection on the medium.
    m[KNXMSG_POS_LEN] = 20;
    m[KNXMSG_POS_CODE] = MC_N_DATA_INDIVIDUAL_IND;
    m[KNXMSG_POS_ADDINFO_LEN] = 10;
    m[KNXMSG_POS_SRC] = 0x11;
    m[KNXMSG_POS_SRC + 1] = 0x05;
    m[KNXMSG_POS_TPCI] = 0x80;
    KnxTlc_OnUpFrame(m.data());
    ASSERT_TRUE(KnxTlc_IsConnected());
    // Mode 6, flags 0x09 and a new device-management connection are now all refused.
    EXPECT_EQ(KnxHDis_SetCommMode(6), HDIS_E_FAILED);
    EXPECT_EQ(KnxHDis_SetCommFlags(0x09), HDIS_E_FAILED);
    EXPECT_THAT(m_trace.Take(), ::testing::HasSubstr("KnxHDis_SetCommFlags(): TLC connected"));
    const TAG_HPAI h{{127, 0, 0, 1}, m_nClientPort, 1, 0, false, false};
    EXPECT_EQ(KnxIpDevMgm_OpenConn(&h, &h), nullptr);
    EXPECT_THAT(m_trace.Take(), ::testing::HasSubstr("Pending TL conn."));
}

TEST_F(KnxHDisTest, ResetRequestReturnsToTheLinkLayerAndAnswersResetIndication)
{
    Connect();
    Passes(4);
    std::array<std::uint8_t, KNXMSG_SIZE> up{};
    // Opening the connection sends a T_Connect toward the host; reading it off leaves both the
    // link-layer and transport-layer-local flags set.
    KnxHDis_ReadTllData(up.data());
    ASSERT_EQ(KnxHDis_GetCommFlags(), HDIS_FLAG_LL | HDIS_FLAG_TLL) << "T_Connect.req of the opening";
    ASSERT_TRUE(KnxTlc_IsLocked());
    KnxPrg_SetProgMode(true);
    // M_Reset.req, code 0xF1, with programming mode on. The first answer is the 10-octet
    // acknowledgement with service 0x0311, and the second carries the reset indication.
    FromTool({0xF1});
    EXPECT_EQ(ToHex(FromDevice()), "06100311000a04010000");
    EXPECT_EQ(ToHex(FromDevice()), "06100310000b04010000f0") << "M_Reset.ind";
    // The reset dropped the transport-layer-local flag, unlocked the transport connection and left
    // programming mode.
    EXPECT_EQ(KnxHDis_GetCommFlags(), HDIS_FLAG_LL);
    EXPECT_FALSE(KnxTlc_IsLocked());
    EXPECT_FALSE(KnxPrg_IsProgMode());
    EXPECT_THAT(m_trace.Take(), ::testing::HasSubstr("KnxHDis_DispatchDnFrame: EMIC_M_RESET_REQ"));
}

TEST_F(KnxHDisTest, BadHostFramesAreDroppedAndTheSessionGoesOn)
{
    Connect();
    Passes(4);
    std::array<std::uint8_t, KNXMSG_SIZE> up{};
    KnxHDis_ReadTllData(up.data());
    // Each frame fails a check and is dropped after being acknowledged; the trace fragment names
    // which check.
    const struct {
        Bytes emi;
        const char* sTrace;
    } cases[] = {
        {Sized(0xFC, 8), "failed M_PropRead"},
        {Sized(0x55, 3), "Unknown service"},
        {Sized(0xF1, 2), "failed M_Reset"},
        {Sized(0x41, 12, {0, 0xB0, 0x60, 0, 0, 0x11, 0x01, 1}), "failed L/T_Data"},
        {Sized(0x43, 9), "failed Con./Disc."},
        {Sized(0x81, 20), "DPSV disabled #2"},
        {Sized(0xF0, 4), "DPSV disabled"},
    };
    for (const auto& c : cases) {
        FromTool(c.emi);
        // 10 octets is the acknowledgement: a 6-octet header and a 4-octet connection header.
        EXPECT_EQ(FromDevice().size(), 10u) << "acknowledged";
        Passes(4);
        EXPECT_THAT(m_trace.Take(), ::testing::HasSubstr(c.sTrace));
        // The connection must survive every bad frame.
        EXPECT_TRUE(KnxIpDevMgm_IsConnected());
    }
    EXPECT_EQ(KnxHDis_GetCommFlags(), HDIS_FLAG_LL | HDIS_FLAG_TLL);
}

// The tool's T_Data_Connected.req reaches the local management as T_Data_Connected.ind; the
// management's T_Data_Connected.req reaches the tool as T_Data_Connected.ind and the
// management gets its T_Data_Connected.con.
TEST_F(KnxHDisTest, TransportLayerLocalCarriesBothWays)
{
    std::array<std::uint8_t, KNXMSG_SIZE> up{};
    // Without a connection the host's T_Data is unexpected.
    Connect();
    Passes(4);
    EXPECT_FALSE(KnxHDis_ReadTllData(up.data()));
    ASSERT_TRUE(KnxTlc_IsLocked());
    // T_Data_Connected.req with L = 1; the octets 03 00 pass through the dispatcher unchanged.
    FromTool(Hex("41 00 b060 0000 1101 01 0300"));  // A_DeviceDescriptor_Read
    EXPECT_EQ(FromDevice().size(), 10u);
    Passes(2);
    ASSERT_TRUE(KnxHDis_ReadTllData(up.data()));
    // 21 = the 11-octet frame plus the 10-octet RF slot the dispatcher inserts, as in the
    // additional-information tests above.
    EXPECT_EQ(up[KNXMSG_POS_LEN], 21);
    EXPECT_EQ(up[KNXMSG_POS_CODE], MC_T_DATA_CONNECTED_IND);
    EXPECT_EQ(up[KNXMSG_POS_ADDINFO_LEN], 10);
    EXPECT_EQ(ToHex(Bytes(up.begin() + 13, up.begin() + 22)), "b060000011010103" "00");
    EXPECT_EQ(up[KNXMSG_POS_MEDIUM], 0);

    // The answer: A_DeviceDescriptor_Response 0x27B0, as the management builds it.
    std::array<std::uint8_t, KNXMSG_SIZE> res{};
    // 0x17 = 23 octets: the message code, additional information length 0, 10 zero octets, then
    // the frame ending in 27 b0.
    const Bytes r = Hex("17 41 00 00000000000000000000 b060 0000 0000 03 0340 27b0");
    std::copy(r.begin(), r.end(), res.begin());
    EXPECT_TRUE(KnxHDis_WillAcceptFrame(res.data()));
    EXPECT_EQ(KnxHDis_WriteTllData(res.data()), HDIS_WRITE_DONE);
    // The dispatcher's passes leave the parked confirmation for the up fetch: a restart
    // response's confirmation is what starts the restart.
    const Bytes toTool = FromDevice();
    // The tool gets a request of 0x17 = 23 octets: 10 header octets and 13 cEMI octets, with the
    // 10 zero octets left out.
    EXPECT_EQ(ToHex(toTool), "06100310001704010000" "890000000000000003034027b0");
    ASSERT_TRUE(KnxHDis_ReadTllData(up.data()));
    EXPECT_EQ(up[KNXMSG_POS_CODE], MC_T_DATA_CONNECTED_CON);
    // Not acknowledged yet: a second answer finds the host busy and stays with the caller.
    EXPECT_EQ(KnxHDis_WriteTllData(res.data()), HDIS_WRITE_BUSY);
    EXPECT_FALSE(KnxHDis_ReadTllData(up.data())) << "no confirmation for what was not sent";
    EXPECT_EQ(m_trace.Take(), "KnxIpDevMgm_Write(.): Send buffer not free\n");
}

TEST_F(KnxHDisTest, HostTransportFramesWithoutTheModeAreDropped)
{
    ASSERT_EQ(KnxHDis_GetCommFlags(), HDIS_FLAG_LL);
    std::array<std::uint8_t, KNXMSG_SIZE> up{};
    // Writes a confirmation straight into the host's down buffer, as if the host had sent it, to
    // test the mode check without the IP path.
    std::uint8_t* dn = KnxHDis_GetDnBufferForTest();
    const Bytes f = Hex("15 94 0a 02 08 00000000000000 ff b060 0000 1101 01 0300");
    std::copy(f.begin(), f.end(), dn);
    dn[1] = MC_T_DATA_INDIVIDUAL_CON;
    // With only the link-layer flag set the frame is refused and the buffer is freed by its length
    // octet going to 0; a write fails too.
    EXPECT_FALSE(KnxHDis_ReadTllData(up.data()));
    EXPECT_EQ(m_trace.Take(), "KnxHDis_ReadTllData(): TLL not active\n");
    EXPECT_EQ(dn[0], 0);
    EXPECT_EQ(KnxHDis_WriteTllData(up.data()), HDIS_WRITE_ERROR);
}

// A tool that vanishes mid-session: 120 s later (test clock; the idle loop wakes for it) the
// device says goodbye, gives the transport layer back, and the next tool gets in.
TEST_F(KnxHDisTest, VanishedClientIsClosedAfter120sAndANewClientGetsIn)
{
    // CONNECT_REQUEST: service 0x0205 and total length 24. That is 6 for the header, two 8-octet
    // HPAIs (IPv4 UDP, loopback, the port) and a 2-octet CRI asking for a device-management
    // connection.
    auto connectRequest = [](std::uint16_t nPort) {
        const Bytes h = {8, 1, 127, 0, 0, 1, static_cast<std::uint8_t>(nPort >> 8), static_cast<std::uint8_t>(nPort)};
        Bytes req = {6, 0x10, 2, 5, 0, 24};
        req.insert(req.end(), h.begin(), h.end());
        req.insert(req.end(), h.begin(), h.end());
        req.insert(req.end(), {2, 3});
        return req;
    };
    auto sendFrom = [this](int nFd, const Bytes& b) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(m_nPort);
        ASSERT_EQ(sendto(nFd, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a),
                  static_cast<ssize_t>(b.size()));
    };
    sendFrom(m_nUdp, connectRequest(m_nClientPort));
    const Bytes res = FromDevice();
    // A CONNECT_RESPONSE of 18 octets; octet 7 is the status, 0 for success, and octet 6 the
    // channel.
    ASSERT_EQ(res.size(), 18u);
    ASSERT_EQ(res[7], 0);
    Passes(6);
    std::array<std::uint8_t, KNXMSG_SIZE> up{};
    KnxHDis_ReadTllData(up.data());
    ASSERT_TRUE(KnxTlc_IsLocked());
    const ConsultOnly consult{"the host dispatcher", "the IP stack", "the KNXnet/IP server",
                              "the KNXnet/IP core services", "the device-management connection"};
    // RunIdleUntil advances the test clock until the connection drops or 200 s pass, and returns
    // the time taken; the 120 s timeout must end it within a second either way.
    const std::uint32_t nMs = RunIdleUntil([] { KnxHDis_Process(); }, [] { return !KnxIpDevMgm_IsConnected(); }, 200000);
    EXPECT_GE(nMs, 119000u);
    EXPECT_LE(nMs, 121000u);
    EXPECT_THAT(m_trace.Take(), ::testing::HasSubstr("KnxIpDevMgm_GetDownFrame(): Conn. time out"));
    // The device's goodbye reaches the client's socket before the transport layer is given back.
    const Bytes bye = FromDevice();
    ASSERT_GE(bye.size(), 8u);
    EXPECT_EQ(ToHex(Bytes(bye.begin(), bye.begin() + 7)), "06100209001001") << "DISCONNECT_REQUEST, channel 1";
    Passes(6);
    KnxHDis_ReadTllData(up.data());
    EXPECT_FALSE(KnxTlc_IsLocked()) << "the close reached the host dispatcher";
    EXPECT_EQ(KnxHDis_GetCommFlags(), HDIS_FLAG_LL);

    std::uint16_t nOtherPort = 0;
    // A second client socket on its own port, to show the freed slot takes a new connection.
    const int other = BindLoopbackUdp(&nOtherPort);
    sendFrom(other, connectRequest(nOtherPort));
    const Bytes welcome = ReceiveWhilePassing(other, 50, 10, KnxHDis_Process);
    close(other);
    ASSERT_EQ(welcome.size(), 18u);
    EXPECT_EQ(welcome[7], 0) << "the new client is connected";
    // The new connection gets channel 2, where the first had channel 1.
    EXPECT_EQ(welcome[6], 2);
}

}  // namespace
