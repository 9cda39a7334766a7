/*
 * Drives the network layer, group transport layer and media dispatcher directly, on a memory image
 * configured with two group addresses. Each test builds frames with Frame and calls one layer's up
 * or down handler. It then checks the rewritten service code, control fields, destination and
 * trace. A frame a layer rejects comes back with its length zeroed, while a service the layer does
 * not handle downward is returned unchanged for the dispatcher to drop.
 */
#include "FakeLayers.h"
#include "KnxMDis.h"
#include "KnxMem.h"
#include "KnxMsg.h"
#include "KnxNl.h"
#include "KnxRam.h"
#include "KnxTbl.h"
#include "KnxTlg.h"
#include "mem/MemTestDir.h"
#include "support/EtsConfig.h"
#include "support/TraceCapture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using ::testing::HasSubstr;

// Memory reference of the parameter that the network layer reads as the hop count on the down
// path.
constexpr vmmref_t REF_ROUTING_COUNT = 0x23402;

// Network layer, group transport and media dispatcher on a device with addresses 1/0/1 and
// 1/0/2 downloaded.
class NetworkLayerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Closes RAM left from a previous test before the memory is initialised. The configuration
        // is planted and the tables are initialised in that order, each step asserting with its
        // trace or error text.
        KnxRam_Close();
        ASSERT_TRUE(KnxMem_Init()) << m_trace.Take();
        EtsConfig sConfig{{0x0801, 0x0802}, {{1, 1}, {2, 1}}, {{0x5C, 7}}};
        std::string sError;
        ASSERT_TRUE(EtsConfig_Plant(sConfig, &sError)) << sError;
        ASSERT_TRUE(KnxTbl_Init()) << m_trace.Take();
        m_trace.Take();
    }
    void TearDown() override { KnxRam_Close(); }

    MemTestDir m_dir;
    TraceCapture m_trace;
};

// Builds a frame from source 0x1201 with one data byte, then overrides both control fields and the
// TPCI byte.
Msg Frame(std::uint8_t nCode, std::uint8_t nCtrl1, std::uint8_t nCtrl2, std::uint16_t nDst, std::uint8_t nTpci = 0x00)
{
    Msg m = MakeFrame(nCode, 0x1201, nDst, 1);
    m[KNXMSG_POS_CTRL1] = nCtrl1;
    m[KNXMSG_POS_CTRL2] = nCtrl2;
    m[KNXMSG_POS_TPCI] = nTpci;
    return m;
}

// One upward network case: code, control fields and destination in, and the expected code out (0
// meaning dropped) with its trace.
struct NlUpCase {
    std::uint8_t nCode, nCtrl1, nCtrl2;
    std::uint16_t nDst;
    std::uint8_t nExpectedCode;  // 0: dropped
    const char* sTrace;
};

