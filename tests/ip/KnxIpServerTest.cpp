// The KNXnet/IP server over real loopback sockets on a free port: requests in, answers out,
// through the sockets, the shim, the buffers and the core services.
#include "FwkArgs.h"
#include "FwkTm.h"
#include "IpMsg.h"
#include "IpStack.h"
#include "KnxIpBuf.h"
#include "KnxIpConn.h"
#include "KnxIpCore.h"
#include "KnxIpDevMgm.h"
#include "KnxIpGen.h"
#include "KnxMDis.h"
#include "KnxMem.h"
#include "KnxPrg.h"
#include "KnxRam.h"
#include "KnxIpStrm.h"
#include "PfiIpSock.h"
#include "PfiNetlink.h"
#include "PfiTm.h"
#include "mem/MemTestDir.h"
#include "FwkPwrMgm.h"
#include "PfiPwrMgm.h"
#include "support/IdleLoop.h"
#include "support/Hex.h"
#include "support/TraceCapture.h"

#include <gmock/gmock.h>
#include "support/FreePort.h"
#include "support/LoopbackNet.h"
#include "support/Pcap.h"
#include "support/Shell.h"
#include "support/NoDescriptors.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

// Waits until the main loop's read has seen a connection's end and freed its slot.
void WaitUntilSlotFreed(std::uint8_t nSlot)
{
    for (int i = 0; i < 2000 && PfiIpSock_GetTcpConnectionState(nSlot); ++i) {
        PfiIpSock_TakeStreams();
        poll(nullptr, 0, 1);
    }
}

class KnxIpServerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        PfiTm_UseManualClockForTest(0xFFFFFFF0u);
        FwkTm_Init();
        KnxRam_Close();
        ASSERT_TRUE(KnxMem_Init());
        KnxPrg_Init();
        FwkArgs_Init(m_args.Argc(), m_args.Argv());
        m_nPort = FreePort();
        PfiIpSock_SetPortForTest(m_nPort);
        ASSERT_TRUE(IpStack_Init()) << m_trace.Take();
        ASSERT_TRUE(KnxIpGen_Init());
        // The first link poll applies lo's address and opens the unicast socket.
        PfiTm_AdvanceMsForTest(1001);
        IpStack_Process();
        m_nUdp = BindLoopbackUdp(&m_nClientPort);
        ASSERT_GE(m_nUdp, 0);
        m_trace.Take();
    }
    void TearDown() override
    {
        KnxIpDevMgm_Init();
        HostTakes();
        for (int t : m_tcp) {
            close(t);
        }
        close(m_nUdp);
        PfiIpSock_CloseSockets();
        PfiNetlink_Close();
        KnxRam_Close();
        FwkArgs_Init(0, nullptr);
        PfiIpSock_SetPortForTest(3671);
        PfiIpSock_SetTcpSendWaitMsForTest(100);
        PfiTm_UseRealClockForTest();
    }
    void Pass()
    {
        IpStack_Process();
        KnxIpGen_Process();
        HostTakes();
    }
    // Stands in for the host dispatcher: takes what the device-management connection received.
    static void HostTakes()
    {
        std::uint8_t pEmi[KNXIP_EMI_BUF_SIZE];
        while (KnxIpDevMgm_Read(pEmi)) {
        }
    }
    // The client's control HPAI: 127.0.0.1 and its port.
    Bytes Hpai()
    {
        return {8, 1, 127, 0, 0, 1, static_cast<std::uint8_t>(m_nClientPort >> 8),
                static_cast<std::uint8_t>(m_nClientPort)};
    }
    // CONNECT_REQUEST for a device-management connection, both endpoints the HPAI h.
    static Bytes DevMgmtConnectRequest(const Bytes& h)
    {
        Bytes req = Hex("061002050018");
        req.insert(req.end(), h.begin(), h.end());
        req.insert(req.end(), h.begin(), h.end());
        req.push_back(2);
        req.push_back(3);
        return req;
    }
    void SendUdp(const Bytes& b)
    {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(m_nPort);
        ASSERT_EQ(sendto(m_nUdp, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a),
                  static_cast<ssize_t>(b.size()));
    }
    // Runs passes until the socket has an answer; bounded. Empty when none came.
    Bytes Answer(int nFd, int nPasses = 300)
    {
        return ReceiveWhilePassing(nFd, nPasses, 20, [this] { Pass(); });
    }
    // A client connection; a receive buffer size other than 0 is set before connecting.
    int ConnectTcp(int nReceiveBufferSize = 0)
    {
        const int t = socket(AF_INET, SOCK_STREAM, 0);
        if (nReceiveBufferSize != 0) {
            setsockopt(t, SOL_SOCKET, SO_RCVBUF, &nReceiveBufferSize, sizeof nReceiveBufferSize);
        }
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(m_nPort);
        EXPECT_EQ(connect(t, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        m_tcp.push_back(t);
        return t;
    }
    // Soft start of the KNXnet/IP side, then passes until the client's socket has something to
    // read (0: the server closed it); bounded, -1 when nothing came.
    ssize_t SoftStartAndRead(int t)
    {
        KnxIpGen_Restart();
        IpStack_Restart();
        PfiTm_AdvanceMsForTest(1001);
        ssize_t n = -1;
        std::uint8_t buf[64];
        for (int i = 0; i < 500 && n < 0; ++i) {
            Pass();
            pollfd p{t, POLLIN, 0};
            if (poll(&p, 1, 2) == 1) {
                n = recv(t, buf, sizeof buf, 0);
            }
        }
        return n;
    }
    void SendTcp(int t, const Bytes& b) { ASSERT_EQ(send(t, b.data(), b.size(), 0), static_cast<ssize_t>(b.size())); }
    // Waits until the listening thread has given slot nSlot a connection.
    void WaitConnected(std::uint8_t nSlot)
    {
        for (int i = 0; i < 2000 && !PfiIpSock_GetTcpConnectionState(nSlot); ++i) {
            poll(nullptr, 0, 1);
        }
        ASSERT_TRUE(PfiIpSock_GetTcpConnectionState(nSlot));
    }

    MemTestDir m_dir;
    TraceCapture m_trace;
    CommandLine m_args{"vardod", "interface", "lo"};
    std::uint16_t m_nPort = 0;
    std::uint16_t m_nClientPort = 0;
    int m_nUdp = -1;
    std::vector<int> m_tcp;
};

const char* const DIB_DEVICE =
    "36011000ffff000000fa00000000e000170c000000000000566172646f000000000000000000000000000000000000000000000000"
    "00";
// Core and device management only: routing and security are not served, so not listed.
const char* const DIB_FAMILIES = "060202020302";
// No stick is opened in these tests: the RF link is closed, so the medium status says the
// KNX side is not connected.
const char* const DIB_EXT = "080801000037" "27b0";
// Appended by the system application: manufacturer 0x00FA and its four fixed octets.
const char* const DIB_MFR = "08fe00fa0104f020";

// Where the kernel reports no link changes, the link is polled once a second: an otherwise
// idle loop sleeps exactly until the next poll.
TEST_F(KnxIpServerTest, IdleLoopWakesForTheNextLinkPoll)
{
    const ConsultOnly consult{"the IP stack", "the KNXnet/IP server", "the KNXnet/IP core services",
                              "the device-management connection", "the host dispatcher"};
    PfiNetlink_Close();
    FwkPwrMgm_EnableYield(600001);
    FwkPwrMgm_TakeNextYieldMsForTest();
    Pass();
    EXPECT_EQ(FwkPwrMgm_TakeNextYieldMsForTest(), 1000u);
    PfiTm_AdvanceMsForTest(400);
    Pass();
    EXPECT_EQ(FwkPwrMgm_TakeNextYieldMsForTest(), 600u);
    PfiTm_AdvanceMsForTest(600);
    Pass();  // polls
    EXPECT_EQ(FwkPwrMgm_TakeNextYieldMsForTest(), 1000u);
    FwkPwrMgm_DisableYield();
}

TEST_F(KnxIpServerTest, DescriptionOverUdp)
{
    Bytes req = Hex("06100203000e");
    Bytes h = Hpai();
    req.insert(req.end(), h.begin(), h.end());
    SendUdp(req);
    EXPECT_EQ(ToHex(Answer(m_nUdp)), std::string("06100204004a") + DIB_DEVICE + DIB_FAMILIES + DIB_EXT);
}

TEST_F(KnxIpServerTest, SearchAnswersWithTheDeviceHpai)
{
    Bytes req = Hex("06100201000e");
    Bytes h = Hpai();
    req.insert(req.end(), h.begin(), h.end());
    SendUdp(req);
    const std::string sPort = ToHex({static_cast<std::uint8_t>(m_nPort >> 8), static_cast<std::uint8_t>(m_nPort)});
    (void)sPort;
    // The HPAI names the KNXnet/IP port of the device, 3671.
    EXPECT_EQ(ToHex(Answer(m_nUdp)),
              std::string("06100202005208017f0000010e57") + DIB_DEVICE + DIB_FAMILIES + DIB_MFR);
}

// Requests sent back to back, before the main loop runs, are all answered in order.
TEST_F(KnxIpServerTest, RequestsSentBackToBackAreAllAnswered)
{
    Bytes req = Hex("06100203000e");
    Bytes h = Hpai();
    req.insert(req.end(), h.begin(), h.end());
    for (int i = 0; i < 8; ++i) {
        SendUdp(req);
    }
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(Answer(m_nUdp).size(), 74u) << "answer " << i;
    }
    EXPECT_TRUE(Answer(m_nUdp, 40).empty());
    EXPECT_EQ(m_trace.Take(), "");
}

