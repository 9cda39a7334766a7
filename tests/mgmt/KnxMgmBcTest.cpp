// Broadcast and system-broadcast management through the real message layer: addressing in
// programming mode and by serial number, the RF domain address, and the searches whose answers
// wait a (test clock) delay.
#include "FwkPwrMgm.h"
#include "mgmt/MgmStack.h"

#include <algorithm>

namespace {

// The service control word. 0x0004 set there enables writing the individual address, as the cases
// below show.
constexpr vmmref_t REF_SERVICE_CONTROL_WORD = 0x23400;

// Adds the device's serial number and domain address, read once at setup, so that requests and
// expected answers can embed them.
class KnxMgmBcTest : public MgmStack {
protected:
    void SetUp() override
    {
        MgmStack::SetUp();
        KnxMem_GetSerialNum(m_serial.data());
        KnxMem_GetDomainAddr(m_domain.data());
    }
    // The value captured at setup, not the current domain: tests that change the domain still
    // compare against the original.
    Bytes Serial() const { return Bytes(m_serial.begin(), m_serial.end()); }
    Bytes Domain() const { return Bytes(m_domain.begin(), m_domain.end()); }
    static Bytes Cat(Bytes a, const Bytes& b)
    {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    }
    // Runs the stack for nMs of test time; the TPDUs sent meanwhile with their control field 1.
    std::vector<std::pair<std::uint8_t, Bytes>> RunFor(std::uint32_t nMs)
    {
        std::vector<std::pair<std::uint8_t, Bytes>> sent;
        // Runs nMs / 5 + 1 steps, 5 ms apart, and advances the clock after each step. So
        // RunFor(20) makes five steps and advances 25 ms.
        for (std::uint32_t t = 0; t <= nMs; t += 5) {
            Run(3);
            for (const auto& m : g_mgmMedium.out) {
                // Masking with 0x10 leaves BC or SBC. The TPDU is 1 + L octets from the TPCI
                // octet, which matches the request format used by Broadcast and SystemBroadcast.
                sent.emplace_back(m[KNXMSG_POS_CTRL1] & 0x10,
                                  Bytes(m.begin() + KNXMSG_POS_TPCI, m.begin() + KNXMSG_POS_TPCI + 1 + m[KNXMSG_POS_L]));
            }
            // Cleared each step, so that no message is collected twice.
            g_mgmMedium.out.clear();
            PfiTm_AdvanceMsForTest(5);
        }
        return sent;
    }
    std::array<std::uint8_t, 6> m_serial{};
    std::array<std::uint8_t, 6> m_domain{};
};

constexpr std::uint8_t BC = 0x10;   // control field 1 of a broadcast
constexpr std::uint8_t SBC = 0x00;  // of a system broadcast

TEST_F(KnxMgmBcTest, IndividualAddressReadNeedsProgrammingMode)
{
    // Without programming mode the read gets no answer at all.
    Broadcast({0x01, 0x00});
    EXPECT_TRUE(RunFor(50).empty());
    KnxPrg_SetProgMode(true);
    Broadcast({0x01, 0x00});
    const auto sent = RunFor(50);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0], std::make_pair(BC, Bytes{0x01, 0x40}));
}

TEST_F(KnxMgmBcTest, IndividualAddressWrite)
{
    const struct {
        const char* sName;
        bool bProgMode;
        std::uint16_t nServiceControl;
        Bytes request;
        std::uint16_t nAddrAfter;
    } cases[] = {
        {"in programming mode", true, 0x0004, {0x00, 0xC0, 0x12, 0x34}, 0x1234},
        {"outside programming mode", false, 0x0004, {0x00, 0xC0, 0x12, 0x34}, MGM_OWN},
        {"write not enabled", true, 0x0000, {0x00, 0xC0, 0x12, 0x34}, MGM_OWN},
        {"wrong length", true, 0x0004, {0x00, 0xC0, 0x12}, MGM_OWN},
        {"by serial number", false, 0x0004, Cat(Cat({0x03, 0xDE}, {}), {}), 0},  // filled in below
        {"by another serial number", false, 0x0004, {0x03, 0xDE, 1, 2, 3, 4, 5, 6, 0x12, 0x35, 0, 0, 0, 0}, MGM_OWN},
    };
    // Copied by value, so that the placeholder case can be changed.
    for (auto c : cases) {
        SCOPED_TRACE(c.sName);
        if (c.nAddrAfter == 0) {
            c.request = Cat(Cat({0x03, 0xDE}, Serial()), {0x12, 0x35, 0, 0, 0, 0});
            c.nAddrAfter = 0x1235;
        }
        // Resets the address before each case so that a failed write leaves MGM_OWN and a
        // successful one shows its new value.
        ASSERT_TRUE(KnxMem_WriteUint16(REF_IND_ADDR, MGM_OWN));
        ASSERT_TRUE(KnxMem_WriteUint16(REF_SERVICE_CONTROL_WORD, c.nServiceControl));
        KnxPrg_SetProgMode(c.bProgMode);
        g_mgmMedium.events.clear();
        Broadcast(c.request);
        EXPECT_TRUE(RunFor(20).empty());
        EXPECT_EQ(KnxMem_GetIndAddr(), c.nAddrAfter);
        const bool bChanged = c.nAddrAfter != MGM_OWN;
        // The address callback fires once when the address changes, and not at all when the write
        // is refused.
        EXPECT_EQ(std::count(g_mgmMedium.events.begin(), g_mgmMedium.events.end(), CB_SYS_PAR_IND), bChanged ? 1 : 0);
    }
}