TEST_F(NetworkLayerTest, UpwardsClassifiesByDestinationType)
{
    // Control field 2 at 0x60 with an individual destination gives an individual service. At 0xE0
    // a group address gives a group service. At 0xE0 with destination 0, control field 1 at 0xB0
    // gives broadcast and at 0xA0 system broadcast. 0x0F and a bus monitor indication are dropped.
    const NlUpCase cases[] = {
        {MC_L_DATA_IND, 0xB0, 0x60, 0x1105, MC_N_DATA_INDIVIDUAL_IND, ""},
        {MC_L_DATA_CON, 0xB0, 0x60, 0x1105, MC_N_DATA_INDIVIDUAL_CON, ""},
        {MC_L_DATA_IND, 0xB0, 0xE0, 0x0801, MC_N_DATA_GROUP_IND, ""},
        {MC_L_DATA_CON, 0xB0, 0xE0, 0x0801, MC_N_DATA_GROUP_CON, ""},
        {MC_L_DATA_IND, 0xB0, 0xE0, 0x0000, MC_N_DATA_BROADCAST_IND, ""},
        {MC_L_DATA_CON, 0xB0, 0xE0, 0x0000, MC_N_DATA_BROADCAST_CON, ""},
        {MC_L_DATA_IND, 0xA0, 0xE0, 0x0000, MC_N_DATA_SYSTEMBROADCAST_IND, ""},
        {MC_L_DATA_CON, 0xA0, 0xE0, 0x0000, MC_N_DATA_SYSTEMBROADCAST_CON, ""},
        {MC_L_DATA_IND, 0xB0, 0x0F, 0x1105, 0, "KnxNl_OnUpFrame: Unknown EFF type\n"},
        {MC_L_BUSMON_IND, 0xB0, 0xE0, 0x0801, 0, "KnxNl_OnUpFrame: Unknown service code\n"},
    };
    for (const auto& c : cases) {
        Msg m = Frame(c.nCode, c.nCtrl1, c.nCtrl2, c.nDst);
        const Msg before = m;
        const bool bOk = KnxNl_OnUpFrame(m.data());
        EXPECT_EQ(m_trace.Take(), c.sTrace);
        if (c.nExpectedCode == 0) {
            EXPECT_FALSE(bOk);
            EXPECT_EQ(m[KNXMSG_POS_LEN], 0) << "dropped";
            continue;
        }
        EXPECT_TRUE(bOk);
        EXPECT_EQ(m[KNXMSG_POS_CODE], c.nExpectedCode) << std::hex << int(c.nCode) << " to " << c.nDst;
        // The code is put back and the whole record compared, which proves the code is the only
        // byte changed.
        m[KNXMSG_POS_CODE] = before[KNXMSG_POS_CODE];
        EXPECT_EQ(m, before) << "nothing but the code changes";
    }
}

TEST_F(NetworkLayerTest, DownwardsSetsGroupBitAndHopCount)
{
    // With the parameter at 0x60, every request gets that hop count in control field 2, and the
    // group bit is set for group and broadcast services whatever it was on input.
    ASSERT_TRUE(KnxMem_WriteByte(REF_ROUTING_COUNT, 0x60));
    struct {
        std::uint8_t nCode, nCtrl2In, nCtrl2Out;
    } const cases[] = {
        {MC_N_DATA_GROUP_REQ, 0x80, 0xE0},
        {MC_N_DATA_GROUP_REQ, 0x00, 0xE0},
        {MC_N_DATA_INDIVIDUAL_REQ, 0x00, 0x60},
        {MC_N_DATA_BROADCAST_REQ, 0x80, 0xE0},
        {MC_N_DATA_SYSTEMBROADCAST_REQ, 0x80, 0xE0},
    };
    for (const auto& c : cases) {
        Msg m = Frame(c.nCode, 0xB0, c.nCtrl2In, 0x0801);
        EXPECT_TRUE(KnxNl_OnDownFrame(m.data()));
        EXPECT_EQ(m[KNXMSG_POS_CODE], MC_L_DATA_REQ);
        EXPECT_EQ(m[KNXMSG_POS_CTRL2], c.nCtrl2Out) << std::hex << int(c.nCode);
    }
    ASSERT_TRUE(KnxMem_WriteByte(REF_ROUTING_COUNT, 0x8F));
    Msg m = Frame(MC_N_DATA_INDIVIDUAL_REQ, 0xB0, 0x00, 0x1105);
    EXPECT_TRUE(KnxNl_OnDownFrame(m.data()));
    EXPECT_EQ(m[KNXMSG_POS_CTRL2], 0x00) << "only bits 6-4 of the parameter are the hop count";

    // An up code offered downward is refused and traced, and the frame is left as it was.
    Msg unknown = Frame(MC_N_DATA_GROUP_IND, 0xB0, 0x80, 0x0801);
    const Msg before = unknown;
    EXPECT_FALSE(KnxNl_OnDownFrame(unknown.data()));
    EXPECT_EQ(m_trace.Take(), "Error: Unknown service in KnxNl_Down\n");
    EXPECT_EQ(unknown, before) << "left for the down dispatch to drop";
}

