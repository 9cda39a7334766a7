/*
 * Checks how KnxTbl_Init and KnxTblAdv_Init turn a planted group address table, association table
 * and group object table into derived receive, send and value-offset tables, and what the KnxTbl
 * getters answer from them. The KnxTblTest fixture starts each test with fresh memory under a
 * manual clock. Most tests then call Load, which plants an EtsConfig and runs KnxTbl_Init, before
 * querying. Other tests write single words into the planted or derived tables, renewing the
 * checksums with EtsConfig_UpdateChecksums where only a count should be wrong, and compare the
 * captured trace to see which check refused.
 */
#include "FwkTm.h"
#include "KnxLc.h"
#include "KnxMem.h"
#include "KnxRam.h"
#include "KnxTbl.h"
#include "KnxTblAdv.h"
#include "PfiTm.h"
#include "mem/MemTestDir.h"
#include "support/EtsConfig.h"
#include "support/TraceCapture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Shared setup for the table tests; trace text is compared only after a Take, because m_trace
// keeps collecting until then.
class KnxTblTest : public ::testing::Test {
protected:
    // The manual clock is chosen before FwkTm_Init. KnxRam_Close comes before KnxMem_Init and
    // KnxLc_Init, the same sequence the image-file test uses as a new start, so each test begins
    // from a fresh start of memory and load control.
    void SetUp() override
    {
        // 0xFFFFFFF0 is 16 ms below the 32-bit wrap of the millisecond counter, so time measured
        // during a test runs across the wrap.
        PfiTm_UseManualClockForTest(0xFFFFFFF0u);
        FwkTm_Init();
        KnxRam_Close();
        // If memory fails to start, the trace gathered so far is printed as the reason.
        ASSERT_TRUE(KnxMem_Init()) << m_trace.Take();
        KnxLc_Init();
        // Drops the start's trace so later comparisons see only what the test itself caused.
        m_trace.Take();
    }
    void TearDown() override
    {
        // Returns to the real clock so the manual one does not reach into other suites run in the
        // same process.
        KnxRam_Close();
        PfiTm_UseRealClockForTest();
    }
    // Plants the configuration and builds the derived tables.
    bool_t Load(const EtsConfig& sConfig)
    {
        std::string sError;
        // EXPECT rather than ASSERT: a refused plant is reported with its message, yet Load still
        // returns KnxTbl_Init's result, which the callers assert on.
        EXPECT_TRUE(EtsConfig_Plant(sConfig, &sError)) << sError;
        return KnxTbl_Init();
    }
    // Collects the receivers of one connection by calling KnxTbl_GetNextRcvGo until it returns 0,
    // as a caller would.
    static std::vector<std::uint16_t> Receivers(std::uint16_t nConnNo)
    {
        std::vector<std::uint16_t> v;
        // 0xFFFF asks for the first receiver, and each call moves nIndex on.
        // BadIterationsAreRefused shows that a hand-set index below the range in progress is
        // refused.
        std::uint16_t nIndex = 0xFFFF;
        for (std::uint16_t nGoNo; (nGoNo = KnxTbl_GetNextRcvGo(nConnNo, &nIndex)) != 0;) {
            v.push_back(nGoNo);
            // Stops one entry past KNXTBL_MAX_ASSOC, so an iteration that never returns 0 shows up
            // as an overlong list instead of hanging the test.
            if (v.size() > KNXTBL_MAX_ASSOC) {
                break;
            }
        }
        return v;
    }
    // Value type 7 gives a 2-byte APDU and a 1-byte buffer (see
    // ValueTypesGiveApduAndBufferLengths), so Gos(n) needs n bytes of value RAM.
    static std::vector<EtsGo> Gos(std::size_t nCount, EtsGo sGo = {0x5C, 7}) { return std::vector<EtsGo>(nCount, sGo); }
    // Ascending addresses from 0x0801 to 0x0800 + nCount, so connection n belongs to address
    // 0x0800 + n; Addrs(3) gives 0x0801, 0x0802 and 0x0803.
    static std::vector<std::uint16_t> Addrs(std::uint16_t nCount)
    {
        std::vector<std::uint16_t> v;
        for (std::uint16_t n = 1; n <= nCount; ++n) {
            v.push_back(static_cast<std::uint16_t>(0x0800 + n));
        }
        return v;
    }