// Octets waiting in the receive queue of the UDP socket bound to 127.0.0.1:nPort, as the
// kernel lists it; -1 when there is no such socket.
long UdpSocketBacklog(std::uint16_t nPort)
{
    std::ifstream f("/proc/net/udp");
    std::string sLine;
    std::getline(f, sLine);
    char sLocal[32];
    std::snprintf(sLocal, sizeof sLocal, "0100007F:%04X", nPort);
    while (std::getline(f, sLine)) {
        std::istringstream in(sLine);
        std::string sSlot, sAddr, sRemote, sState, sQueues;
        in >> sSlot >> sAddr >> sRemote >> sState >> sQueues;
        if (sAddr == sLocal && sQueues.size() > 9) {
            return std::stol(sQueues.substr(9), nullptr, 16);
        }
    }
    return -1;
}

// While the receive queue is full, datagrams wait instead of being dropped: the one the
// receiving thread took, and those behind it in the socket.
TEST_F(KnxIpServerTest, DatagramsWaitWhileTheQueueIsFull)
{
    // Routing frames are dropped silently: they only fill the queue.
    const Bytes routing = Hex("061005300006");
    TAG_CONN_DATA c{{127, 0, 0, 1}, m_nClientPort, {127, 0, 0, 1}, m_nPort, 17, 0, 1};
    int nQueued = 0;
    while (KnxIpBuf_OnUpFrameKNXnetIP(&c, routing.data(), static_cast<std::uint32_t>(routing.size()))) {
        ASSERT_LT(++nQueued, 1000);
    }
    Bytes req = Hex("06100203000e");
    Bytes h = Hpai();
    req.insert(req.end(), h.begin(), h.end());
    // While the queue is full the requests wait in the socket, none is taken and lost.
    for (int i = 0; i < 8; ++i) {
        SendUdp(req);
    }
    for (int i = 0; i < 5000 && UdpSocketBacklog(m_nPort) == 0; ++i) {
        poll(nullptr, 0, 1);
    }
    EXPECT_EQ(PfiIpSock_TakeDatagrams(), 0u);
    EXPECT_NE(UdpSocketBacklog(m_nPort), 0);
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(Answer(m_nUdp, 1000).size(), 74u) << "answer " << i;
    }
    EXPECT_EQ(m_trace.Take(), "");
}

// Extended searches: SRPs behind the HPAI and whether the device answers.
struct SrpCase {
    const char* sName;
    const char* sSrps;
    bool bAnswer;
    const char* sTrace;
};
class KnxIpSrpTest : public KnxIpServerTest, public ::testing::WithParamInterface<SrpCase> {};

TEST_P(KnxIpSrpTest, ExtendedSearch)
{
    const Bytes srps = Hex(GetParam().sSrps);
    const std::uint16_t nTotal = static_cast<std::uint16_t>(14 + srps.size());
    Bytes req = {6, 0x10, 2, 0x0B, static_cast<std::uint8_t>(nTotal >> 8), static_cast<std::uint8_t>(nTotal)};
    Bytes h = Hpai();
    req.insert(req.end(), h.begin(), h.end());
    req.insert(req.end(), srps.begin(), srps.end());
    SendUdp(req);
    const Bytes a = Answer(m_nUdp, GetParam().bAnswer ? 300 : 60);
    if (GetParam().bAnswer) {
        EXPECT_EQ(ToHex(a),
                  std::string("0610020c005a08017f0000010e57") + DIB_DEVICE + DIB_FAMILIES + DIB_MFR + DIB_EXT);
    } else {
        EXPECT_TRUE(a.empty()) << ToHex(a);
    }
    EXPECT_THAT(m_trace.Take(), ::testing::HasSubstr(GetParam().sTrace));
}

INSTANTIATE_TEST_SUITE_P(
    Srps, KnxIpSrpTest,
    ::testing::Values(SrpCase{"None", "", true, ""}, SrpCase{"ProgModeOff", "0201", false, "No SearchExtResp"},
                      SrpCase{"ProgModeBadLength", "030100", false, "No SearchExtResp"},
                      SrpCase{"MacMatches", "0802000000000000", true, ""},
                      SrpCase{"MacDiffers", "0802000000000001", false, "No SearchExtResp"},
                      SrpCase{"ServiceCore", "04030202", true, ""},
                      SrpCase{"ServiceTunnel", "04030402", false, "Not supported"},
                      SrpCase{"ServiceVersionTooHigh", "04030203", false, "No SearchExtResp"},
                      SrpCase{"RequestDibs", "0504010206", true, ""},
                      SrpCase{"UnknownOptional", "020701", true, "Unsupported SRP"},
                      SrpCase{"UnknownMandatory", "0287", false, "Unsupported SRP"},
                      SrpCase{"LengthZero", "00", true, "SRP too short"},
                      SrpCase{"LengthOne", "01", true, "SRP too short"},
                      SrpCase{"LengthNine", "090400000000000000", true, "Too much data"},
                      SrpCase{"LongerThanArea", "0604010203", false, "SRP Size"},
                      SrpCase{"StrayOctetAfterGood", "0403020201", true, "SRP too short"}),
    [](const auto& info) { return std::string(info.param.sName); });

// Datagrams that are dropped with a trace; a good request afterwards is still answered.
struct BadCase {
    const char* sName;
    const char* sFrame;
    const char* sTrace;
};
class KnxIpBadUdpTest : public KnxIpServerTest, public ::testing::WithParamInterface<BadCase> {};

TEST_P(KnxIpBadUdpTest, DroppedAndServerKeepsAnswering)
{
    SendUdp(Hex(GetParam().sFrame));
    EXPECT_TRUE(Answer(m_nUdp, 40).empty());
    EXPECT_THAT(m_trace.Take(), ::testing::HasSubstr(GetParam().sTrace));
    Bytes req = Hex("06100203000e");
    Bytes h = Hpai();
    req.insert(req.end(), h.begin(), h.end());
    SendUdp(req);
    EXPECT_EQ(Answer(m_nUdp).size(), 74u);
}

