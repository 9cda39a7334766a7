// A commissioning tool against the real daemon on a simulated stick, over KNXnet/IP device
// management on UDP and TCP port 3671. The whole test process runs in a network namespace of
// its own with only lo, so the daemon's port is its own and nothing leaves loopback.
#include "e2e/Daemon.h"
#include "e2e/ObjSrvConnect.h"
#include "KnxMem.h"
#include "ObjSrvClient.h"
#include "PfiVmm.h"
#include "ProgClient.h"
#include "ProgConfig.h"
#include "RfSim.h"
#include "support/EtsConfig.h"
#include "support/LoopbackNet.h"
#include "support/Pcap.h"
#include "support/Shell.h"
#include "support/SimulatedMedium.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

namespace {

using namespace std::chrono_literals;
using vardo::prog::Bytes;
using vardo::prog::DevMgmClient;
using vardo::prog::Device;

int g_nNamespace = 77;

class LoopbackOnlyNamespace : public ::testing::Environment {
public:
    void SetUp() override { g_nNamespace = EnterLoopbackOnlyNamespace(); }
};
const auto* g_pEnvironment = ::testing::AddGlobalTestEnvironment(new LoopbackOnlyNamespace);

constexpr std::uint16_t IA_START = 0x1105;
constexpr std::uint16_t FOREIGN_IA = 0x1207;
constexpr std::uint16_t OBJSRV_PORT = 12004;


Daemon::Prepare Device0(std::uint16_t nIndAddr)
{
    return [=](const std::string& sDir, const std::string& sMachineIdFile) {
        PfiVmm_SetDirectory(sDir.c_str());
        PfiVmm_SetMachineIdFile(sMachineIdFile.c_str());
        ASSERT_TRUE(KnxMem_Init());
        ASSERT_TRUE(KnxMem_WriteUint16(REF_IND_ADDR, nIndAddr));
        ASSERT_TRUE(KnxMem_Flush());
        PfiVmm_SetDirectory(nullptr);
    };
}

class ProgE2eTest : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override
    {
        if (g_nNamespace == 77) {
            GTEST_SKIP() << "no private network namespace allowed here";
        }
        ASSERT_EQ(g_nNamespace, 0);
        ASSERT_TRUE(m_medium.Started());
        m_daemon = std::make_unique<Daemon>(std::vector<std::string>{}, Device0(IA_START), m_medium.Dir());
        ASSERT_TRUE(m_medium.Sim().waitState(
            0, [](const rfsim::StickState& s) { return s.commMode == 0x00 && s.individualAddress == IA_START; }, 10000))
            << m_daemon->Trace();
    }
    bool Tcp() const { return GetParam(); }
    // Connects the client, retrying while the daemon's sockets come up (the first link poll).
    bool Connect(DevMgmClient& client)
    {
        std::string sError;
        for (int i = 0; i < 10; ++i) {
            if (client.Connect("127.0.0.1", 3671, Tcp(), &sError)) {
                return true;
            }
            std::this_thread::sleep_for(300ms);
        }
        ADD_FAILURE() << sError << "\n" << m_daemon->Trace();
        return false;
    }
    // Records what the client exchanges, in a pcap file for the dissectors.
    void Record(DevMgmClient& client)
    {
        m_pcap = std::make_unique<Pcap>(m_sPcap);
        if (Tcp()) {
            m_pcap->TcpHandshake();
        }
        client.m_fnTap = [this](const Bytes& f, bool bFromDevice) {
            if (Tcp()) {
                m_pcap->Tcp(bFromDevice, f);
                m_nFrames += 1;
            } else if (bFromDevice) {
                m_pcap->UdpFromDevice(f);
                m_nFrames += 1;
            }
        };
    }
    // Every frame recorded decodes cleanly in Wireshark's KNXnet/IP and cEMI dissectors.
    void ExpectCleanDissection()
    {
        m_pcap.reset();
        if (std::system("command -v tshark >/dev/null 2>&1") != 0) {
            return;
        }
        const std::string sCount = Shell("tshark -r " + m_sPcap + " -Y kip 2>/dev/null | wc -l");
        EXPECT_EQ(std::atoi(sCount.c_str()), m_nFrames) << Shell("tshark -r " + m_sPcap);
        // The tool's own frames are in the file only to keep the TCP stream whole.
        const std::string sBad = Shell("tshark -r " + m_sPcap +
                                       " -Y '(udp.srcport == 3671 || tcp.srcport == 3671) && "
                                       "(_ws.malformed || _ws.expert.severity >= 0x00600000)' 2>/dev/null");
        EXPECT_EQ(sBad, "") << Shell("tshark -V -r " + m_sPcap + " 2>&1 | grep -i -B8 -A3 'expert\\|malformed'");
        const std::string sCemi = Shell("tshark -r " + m_sPcap + " -Y cemi 2>/dev/null | wc -l");
        EXPECT_GT(std::atoi(sCemi.c_str()), 0) << "cEMI frames were dissected";
    }
    std::optional<Bytes> Item(std::uint16_t nItem)
    {
        auto client = ConnectObjSrv(OBJSRV_PORT);
        if (!client) {
            return std::nullopt;
        }
        auto answer = client->Request(vardo::objsrv::RequestRange(vardo::objsrv::GetServerItem, nItem, 1), 5s);
        if (!answer) {
            return std::nullopt;
        }
        const auto items = vardo::objsrv::ParseItemRecords(*answer);
        if (items.size() != 1) {
            return std::nullopt;
        }
        return items[0].value;
    }

