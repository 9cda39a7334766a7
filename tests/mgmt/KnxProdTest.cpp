/*
 * Tests the production window that lets memory be written outside its normal access rules.
 * KnxProdTest drives KnxProd directly. Its SetUp closes the RAM and initializes memory afresh, and
 * its TearDown closes both the window and the RAM, so no window outlives its test.
 * KnxProdFunctionTest reaches the same window through the production function property, with
 * parameters coded by EncodeProduction. It also closes the window in TearDown before PropFixture's
 * own.
 */
#include "KnxMem.h"
#include "KnxProd.h"
#include "KnxRam.h"
#include "mgmt/PropFixture.h"
#include "mem/MemTestDir.h"
#include "support/TraceCapture.h"

#include <gtest/gtest.h>

#include <string>

namespace {

class KnxProdTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        KnxRam_Close();
        ASSERT_TRUE(KnxMem_Init()) << m_trace.Take();
        m_trace.Take();
    }
    void TearDown() override
    {
        KnxProd_DisableProdMode();
        KnxRam_Close();
    }

    MemTestDir m_dir;
    TraceCapture m_trace;
};

// The window 0x100-0x1FF is inclusive. 0x1F0 with 16 octets ends on 0x1FF and passes, while 17
// octets reach 0x200 and fail. 0xFF with 2 starts below the window. 0xFFFFFFFF with 2 ends past
// the 32-bit range and fails too.
TEST_F(KnxProdTest, WindowDecidesAccess)
{
    struct Row {
        vmmref_t nRef;
        std::uint32_t nSize;
        bool bAccessible;
        std::string sTrace;
    };
    const std::string sOut = "KnxProd_IsProdModeAccessible() REF out of range\n";
    KnxProd_EnableProdMode(0x0100, 0x01FF);
    for (const Row& row : {Row{0x01F0, 16, true, ""}, Row{0x01F0, 17, false, sOut}, Row{0x0100, 1, true, ""},
                           Row{0x00FF, 2, false, sOut}, Row{0xFFFFFFFF, 2, false, sOut}}) {
        SCOPED_TRACE(testing::Message() << std::hex << row.nRef << "+" << std::dec << row.nSize);
        EXPECT_EQ(KnxProd_IsProdModeAccessible(row.nRef, row.nSize), row.bAccessible);
        EXPECT_EQ(m_trace.Take(), row.sTrace);
    }
    // A window reaching 0xFFFFFFFF accepts a request that ends exactly on the last address.
    KnxProd_EnableProdMode(0, 0xFFFFFFFF);
    EXPECT_TRUE(KnxProd_IsProdModeAccessible(0xFFFFFFF0, 16)) << "the whole memory";
    KnxProd_DisableProdMode();
    EXPECT_FALSE(KnxProd_IsProdModeAccessible(0x0100, 1));
    EXPECT_EQ(m_trace.Take(), "") << "no trace while off";
}

TEST_F(KnxProdTest, OpenWindowLetsReadOnlyMemoryBeWritten)
{
    // Adding 1 makes nNew differ from the stored byte, so the read after the window opens shows
    // the write took effect. Before that, 0x0A9A is refused as read-only.
    const std::uint8_t nNew = static_cast<std::uint8_t>(KnxMem_GetByte(0x0A9A) + 1);
    EXPECT_FALSE(KnxMem_WriteArea(0x0A9A, &nNew, 1));
    EXPECT_EQ(m_trace.Take(), "Error: Illegal data write to KNX RO\n");
    KnxProd_EnableProdMode(0x0A9A, 0x0A9E);
    EXPECT_TRUE(KnxMem_WriteArea(0x0A9A, &nNew, 1));
    EXPECT_EQ(KnxMem_GetByte(0x0A9A), nNew);
}

}  // namespace