INSTANTIATE_TEST_SUITE_P(
    Frames, KnxIpBadUdpTest,
    ::testing::Values(BadCase{"Truncated", "0610", "Protocol error"},
                      BadCase{"HeaderLength", "0710020300", "Protocol error"},
                      BadCase{"Version", "06110203000e08017f00000100ff", "Protocol error"},
                      BadCase{"TotalTooLong", "061002030040", "Length check failed"},
                      BadCase{"TotalTooShort", "06100203000608017f00000100ff", "Length check failed"},
                      BadCase{"UnknownFamily", "061007010006", "Unknown KNXnet service 07"},
                      BadCase{"Security", "061009500006", "Security not available"},
                      BadCase{"Tunnel", "061004200006", "No tunnel supported"},
                      BadCase{"UnknownCore", "061002990006", "Unknown request"},
                      BadCase{"DescriptionBadHpai", "06100203000e07017f00000100ff", ""},
                      BadCase{"DescriptionNoHpai", "061002030006", ""},
                      // Empty datagrams: the receive thread drops them and goes on.
                      BadCase{"Empty", "", ""}),
    [](const auto& info) { return std::string(info.param.sName); });

TEST_F(KnxIpServerTest, ConnectStateDisconnectOverUdp)
{
    Bytes h = Hpai();
    const Bytes req = DevMgmtConnectRequest(h);
    SendUdp(req);
    const Bytes a = Answer(m_nUdp);
    ASSERT_EQ(a.size(), 18u);
    EXPECT_EQ(ToHex(a), "061002060012" + ToHex({a[6]}) + "0008017f0000010e570203");
    const std::uint8_t ch = a[6];
    EXPECT_NE(ch, 0);

    // A second connection is refused: no more connections.
    SendUdp(req);
    EXPECT_EQ(ToHex(Answer(m_nUdp)), "0610020600080024");

    // The RF link is closed here: the KNX side is down.
    Bytes state = {6, 0x10, 2, 7, 0, 16, ch, 0};
    state.insert(state.end(), h.begin(), h.end());
    SendUdp(state);
    EXPECT_EQ(ToHex(Answer(m_nUdp)), "06100208000" "8" + ToHex({ch}) + "27");

    Bytes wrong = state;
    wrong[6] = static_cast<std::uint8_t>(ch + 1);
    SendUdp(wrong);
    EXPECT_EQ(ToHex(Answer(m_nUdp)), "061002080008" + ToHex({wrong[6]}) + "21");

    // Another control endpoint than the connection's: the answer goes there, status 0x26.
    std::uint16_t nOtherPort = 0;
    const int other = BindLoopbackUdp(&nOtherPort);
    ASSERT_GE(other, 0);
    Bytes otherHpai = state;
    otherHpai[14] = static_cast<std::uint8_t>(nOtherPort >> 8);
    otherHpai[15] = static_cast<std::uint8_t>(nOtherPort);
    SendUdp(otherHpai);
    EXPECT_EQ(ToHex(Answer(other)), "061002080008" + ToHex({ch}) + "26");
    close(other);

    Bytes disc = state;
    disc[3] = 9;
    SendUdp(disc);
    EXPECT_EQ(ToHex(Answer(m_nUdp)), "0610020a0008" + ToHex({ch}) + "00");
    SendUdp(disc);
    EXPECT_EQ(ToHex(Answer(m_nUdp)), "0610020a0008" + ToHex({ch}) + "21");
}

// A tool sends its first request as soon as it has the CONNECT_RESPONSE, while the connection's
// T_CONNECT may still wait for the host: the request waits too, and is acknowledged once the
// host took the T_CONNECT, instead of finding the receive buffer full and going unanswered.
TEST_F(KnxIpServerTest, ARequestRightAfterTheConnectWaitsForTheHostAndIsAcknowledged)
{
    SendUdp(DevMgmtConnectRequest(Hpai()));
    const Bytes a = ReceiveWhilePassing(m_nUdp, 300, 20, [] {
        IpStack_Process();
        KnxIpGen_Process();
    });
    ASSERT_EQ(a.size(), 18u);
    const std::uint8_t ch = a[6];
    ASSERT_TRUE(KnxIpDevMgm_IsUpBufferFull());
    // M_PropRead.req of the device object's type.
    SendUdp({6, 0x10, 3, 0x10, 0, 0x11, 4, ch, 0, 0, 0xFC, 0, 0, 1, 1, 0x10, 1});
    for (int i = 0; i < 20; ++i) {
        poll(nullptr, 0, 1);
        IpStack_Process();
        KnxIpGen_Process();
    }
    EXPECT_EQ(ToHex(Answer(m_nUdp)), "06100311000a04" + ToHex({ch}) + "0000");
    EXPECT_EQ(m_trace.Take().find("Receive buffer not free"), std::string::npos);
}

// With the RF link closed a known channel with the right endpoint gets status 0x27, and the
// extended device information reports the KNX side down; the connection itself stays open.
// (The daemon test covers the open link, status 0.)
TEST_F(KnxIpServerTest, ConnectionStateWithTheRfLinkClosedIs27)
{
    ASSERT_EQ(KnxMDis_GetConnState(), 0);
    Bytes h = Hpai();
    const Bytes req = DevMgmtConnectRequest(h);
    SendUdp(req);
    const Bytes a = Answer(m_nUdp);
    ASSERT_EQ(a.size(), 18u);
    ASSERT_EQ(a[7], 0);
    const std::uint8_t ch = a[6];
    Bytes state = {6, 0x10, 2, 7, 0, 16, ch, 0};
    state.insert(state.end(), h.begin(), h.end());
    SendUdp(state);
    EXPECT_EQ(ToHex(Answer(m_nUdp)), "061002080008" + ToHex({ch}) + "27");
    SendUdp(state);
    EXPECT_EQ(ToHex(Answer(m_nUdp)), "061002080008" + ToHex({ch}) + "27");
    Bytes descr = Hex("06100203000e");
    descr.insert(descr.end(), h.begin(), h.end());
    SendUdp(descr);
    const Bytes d = Answer(m_nUdp);
    ASSERT_EQ(d.size(), 74u);
    EXPECT_EQ(ToHex(Bytes(d.begin() + 66, d.end())), "08080100003727b0");
    Bytes disc = state;
    disc[3] = 9;
    SendUdp(disc);
    EXPECT_EQ(ToHex(Answer(m_nUdp)), "0610020a0008" + ToHex({ch}) + "00");
}

TEST_F(KnxIpServerTest, ConnectOtherTypeGets22)
{
    Bytes h = Hpai();
    Bytes req = Hex("06100205001a");
    req.insert(req.end(), h.begin(), h.end());
    req.insert(req.end(), h.begin(), h.end());
    Bytes cri = {4, 4, 2, 0};
    req.insert(req.end(), cri.begin(), cri.end());
    SendUdp(req);
    EXPECT_EQ(ToHex(Answer(m_nUdp)), "0610020600080022");
}