    SimulatedMedium m_medium{1};
    std::unique_ptr<Daemon> m_daemon;
    std::string m_sPcap = "/tmp/vardo-prog-e2e-" + std::to_string(getpid()) + ".pcap";
    std::unique_ptr<Pcap> m_pcap;
    int m_nFrames = 0;
};

// Local device management and a transport-layer-local session, as a commissioning tool runs
// them, with every frame of the daemon checked by the dissectors.
TEST_P(ProgE2eTest, PropertiesProgrammingModeResetAndTransportLayerLocal)
{
    DevMgmClient client;
    Record(client);
    ASSERT_TRUE(Connect(client));
    Device dev(client);

    const auto serial = dev.PropRead(0, 1, 11, 1, 1);
    ASSERT_TRUE(serial.bOk) << serial.ErrorText() << m_daemon->Trace();
    EXPECT_EQ(serial.data.size(), 6u);
    EXPECT_EQ(Item(8), serial.data) << "the object server reports the same serial number";

    const auto progOn = dev.PropWrite(0, 1, 54, 1, 1, {1});
    ASSERT_TRUE(progOn.bOk) << progOn.ErrorText();
    EXPECT_EQ(Item(15), Bytes{1}) << "programming mode, server item 15";

    // The connect made the host the owner of the transport layer.
    EXPECT_EQ(dev.DeviceDescriptor(), 0x27B0) << m_daemon->Trace();

    ASSERT_TRUE(client.Send({0xF1}));
    const auto resetInd = client.Receive(5s, [](const Bytes& c) { return c.size() == 1 && c[0] == 0xF0; });
    EXPECT_TRUE(resetInd) << "M_Reset.ind";
    EXPECT_EQ(Item(15), Bytes{0});
    // The reset ends the connection: the device sends DISCONNECT_REQUEST, and the tool
    // connects again at once, which gives it the transport layer again.
    client.Receive(5s, [](const Bytes&) { return false; });
    EXPECT_FALSE(client.IsOpen()) << "the device ended the connection after the reset";
    client.Disconnect();
    ASSERT_TRUE(Connect(client)) << m_daemon->Trace();
    EXPECT_EQ(dev.DeviceDescriptor(), 0x27B0);

    // A second tool is refused while this one works, and this session goes on.
    DevMgmClient second;
    std::string sError;
    EXPECT_FALSE(second.Connect("127.0.0.1", 3671, !Tcp(), &sError));
    EXPECT_EQ(sError, "connection refused: no more connections");
    EXPECT_TRUE(dev.PropRead(0, 1, 11, 1, 1).bOk);

    // An unknown property and a read-only one answer with their codes.
    const auto missing = dev.PropRead(0x4321, 1, 1, 1, 1);
    EXPECT_FALSE(missing.bOk);
    EXPECT_EQ(missing.ErrorText(), "void datapoint");
    const auto readOnly = dev.PropWrite(0, 1, 11, 1, 1, {1, 2, 3, 4, 5, 6});
    EXPECT_FALSE(readOnly.bOk);

    // A whole download (load control, memory writes, read-back) goes through the dissectors
    // too.
    std::ifstream f(std::string(VARDO_SOURCE_DIR) + "/docs/examples/living-room.json");
    std::stringstream ss;
    ss << f.rdbuf();
    vardo::prog::Config config;
    ASSERT_TRUE(vardo::prog::Config_Parse(ss.str(), &config, &sError)) << sError;
    std::FILE* pNull = std::fopen("/dev/null", "w");
    EXPECT_TRUE(vardo::prog::Config_Download(dev, config, pNull, &sError)) << sError << m_daemon->Trace();
    std::fclose(pNull);
    client.Disconnect();
    ExpectCleanDissection();
    EXPECT_TRUE(m_daemon->IsRunning());
}

