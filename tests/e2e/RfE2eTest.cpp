// Daemons on one simulated RF medium, with a foreign device injected through the simulator:
// group telegrams in both directions, a transport connection, and a stick that stops
// confirming.
#include "e2e/Daemon.h"
#include "KnxMem.h"
#include "ObjSrvClient.h"
#include "e2e/ObjSrvConnect.h"
#include "PfiVmm.h"
#include "RfSim.h"
#include "support/EtsConfig.h"
#include "support/FreePort.h"
#include "support/SimulatedMedium.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>

namespace {

using namespace std::chrono_literals;
using namespace vardo::objsrv;

constexpr vmmref_t REF_OBJSRV_TCP_PORT = 0x13F02;
constexpr std::uint16_t GA_SWITCH = EtsGroupAddr(1, 0, 1);
constexpr std::uint16_t FOREIGN_IA = 0x1207;

// Images with one 1-byte group object (communicate, read, write, transmit, update) on 1/0/1,
// the individual address and the object server's port.
Daemon::Prepare RfDevice(std::uint16_t nIndAddr, std::uint16_t nPort)
{
    return [=](const std::string& sDir, const std::string& sMachineIdFile) {
        EtsConfig sConfig;
        sConfig.addrs = {GA_SWITCH};
        sConfig.assocs = {{1, 1}};
        sConfig.gos = {{0xDC, 7}};
        std::string sError;
        ASSERT_TRUE(EtsConfig_WriteImages(sConfig, sDir, sMachineIdFile, &sError)) << sError;
        ASSERT_TRUE(KnxMem_WriteUint16(REF_OBJSRV_TCP_PORT, nPort));
        ASSERT_TRUE(KnxMem_WriteUint16(REF_IND_ADDR, nIndAddr));
        ASSERT_TRUE(KnxMem_Flush());
        PfiVmm_SetDirectory(nullptr);
    };
}

std::optional<Message> NextValueIndication(Client& client)
{
    std::optional<Message> indication;
    while ((indication = client.NextIndication(10s)) && indication->nSubService != ObjValueInd) {
    }
    return indication;
}

// Positions in a frame as the simulator's monitor shows it.
constexpr std::size_t MON_SRC = 14, MON_DST = 16, MON_TPCI = 19;
std::uint16_t Word(const std::vector<std::uint8_t>& f, std::size_t n) { return static_cast<std::uint16_t>(f[n] << 8 | f[n + 1]); }

// The first frame on the medium from nSrc to nDst whose TPCI matches, waiting up to the time-out.
std::optional<std::vector<std::uint8_t>> WaitForFrame(rfsim::Simulator& sim, std::uint16_t nSrc, std::uint16_t nDst,
                                                      std::uint8_t nTpci, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::size_t nSeen = 0;
    while (std::chrono::steady_clock::now() < deadline) {
        const auto frames = sim.waitFrames(nSeen + 1, 100);
        for (; nSeen < frames.size(); ++nSeen) {
            const auto& f = frames[nSeen].frame;
            if (f.size() > MON_TPCI && Word(f, MON_SRC) == nSrc && Word(f, MON_DST) == nDst && f[MON_TPCI] == nTpci) {
                return f;
            }
        }
    }
    return std::nullopt;
}

class RfE2eTest : public ::testing::Test {
protected:
    static constexpr std::uint16_t IA_A = 0x1101, IA_B = 0x1102;

    // Starts a daemon and waits until its stick is in link-layer mode with its address, so the
    // next daemon finds the next free stick.
    std::unique_ptr<Daemon> Start(std::size_t nStick, std::uint16_t nIndAddr, std::uint16_t nPort)
    {
        auto daemon = std::make_unique<Daemon>(std::vector<std::string>{}, RfDevice(nIndAddr, nPort), m_medium.Dir());
        const bool bOpen = m_sim.waitState(
            nStick, [&](const rfsim::StickState& s) { return s.commMode == 0x00 && s.individualAddress == nIndAddr; },
            10000);
        EXPECT_TRUE(bOpen) << daemon->Trace();
        return daemon;
    }
    void SetUp() override
    {
        ASSERT_TRUE(m_medium.Started());
        m_nPortA = FreePort();
        m_a = Start(0, IA_A, m_nPortA);
        m_nPortB = FreePort();
        m_b = Start(1, IA_B, m_nPortB);
        m_clientA = ConnectObjSrv(m_nPortA);
        m_clientB = ConnectObjSrv(m_nPortB);
        ASSERT_TRUE(m_clientA && m_clientB) << m_a->Trace() << m_b->Trace();
    }