TEST_F(KnxIpServerTest, TcpSearchIsNotAnsweredExtendedSearchAndConnectionAre)
{
    const int t = ConnectTcp();
    WaitConnected(0);
    // Split across two writes, with the plain search in front.
    SendTcp(t, Hex("06100201000e08020000"));
    SendTcp(t, Hex("00000000"));
    SendTcp(t, Hex("0610020b000e0802000000000000"));
    EXPECT_EQ(ToHex(Answer(t)), std::string("0610020c005a08020000000000000000").substr(0, 28) + DIB_DEVICE +
                                    DIB_FAMILIES + DIB_MFR + DIB_EXT);
    EXPECT_THAT(m_trace.Take(), ::testing::HasSubstr("Search.Req: via TCP!"));

    SendTcp(t, Hex("061002050018080200000000000008020000000000000203"));
    const Bytes a = Answer(t);
    ASSERT_EQ(a.size(), 18u);
    EXPECT_EQ(ToHex(a), "061002060012" + ToHex({a[6]}) + "000802000000000000" "0203");
    // The RF link is closed here: the KNX side is down.
    SendTcp(t, Bytes{6, 0x10, 2, 7, 0, 16, a[6], 0, 8, 2, 0, 0, 0, 0, 0, 0});
    EXPECT_EQ(ToHex(Answer(t)), "061002080008" + ToHex({a[6]}) + "27");
    SendTcp(t, Bytes{6, 0x10, 2, 9, 0, 16, a[6], 0, 8, 2, 0, 0, 0, 0, 0, 0});
    EXPECT_EQ(ToHex(Answer(t)), "0610020a0008" + ToHex({a[6]}) + "00");
}

TEST_F(KnxIpServerTest, GarbageOnTcpClosesThatConnectionOnly)
{
    const int bad = ConnectTcp();
    WaitConnected(0);
    const int good = ConnectTcp();
    WaitConnected(1);
    SendTcp(bad, Hex("deadbeefdeadbeef"));
    // The device closes the connection and sends nothing on it.
    std::uint8_t buf[64];
    ssize_t n = -1;
    for (int i = 0; i < 500; ++i) {
        Pass();
        pollfd p{bad, POLLIN, 0};
        if (poll(&p, 1, 2) == 1) {
            n = recv(bad, buf, sizeof buf, 0);
            break;
        }
    }
    EXPECT_EQ(n, 0);
    EXPECT_THAT(m_trace.Take(), ::testing::HasSubstr("KnxIpBuf_GetBufferIn(): Protocol error"));
    SendTcp(good, Hex("061002030006"));
    // A description request over TCP needs a control HPAI: this one is ignored ...
    EXPECT_TRUE(Answer(good, 40).empty());
    SendTcp(good, Hex("06100203000e0802000000000000"));
    // ... and the next, complete one is answered.
    EXPECT_EQ(Answer(good).size(), 74u);
}

TEST_F(KnxIpServerTest, EleventhTcpClientIsRefusedTheFirstTenKeepWorking)
{
    for (std::uint8_t n = 0; n < 10; ++n) {
        ConnectTcp();
        WaitConnected(n);
    }
    const int eleventh = ConnectTcp();
    std::uint8_t buf[16];
    pollfd p{eleventh, POLLIN, 2000};
    ASSERT_EQ(poll(&p, 1, 2000), 1);
    EXPECT_EQ(recv(eleventh, buf, sizeof buf, 0), 0);
    EXPECT_THAT(m_trace.Take(), ::testing::HasSubstr("PfiIpSock_ListenThread(): No free handler thread"));
    SendTcp(m_tcp[9], Hex("06100203000e0802000000000000"));
    EXPECT_EQ(Answer(m_tcp[9]).size(), 74u);
    // A client that leaves frees its slot for the next one.
    close(m_tcp[3]);
    m_tcp[3] = -1;
    WaitUntilSlotFreed(3);
    EXPECT_FALSE(PfiIpSock_GetTcpConnectionState(3));
    ConnectTcp();
    WaitConnected(3);
}

// A client that has its answer usually asks again at once: a connection sent a frame is read
// again even where the last look saw no input, and only then.
TEST_F(KnxIpServerTest, ConnectionJustAnsweredIsReadAgainWithoutALook)
{
    const int t = ConnectTcp();
    WaitConnected(0);
    PfiIpSock_TakeStreams();
    const Bytes request = Hex("06100203000e0802000000000000");
    SendTcp(t, request);
    tcp_info sInfo{};
    socklen_t nLength = sizeof sInfo;
    for (int i = 0; i < 2000 && (getsockopt(t, IPPROTO_TCP, TCP_INFO, &sInfo, &nLength) != 0 || sInfo.tcpi_unacked != 0);
         ++i) {
        poll(nullptr, 0, 1);
    }
    ASSERT_EQ(sInfo.tcpi_unacked, 0u) << "the request is in the server's socket";
    PfiPwrMgm_ReadNoInput();
    EXPECT_EQ(PfiIpSock_TakeAnsweredStreams(), 0u) << "sent nothing since its last read";
    EXPECT_EQ(PfiIpSock_TakeStreams(), 0u) << "the look saw no input";
    EXPECT_EQ(KnxIpStrm_GetLength(0), 0u);
    PfiPwrMgm_ReadNoInput();
    const Bytes answer = Hex("0610020400080000");
    ASSERT_EQ(PfiIpSock_WriteTcp(answer.data(), static_cast<std::uint16_t>(answer.size()), 0), answer.size());
    EXPECT_EQ(PfiIpSock_TakeAnsweredStreams(), 1u) << "just answered: read again";
    EXPECT_EQ(KnxIpStrm_GetLength(0), request.size());
}

// A burst larger than a connection's stream is read in parts, as frames are cut from it: every
// request is answered, none dropped for want of room.
TEST_F(KnxIpServerTest, TcpBurstLargerThanItsStreamIsAnsweredWhole)
{
    const int t = ConnectTcp();
    WaitConnected(0);
    const Bytes request = Hex("06100203000e0802000000000000");
    constexpr std::size_t cnRequests = 200;
    Bytes burst;
    for (std::size_t i = 0; i < cnRequests; ++i) {
        burst.insert(burst.end(), request.begin(), request.end());
    }
    ASSERT_GT(burst.size(), std::size_t{KNXIP_STRM_SIZE});
    SendTcp(t, burst);
    std::size_t nReceived = 0;
    for (int i = 0; i < 3000 && nReceived < cnRequests * 74; ++i) {
        Pass();
        std::uint8_t pBuffer[4096];
        const ssize_t n = recv(t, pBuffer, sizeof pBuffer, MSG_DONTWAIT);
        nReceived += n > 0 ? static_cast<std::size_t>(n) : 0;
    }
    EXPECT_EQ(nReceived, cnRequests * 74) << "every DESCRIPTION_RESPONSE, 74 octets each";
    EXPECT_EQ(m_trace.Take().find("Buffer size not sufficient"), std::string::npos);
}

// TCP sends that the peer takes only in parts: frames of 500 octets numbered in octets 6
// and 7, written straight to the socket layer.
class KnxIpTcpSendTest : public KnxIpServerTest {
protected:
    static constexpr std::uint16_t FRAME_SIZE = 500;
    static Bytes Frame(int n)
    {
        Bytes f(FRAME_SIZE);
        for (std::size_t i = 0; i < f.size(); ++i) {
            f[i] = static_cast<std::uint8_t>(i * 7 + static_cast<std::size_t>(n));
        }
        const Bytes h = {6, 0x10, 2, 0x0C, FRAME_SIZE >> 8, FRAME_SIZE & 0xFF, static_cast<std::uint8_t>(n >> 8),
                         static_cast<std::uint8_t>(n)};
        std::copy(h.begin(), h.end(), f.begin());
        return f;
    }
    // A client whose receive buffer is small, so the device's sends fill up quickly.
    int ConnectSmallReceiver() { return ConnectTcp(4096); }
    // Reads until the peer closes or nMax octets came; bounded by a time-out per read.
    static Bytes ReadAll(int t, std::size_t nMax, std::size_t nChunk)
    {
        Bytes got;
        std::vector<std::uint8_t> buf(nChunk);
        while (got.size() < nMax) {
            pollfd p{t, POLLIN, 0};
            if (poll(&p, 1, 10000) != 1) {
                break;
            }
            const ssize_t n = recv(t, buf.data(), buf.size(), 0);
            if (n <= 0) {
                break;
            }
            got.insert(got.end(), buf.begin(), buf.begin() + n);
        }
        return got;
    }
};