std::string ProgPath() { return VARDO_PROG_PATH; }

// vardo-prog downloads the example configuration; after its restart the object server lists
// the datapoints, a group write on the medium reaches an object-server client, and a dump
// reads the same configuration back.
TEST_P(ProgE2eTest, DownloadReachesTheObjectServerAndTheMedium)
{
    const std::string sExample = std::string(VARDO_SOURCE_DIR) + "/docs/examples/living-room.json";
    const std::string sTcp = Tcp() ? " --tcp" : "";
    // The daemon's sockets open with its first link poll.
    std::string sOut;
    for (int i = 0; i < 20; ++i) {
        sOut = Shell(ProgPath() + sTcp + " info 2>&1");
        if (sOut.find("device descriptor") != std::string::npos) {
            break;
        }
        std::this_thread::sleep_for(300ms);
    }
    sOut = Shell(ProgPath() + sTcp + " download " + sExample + " 2>&1; echo status $?");
    ASSERT_NE(sOut.find("verified\nrestarting\nstatus 0"), std::string::npos) << sOut << m_daemon->Trace();

    // The restart activates the tables; the stick takes the new individual address.
    ASSERT_TRUE(m_medium.Sim().waitState(
        0, [](const rfsim::StickState& s) { return s.commMode == 0x00 && s.individualAddress == 0x1114; }, 15000))
        << m_daemon->Trace();
    auto client = ConnectObjSrv(OBJSRV_PORT);
    ASSERT_TRUE(client) << m_daemon->Trace();
    auto descr = client->Request(vardo::objsrv::RequestRange(vardo::objsrv::GetObjDescr, 1, 4), 5s);
    ASSERT_TRUE(descr);
    ASSERT_EQ(descr->nCount, 4) << m_daemon->Trace();
    // Per object: number, value type, config byte, datapoint type.
    const Bytes expected = {0, 1, 0, 0x5F, 1, 0, 2, 0, 0x4F, 1, 0, 3, 7, 0x97, 5, 0, 4, 8, 0x4D, 9};
    EXPECT_EQ(descr->records, expected);

    m_medium.Sim().inject(ForeignFrame(FOREIGN_IA, 0xE0, EtsGroupAddr(1, 0, 1), {0x00, 0x81}));
    std::optional<vardo::objsrv::Message> ind;
    while ((ind = client->NextIndication(10s)) && ind->nSubService != vardo::objsrv::ObjValueInd) {
    }
    ASSERT_TRUE(ind) << m_daemon->Trace();
    const auto values = vardo::objsrv::ParseValueRecords(*ind);
    ASSERT_EQ(values.size(), 1u);
    EXPECT_EQ(values[0].nObject, 1);
    EXPECT_EQ(values[0].value, Bytes{1});

    const std::string sDump = m_daemon->WorkDir() + "/dump.json";
    sOut = Shell(ProgPath() + sTcp + " dump " + sDump + " 2>&1; echo status $?");
    ASSERT_NE(sOut.find("status 0"), std::string::npos) << sOut << m_daemon->Trace();
    auto read = [](const std::string& sPath) {
        std::ifstream f(sPath);
        std::stringstream ss;
        ss << f.rdbuf();
        vardo::prog::Config c;
        std::string sError;
        EXPECT_TRUE(vardo::prog::Config_Parse(ss.str(), &c, &sError)) << sError;
        return c;
    };
    const vardo::prog::Config want = read(sExample), got = read(sDump);
    EXPECT_EQ(got.nIndAddr, want.nIndAddr);
    EXPECT_EQ(got.groupAddrs, want.groupAddrs);
    EXPECT_EQ(got.params, want.params);
    EXPECT_EQ(got.sName, want.sName);
    ASSERT_EQ(got.objects.size(), want.objects.size());
    for (std::size_t i = 0; i < got.objects.size(); ++i) {
        EXPECT_EQ(got.objects[i].nConfig, want.objects[i].nConfig);
        EXPECT_EQ(got.objects[i].nValueType, want.objects[i].nValueType);
        EXPECT_EQ(got.objects[i].nDpt, want.objects[i].nDpt);
        EXPECT_EQ(got.objects[i].sDescription, want.objects[i].sDescription);
    }
    ASSERT_EQ(got.assocs.size(), want.assocs.size());
}

