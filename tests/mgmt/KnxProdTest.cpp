#include "KnxMem.h"
#include "KnxProd.h"
#include "KnxRam.h"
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
    KnxProd_EnableProdMode(0, 0xFFFFFFFF);
    EXPECT_TRUE(KnxProd_IsProdModeAccessible(0xFFFFFFF0, 16)) << "the whole memory";
    KnxProd_DisableProdMode();
    EXPECT_FALSE(KnxProd_IsProdModeAccessible(0x0100, 1));
    EXPECT_EQ(m_trace.Take(), "") << "no trace while off";
}

TEST_F(KnxProdTest, OpenWindowLetsReadOnlyMemoryBeWritten)
{
    const std::uint8_t nNew = static_cast<std::uint8_t>(KnxMem_GetByte(0x0A9A) + 1);
    EXPECT_FALSE(KnxMem_WriteArea(0x0A9A, &nNew, 1));
    EXPECT_EQ(m_trace.Take(), "Error: Illegal data write to KNX RO\n");
    KnxProd_EnableProdMode(0x0A9A, 0x0A9E);
    EXPECT_TRUE(KnxMem_WriteArea(0x0A9A, &nNew, 1));
    EXPECT_EQ(KnxMem_GetByte(0x0A9A), nNew);
}

}  // namespace