// A peer that stops reading gets whole frames, then the connection is closed: the frame it
// cannot take is never followed by another.
TEST_F(KnxIpTcpSendTest, PeerThatStopsReadingIsClosedAfterWholeFrames)
{
    const int t = ConnectSmallReceiver();
    WaitConnected(0);
    PfiIpSock_SetTcpSendWaitMsForTest(20);
    int nWhole = 0;
    bool bRefused = false;
    for (int i = 0; i < 100000 && !bRefused; ++i) {
        const Bytes f = Frame(i);
        const std::uint16_t n = PfiIpSock_WriteTcp(f.data(), FRAME_SIZE, 0);
        if (n == FRAME_SIZE) {
            ++nWhole;
        } else {
            EXPECT_EQ(n, 0);
            bRefused = true;
        }
    }
    ASSERT_TRUE(bRefused);
    EXPECT_THAT(m_trace.Take(),
                ::testing::HasSubstr("PfiIpSock_WriteTcp(): peer does not take the frame, connection closed\n"));
    const Bytes got = ReadAll(t, static_cast<std::size_t>(nWhole + 2) * FRAME_SIZE, 65536);
    ASSERT_GE(got.size(), static_cast<std::size_t>(nWhole) * FRAME_SIZE);
    ASSERT_LT(got.size(), static_cast<std::size_t>(nWhole + 1) * FRAME_SIZE);
    for (int i = 0; i <= nWhole; ++i) {
        const Bytes f = Frame(i);
        const std::size_t nAt = static_cast<std::size_t>(i) * FRAME_SIZE;
        const std::size_t nHere = std::min<std::size_t>(FRAME_SIZE, got.size() - nAt);
        ASSERT_TRUE(std::equal(f.begin(), f.begin() + static_cast<std::ptrdiff_t>(nHere),
                               got.begin() + static_cast<std::ptrdiff_t>(nAt)))
            << "frame " << i;
    }
    // The connection ended: its slot is free again and further sends are refused.
    WaitUntilSlotFreed(0);
    EXPECT_FALSE(PfiIpSock_GetTcpConnectionState(0));
    const Bytes f = Frame(0);
    EXPECT_EQ(PfiIpSock_WriteTcp(f.data(), FRAME_SIZE, 0), 0);
}

// True while thread nTid waits in poll, as the kernel reports it.
bool IsWaitingInPoll(pid_t nTid)
{
    std::ifstream f("/proc/self/task/" + std::to_string(nTid) + "/syscall");
    long nCall = -1;
    f >> nCall;
#ifdef SYS_poll
    if (nCall == SYS_poll) {
        return true;
    }
#endif
    return nCall == SYS_ppoll;
}

// A peer that starts reading only once the device waits for it gets every frame whole and
// in order, however the socket cut the sends; nothing is refused.
TEST_F(KnxIpTcpSendTest, SlowReaderGetsEveryFrameWhole)
{
    const int t = ConnectSmallReceiver();
    WaitConnected(0);
    PfiIpSock_SetTcpSendWaitMsForTest(10000);
    // Twice the most that a socket may buffer for sending, so the device must wait.
    long nMin = 0, nDefault = 0, nMax = 0;
    std::ifstream("/proc/sys/net/ipv4/tcp_wmem") >> nMin >> nDefault >> nMax;
    const int nFrames = static_cast<int>(std::max(4000L, 2 * nMax / FRAME_SIZE));
    const pid_t nWriter = gettid();
    std::atomic<bool> bWritten{false};
    bool bSawWait = false;
    Bytes got;
    std::thread reader([&] {
        for (int i = 0; i < 20000 && !bWritten && !bSawWait; ++i) {
            bSawWait = IsWaitingInPoll(nWriter);
            poll(nullptr, 0, 1);
        }
        got = ReadAll(t, static_cast<std::size_t>(nFrames) * FRAME_SIZE, 997);
    });
    for (int i = 0; i < nFrames; ++i) {
        const Bytes f = Frame(i);
        EXPECT_EQ(PfiIpSock_WriteTcp(f.data(), FRAME_SIZE, 0), FRAME_SIZE) << "frame " << i;
    }
    bWritten = true;
    reader.join();
    // More than the socket holds was written, so the device had to wait for the reader.
    EXPECT_TRUE(bSawWait);
    ASSERT_EQ(got.size(), static_cast<std::size_t>(nFrames) * FRAME_SIZE);
    for (int i = 0; i < nFrames; ++i) {
        const Bytes f = Frame(i);
        ASSERT_TRUE(std::equal(f.begin(), f.end(), got.begin() + static_cast<std::ptrdiff_t>(i) * FRAME_SIZE))
            << "frame " << i;
    }
    EXPECT_EQ(m_trace.Take(), "");
    EXPECT_TRUE(PfiIpSock_GetTcpConnectionState(0));
}

TEST_F(KnxIpServerTest, ReopeningWithUnchangedSettingsKeepsTheSockets)
{
    EXPECT_TRUE(PfiIpSock_OpenSockets());
    Bytes req = Hex("06100203000e");
    Bytes h = Hpai();
    req.insert(req.end(), h.begin(), h.end());
    SendUdp(req);
    EXPECT_EQ(Answer(m_nUdp).size(), 74u);
}