namespace {

// The production function as a commissioning station codes it: octet 11 is a mask, octets
// 0-10 are XORed with it, and every octet gets the key octet i mod 4 added.
Bytes EncodeProduction(const Bytes& key, std::uint8_t nCmd, const Bytes& args, std::uint8_t nMask = 0x5A)
{
    // The plain layout is octets 0-3 the key, 4 the command, 5-10 the arguments and 11 the mask.
    // key must hold 4 octets and args at most 6. With the default mask 0x5A, command 1 gives 1 ^
    // 0x5A = 0x5B in octet 4, then key[0] is added modulo 256; octet 11 becomes the mask plus
    // key[3].
    Bytes d(12, 0);
    std::copy(key.begin(), key.end(), d.begin());
    d[4] = nCmd;
    std::copy(args.begin(), args.end(), d.begin() + 5);
    d[11] = nMask;
    Bytes e(12);
    for (std::size_t i = 0; i < 12; ++i) {
        const std::uint8_t nPlain = i < 11 ? static_cast<std::uint8_t>(d[i] ^ nMask) : nMask;
        e[i] = static_cast<std::uint8_t>(nPlain + key[i % 4]);
    }
    return e;
}

// The key the commands below are accepted with; the refusal table alters its last octet.
const Bytes g_prodKey = {'V', 'A', 'R', 'O'};

class KnxProdFunctionTest : public PropFixture {
protected:
    void TearDown() override
    {
        KnxProd_DisableProdMode();
        PropFixture::TearDown();
    }
};

// Command 1 with arguments 0 0 1 0 and 1 0 opens a window of start 0x100 and size 0x100, which
// ends at 0x1FF as the two checks show. 0xA1 reads five zero octets of production information and
// 2 closes the window. With the whole-memory code, size 0 is accepted and the top of memory
// becomes reachable.
TEST_F(KnxProdFunctionTest, WindowOpensAndClosesWithTheKey)
{
    const PropOutcome sOk{true, 0, {}};
    EXPECT_EQ(RunProp(PropService::Command, {0, 254, 1, 1, 2, EncodeProduction(g_prodKey, 1, {0, 0, 1, 0, 1, 0})}), sOk);
    EXPECT_TRUE(KnxProd_IsProdModeAccessible(0x01F0, 16));
    EXPECT_FALSE(KnxProd_IsProdModeAccessible(0x01F0, 17));
    m_trace.Take();
    EXPECT_EQ(RunProp(PropService::State, {0, 254, 1, 1, 2, EncodeProduction(g_prodKey, 0xA1, {})}),
              (PropOutcome{true, 0, {0, 0, 0, 0, 0}})) << "production information";
    EXPECT_EQ(RunProp(PropService::Command, {0, 254, 1, 1, 2, EncodeProduction(g_prodKey, 2, {})}), sOk);
    EXPECT_FALSE(KnxProd_IsProdModeAccessible(0x0100, 1));
    EXPECT_EQ(RunProp(PropService::Command, {0, 254, 1, 1, 2, EncodeProduction(g_prodKey, 1, {0x41, 0x4C, 0x4C, 0, 0, 0})}),
              sOk) << "size 0 with the whole-memory code";
    EXPECT_TRUE(KnxProd_IsProdModeAccessible(0xFFFFFF00, 0x100));
    EXPECT_EQ(RunProp(PropService::Command, {0, 254, 1, 1, 2, EncodeProduction(g_prodKey, 0x11, {})}), sOk);
    EXPECT_EQ(RunProp(PropService::Command, {0, 254, 1, 1, 2, EncodeProduction(g_prodKey, 0x10, {})}), sOk);
    EXPECT_EQ(m_trace.Take(), "");
}

TEST_F(KnxProdFunctionTest, RefusalsChangeNothing)
{
    struct Row {
        const char* sWhat;
        PropService eService;
        Bytes in;
        std::string sTrace;
    };
    const Row rows[] = {
        {"wrong key", PropService::Command, EncodeProduction({'V', 'A', 'R', 'X'}, 1, {0, 0, 1, 0, 1, 0}),
         "KnxProd_DecodeParameters() KEY match error!\nKnxProd_OnFnctProduction() Access denied\n"},
        {"11 octets", PropService::Command, Bytes(11, 0), "KnxProd_OnFnctProduction() Wrong info length\n"},
        {"size 0", PropService::Command, EncodeProduction(g_prodKey, 1, {0, 0, 1, 0, 0, 0}),
         "KnxProp_OnFnctProduction() Size == 0!\n"},
        {"close while off", PropService::Command, EncodeProduction(g_prodKey, 2, {}),
         "KnxProp_OnFnctProduction() Not active\n"},
        {"unknown command", PropService::Command, EncodeProduction(g_prodKey, 7, {}),
         "KnxProp_OnFnctProduction(): Wrong cmd!\n"},
        {"unknown state read", PropService::State, EncodeProduction(g_prodKey, 1, {}),
         "KnxProd_OnFnctProduction() Wrong cmd!\n"},
    };
    // Every refusal here (the key, the 12-octet length, size 0, closing while closed, an unknown
    // command) answers false with return code 1 and leaves the window shut.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.sWhat);
        EXPECT_EQ(RunProp(row.eService, {0, 254, 1, 1, 2, row.in}), (PropOutcome{false, 1, {}}));
        EXPECT_EQ(m_trace.Take(), row.sTrace);
        EXPECT_FALSE(KnxProd_IsProdModeAccessible(0x0100, 1));
    }
    // Level 3 in the request is refused with 0xFC, since the function needs write level 2.
    EXPECT_EQ(RunProp(PropService::Command, {0, 254, 1, 1, 3, EncodeProduction(g_prodKey, 2, {})}),
              (PropOutcome{false, 0xFC, {}})) << "write level 2";
    m_trace.Take();
}

}  // namespace