    // Directory the image-file test writes its images into.
    MemTestDir m_dir;
    // Take returns the trace gathered since the previous Take.
    TraceCapture m_trace;
};

// Connection numbers are 1-based positions in the address table, so 0x0A00, the third entry, is
// connection 3. 0x0900 falls between 0x0802 and 0x0A00, and 0x0000, 0x0800 and 0xFFFF lie outside
// the table, so each of them finds 0.
TEST_F(KnxTblTest, GroupAddressSearchFindsExactEntriesOnly)
{
    ASSERT_TRUE(Load({{0x0801, 0x0802, 0x0A00}, {}, Gos(1)}));
    const struct {
        std::uint16_t nAddr;
        std::uint16_t nConnNo;
    } cases[] = {{0x0801, 1}, {0x0802, 2}, {0x0A00, 3}, {0x0900, 0}, {0x0000, 0}, {0x0800, 0}, {0xFFFF, 0}};
    for (const auto& c : cases) {
        EXPECT_EQ(KnxTbl_GetConnNo(c.nAddr), c.nConnNo) << std::hex << c.nAddr;
    }
}

TEST_F(KnxTblTest, GroupAddressSearchOverLargeTable)
{
    // With 2000 addresses, the first, middle and last entries are found by number. The neighbours
    // just outside the range, 0x0800 and 0x0800 + 2001, find nothing.
    ASSERT_TRUE(Load({Addrs(2000), {}, Gos(1)}));
    for (std::uint16_t n : {1, 2, 999, 1000, 1999, 2000}) {
        EXPECT_EQ(KnxTbl_GetConnNo(static_cast<std::uint16_t>(0x0800 + n)), n);
    }
    EXPECT_EQ(KnxTbl_GetConnNo(0x0800), 0);
    EXPECT_EQ(KnxTbl_GetConnNo(0x0800 + 2001), 0);
}

TEST_F(KnxTblTest, NoAddressesOrIncompleteLoadStatesFindNothing)
{
    // With an empty address table any search answers 0.
    ASSERT_TRUE(Load({{}, {}, Gos(1)}));
    EXPECT_EQ(KnxTbl_GetConnNo(0x0801), 0);

    // After a good load the address is found. The load-state write below then hides it again
    // without touching the address table.
    ASSERT_TRUE(Load({{0x0801}, {{1, 1}}, Gos(1)}));
    EXPECT_EQ(KnxTbl_GetConnNo(0x0801), 1);
    KnxMem_WriteByte(0x23433, LC_STATE_LOADING);  // association table being downloaded
    // The load states are checked again after the write, and the search then answers 0.
    KnxLc_CheckLoadStates();
    EXPECT_EQ(KnxTbl_GetConnNo(0x0801), 0);
}

// Associations are {connection, object} pairs. Object 1 first appears in {5, 1}, before {2, 1}, so
// its send connection is 5. Object 3 first appears in {6, 3}, so its send connection is 6. Object
// 4 has no association at all.
TEST_F(KnxTblTest, FirstAssociationInTableOrderDefinesTheSendAddress)
{
    ASSERT_TRUE(Load({Addrs(6), {{5, 1}, {2, 1}, {2, 2}, {6, 3}, {1, 3}}, Gos(4)}));
    EXPECT_EQ(KnxTbl_GetSendConnNo(1), 5);
    EXPECT_EQ(KnxTbl_GetSendConnNo(2), 2);
    EXPECT_EQ(KnxTbl_GetSendConnNo(3), 6);
    EXPECT_EQ(KnxTbl_GetSendConnNo(4), 0);  // no association
    EXPECT_EQ(KnxTbl_GetSendConnNo(0), 0);
    EXPECT_EQ(KnxTbl_GetSendConnNo(5), 0);  // above G
}