TEST_F(NetworkLayerTest, GroupTransportUpwardsMapsAddressToConnectionNumber)
{
    struct {
        std::uint8_t nCode;
        std::uint16_t nDst;
        std::uint8_t nTpci;
        std::uint8_t nExpectedCode;  // 0: dropped
        std::uint16_t nExpectedDst;
        const char* sTrace;
    } const cases[] = {
        {MC_N_DATA_GROUP_IND, 0x0802, 0x00, MC_T_DATA_GROUP_IND, 2, ""},
        {MC_N_DATA_GROUP_CON, 0x0801, 0x03, MC_T_DATA_GROUP_CON, 1, ""},
        {MC_N_DATA_GROUP_IND, 0x0803, 0x00, 0, 0, ""},  // not in the address table: silently
        {MC_N_DATA_INDIVIDUAL_IND, 0x0801, 0x00, 0, 0, "KnxTlg_OnUpFrame(): Unknown service\n"},
        {MC_N_DATA_GROUP_IND, 0x0801, 0x40, 0, 0, "Error in TPDU group data\n"},
        {MC_N_DATA_GROUP_IND, 0x0801, 0x04, 0, 0, "Error: Ill. seq. no. group data\n"},
    };
    for (const auto& c : cases) {
        // Control field 1 starts at 0xBF; the expected 0x0D shows which of its bits survive.
        Msg m = Frame(c.nCode, 0xBF, 0xE0, c.nDst, c.nTpci);
        const bool bOk = KnxTlg_OnUpFrame(m.data());
        EXPECT_EQ(m_trace.Take(), c.sTrace);
        if (c.nExpectedCode == 0) {
            EXPECT_FALSE(bOk);
            EXPECT_EQ(m[KNXMSG_POS_LEN], 0);
            continue;
        }
        EXPECT_TRUE(bOk);
        EXPECT_EQ(m[KNXMSG_POS_CODE], c.nExpectedCode);
        // The group address is replaced by its connection number: 0x0801 becomes 1 and 0x0802
        // becomes 2.
        EXPECT_EQ(m[KNXMSG_POS_DST] << 8 | m[KNXMSG_POS_DST + 1], c.nExpectedDst);
        EXPECT_EQ(m[KNXMSG_POS_CTRL1], 0x0D) << "only priority and confirm bit stay";
    }
    Msg inconsistent = Frame(MC_N_DATA_GROUP_IND, 0xB0, 0xE0, 0x0801);
    // An L of 3 no longer matches a frame built with one data byte, so the frame is refused as
    // inconsistent.
    inconsistent[KNXMSG_POS_L] = 3;
    EXPECT_FALSE(KnxTlg_OnUpFrame(inconsistent.data()));
    EXPECT_THAT(m_trace.Take(), HasSubstr("Error: Length incons."));
}

TEST_F(NetworkLayerTest, GroupTransportDownwardsMapsConnectionNumberToAddress)
{
    // Connection number 2 maps back to 0x0802, and control field 2 gets the group bit 0x80.
    Msg byConnNo = Frame(MC_T_DATA_GROUP_REQ, 0xB0, 0x00, 2, 0x00);
    EXPECT_TRUE(KnxTlg_OnDownFrame(byConnNo.data()));
    EXPECT_EQ(byConnNo[KNXMSG_POS_CODE], MC_N_DATA_GROUP_REQ);
    EXPECT_EQ(byConnNo[KNXMSG_POS_DST] << 8 | byConnNo[KNXMSG_POS_DST + 1], 0x0802);
    EXPECT_EQ(byConnNo[KNXMSG_POS_CTRL2], 0x80);

    // The group address service sends to the destination as given, without a table lookup.
    Msg byAddr = Frame(MC_T_DATA_GROUPADDR_REQ, 0xB0, 0x00, 0x4711, 0x00);
    EXPECT_TRUE(KnxTlg_OnDownFrame(byAddr.data()));
    EXPECT_EQ(byAddr[KNXMSG_POS_DST] << 8 | byAddr[KNXMSG_POS_DST + 1], 0x4711);

    // 0 and 3 fall outside the two-entry table, so both are refused and dropped.
    for (std::uint16_t nConnNo : {0, 3}) {
        Msg outside = Frame(MC_T_DATA_GROUP_REQ, 0xB0, 0x00, nConnNo, 0x00);
        EXPECT_FALSE(KnxTlg_OnDownFrame(outside.data()));
        EXPECT_EQ(outside[KNXMSG_POS_LEN], 0) << "never sent to whatever follows the table";
        EXPECT_EQ(m_trace.Take(), "KnxTlg_OnDownFrame(): Ill. conn. no.\n");
    }
    Msg wrong = Frame(MC_N_DATA_GROUP_IND, 0xB0, 0x00, 1, 0x00);
    EXPECT_FALSE(KnxTlg_OnDownFrame(wrong.data()));
    EXPECT_EQ(m_trace.Take(), "KnxTlg_OnDownFrame(): Ill. serv.\n");
}