TEST_F(KnxMgmBcTest, WrittenAddressSurvivesARestart)
{
    KnxPrg_SetProgMode(true);
    Broadcast({0x00, 0xC0, 0x15, 0x07});
    RunFor(20);
    ASSERT_EQ(KnxMem_GetIndAddr(), 0x1507);
    // Closes the RAM image and re-initialises memory, so the address must come from the stored
    // image.
    KnxRam_Close();
    ASSERT_TRUE(KnxMem_Init());
    EXPECT_EQ(KnxMem_GetIndAddr(), 0x1507);
}

TEST_F(KnxMgmBcTest, SerialNumberReadAnswersOnlyItsOwnNumber)
{
    Broadcast({0x03, 0xDC, 1, 2, 3, 4, 5, 6});
    EXPECT_TRUE(RunFor(20).empty());
    Broadcast(Cat({0x03, 0xDC}, Serial()));
    const auto sent = RunFor(20);
    ASSERT_EQ(sent.size(), 1u);
    // The answer carries the serial number followed by four zero octets.
    EXPECT_EQ(sent[0], std::make_pair(BC, Cat(Cat({0x03, 0xDD}, Serial()), {0, 0, 0, 0})));
}

TEST_F(KnxMgmBcTest, DomainAddressServices)
{
    // Read and write only in programming mode.
    SystemBroadcast({0x03, 0xE1});
    EXPECT_TRUE(RunFor(20).empty());
    KnxPrg_SetProgMode(true);
    SystemBroadcast({0x03, 0xE1});
    auto sent = RunFor(20);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0], std::make_pair(SBC, Cat({0x03, 0xE2}, Domain())));
    const Bytes newDomain = {0x00, 0xFA, 0x12, 0x34, 0x56, 0x78};
    g_mgmMedium.events.clear();
    // The domain write is allowed because programming mode is still on from the read above.
    SystemBroadcast(Cat({0x03, 0xE0}, newDomain));
    RunFor(20);
    std::array<std::uint8_t, 6> stored{};
    ASSERT_TRUE(KnxMem_GetDomainAddr(stored.data()));
    EXPECT_EQ(Bytes(stored.begin(), stored.end()), newDomain);
    EXPECT_EQ(g_mgmMedium.events, std::vector<std::uint16_t>{CB_SYS_PAR_DOA});
    KnxPrg_SetProgMode(false);
    // By serial number: read, and write ignored for another number.
    SystemBroadcast(Cat({0x03, 0xEC}, Serial()));
    sent = RunFor(20);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0], std::make_pair(SBC, Cat(Cat({0x03, 0xED}, Serial()), newDomain)));
    // A domain write addressed to a foreign serial number leaves newDomain in place.
    SystemBroadcast(Cat({0x03, 0xEE, 1, 2, 3, 4, 5, 6}, Domain()));
    RunFor(20);
    ASSERT_TRUE(KnxMem_GetDomainAddr(stored.data()));
    EXPECT_EQ(Bytes(stored.begin(), stored.end()), newDomain);
    // The write with the own serial number restores the domain captured at setup.
    SystemBroadcast(Cat(Cat({0x03, 0xEE}, Serial()), Domain()));
    RunFor(20);
    ASSERT_TRUE(KnxMem_GetDomainAddr(stored.data()));
    EXPECT_EQ(Bytes(stored.begin(), stored.end()), Domain());
}