TEST_F(KnxTblTest, ReceiversComeInSortedOrderAndEndWithZero)
{
    // Connection 1 gets objects 7 and 3, connection 2 gets object 4.
    ASSERT_TRUE(Load({Addrs(2), {{1, 7}, {1, 3}, {2, 4}}, Gos(7)}));
    // Connection 1's receivers come as 7 then 3, their order in the association table.
    EXPECT_THAT(Receivers(1), ElementsAre(7, 3));
    EXPECT_THAT(Receivers(2), ElementsAre(4));

    std::uint16_t nIndex = 0xFFFF;
    EXPECT_EQ(KnxTbl_GetNextRcvGo(1, &nIndex), 7);
    EXPECT_EQ(KnxTbl_GetNextRcvGo(1, &nIndex), 3);
    // Once the end is reached, further calls keep returning 0 and trace nothing.
    EXPECT_EQ(KnxTbl_GetNextRcvGo(1, &nIndex), 0);
    EXPECT_EQ(KnxTbl_GetNextRcvGo(1, &nIndex), 0);
    EXPECT_THAT(m_trace.Take(), IsEmpty());
}

TEST_F(KnxTblTest, ConnectionWithoutAssociationsHasNoReceivers)
{
    // Connection 2 and the last connection 4 have no associations: their ranges are empty and
    // must not run into the neighbours'.
    ASSERT_TRUE(Load({Addrs(4), {{3, 2}, {1, 1}, {3, 3}}, Gos(3)}));
    EXPECT_THAT(Receivers(1), ElementsAre(1));
    EXPECT_THAT(Receivers(2), IsEmpty());
    // Connection 3 holds objects 2 and 3; only the set is checked here.
    EXPECT_THAT(Receivers(3), ::testing::UnorderedElementsAre(2, 3));
    EXPECT_THAT(Receivers(4), IsEmpty());
    EXPECT_THAT(m_trace.Take(), IsEmpty());
}

TEST_F(KnxTblTest, BadIterationsAreRefused)
{
    // Three addresses, so the valid connection numbers are 1 to 3; both 0 and 4 are refused with
    // the same trace.
    ASSERT_TRUE(Load({Addrs(3), {{2, 1}, {3, 2}}, Gos(2)}));
    const struct {
        std::uint16_t nConnNo;
        const char* sTrace;
    } cases[] = {{0, "Any AssocRec table is empty or ConnNo is too high!\n"},
                 {4, "Any AssocRec table is empty or ConnNo is too high!\n"}};
    for (const auto& c : cases) {
        std::uint16_t nIndex = 0xFFFF;
        EXPECT_EQ(KnxTbl_GetNextRcvGo(c.nConnNo, &nIndex), 0);
        EXPECT_EQ(m_trace.Take(), c.sTrace);
    }
    std::uint16_t nIndex = 0xFFFF;
    // The first call on connection 3 yields object 2 and moves nIndex into connection 3's range.
    EXPECT_EQ(KnxTbl_GetNextRcvGo(3, &nIndex), 2);
    nIndex = 0;  // below the range in progress
    EXPECT_EQ(KnxTbl_GetNextRcvGo(3, &nIndex), 0);
    EXPECT_EQ(m_trace.Take(), "KnxTblAdv_GetNextRcvGo: Unknown index!\n");
}