// Every answer the server gives, over UDP and over TCP, decodes cleanly in Wireshark's
// KNXnet/IP dissector. The TCP requests are recorded too, so the stream is whole.
TEST_F(KnxIpServerTest, AnswersDecodeCleanlyInWireshark)
{
    if (std::system("command -v tshark >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "tshark is not installed";
    }
    const std::string sPath = m_dir.Path("answers.pcap");
    int nKnxFrames = 0;
    {
        Pcap pcap(sPath);
        Bytes h = Hpai();
        auto ask = [&](Bytes req) {
            SendUdp(req);
            const Bytes a = Answer(m_nUdp);
            EXPECT_FALSE(a.empty()) << ToHex(req);
            pcap.UdpFromDevice(a);
            ++nKnxFrames;
            return a;
        };
        Bytes search = Hex("06100201000e");
        search.insert(search.end(), h.begin(), h.end());
        ask(search);
        Bytes ext = Hex("0610020b0013");
        ext.insert(ext.end(), h.begin(), h.end());
        Bytes dibs = Hex("0504010806");
        ext.insert(ext.end(), dibs.begin(), dibs.end());
        ask(ext);
        Bytes descr = search;
        descr[3] = 3;
        ask(descr);
        const Bytes conn = DevMgmtConnectRequest(h);
        const Bytes connected = ask(conn);
        const std::uint8_t ch = connected.size() > 6 ? connected[6] : 0;
        ask(conn);
        Bytes state = {6, 0x10, 2, 7, 0, 16, ch, 0};
        state.insert(state.end(), h.begin(), h.end());
        ask(state);
        Bytes disc = state;
        disc[3] = 9;
        ask(disc);
        ask(state);
        Bytes tunnel = Hex("06100205001a");
        tunnel.insert(tunnel.end(), h.begin(), h.end());
        tunnel.insert(tunnel.end(), h.begin(), h.end());
        Bytes cri = {4, 4, 2, 0};
        tunnel.insert(tunnel.end(), cri.begin(), cri.end());
        ask(tunnel);

        // The same services over one TCP connection; HPAIs there name the TCP protocol.
        const int t = ConnectTcp();
        WaitConnected(0);
        pcap.TcpHandshake();
        auto askTcp = [&](const Bytes& req) {
            SendTcp(t, req);
            const Bytes a = Answer(t);
            EXPECT_FALSE(a.empty()) << ToHex(req);
            pcap.Tcp(false, req);
            pcap.Tcp(true, a);
            nKnxFrames += 2;
            return a;
        };
        askTcp(Hex("0610020b00130802000000000000" "0504010806"));
        askTcp(Hex("06100203000e0802000000000000"));
        const Bytes tcpConnected = askTcp(Hex("061002050018080200000000000008020000000000000203"));
        const std::uint8_t tch = tcpConnected.size() > 6 ? tcpConnected[6] : 0;
        askTcp(Hex("061002050018080200000000000008020000000000000203"));
        askTcp(Bytes{6, 0x10, 2, 7, 0, 16, tch, 0, 8, 2, 0, 0, 0, 0, 0, 0});
        askTcp(Bytes{6, 0x10, 2, 7, 0, 16, static_cast<std::uint8_t>(tch + 1), 0, 8, 2, 0, 0, 0, 0, 0, 0});
        askTcp(Bytes{6, 0x10, 2, 9, 0, 16, tch, 0, 8, 2, 0, 0, 0, 0, 0, 0});
        askTcp(Bytes{6, 0x10, 2, 9, 0, 16, tch, 0, 8, 2, 0, 0, 0, 0, 0, 0});
    }
    const std::string sCount = Shell("tshark -r " + sPath + " -Y kip 2>/dev/null | wc -l");
    EXPECT_EQ(std::atoi(sCount.c_str()), nKnxFrames) << Shell("tshark -r " + sPath);
    const std::string sBad =
        Shell("tshark -r " + sPath + " -Y '_ws.malformed || _ws.expert.severity >= 0x00600000' 2>/dev/null");
    EXPECT_EQ(sBad, "") << Shell("tshark -V -r " + sPath + " 2>&1 | grep -i -B3 -A3 'expert\\|malformed'");
}

TEST_F(KnxIpServerTest, CoreRequestWhilePendingIsBusyAndRoutingIsSilent)
{
    Bytes req = Hex("06100203000e");
    Bytes h = Hpai();
    req.insert(req.end(), h.begin(), h.end());
    TAG_CONN_DATA c{{127, 0, 0, 1}, m_nClientPort, {127, 0, 0, 1}, m_nPort, 17, 0, 1};
    TAG_KNX_IP_BUF sReq{};
    sReq.sConnData = c;
    std::memcpy(sReq.pBuffer, req.data(), req.size());
    sReq.nLength = static_cast<std::uint16_t>(req.size());
    // While an answer has not left, the next request is busy.
    KnxIpCore_OnUpFrame(&sReq);
    KnxIpCore_OnUpFrame(&sReq);
    EXPECT_THAT(m_trace.Take(), ::testing::HasSubstr("KnxIpCore_OnUpFrame() Busy"));
    EXPECT_EQ(Answer(m_nUdp).size(), 74u);
    EXPECT_TRUE(Answer(m_nUdp, 40).empty());
    // Requests queued together are taken in one pass, each answered before the next is read.
    for (int i = 0; i < 3; ++i) {
        KnxIpBuf_OnUpFrameKNXnetIP(&c, req.data(), static_cast<std::uint32_t>(req.size()));
    }
    KnxIpGen_Process();
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(ReceiveWhilePassing(m_nUdp, 40, 20, [] {}).size(), 74u) << "answer " << i;
    }
    EXPECT_TRUE(Answer(m_nUdp, 40).empty());
    SendUdp(Hex("061005300006"));
    EXPECT_TRUE(Answer(m_nUdp, 40).empty());
    EXPECT_EQ(m_trace.Take(), "");
}

TEST_F(KnxIpServerTest, TcpClientLeavingClosesItsDeviceManagementConnection)
{
    const int t = ConnectTcp();
    WaitConnected(0);
    SendTcp(t, Hex("061002050018080200000000000008020000000000000203"));
    const Bytes a = Answer(t);
    ASSERT_EQ(a.size(), 18u);
    close(t);
    m_tcp.clear();
    WaitUntilSlotFreed(0);
    Pass();
    // The one connection is free again: a UDP client gets it.
    Bytes h = Hpai();
    const Bytes req = DevMgmtConnectRequest(h);
    SendUdp(req);
    const Bytes b = Answer(m_nUdp);
    ASSERT_EQ(b.size(), 18u);
    EXPECT_EQ(b[7], 0);
}

struct IpConfigCase {
    const char* sName;
    std::uint8_t nMethod;
    std::uint8_t pIp[4];
    std::uint8_t pMask[4];
    std::uint8_t pDhcp[4];
    bool bValid;
};
class IpStackValidTest : public ::testing::TestWithParam<IpConfigCase> {};

TEST_P(IpStackValidTest, Validity)
{
    const IpConfigCase& k = GetParam();
    TAG_IP_SETTINGS s{};
    s.nIpAddrAssignment = k.nMethod;
    std::memcpy(s.pDeviceIpAddr, k.pIp, 4);
    std::memcpy(s.pSubnetMask, k.pMask, 4);
    std::memcpy(s.pDhcpIpAddr, k.pDhcp, 4);
    EXPECT_EQ(IpStack_ValidIpConfig(&s), k.bValid);
}

INSTANTIATE_TEST_SUITE_P(
    Configs, IpStackValidTest,
    ::testing::Values(IpConfigCase{"ManualGood", 1, {192, 168, 1, 10}, {255, 255, 255, 0}, {}, true},
                      IpConfigCase{"ManualZero", 1, {0, 0, 0, 0}, {255, 255, 255, 0}, {}, false},
                      IpConfigCase{"ManualLastZero", 1, {192, 168, 1, 0}, {255, 255, 255, 0}, {}, false},
                      IpConfigCase{"ManualNoMask", 1, {192, 168, 1, 10}, {0, 0, 0, 0}, {}, false},
                      IpConfigCase{"DhcpGood", 4, {192, 168, 1, 10}, {255, 0, 0, 0}, {192, 168, 1, 1}, true},
                      IpConfigCase{"DhcpNoServer", 4, {192, 168, 1, 10}, {255, 0, 0, 0}, {}, false},
                      IpConfigCase{"LinkLocalGood", 8, {169, 254, 3, 4}, {255, 255, 0, 0}, {}, true},
                      IpConfigCase{"LinkLocalOther", 8, {10, 254, 3, 4}, {255, 255, 0, 0}, {}, false},
                      IpConfigCase{"LinkLocalZeroX", 8, {169, 254, 0, 4}, {255, 255, 0, 0}, {}, false},
                      IpConfigCase{"NoMethod", 0, {192, 168, 1, 10}, {255, 255, 255, 0}, {}, false}),
    [](const auto& info) { return std::string(info.param.sName); });

TEST(IpStackDiff, MethodsWithoutCommonBitOrAnyAddressDiffer)
{
    TAG_IP_SETTINGS a{};
    a.nIpAddrAssignment = 1;
    a.pDeviceIpAddr[0] = 10;
    TAG_IP_SETTINGS b = a;
    EXPECT_FALSE(IpStack_DiffIpConfigs(&a, &b));
    b.nIpAddrAssignment = 5;
    EXPECT_FALSE(IpStack_DiffIpConfigs(&a, &b));
    b.nIpAddrAssignment = 4;
    EXPECT_TRUE(IpStack_DiffIpConfigs(&a, &b));
    b = a;
    b.pGatewayIpAddr[3] = 1;
    EXPECT_TRUE(IpStack_DiffIpConfigs(&a, &b));
}