TEST_F(KnxMgmBcTest, SelectiveDomainAddressReadIsAnsweredAfterOneSecond)
{
    const struct {
        const char* sName;
        Bytes start, end;
        bool bAnswered;
        const char* sTrace;
    } cases[] = {
        {"start = end = own", Domain(), Domain(), true, ""},
        {"below the range", {0x00, 0xFA, 0x00, 0x00, 0x00, 0x02}, {0xFF, 0, 0, 0, 0, 0}, false,
         "KnxMgmBc_OnDomainAddrSelectiveRead() DA < start\n"},
        {"above the range", {0, 0, 0, 0, 0, 0}, {0x00, 0xFA, 0x00, 0x00, 0x00, 0x00}, false,
         "KnxMgmBc_OnDomainAddrSelectiveRead() DA > stop\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sName);
        m_trace.Take();
        // Type 1, the range, one reserved octet.
        SystemBroadcast(Cat(Cat(Cat({0x03, 0xE3, 0x01}, c.start), c.end), {0x00}));
        // With the clock at 990 ms, the answer has not come yet. The next RunFor covers steps at
        // 995..1015 ms, where the answer must come.
        EXPECT_TRUE(RunFor(990).empty());
        const auto sent = RunFor(20);
        ASSERT_EQ(sent.size(), c.bAnswered ? 1u : 0u);
        if (c.bAnswered) {
            EXPECT_EQ(sent[0], std::make_pair(SBC, Cat({0x03, 0xE2}, Domain())));
        }
        EXPECT_EQ(m_trace.Take(), c.sTrace);
    }
    // A request with type 2 and nothing after it fails the length check before any range is
    // compared. The full request is 1 + 1 + 6 + 6 + 1 = 15 octets after its first.
    SystemBroadcast({0x03, 0xE3, 0x02});
    RunFor(20);
    EXPECT_EQ(m_trace.Take(), "KnxMgmBc_OnDomainAddrSelectiveRead(): APDUlen not 15\n");
}

// A_SystemNetworkParameter_Read of the serial number (object type 0, PID 11) with an operand.
Bytes SerialSearch(std::uint8_t nOperand, std::optional<std::uint8_t> nWait = std::nullopt)
{
    // Object type 0 in two octets, then 0x00 0xB0, which holds PID 11 in its upper 12 bits (0x00B0
    // >> 4 = 11). A case below with 0xC0 is traced as PID 12. The operand follows, and an optional
    // wait octet is appended after it.
    Bytes b = {0x01, 0xC8, 0x00, 0x00, 0x00, 0xB0, nOperand};
    if (nWait) {
        b.push_back(*nWait);
    }
    return b;
}

TEST_F(KnxMgmBcTest, SerialSearchByProgrammingModeAnswersWithinASecond)
{
    SystemBroadcast(SerialSearch(1));
    // Operand 1 answers only devices in programming mode. 1100 ms is enough for the delayed
    // answer.
    EXPECT_TRUE(RunFor(1100).empty());
    KnxPrg_SetProgMode(true);
    SystemBroadcast(SerialSearch(1));
    const auto sent = RunFor(1100);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0], std::make_pair(SBC, Cat({0x01, 0xC9, 0x00, 0x00, 0x00, 0xB0, 0x01}, Serial())));
}