TEST_F(KnxTblTest, DownloadOrderDoesNotChangeReceivers)
{
    std::vector<EtsAssoc> assocs;
    // A fixed seed, so the 2000 random pairs over 300 connections and 1000 objects are the same on
    // every run.
    std::mt19937 rng(4711);
    for (std::uint16_t n = 0; n < 2000; ++n) {
        assocs.push_back({static_cast<std::uint16_t>(1 + rng() % 300), static_cast<std::uint16_t>(1 + rng() % 1000)});
    }
    // Sorting each connection's list compares receivers as sets: a reordered download must keep
    // membership, not order.
    auto Snapshot = [] {
        std::map<std::uint16_t, std::vector<std::uint16_t>> m;
        for (std::uint16_t c = 1; c <= 300; ++c) {
            auto v = Receivers(c);
            std::sort(v.begin(), v.end());
            m[c] = v;
        }
        return m;
    };
    ASSERT_TRUE(Load({Addrs(300), assocs, Gos(1000)}));
    const auto sFirst = Snapshot();
    std::size_t nTotal = 0;
    for (const auto& [c, v] : sFirst) {
        nTotal += v.size();
    }
    // The receivers of all connections add up to the 2000 planted associations.
    EXPECT_EQ(nTotal, 2000u);

    // The same associations, first reversed and then shuffled, must give the same snapshot.
    std::reverse(assocs.begin(), assocs.end());
    ASSERT_TRUE(Load({Addrs(300), assocs, Gos(1000)}));
    EXPECT_EQ(Snapshot(), sFirst);
    std::shuffle(assocs.begin(), assocs.end(), rng);
    ASSERT_TRUE(Load({Addrs(300), assocs, Gos(1000)}));
    EXPECT_EQ(Snapshot(), sFirst);
}

TEST_F(KnxTblTest, FullAddressTableKeepsTheValueOffsetsIntact)
{
    // 2000 addresses use every entry of the receive lookup table; the value offsets that follow
    // it must survive the build.
    std::vector<EtsAssoc> assocs{{2000, 2}, {1, 1}, {2000, 1}};
    // Object 1 has type 8, a 2-byte buffer, and object 2 has type 7, so object 2's value starts 2
    // bytes after REF_GO_VALUES.
    ASSERT_TRUE(Load({Addrs(2000), assocs, {{0x5C, 8}, {0x5C, 7}}}));
    // Address 2000 is connection 2000, with objects 2 and 1; connection 1999 has none.
    EXPECT_THAT(Receivers(2000), ::testing::UnorderedElementsAre(1, 2));
    EXPECT_THAT(Receivers(1), ElementsAre(1));
    EXPECT_THAT(Receivers(1999), IsEmpty());
    EXPECT_EQ(KnxTbl_GetGoValueRef(1), REF_GO_VALUES);
    EXPECT_EQ(KnxTbl_GetGoValueRef(2), REF_GO_VALUES + 2);
    std::uint16_t nFirstOffset = 0xFFFF;
    // The first stored offset, read straight from the table, must still be 0 after the lookup
    // table has filled all its entries.
    ASSERT_TRUE(KnxMem_ReadUint16(REF_RAM_REF_TABLE, &nFirstOffset));
    EXPECT_EQ(nFirstOffset, 0);
}

TEST_F(KnxTblTest, ValueTypesGiveApduAndBufferLengths)
{
    const struct {
        std::uint8_t nType;
        std::uint8_t nApdu;
        std::uint8_t nBuffer;
    } cases[] = {{0, 1, 1}, {5, 1, 1}, {6, 2, 1}, {7, 2, 1}, {8, 3, 2}, {9, 4, 3}, {10, 5, 4}, {11, 7, 6},
                 {12, 9, 8}, {13, 11, 10}, {14, 15, 14}, {15, 6, 5}, {16, 8, 7}, {17, 10, 9}, {18, 12, 11},
                 {19, 13, 12}, {20, 14, 13}, {21, 16, 15}, {60, 55, 54}};
    std::vector<EtsGo> gos;
    for (const auto& c : cases) {
        // All objects share config byte 0x1C and differ only in value type.
        gos.push_back({0x1C, c.nType});
    }
    ASSERT_TRUE(Load({{}, {}, gos}));
    // Values are packed: each object's offset is the sum of the buffer lengths before it. Types 0
    // and 5 take 1 byte each, so the third object, of type 6, starts at REF_GO_VALUES + 2.
    std::uint32_t nOffset = 0;
    for (std::uint16_t n = 1; n <= gos.size(); ++n) {
        const auto& c = cases[n - 1];
        EXPECT_EQ(KnxTbl_GetGoApduLength(n), c.nApdu) << int(c.nType);
        EXPECT_EQ(KnxTbl_GetGoBufferLength(n), c.nBuffer) << int(c.nType);
        EXPECT_EQ(KnxTbl_GetGoValueType(n), c.nType);
        EXPECT_EQ(KnxTbl_GetGoConfigByte(n), 0x1C);
        EXPECT_EQ(KnxTbl_GetGoValueRef(n), REF_GO_VALUES + nOffset);
        nOffset += c.nBuffer;
    }
    // The total GO RAM is the sum of all buffer lengths.
    EXPECT_EQ(KnxTbl_GetGoRamSize(), nOffset);
    EXPECT_EQ(KnxTbl_GetGoCount(), gos.size());
    EXPECT_THAT(m_trace.Take(), IsEmpty());
}