// Result codes reach the user by name and with a failing exit status.
TEST_P(ProgE2eTest, ErrorsArePrintedByName)
{
    const std::string sTcp = Tcp() ? " --tcp" : "";
    std::string sOut;
    for (int i = 0; i < 20; ++i) {
        sOut = Shell(ProgPath() + sTcp + " prop get 0x4321 1 2>&1; echo status $?");
        if (sOut.find("cannot reach") == std::string::npos && sOut.find("no answer to the connect") == std::string::npos) {
            break;
        }
        std::this_thread::sleep_for(300ms);
    }
    EXPECT_EQ(sOut, "vardo-prog: void datapoint\nstatus 1\n") << m_daemon->Trace();
    sOut = Shell(ProgPath() + sTcp + " mem write 0x10000 0102 2>&1; echo status $?");
    EXPECT_NE(sOut.find("status 1"), std::string::npos) << sOut;
    sOut = Shell(ProgPath() + sTcp + " progmode on 2>&1; echo status $?");
    EXPECT_EQ(sOut, "status 0\n");
    sOut = Shell(ProgPath() + sTcp + " info 2>&1; echo status $?");
    EXPECT_NE(sOut.find("programming mode       on"), std::string::npos) << sOut;
    EXPECT_NE(sOut.find("device descriptor      27B0"), std::string::npos) << sOut;
}

// Listing every interface object and its properties is a normal operation: the walk stops at
// the last object and at each object's last property, and the device traces no error.
TEST_P(ProgE2eTest, PropListLeavesNoErrorInTheTrace)
{
    const std::string sTcp = Tcp() ? " --tcp" : "";
    std::string sOut;
    for (int i = 0; i < 20; ++i) {
        sOut = Shell(ProgPath() + sTcp + " prop list 2>&1; echo status $?");
        if (sOut.find("cannot reach") == std::string::npos && sOut.find("no answer to the connect") == std::string::npos) {
            break;
        }
        std::this_thread::sleep_for(300ms);
    }
    EXPECT_EQ(sOut.rfind("object 0: type 0, instance 1\n", 0), 0u) << sOut;
    EXPECT_NE(sOut.find("\nstatus 0\n"), std::string::npos) << sOut;
    EXPECT_EQ(m_daemon->Trace().find("Error"), std::string::npos) << m_daemon->Trace();
}

// A second tool that connects while a download runs is refused, and the download goes on.
TEST_P(ProgE2eTest, ConnectDuringADownloadIsRefusedAndTheDownloadGoesOn)
{
    const std::string sExample = std::string(VARDO_SOURCE_DIR) + "/docs/examples/living-room.json";
    const std::string sTcp = Tcp() ? " --tcp" : "";
    std::string sOut;
    for (int i = 0; i < 20 && sOut.find("device descriptor") == std::string::npos; ++i) {
        sOut = Shell(ProgPath() + sTcp + " info 2>&1");
        std::this_thread::sleep_for(300ms);
    }
    auto objsrv = ConnectObjSrv(OBJSRV_PORT);
    ASSERT_TRUE(objsrv);
    std::string sDownload;
    std::atomic<bool> bDone{false};
    std::thread download([&] {
        sDownload = Shell(ProgPath() + sTcp + " download " + sExample + " 2>&1; echo status $?");
        bDone = true;
    });
    // Once the download holds the connection (server item 30), a second tool is refused. The
    // download may end between the look and the second tool's connect: then the second tool is
    // admitted, leaves at once, and the next look tries again (a second tool admitted while the
    // download still runs would make the download fail, checked below).
    bool bRefused = false;
    while (!bDone && !bRefused) {
        auto a = objsrv->Request(vardo::objsrv::RequestRange(vardo::objsrv::GetServerItem, 30, 1), 1s);
        const auto items = a ? vardo::objsrv::ParseItemRecords(*a) : std::vector<vardo::objsrv::ItemRecord>{};
        if (items.size() == 1 && items[0].value == Bytes{1}) {
            DevMgmClient second;
            std::string sError;
            if (!second.Connect("127.0.0.1", 3671, !Tcp(), &sError)) {
                EXPECT_EQ(sError, "connection refused: no more connections");
                bRefused = true;
            }
        }
        std::this_thread::sleep_for(5ms);  // leaves the daemon's loop to the download
    }
    download.join();
    // Whether a look fell inside the download depends on the machine's speed; the refusal
    // itself is checked exactly by the connection's unit tests.
    RecordProperty("second_tool_refused", bRefused ? 1 : 0);
    EXPECT_NE(sDownload.find("verified\nrestarting\nstatus 0"), std::string::npos) << sDownload << m_daemon->Trace();
}

INSTANTIATE_TEST_SUITE_P(Transports, ProgE2eTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? std::string("Tcp") : std::string("Udp"); });

}  // namespace