// Multicast search in a network namespace of its own whose only interface is lo, set up
// for multicast there; the host's interfaces are never touched. Runs in a child process.
int MulticastSearchInChild()
{
    if (const int nNamespace = EnterLoopbackOnlyNamespace(); nNamespace != 0) {
        return nNamespace;
    }
    MemTestDir dir;
    PfiTm_UseManualClockForTest(0xFFFFFFF0u);
    FwkTm_Init();
    KnxRam_Close();
    if (!KnxMem_Init()) {
        return 3;
    }
    CommandLine args{"vardod", "interface", "lo"};
    FwkArgs_Init(args.Argc(), args.Argv());
    PfiIpSock_SetPortForTest(3671);
    IpStack_Init();
    KnxIpGen_Init();
    PfiTm_AdvanceMsForTest(1001);
    IpStack_Process();
    std::uint16_t nPort = 0;
    const int u = BindLoopbackUdp(&nPort);
    ip_mreqn m{};
    m.imr_ifindex = static_cast<int>(if_nametoindex("lo"));
    setsockopt(u, IPPROTO_IP, IP_MULTICAST_IF, &m, sizeof m);
    const Bytes req = {6, 0x10, 2, 1, 0, 14, 8, 1, 127, 0, 0, 1, static_cast<std::uint8_t>(nPort >> 8),
                       static_cast<std::uint8_t>(nPort)};
    sockaddr_in g{};
    g.sin_family = AF_INET;
    g.sin_addr.s_addr = inet_addr("224.0.23.12");
    g.sin_port = htons(3671);
    // An empty datagram first: the system-setup thread drops it and serves the search after it.
    if (sendto(u, req.data(), 0, 0, reinterpret_cast<sockaddr*>(&g), sizeof g) != 0) {
        return 9;
    }
    if (sendto(u, req.data(), req.size(), 0, reinterpret_cast<sockaddr*>(&g), sizeof g) < 0) {
        return 4;
    }
    for (int i = 0; i < 1000; ++i) {
        IpStack_Process();
        KnxIpGen_Process();
        pollfd p{u, POLLIN, 0};
        if (poll(&p, 1, 2) == 1) {
            std::uint8_t buf[600];
            const ssize_t nGot = recv(u, buf, sizeof buf, 0);
            if (nGot != 82 || buf[3] != 2) {  // search answer with the manufacturer block
                return 5;
            }
            break;
        }
        if (i == 999) {
            return 6;
        }
    }
    // A datagram from the device's own address and port is its own echo: not answered.
    const int own = socket(AF_INET, SOCK_DGRAM, 0);
    const int nOne = 1;
    setsockopt(own, SOL_SOCKET, SO_REUSEADDR, &nOne, sizeof nOne);
    sockaddr_in o{};
    o.sin_family = AF_INET;
    o.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    o.sin_port = htons(3671);
    if (bind(own, reinterpret_cast<sockaddr*>(&o), sizeof o) != 0) {
        return 7;
    }
    setsockopt(own, IPPROTO_IP, IP_MULTICAST_IF, &m, sizeof m);
    sendto(own, req.data(), req.size(), 0, reinterpret_cast<sockaddr*>(&g), sizeof g);
    for (int i = 0; i < 100; ++i) {
        IpStack_Process();
        KnxIpGen_Process();
        pollfd p{u, POLLIN, 0};
        if (poll(&p, 1, 2) == 1) {
            return 8;
        }
    }
    PfiIpSock_CloseSockets();
    return 0;
}

TEST(KnxIpMulticast, SearchOnTheSystemSetupGroupIsAnswered)
{
    const int nStatus = RunInForkedChild(MulticastSearchInChild);
    if (nStatus == 77) {
        GTEST_SKIP() << "no private network namespace allowed here";
    }
    EXPECT_EQ(nStatus, 0);
}

// No descriptor left for an accepted connection: the listening thread traces the failure and
// keeps trying, and serves the client once descriptors are free again. In a child process of
// its own, where no other thread shares the descriptor limit.
int FailedAcceptsInChild()
{
    MemTestDir dir;
    TraceCapture trace;
    PfiTm_UseManualClockForTest(0xFFFFFFF0u);
    FwkTm_Init();
    KnxRam_Close();
    if (!KnxMem_Init()) {
        return 2;
    }
    CommandLine args{"vardod", "interface", "lo"};
    FwkArgs_Init(args.Argc(), args.Argv());
    const std::uint16_t nPort = FreePort();
    PfiIpSock_SetPortForTest(nPort);
    IpStack_Init();
    KnxIpGen_Init();
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(nPort);
    // A first client is served before: the threads' starts are done with.
    const int nFirst = socket(AF_INET, SOCK_STREAM, 0);
    if (connect(nFirst, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        return 7;
    }
    for (int i = 0; i < 2000 && !PfiIpSock_GetTcpConnectionState(0); ++i) {
        poll(nullptr, 0, 1);
    }
    close(nFirst);
    WaitUntilSlotFreed(0);
    const int t = socket(AF_INET, SOCK_STREAM, 0);
    NoFreeDescriptors none(t);
    const int nConnected = connect(t, reinterpret_cast<sockaddr*>(&a), sizeof a);
    std::string sTrace;
    for (int i = 0; i < 2000 && sTrace.find("Accepting connection failed") == std::string::npos; ++i) {
        poll(nullptr, 0, 1);
        sTrace = TraceCapture::Peek();
    }
    const bool bLimited = none.Set();
    none.Release();
    if (!bLimited || nConnected != 0) {
        return 3;
    }
    if (sTrace.find("PfiIpSock_ListenThread(): Accepting connection failed: ") == std::string::npos) {
        return 4;
    }
    for (int i = 0; i < 2000 && !PfiIpSock_GetTcpConnectionState(0); ++i) {
        poll(nullptr, 0, 1);
    }
    if (!PfiIpSock_GetTcpConnectionState(0)) {
        return 5;  // the client was not served
    }
    if (trace.Take().find("PfiIpSock_ListenThread(): ending") != std::string::npos) {
        return 6;
    }
    close(t);
    PfiIpSock_CloseSockets();
    return 0;
}

TEST(KnxIpAccept, ListenerOutlastsFailedAccepts)
{
    EXPECT_EQ(RunInChild(FailedAcceptsInChild), 0);
}

// Stored high octet first at 0x2738D (see the memory description); the device information
// carries the octet at 0x2738E first.
TEST_F(KnxIpServerTest, ProjectIdentifierGoesOutInTheReverseOfItsStoredOrder)
{
    const std::uint8_t pId[] = {0x12, 0x34};
    ASSERT_TRUE(KnxMem_WriteArea(0x2738D, pId, 2));
    Bytes req = Hex("06100203000e");
    Bytes h = Hpai();
    req.insert(req.end(), h.begin(), h.end());
    SendUdp(req);
    const Bytes a = Answer(m_nUdp);
    ASSERT_EQ(a.size(), 74u);
    EXPECT_EQ(a[6 + 6], 0x34);
    EXPECT_EQ(a[6 + 7], 0x12);
}

TEST(KnxIpDevMgm, ChannelZeroIsNeverHandedOut)
{
    KnxIpConn_Init();
    KnxIpDevMgm_Init();
    for (int n = 0; n < 254; ++n) {
        KnxIpConn_GetNewChannelId();
    }
    TAG_HPAI h{};
    TAG_CONNECTION* p = KnxIpDevMgm_OpenConn(&h, &h);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->nChannelId, 255);
    EXPECT_EQ(KnxIpDevMgm_OpenConn(&h, &h), nullptr);
    KnxIpDevMgm_CloseConn(p);
    p = KnxIpDevMgm_OpenConn(&h, &h);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->nChannelId, 1);
    EXPECT_EQ(KnxIpDevMgm_FindConn(1), p);
    EXPECT_EQ(KnxIpDevMgm_FindConn(0), nullptr);
}