TEST_F(KnxTblTest, InvalidObjectNumbersGiveNeutralAnswers)
{
    // Only two objects exist, so 0, 3 and anything higher are out of range.
    ASSERT_TRUE(Load({{}, {}, Gos(2)}));
    for (std::uint16_t nGoNo : {0, 3, 2001, 0xFFFF}) {
        EXPECT_EQ(KnxTbl_GetGoConfigByte(nGoNo), 0);
        EXPECT_EQ(KnxTbl_GetGoValueType(nGoNo), 255);
        EXPECT_EQ(KnxTbl_GetGoApduLength(nGoNo), 0);
        EXPECT_EQ(KnxTbl_GetGoBufferLength(nGoNo), 0);
        EXPECT_EQ(KnxTbl_GetGoDescRef(nGoNo), 0u);
        // Discards whatever the earlier getters traced, so only GetGoValueRef's own message is
        // compared.
        m_trace.Take();
        EXPECT_EQ(KnxTbl_GetGoValueRef(nGoNo), 0u);
        EXPECT_EQ(m_trace.Take(), "nGoNo out of range!\n");
    }
    // KnxTbl_GetGoDescRef traces the number it was given.
    EXPECT_EQ(KnxTbl_GetGoDescRef(3), 0u);
    EXPECT_EQ(m_trace.Take(), "KnxTbl_GetGoDescRef: GO no. out of range: 3\n");
}