TEST_F(KnxMgmBcTest, SerialSearchByFactoryState)
{
    // Addressed devices stay silent.
    SystemBroadcast(SerialSearch(2, 1));
    EXPECT_TRUE(RunFor(1100).empty());
    // Address 0xFFFF and a domain of all 0xFF make the device count as unaddressed for operand 2.
    ASSERT_TRUE(KnxMem_WriteUint16(REF_IND_ADDR, 0xFFFF));
    const std::uint8_t pNoDomain[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    ASSERT_TRUE(KnxMem_WriteArea(REF_DOMAIN_ADDR, pNoDomain, 6));
    SystemBroadcast(SerialSearch(2, 1));
    auto sent = RunFor(1100);
    ASSERT_EQ(sent.size(), 1u);
    // The answer echoes the operand and the wait octet before the serial number.
    EXPECT_EQ(sent[0], std::make_pair(SBC, Cat({0x01, 0xC9, 0x00, 0x00, 0x00, 0xB0, 0x02, 0x01}, Serial())));
    // A repeated search with wait factor 255 cancels the answer still waiting.
    SystemBroadcast(SerialSearch(2, 200));
    RunFor(20);
    m_trace.Take();
    // Wait 200 would delay the answer for about 200 s. The run covers 200100 ms and checks that
    // nothing at all is sent after the 255 request.
    SystemBroadcast(SerialSearch(2, 255));
    EXPECT_TRUE(RunFor(200 * 1000 + 100).empty());
}

TEST_F(KnxMgmBcTest, SerialSearchAfterPowerUpOnlyInTheFirstFourMinutes)
{
    // Seconds run on wall-clock time; the window counts from the start of the stack.
    PfiTm_UseManualClockForTest(0x1000, 1700000000);
    // Restarts management with the manual clock in place, so the four-minute window starts at this
    // point.
    KnxMgm_Init();
    // 239 s after start, inside the 240 s window.
    PfiTm_AdvanceMsForTest(239000);
    SystemBroadcast(SerialSearch(3, 1));
    EXPECT_EQ(RunFor(1100).size(), 1u);
    // The first search's RunFor(1100) advanced 1105 ms, and this adds 1000, which puts the clock
    // at about 241.1 s, past the window.
    PfiTm_AdvanceMsForTest(1000);
    SystemBroadcast(SerialSearch(3, 1));
    EXPECT_TRUE(RunFor(1100).empty());
}

TEST_F(KnxMgmBcTest, SystemNetworkParameterWriteSetsTheTimeToSuspend)
{
    SystemBroadcast({0x01, 0xCA, 0x00, 0x13, 0x03, 0xC0, 0x05});
    RunFor(5);
    // RunFor(5) runs two steps of 5 ms, so the 5 s countdown has dropped a little below 5000 ms
    // and not below 4900.
    EXPECT_GT(FwkPwrMgm_GetTimeToSuspendMs(), 4900u);
    EXPECT_LE(FwkPwrMgm_GetTimeToSuspendMs(), 5000u);
    m_trace.Take();
    // These three requests vary one field each (the PID octet, the object type low octet, then a
    // request cut after three octets), and each gives its own trace line.
    SystemBroadcast({0x01, 0xCA, 0x00, 0x13, 0x03, 0xD0, 0x05});
    SystemBroadcast({0x01, 0xCA, 0x00, 0x14, 0x03, 0xC0, 0x05});
    SystemBroadcast({0x01, 0xCA, 0x00});
    RunFor(20);
    EXPECT_EQ(m_trace.Take(),
              "KnxMgmBc_OnSystemNetworkParameterWrite() wrong PID61\n"
              "KnxMgmBc_OnSystemNetworkParameterWrite() wrong obj type lo\n"
              "Error: Invalid length of APDU\n");
    FwkPwrMgm_SetTimeToSuspendMsByProp(0xFFFFFFFFu);
}

TEST_F(KnxMgmBcTest, UnknownAndForeignServices)
{
    const struct {
        bool bSystem;
        Bytes request;
        const char* sTrace;
    } cases[] = {
        {false, {0x01, 0x40}, ""},
        {false, {0x03, 0xE4, 0, 0}, "KnxMgmBc_OnNetworkParameterWrite() unknown object\n"},
        {false, {0x02, 0x00}, "Error: Unknown broadcast APCI\n"},
        {true, {0x03, 0xE2, 1, 2, 3, 4, 5, 6}, ""},
        {true, {0x03, 0xDA}, "APCI_NETWORK_PARAM_READ\n"},
        {true, {0x03, 0xF0}, "Error: Unknown sys broadcast APCI: 3F0\n"},
        {true, SerialSearch(9), "KnxMgmBc_OnSystemNetworkParameterRead() unknown operand 9\n"},
        {true, SerialSearch(239), ""},
        {true, {0x01, 0xC8, 0x00, 0x00, 0x00, 0xC0, 0x01}, "KnxMgmBc_OnSystemNetworkParameterRead() wrong PID12\n"},
    };
    // For each case no message may be sent, and an empty trace means the request was dropped
    // without a trace line.
    for (const auto& c : cases) {
        m_trace.Take();
        if (c.bSystem) {
            SystemBroadcast(c.request);
        } else {
            Broadcast(c.request);
        }
        EXPECT_TRUE(RunFor(20).empty());
        EXPECT_EQ(m_trace.Take(), c.sTrace);
    }
}

}  // namespace