    SimulatedMedium m_medium{2};
    rfsim::Simulator& m_sim = m_medium.Sim();
    std::uint16_t m_nPortA = 0, m_nPortB = 0;
    std::unique_ptr<Daemon> m_a, m_b;
    std::unique_ptr<Client> m_clientA, m_clientB;
};

TEST_F(RfE2eTest, ForeignGroupWriteReachesBothDaemonsAndTheirClients)
{
    m_sim.inject(ForeignFrame(FOREIGN_IA, 0xE0, GA_SWITCH, {0x00, 0x80, 0x42}));
    for (auto* client : {m_clientA.get(), m_clientB.get()}) {
        auto indication = NextValueIndication(*client);
        ASSERT_TRUE(indication) << m_a->Trace() << m_b->Trace();
        const auto records = ParseValueRecords(*indication);
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].nObject, 1);
        EXPECT_EQ(records[0].value, Bytes{0x42});
    }
}

TEST_F(RfE2eTest, ValueSentByOneDaemonIsSeenByTheOtherAndOnTheMedium)
{
    auto set = m_clientA->Request(RequestSetObjValue(1, 3, {0x17}), 5s);
    ASSERT_TRUE(set);
    EXPECT_EQ(set->ErrorCode(), 0);
    const auto frame = WaitForFrame(m_sim, IA_A, GA_SWITCH, 0x00, 10s);
    ASSERT_TRUE(frame) << m_a->Trace();
    EXPECT_EQ(frame->back(), 0x17);
    auto indication = NextValueIndication(*m_clientB);
    ASSERT_TRUE(indication) << m_b->Trace();
    ASSERT_EQ(ParseValueRecords(*indication).size(), 1u);
    EXPECT_EQ(ParseValueRecords(*indication)[0].value, Bytes{0x17});
}

TEST_F(RfE2eTest, TransportConnectionIsAcknowledgedAndClosedAfterSilence)
{
    m_sim.inject(ForeignFrame(FOREIGN_IA, 0x60, IA_A, {0x80}));  // T_CONNECT
    // Numbered data 0 and 1, each acknowledged with its number: memory writes the device refuses
    // without an answer, so that nothing of its own keeps the connection busy.
    m_sim.inject(ForeignFrame(FOREIGN_IA, 0x60, IA_A, {0x42, 0x81, 0x01, 0x00, 0x00}));
    EXPECT_TRUE(WaitForFrame(m_sim, IA_A, FOREIGN_IA, 0xC2, 10s)) << m_a->Trace();
    m_sim.inject(ForeignFrame(FOREIGN_IA, 0x60, IA_A, {0x46, 0x81, 0x01, 0x00, 0x00}));
    EXPECT_TRUE(WaitForFrame(m_sim, IA_A, FOREIGN_IA, 0xC6, 10s)) << m_a->Trace();
    // Out of sequence: refused.
    m_sim.inject(ForeignFrame(FOREIGN_IA, 0x60, IA_A, {0x56, 0x81, 0x01, 0x00, 0x00}));
    EXPECT_TRUE(WaitForFrame(m_sim, IA_A, FOREIGN_IA, 0xD7, 10s)) << m_a->Trace();
    const auto tStart = std::chrono::steady_clock::now();
    EXPECT_TRUE(WaitForFrame(m_sim, IA_A, FOREIGN_IA, 0x81, 15s)) << "T_DISCONNECT after 6 s\n" << m_a->Trace();
    EXPECT_GE(std::chrono::steady_clock::now() - tStart, 5s);
}

TEST_F(RfE2eTest, StickThatStopsConfirmingFailsSendsButTheDaemonRuns)
{
    rfsim::Faults faults;
    faults.noConfirm = true;
    m_sim.setFaults(0, faults);
    auto set = m_clientA->Request(RequestSetObjValue(1, 3, {0x01}), 5s);
    ASSERT_TRUE(set);
    EXPECT_TRUE(m_a->WaitForTrace("KnxMDis_Write: LL write error", 15s)) << m_a->Trace();
    m_sim.setFaults(0, rfsim::Faults{});
    auto values = m_clientA->Request(RequestGetObjValue(1, 1, 0), 10s);
    ASSERT_TRUE(values) << "still serving\n" << m_a->Trace();
    EXPECT_TRUE(m_a->IsRunning());
}

}  // namespace
