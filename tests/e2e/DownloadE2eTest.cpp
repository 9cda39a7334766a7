// A commissioning tool on the simulated RF medium finds daemons in programming mode, addresses
// them by broadcast and downloads tables and application over a transport connection; the
// object server then serves the configured datapoints and the medium's group telegrams.
#include "KnxMem.h"
#include "ObjSrvClient.h"
#include "PfiVmm.h"
#include "RfSim.h"
#include "e2e/Daemon.h"
#include "e2e/ObjSrvConnect.h"
#include "support/CommissioningTool.h"
#include "support/FreePort.h"
#include "support/SimulatedMedium.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <memory>
#include <thread>

namespace {

using namespace std::chrono_literals;
using namespace vardo::objsrv;

constexpr vmmref_t REF_OBJSRV_TCP_PORT = 0x13F02;
constexpr std::uint16_t FOREIGN_IA = 0x1207;
constexpr std::uint16_t TOOL_IA = 0x11FE;

// Factory images, but with the individual address and the object server's port given.
Daemon::Prepare FreshDevice(std::uint16_t nIndAddr, std::uint16_t nPort)
{
    return [=](const std::string& sDir, const std::string& sMachineIdFile) {
        PfiVmm_SetDirectory(sDir.c_str());
        PfiVmm_SetMachineIdFile(sMachineIdFile.c_str());
        ASSERT_TRUE(KnxMem_Init());
        ASSERT_TRUE(KnxMem_WriteUint16(REF_OBJSRV_TCP_PORT, nPort));
        ASSERT_TRUE(KnxMem_WriteUint16(REF_IND_ADDR, nIndAddr));
        ASSERT_TRUE(KnxMem_Flush());
        PfiVmm_SetDirectory(nullptr);
    };
}

// Three objects: a switch on 1/0/1, a 1-byte value on 1/0/2 and a 2-byte float on 1/0/3.
CommissioningConfig ThreeObjects(std::uint16_t nPort)
{
    CommissioningConfig c;
    c.tables.addrs = {EtsGroupAddr(1, 0, 1), EtsGroupAddr(1, 0, 2), EtsGroupAddr(1, 0, 3)};
    c.tables.assocs = {{1, 1}, {2, 2}, {3, 3}};
    c.tables.gos = {{0xDC, 0}, {0xDC, 7}, {0xDC, 8}};
    c.dpts = {1, 5, 9};
    c.params = {0x01, 0x02, 0x03, 0x04};
    c.nObjSrvPort = nPort;
    return c;
}

class DownloadE2eTest : public ::testing::Test {
protected:
    std::unique_ptr<Daemon> Start(std::size_t nStick, std::uint16_t nIndAddr, std::uint16_t nPort, bool bProg)
    {
        std::vector<std::string> args;
        if (bProg) {
            args.push_back("prog");
        }
        auto daemon = std::make_unique<Daemon>(args, FreshDevice(nIndAddr, nPort), m_medium.Dir());
        const bool bOpen = m_sim.waitState(
            nStick,
            [&](const rfsim::StickState& s) {
                return s.commMode == 0x00 && s.individualAddress == nIndAddr && s.domainAddress == g_cDefaultDomainAddr;
            },
            10000);
        EXPECT_TRUE(bOpen) << daemon->Trace();
        return daemon;
    }
    // The receive handler is registered just after the stick learnt its addresses: polls the
    // programming-mode search until somebody answers.
    std::vector<std::uint16_t> SearchProgrammingMode(CommissioningTool& tool)
    {
        std::vector<std::uint16_t> found;
        for (int i = 0; i < 20 && found.empty(); ++i) {
            found = tool.ReadIndividualAddresses(300ms);
        }
        return found;
    }
    bool StickAddress(std::size_t nStick, std::uint16_t nIndAddr)
    {
        return m_sim.waitState(
            nStick, [&](const rfsim::StickState& s) { return s.individualAddress == nIndAddr; }, 5000);
    }