TEST_F(KnxTblTest, BadDownloadsFailTheBuildAndLeaveTheTablesInvalid)
{
    // Type 60 takes 54 bytes per the value-type cases, so 259 of them alone exceed the value area.
    std::vector<EtsGo> tooBig(259, {0x1C, 60});
    tooBig.push_back({0x1C, 21});  // 259 * 54 + 15 = 14001 bytes
    const struct {
        const char* sName;
        EtsConfig sConfig;
        bool bViaTbl;  // KnxTbl_Init refuses before the build
        std::vector<const char*> traces;
    } cases[] = {
        {"14001 bytes of values", {{}, {}, tooBig}, false,
         {"KnxTblAdv_BuildRamRefTable() nRamSizeSum too big\n", "Bytes needed:14001\n"}},
        {"14001 bytes via KnxTbl_Init", {{}, {}, tooBig}, true, {"KnxTbl_Init(): Out of GO RAM\n"}},
        {"value type 61", {{}, {}, {{0x1C, 7}, {0x1C, 61}}}, true,
         {"KnxTbl_GetGoApduLength() Unknown value type\n", "KnxTblAdv_BuildRamRefTable() Wrong length info in GO1\n",
          "Error while build ram ref tab!\n"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sName);
        std::string sError;
        ASSERT_TRUE(EtsConfig_Plant(c.sConfig, &sError)) << sError;
        // Clears the planting trace so only the build's messages are searched.
        m_trace.Take();
        // KnxTblAdv_Init runs the build and reports the byte count itself; KnxTbl_Init refuses
        // before that with its own message.
        EXPECT_FALSE(c.bViaTbl ? KnxTbl_Init() : KnxTblAdv_Init());
        const std::string sTrace = m_trace.Take();
        for (const char* s : c.traces) {
            EXPECT_THAT(sTrace, HasSubstr(s));
        }
        // After any of these failures the derived tables do not count as loaded.
        EXPECT_FALSE(KnxTblAdv_CheckLoadStateAdvTables());
    }
}

TEST_F(KnxTblTest, AssociationCountBeyondTheTableFailsTheBuild)
{
    // Plants 2000 associations, then raises the stored count to 2001 and renews the checksums, so
    // only the count check can refuse.
    ASSERT_TRUE(EtsConfig_Plant({Addrs(1), std::vector<EtsAssoc>(2000, {1, 1}), Gos(1)}));
    KnxMem_WriteUint16(REF_ASSOC_TABLE, 2001);
    ASSERT_TRUE(EtsConfig_UpdateChecksums());
    m_trace.Take();
    EXPECT_FALSE(KnxTbl_Init());
    EXPECT_EQ(m_trace.Take(), "Assoc count is out of range!\nCan't load assoc tab!\n");
    EXPECT_FALSE(KnxTblAdv_CheckLoadStateAdvTables());
}

TEST_F(KnxTblTest, ObjectCountBeyondTheTableFailsTheBuild)
{
    ASSERT_TRUE(EtsConfig_Plant({{}, {}, Gos(2000, {0x1C, 0})}));
    // Same pattern for the object count: 2000 objects planted, the count raised to 2001, the
    // checksums renewed.
    KnxMem_WriteUint16(REF_GO_TABLE, 2001);
    ASSERT_TRUE(EtsConfig_UpdateChecksums());
    m_trace.Take();
    EXPECT_FALSE(KnxTbl_Init());
    EXPECT_EQ(m_trace.Take(), "KnxTbl_Init(): Out of GO RAM\n");
    // Called on its own, KnxTblAdv_Init reaches the build's object limit and says so.
    EXPECT_FALSE(KnxTblAdv_Init());
    EXPECT_THAT(m_trace.Take(), HasSubstr("KnxTblAdv_BuildRamRefTable() to many GO's\n"));
    EXPECT_FALSE(KnxTblAdv_CheckLoadStateAdvTables());
    EXPECT_EQ(KnxTbl_GetGoConfigByte(2001), 0) << "never read past the table";
}

TEST_F(KnxTblTest, AddressCountBeyondTheTableFailsTheBuild)
{
    ASSERT_TRUE(EtsConfig_Plant({Addrs(3), {{1, 1}}, Gos(1)}));
    // Same pattern for the address count, with only three addresses actually planted.
    KnxMem_WriteUint16(REF_ADDR_TABLE, 2001);
    ASSERT_TRUE(EtsConfig_UpdateChecksums());
    m_trace.Take();
    EXPECT_FALSE(KnxTbl_Init());
    EXPECT_THAT(m_trace.Take(), HasSubstr("KnxTblAdv_Init(): Address count out of range!\n"));
    EXPECT_FALSE(KnxTblAdv_CheckLoadStateAdvTables());
    // Even after the refusal, the first value offset reads 0.
    std::uint16_t nFirstOffset = 0xFFFF;
    ASSERT_TRUE(KnxMem_ReadUint16(REF_RAM_REF_TABLE, &nFirstOffset));
    EXPECT_EQ(nFirstOffset, 0);
}

TEST_F(KnxTblTest, BuiltTablesAreKeptUntilUnload)
{
    ASSERT_TRUE(Load({Addrs(2), {{1, 1}}, Gos(2)}));
    EXPECT_TRUE(KnxTblAdv_CheckLoadStateAdvTables());
    // The association table changes behind the flag's back: the tables are not rebuilt.
    KnxMem_WriteUint16(REF_ASSOC_TABLE + 2, 2);
    ASSERT_TRUE(EtsConfig_UpdateChecksums());
    // The flag still says the tables are built, so Init returns true without reading the changed
    // association, and connection 1 keeps object 1.
    EXPECT_TRUE(KnxTblAdv_Init());
    EXPECT_THAT(Receivers(1), ElementsAre(1));
    EXPECT_THAT(Receivers(2), IsEmpty());

    // Unloading clears the flag. The next Init rebuilds, and the word written at REF_ASSOC_TABLE +
    // 2 now puts object 1 under connection 2.
    EXPECT_TRUE(KnxTblAdv_TablesOnUnload());
    EXPECT_FALSE(KnxTblAdv_CheckLoadStateAdvTables());
    EXPECT_TRUE(KnxTblAdv_Init());
    EXPECT_THAT(Receivers(1), IsEmpty());
    EXPECT_THAT(Receivers(2), ElementsAre(1));
}

TEST_F(KnxTblTest, BuildNeedsValidChecksumsAndLoadStates)
{
    ASSERT_TRUE(EtsConfig_Plant({Addrs(2), {{1, 1}}, Gos(2)}));
    KnxMem_WriteUint16(REF_ASSOC_TABLE + 2, 2);  // changed after the checksum was set
    m_trace.Take();
    // The checksum check refuses before anything is built.
    EXPECT_FALSE(KnxTblAdv_Init());
    EXPECT_EQ(m_trace.Take(), "KnxTblAdv_Init() checksum error!\n");

    ASSERT_TRUE(EtsConfig_UpdateChecksums());
    // With checksums renewed, the flag byte is set by hand and one load state is set to unloaded.
    // Init refuses on the load states, and the tables do not count as loaded despite the flag
    // byte.
    KnxMem_WriteByte(REF_SORTED_TABLES_FLAG, 1);
    KnxMem_WriteByte(0x23446, LC_STATE_UNLOADED);
    EXPECT_FALSE(KnxTblAdv_Init());
    EXPECT_EQ(m_trace.Take(), "KnxTblAdv_Init() wrong load states!\n");
    EXPECT_FALSE(KnxTblAdv_CheckLoadStateAdvTables());
    // KnxTbl_Init fails as well.
    EXPECT_FALSE(KnxTbl_Init());
}

TEST_F(KnxTblTest, CorruptDerivedTablesAreNotFollowed)
{
    ASSERT_TRUE(Load({Addrs(2), {{1, 1}, {2, 2}}, Gos(2)}));
    // A receive entry naming an object above G.
    KnxMem_WriteUint16(REF_RCV_GO_TABLE, 7);
    std::uint16_t nIndex = 0xFFFF;
    EXPECT_EQ(KnxTbl_GetNextRcvGo(1, &nIndex), 0);
    EXPECT_EQ(m_trace.Take(), "Error: Inv. GoNo in Assoc #1\n");
    // A lookup entry pointing past the associations.
    KnxMem_WriteUint16(REF_RCV_LU_TABLE, 9);
    nIndex = 0xFFFF;
    EXPECT_EQ(KnxTbl_GetNextRcvGo(1, &nIndex), 0);
    EXPECT_THAT(m_trace.Take(), HasSubstr("inconsistent"));
    // A value offset reaching into the flags behind the value area.
    KnxMem_WriteUint16(REF_RAM_REF_TABLE + 2, 14000);
    EXPECT_EQ(KnxTbl_GetGoValueRef(2), 0u);
    EXPECT_THAT(m_trace.Take(), HasSubstr("offset out of range"));
}

}  // namespace