TEST_F(NetworkLayerTest, MediaDispatcherWritesTheRfBlockAndReportsAClosedLink)
{
    // The additional info is given length 10 and type 0x07, and its block is filled with 0x55 so
    // any byte the dispatcher rewrites shows.
    Msg m = Frame(MC_L_DATA_REQ, 0xB0, 0xE0, 0x0801);
    m[KNXMSG_POS_ADDINFO_LEN] = 10;
    m[KNXMSG_POS_ADDINFO_TYPE] = 0x07;
    std::fill(m.begin() + KNXMSG_POS_ADDINFO_BLKLEN, m.begin() + KNXMSG_POS_CTRL1, 0x55);
    EXPECT_EQ(KnxMDis_GetConnState(), 0);
    // The connection state is 0 and the write fails, but the block and medium tag are still
    // checked: the dispatcher rewrites them before the write is attempted.
    EXPECT_EQ(KnxMDis_Write(m.data()), MDIS_WRITE_ERROR);
    EXPECT_THAT(m_trace.Take(), HasSubstr("KnxMDis_Write: LL write error\n"));
    const std::uint8_t rfBlock[] = {10, 0x02, 8, 0x00, 0, 0, 0, 0, 0, 0, 0xFF};
    EXPECT_TRUE(std::equal(std::begin(rfBlock), std::end(rfBlock), m.begin() + KNXMSG_POS_ADDINFO_LEN));
    EXPECT_EQ(m[KNXMSG_POS_MEDIUM], KNXMSG_MEDIUM_RF);
}

TEST_F(NetworkLayerTest, AddressPredicates)
{
    // A group address in the table matches and the next one does not. The own individual address
    // matches and the next one does not. The configured domain address matches until one bit is
    // flipped. The LTE check is ignored with a trace.
    EXPECT_TRUE(KnxMDis_IsGroupAddressed(2, 0x0802));
    EXPECT_FALSE(KnxMDis_IsGroupAddressed(2, 0x0803));
    EXPECT_TRUE(KnxMDis_IsIndAddressed(2, KnxMem_GetIndAddr()));
    EXPECT_FALSE(KnxMDis_IsIndAddressed(2, static_cast<std::uint16_t>(KnxMem_GetIndAddr() + 1)));
    std::uint8_t pDoA[KNX_DOMAIN_ADDR_SIZE];
    ASSERT_TRUE(KnxMem_GetDomainAddr(pDoA));
    EXPECT_TRUE(KnxMDis_IsDomainAddressed(2, pDoA));
    pDoA[5] ^= 1;
    EXPECT_FALSE(KnxMDis_IsDomainAddressed(2, pDoA));
    EXPECT_FALSE(KnxMDis_IsLteAddressed(2, 0x0801, 0x04));
    EXPECT_EQ(m_trace.Take(), "KnxMDis_IsLteAddressed(): Ignore LTE / res. EFF\n");
}

}  // namespace