    SimulatedMedium m_medium{2};
    rfsim::Simulator& m_sim = m_medium.Sim();
};

TEST_F(DownloadE2eTest, CommissioningToolAddressesAndProgramsAFreshDevice)
{
    ASSERT_TRUE(m_medium.Started());
    const std::uint16_t nPort = FreePort();
    auto daemon = Start(0, 0xFFFF, nPort, true);
    CommissioningTool tool(m_sim, TOOL_IA);
    const CommissioningConfig sConfig = ThreeObjects(nPort);
    ASSERT_EQ(SearchProgrammingMode(tool), std::vector<std::uint16_t>{0xFFFF}) << daemon->Trace();
    ASSERT_TRUE(tool.Commission(0xFFFF, 0x1177, sConfig)) << tool.Error() << "\n" << daemon->Trace();
    // The stick learnt the new address; the restart ended programming mode.
    EXPECT_TRUE(StickAddress(0, 0x1177)) << daemon->Trace();
    ASSERT_TRUE(daemon->WaitForTrace("Soft Start KNX Stack")) << daemon->Trace();
    EXPECT_TRUE(tool.ReadIndividualAddresses(500ms).empty()) << daemon->Trace();

    auto client = ConnectObjSrv(nPort);
    ASSERT_TRUE(client) << daemon->Trace();
    // The object server lists the downloaded datapoints: value type, config byte, datapoint type.
    std::optional<Message> descr;
    for (int i = 0; i < 100 && !(descr && !descr->ErrorCode() && descr->nCount == 3); ++i) {
        descr = client->Request(RequestRange(Service::GetObjDescr, 1, 3), 5s);
        std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(descr) << daemon->Trace();
    ASSERT_EQ(descr->nCount, 3) << daemon->Trace();
    const Bytes expected = {0, 1, 0, 0xDC, 1, 0, 2, 7, 0xDC, 5, 0, 3, 8, 0xDC, 9};
    EXPECT_EQ(descr->records, expected);

    // A group write on the medium reaches the downloaded object and its client.
    m_sim.inject(ForeignFrame(FOREIGN_IA, 0xE0, EtsGroupAddr(1, 0, 2), {0x00, 0x80, 0x42}));
    std::optional<Message> indication;
    while ((indication = client->NextIndication(10s)) && indication->nSubService != ObjValueInd) {
    }
    ASSERT_TRUE(indication) << daemon->Trace();
    const auto records = ParseValueRecords(*indication);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].nObject, 2);
    EXPECT_EQ(records[0].value, Bytes{0x42});
}

TEST_F(DownloadE2eTest, OnlyTheDaemonInProgrammingModeIsReaddressed)
{
    ASSERT_TRUE(m_medium.Started());
    auto a = Start(0, 0x1101, FreePort(), true);
    auto b = Start(1, 0x1102, FreePort(), false);
    CommissioningTool tool(m_sim, TOOL_IA);
    EXPECT_EQ(SearchProgrammingMode(tool), std::vector<std::uint16_t>{0x1101}) << a->Trace() << b->Trace();
    tool.WriteIndividualAddress(0x1150);
    EXPECT_TRUE(StickAddress(0, 0x1150)) << a->Trace();
    EXPECT_EQ(tool.ReadIndividualAddresses(), std::vector<std::uint16_t>{0x1150});
    EXPECT_TRUE(StickAddress(1, 0x1102));
    // Each answers at its own address, and nobody at the old one.
    for (std::uint16_t nAddr : {0x1150, 0x1102}) {
        tool.Connect(nAddr);
        const auto nMask = tool.ReadDeviceDescriptor();
        EXPECT_EQ(nMask, std::optional<std::uint16_t>{0x27B0}) << tool.Error();
        tool.Disconnect();
    }
    tool.Connect(0x1101);
    EXPECT_FALSE(tool.ReadDeviceDescriptor());
    tool.Disconnect();

    // The address is in the image: a new process on the same files gives it to the stick again.
    a->Signal(SIGTERM);
    ASSERT_TRUE(a->WaitExit());
    const std::string sOldDir = a->WorkDir();
    auto again = std::make_unique<Daemon>(
        std::vector<std::string>{},
        Daemon_ImagesOf(sOldDir),
        m_medium.Dir());
    EXPECT_TRUE(m_sim.waitState(
        0, [](const rfsim::StickState& s) { return s.commMode == 0x00 && s.individualAddress == 0x1150; }, 10000))
        << again->Trace();

    // A domain address written by serial number reaches the stick of that device only.
    std::array<std::uint8_t, 6> serial{};
    m_sim.waitState(0, [&](const rfsim::StickState& s) { serial = s.serial; return true; }, 0);
    const std::array<std::uint8_t, 6> domain = {0x00, 0xFA, 0x12, 0x34, 0x56, 0x78};
    // The new process registers its receive handler just after the stick learnt its addresses.
    bool bTaken = false;
    for (int i = 0; i < 10 && !bTaken; ++i) {
        tool.WriteDomainAddressBySerial(serial, domain);
        bTaken = m_sim.waitState(0, [&](const rfsim::StickState& s) { return s.domainAddress == domain; }, 500);
    }
    EXPECT_TRUE(bTaken) << again->Trace();
    EXPECT_TRUE(m_sim.waitState(1, [](const rfsim::StickState& s) { return s.domainAddress == g_cDefaultDomainAddr; }, 0));
}

}  // namespace