TEST_F(KnxIpServerTest, SoftStartClosesEveryTcpClientAndSendsNothingFurther)
{
    const int t = ConnectTcp();
    WaitConnected(0);
    SendTcp(t, Hex("06100203000e0802000000000000"));
    EXPECT_EQ(Answer(t).size(), 74u);
    EXPECT_EQ(SoftStartAndRead(t), 0);
}

// A soft start closes the clients there are; clients that connect afterwards, to slots that
// were empty then, are served.
TEST_F(KnxIpServerTest, ClientsAfterASoftStartAreServed)
{
    const int t = ConnectTcp();
    WaitConnected(0);
    ASSERT_EQ(SoftStartAndRead(t), 0);
    WaitUntilSlotFreed(0);
    Pass();
    const int first = ConnectTcp();
    WaitConnected(0);
    const int second = ConnectTcp();
    WaitConnected(1);
    SendTcp(first, Hex("06100203000e0802000000000000"));
    EXPECT_EQ(Answer(first).size(), 74u);
    SendTcp(second, Hex("06100203000e0802000000000000"));
    EXPECT_EQ(Answer(second).size(), 74u);
}

// A stored TTL the kernel refuses (written into memory directly, say) leaves the unicast socket
// open with the default TTL, so UDP clients are still answered.
TEST_F(KnxIpServerTest, StoredTtlZeroFallsBackToTheDefault)
{
    ASSERT_TRUE(KnxMem_WriteByte(0x27360, 0));
    ASSERT_TRUE(IpStack_Init());
    PfiTm_AdvanceMsForTest(1001);
    IpStack_Process();
    EXPECT_THAT(m_trace.Take(), ::testing::HasSubstr("stored TTL 0 cannot be used, using 16"));
    Bytes req = Hex("06100203000e");
    const Bytes h = Hpai();
    req.insert(req.end(), h.begin(), h.end());
    SendUdp(req);
    EXPECT_EQ(Answer(m_nUdp).size(), 74u);
}

// A close request belongs to the connection it was made for: one that ends by itself takes
// the request with it, and the next client in its slot is served.
TEST_F(KnxIpServerTest, ACloseRequestIsNotLeftToTheNextClientInTheSlot)
{
    const int a = ConnectTcp();
    WaitConnected(0);
    KnxIpGen_Restart();
    close(a);
    m_tcp.clear();
    WaitUntilSlotFreed(0);
    const int b = ConnectTcp();
    WaitConnected(0);
    SendTcp(b, Hex("06100203000e0802000000000000"));
    EXPECT_EQ(Answer(b).size(), 74u);
}

// What arrives while the stack restarts stays queued, on the same socket, and is answered
// after the restart: here a DISCONNECT_REQUEST for a channel nobody holds (0x21).
TEST_F(KnxIpServerTest, FramesQueuedDuringASoftStartAreAnsweredAfterIt)
{
    Bytes disc = {6, 0x10, 2, 9, 0, 16, 7, 0};
    const Bytes h = Hpai();
    disc.insert(disc.end(), h.begin(), h.end());
    SendUdp(disc);
    for (int i = 0; i < 2000 && UdpSocketBacklog(m_nPort) == 0; ++i) {
        poll(nullptr, 0, 1);
    }
    PfiIpSock_TakeDatagrams();
    ASSERT_TRUE(KnxIpBuf_IsBufferInUsed());
    KnxIpGen_Restart();
    IpStack_Restart();
    SendUdp(disc);
    EXPECT_EQ(ToHex(Answer(m_nUdp)), "0610020a00080721");
    EXPECT_EQ(ToHex(Answer(m_nUdp)), "0610020a00080721");
}

// A soft start tells a TCP tool of the reset and ends its connection with DISCONNECT_REQUEST;
// its TCP connection stays for the answer and the next connect.
TEST_F(KnxIpServerTest, SoftStartEndsATcpToolsConnectionWithADisconnectRequest)
{
    const int t = ConnectTcp();
    WaitConnected(0);
    const Bytes conn = Hex("061002050018080200000000000008020000000000000203");
    SendTcp(t, conn);
    const Bytes a = Answer(t);
    ASSERT_EQ(a.size(), 18u);
    const std::uint8_t ch = a[6];
    HostTakes();
    KnxIpGen_Restart();
    const std::uint8_t pResetInd[] = {1, 0xF0};
    EXPECT_EQ(KnxIpDevMgm_Write(pResetInd), 0);
    IpStack_Restart();
    Bytes got = Answer(t);
    if (got.size() == 11) {
        const Bytes more = Answer(t);
        got.insert(got.end(), more.begin(), more.end());
    }
    const std::string sCh = ToHex({ch});
    EXPECT_EQ(ToHex(got), "06100310000b04" + sCh + "0000f0" + "061002090010" + sCh + "000802000000000000");
    EXPECT_FALSE(KnxIpDevMgm_IsConnected());
    SendTcp(t, Bytes{6, 0x10, 2, 0x0A, 0, 8, ch, 0});
    SendTcp(t, conn);
    const Bytes again = Answer(t);
    ASSERT_EQ(again.size(), 18u);
    EXPECT_EQ(again[7], 0);
    EXPECT_EQ(m_trace.Take().find("Unknown request"), std::string::npos);
}

// Random core, device-management and unknown frames with well-formed headers and random
// bodies, straight into the buffers; answers are taken out of the send buffer and never sent,
// since their HPAIs name arbitrary hosts. The server must survive and answer afterwards.
TEST_F(KnxIpServerTest, RandomFramesAreSurvived)
{
    std::uint32_t nSeed = 12345;
    auto next = [&]() {
        nSeed = nSeed * 1103515245u + 12345u;
        return static_cast<std::uint8_t>(nSeed >> 16);
    };
    std::uint8_t pIpMsg[IPMSG_SIZE];
    for (int i = 0; i < 3000; ++i) {
        Bytes f(static_cast<std::size_t>(6 + next() % 60));
        for (auto& b : f) {
            b = next();
        }
        f[0] = 6;
        f[1] = 0x10;
        f[2] = static_cast<std::uint8_t>(next() % 4 == 0 ? next() : 2 + next() % 2);
        f[3] = static_cast<std::uint8_t>(next() % 14);
        f[4] = 0;
        f[5] = static_cast<std::uint8_t>(next() % 8 == 0 ? next() : f.size());
        if (next() % 2 == 0 && f.size() >= 14) {
            f[6] = 8;
            f[7] = 1;
        }
        TAG_CONN_DATA c{{127, 0, 0, 1}, 40000, {224, 0, 23, 12}, m_nPort, 17, 0,
                        static_cast<std::uint8_t>(next() % 2 == 0 ? 1 : 3)};
        KnxIpBuf_OnUpFrameKNXnetIP(&c, f.data(), static_cast<std::uint32_t>(f.size()));
        KnxIpGen_Process();
        KnxIpGen_Process();
        HostTakes();
        KnxIpBuf_GetDownFrameViaUdp(pIpMsg);
    }
    // Whatever is still pending goes, then a good request is answered.
    for (int i = 0; i < 4; ++i) {
        KnxIpGen_Process();
        HostTakes();
        KnxIpBuf_GetDownFrameViaUdp(pIpMsg);
    }
    // Nothing addressed to those hosts may be left for the sockets.
    ASSERT_FALSE(KnxIpGen_CheckPendingJobs());
    m_trace.Take();
    Bytes req = Hex("06100203000e");
    Bytes h = Hpai();
    req.insert(req.end(), h.begin(), h.end());
    SendUdp(req);
    EXPECT_EQ(Answer(m_nUdp).size(), 74u);
}

}  // namespace