namespace {

TEST_F(KnxTblTest, ImageFilesCarryThePlantedConfigurationIntoTheNextStart)
{
    // Writes the planted configuration as image files into m_dir, with the machine-id path also
    // inside m_dir.
    std::string sError;
    ASSERT_TRUE(EtsConfig_WriteImages({{0x0801, 0x0A00}, {{2, 1}, {1, 2}}, Gos(2)}, m_dir.Dir(),
                                      m_dir.Path("machine-id"), &sError))
        << sError;
    EXPECT_TRUE(m_dir.Exists("Mem_KnxRw.json"));
    // A second directory as a daemon's working directory: this process's memory forgets the
    // configuration there, then starts from copies of the images.
    MemTestDir sDaemonDir;
    ASSERT_TRUE(EtsConfig_Plant({{}, {}, {}}));
    for (const char* sName : {"Mem_KnxRo.json", "Mem_KnxRw.json", "Mem_KnxEe.json"}) {
        if (m_dir.Exists(sName)) {
            sDaemonDir.Write(sName, m_dir.Read(sName));
        }
    }
    // The same start sequence as SetUp, so the tables are built while starting.
    KnxRam_Close();
    ASSERT_TRUE(KnxMem_Init()) << m_trace.Take();
    KnxLc_Init();
    EXPECT_TRUE(KnxTblAdv_CheckLoadStateAdvTables()) << "built during the start";
    // 0x0A00 is the second address, so connection 2. {2, 1} makes object 1 its receiver, and {1,
    // 2} gives object 2 send connection 1.
    EXPECT_EQ(KnxTbl_GetConnNo(0x0A00), 2);
    EXPECT_THAT(Receivers(2), ElementsAre(1));
    EXPECT_EQ(KnxTbl_GetSendConnNo(2), 1);
}

}  // namespace

namespace {

TEST_F(KnxTblTest, EmptyTablesAreBuiltLikeAnyOther)
{
    ASSERT_TRUE(EtsConfig_Plant({{}, {}, {}}));
    EXPECT_FALSE(KnxTblAdv_CheckLoadStateAdvTables()) << "only the flag says the derived tables are there";
    // An empty configuration still builds and sets the flag.
    EXPECT_TRUE(KnxTbl_Init());
    EXPECT_TRUE(KnxTblAdv_CheckLoadStateAdvTables());
    std::uint16_t nClosing = 0xFFFF;
    ASSERT_TRUE(KnxMem_ReadUint16(REF_RCV_LU_TABLE, &nClosing));
    EXPECT_EQ(nClosing, 0) << "entry N = A closes even an empty table";
    m_trace.Take();
    std::uint16_t nIndex = 0xFFFF;
    // Connection 1 has no address, so the iteration is refused like a too-high number.
    EXPECT_EQ(KnxTbl_GetNextRcvGo(1, &nIndex), 0);
    EXPECT_EQ(m_trace.Take(), "Any AssocRec table is empty or ConnNo is too high!\n");
    EXPECT_EQ(KnxTbl_GetSendConnNo(1), 0);
}

TEST_F(KnxTblTest, LookupTableClosesWithTheAssociationCountWhereItHasRoom)
{
    // N = 2000 leaves no room for the closing entry (FullAddressTableKeepsTheValueOffsetsIntact).
    for (const std::uint16_t nAddrs : {2, 4, 1999}) {
        SCOPED_TRACE(nAddrs);
        // Two associations go to the last connection and two to connection 1, so the closing entry
        // must be the count, 4.
        const std::vector<EtsAssoc> assocs{{nAddrs, 2}, {1, 1}, {nAddrs, 1}, {1, 2}};
        std::string sError;
        ASSERT_TRUE(EtsConfig_Plant({Addrs(nAddrs), assocs, Gos(2)}, &sError)) << sError;
        // Placing 0xBEEF in entry N beforehand shows that the build writes the closing value there
        // instead of leaving what was present.
        ASSERT_TRUE(KnxMem_WriteUint16(REF_RCV_LU_TABLE + 2u * nAddrs, 0xBEEF));
        ASSERT_TRUE(KnxTbl_Init()) << m_trace.Take();
        std::uint16_t nClosing = 0xFFFF;
        ASSERT_TRUE(KnxMem_ReadUint16(REF_RCV_LU_TABLE + 2u * nAddrs, &nClosing));
        EXPECT_EQ(nClosing, assocs.size());
        EXPECT_THAT(Receivers(nAddrs), ::testing::UnorderedElementsAre(1, 2));
        EXPECT_THAT(m_trace.Take(), IsEmpty());
    }
}

}  // namespace
