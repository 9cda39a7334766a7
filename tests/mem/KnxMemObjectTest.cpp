/*
 * Tests of the per-object memory functions: checksums kept in MCB tables, application header and
 * entry checks, master reset with its table in RO, address write-back, serial number and link
 * reset. PutMcb writes one MCB element, McbCrc reads the checksum stored in it and Crc computes
 * the checksum over a memory range, so a test can compare what was stored with what the memory now
 * holds. Each test works on the memory MemFixture starts, and some tests restart it or remove its
 * image files to start a case again from defaults.
 */
#include "KnxRo.h"
#include "MemFixture.h"
#include "PfiCrc.h"

#include <cstring>
#include <vector>

namespace {

using KnxMemObjectTest = MemFixture;

constexpr vmmref_t g_cnObj1Mcbs = 0x23429;  // address table: count, then 8-byte MCBs
constexpr vmmref_t g_cnObj4Mcbs = 0x23464;  // application program
constexpr vmmref_t g_cnObj4LoadState = 0x23459;

// Elements are counted from 1: after the table's 2-byte count each element takes 8 bytes, a 4-byte
// size, a control byte, a filler byte 0x33 and a 2-byte checksum; element 2 of the table at
// 0x23464 lands at 0x23464 + 2 + 8 = 0x2346E. A failing ASSERT_TRUE here returns only from this
// helper, not from the calling test.
void PutMcb(vmmref_t nTable, std::uint16_t nElement, std::uint32_t nSize, std::uint8_t nControl, std::uint16_t nCrc)
{
    const vmmref_t nRef = nTable + 2 + 8u * (nElement - 1u);
    ASSERT_TRUE(KnxMem_WriteUint32(nRef, nSize));
    ASSERT_TRUE(KnxMem_WriteByte(nRef + 4, nControl));
    ASSERT_TRUE(KnxMem_WriteByte(nRef + 5, 0x33));
    ASSERT_TRUE(KnxMem_WriteUint16(nRef + 6, nCrc));
}

std::uint16_t McbCrc(vmmref_t nTable, std::uint16_t nElement)
{
    std::uint16_t n = 0;
    KnxMem_ReadUint16(nTable + 2 + 8u * (nElement - 1u) + 6, &n);
    return n;
}

// The checksum PfiCrc computes over these bytes, which KnxMem_SetChecksum is expected to store in
// the MCB.
std::uint16_t Crc(vmmref_t nRef, std::uint32_t nSize)
{
    std::vector<std::uint8_t> v(nSize);
    KnxMem_ReadArea(nRef, v.data(), nSize);
    return PfiCrc_CalcChecksum(v.data(), v.size());
}

TEST_F(KnxMemObjectTest, SetAndCheckChecksumOverConsecutiveBlocks)
{
    // Two blocks of the application program, back to back from its start.
    ASSERT_TRUE(KnxMem_WriteUint16(g_cnObj4Mcbs, 2));
    PutMcb(g_cnObj4Mcbs, 1, 0x20, 0, 0);
    PutMcb(g_cnObj4Mcbs, 2, 0x1000, 0, 0);
    // Both stored checksums are still 0, so the check fails before SetChecksum fills them in.
    EXPECT_FALSE(KnxMem_CheckChecksum(4));
    ASSERT_TRUE(KnxMem_SetChecksum(4));
    // The blocks lie back to back: the first covers 0x20 bytes from 0x13E86, so the second starts
    // at 0x13E86 + 0x20 = 0x13EA6.
    EXPECT_EQ(McbCrc(g_cnObj4Mcbs, 1), Crc(0x13E86, 0x20));
    EXPECT_EQ(McbCrc(g_cnObj4Mcbs, 2), Crc(0x13EA6, 0x1000));
    EXPECT_TRUE(KnxMem_CheckChecksum(4));
    EXPECT_TRUE(KnxMem_CheckAllChecksums());
    // 0x13EA6 + 0xFFF is the last byte of the second block, so the change falls just inside the
    // checked range.
    ASSERT_TRUE(KnxMem_WriteByte(0x13EA6 + 0xFFF, 0x99));
    EXPECT_FALSE(KnxMem_CheckChecksum(4));
    EXPECT_FALSE(KnxMem_CheckAllChecksums());
}

TEST_F(KnxMemObjectTest, UnverifiedBlockPassesWithAWrongChecksum)
{
    ASSERT_TRUE(KnxMem_WriteUint16(g_cnObj1Mcbs, 1));
    // Control byte 0x01 lets the wrong checksum 0xDEAD pass; with 0x00 the same checksum is
    // checked and fails.
    PutMcb(g_cnObj1Mcbs, 1, 0x40, 0x01, 0xDEAD);
    EXPECT_TRUE(KnxMem_CheckChecksum(1));
    PutMcb(g_cnObj1Mcbs, 1, 0x40, 0x00, 0xDEAD);
    EXPECT_FALSE(KnxMem_CheckChecksum(1));
}

TEST_F(KnxMemObjectTest, ChecksumRefusals)
{
    // Object 2's table still holds no elements, which counts as passing.
    EXPECT_TRUE(KnxMem_CheckChecksum(2)) << "no MCB elements";
    ASSERT_TRUE(KnxMem_WriteByte(0x23433, 3));
    EXPECT_FALSE(KnxMem_SetChecksum(2));
    EXPECT_EQ(m_trace.Take(), "SetChecksum failed: nObject has no MCB\n");
    // A block that runs out of the read-write memory is refused, not read past.
    ASSERT_TRUE(KnxMem_WriteUint16(g_cnObj1Mcbs, 1));
    // A size of 0xFFFFFFF0 makes the block end beyond the read-write memory; the single trace line
    // shows that only SetChecksum reports the refusal, while CheckChecksum refuses without a
    // message.
    PutMcb(g_cnObj1Mcbs, 1, 0xFFFFFFF0u, 0, 0);
    EXPECT_FALSE(KnxMem_SetChecksum(1));
    EXPECT_FALSE(KnxMem_CheckChecksum(1));
    EXPECT_EQ(m_trace.Take(), "SetChecksum failed: Block out of RW memory\n");
    // The fifth object has no memory of its own: any block of it lies outside.
    ASSERT_TRUE(KnxMem_WriteUint16(0x234B5, 1));
    PutMcb(0x234B5, 1, 16, 0, 0);
    EXPECT_FALSE(KnxMem_SetChecksum(5));
}

TEST_F(KnxMemObjectTest, FreshStartRebuildsChecksumsWithoutMasterReset)
{
    ASSERT_TRUE(KnxMem_WriteUint16(g_cnObj4Mcbs, 1));
    PutMcb(g_cnObj4Mcbs, 1, 0x100, 0, 0);
    ASSERT_TRUE(KnxMem_Flush());
    // Only the RW image remains: no status yet.
    m_dir.Remove("Mem_KnxEe.json");
    ASSERT_TRUE(Restart());
    EXPECT_EQ(m_trace.Take().find("MasterReset"), std::string::npos);
    EXPECT_EQ(McbCrc(g_cnObj4Mcbs, 1), Crc(0x13E86, 0x100));
    EXPECT_EQ(Status(), PFI_RW_STATUS_SAVED);
    ASSERT_TRUE(Restart());
    EXPECT_EQ(McbCrc(g_cnObj4Mcbs, 1), Crc(0x13E86, 0x100)) << "the rebuilt checksum was written back";
}

TEST_F(KnxMemObjectTest, AppHeaderRules)
{
    struct Case {
        const char* sName;
        vmmref_t nRef;
        std::uint32_t nValue;
        std::uint8_t nSize;
        bool bValid;
        const char* sTrace;
    };
    const Case cases[] = {
        {"default", 0x13E8A, 0x28, 1, true, ""},
        {"entry 0, any stack type", 0x13E8A, 0x11, 1, true, ""},
        {"246 extension objects", 0x13E8C, 246, 1, true, ""},
        {"247 extension objects", 0x13E8C, 247, 1, false, "KnxMem_GetAppEntry() Invalid APP header ext. obj. count!\n"},
        {"api version 2", 0x13E8B, 2, 1, false, "KnxMem_GetAppEntry() Invalid APP header api version!\n"},
        {"bad key", 0x13E86, 'X', 1, false, "KnxMem_GetAppEntry() Invalid APP header key!\n"},
    };
    // Each case restarts from defaults, because the end of the previous case removed both images;
    // the trace is emptied first so only the header check's message is compared.
    for (const Case& c : cases) {
        ASSERT_TRUE(Restart());
        if (c.nSize == 1) {
            ASSERT_TRUE(KnxMem_WriteByte(c.nRef, static_cast<std::uint8_t>(c.nValue)));
        }
        m_trace.Take();
        TAG_APP_HEADER_T sHeader{};
        EXPECT_EQ(KnxMem_GetAppHeader(&sHeader), c.bValid) << c.sName;
        EXPECT_EQ(m_trace.Take(), c.sTrace) << c.sName;
        m_dir.Remove("Mem_KnxRw.json");
        m_dir.Remove("Mem_KnxEe.json");
    }
}

TEST_F(KnxMemObjectTest, AppEntryNeedsStackTypeAndLoadedProgram)
{
    ASSERT_TRUE(KnxMem_WriteUint32(0x13E8E, 0x00014000));
    vmmref_t nRef = 0;
    EXPECT_TRUE(KnxMem_GetAppEntryRef(&nRef));
    EXPECT_EQ(nRef, 0x00014000u);
    // Changing the stack type byte from its default 0x28 makes the header invalid, with a message.
    ASSERT_TRUE(KnxMem_WriteByte(0x13E8A, 0x27));
    EXPECT_FALSE(KnxMem_GetAppEntryRef(&nRef));
    EXPECT_EQ(m_trace.Take(), "KnxMem_GetAppEntry() Invalid APP header dm type!\n");
    ASSERT_TRUE(KnxMem_WriteByte(0x13E8A, 0x28));
    // The stack type is valid again, but object 4's load state alone now refuses the entry.
    ASSERT_TRUE(KnxMem_WriteByte(g_cnObj4LoadState, 2));
    EXPECT_FALSE(KnxMem_GetAppEntryRef(&nRef));
    EXPECT_EQ(m_trace.Take(), "") << "not loaded: refused without a message";
}

TEST_F(KnxMemObjectTest, MasterResetKeepsOrResetsTheAddresses)
{
    const std::uint8_t pDomain[6] = {1, 2, 3, 4, 5, 6};
    // Both passes work on the same memory, so each one first writes the addresses and the bytes
    // the reset must restore, keeping the second pass free of the first one's result.
    for (const bool_t bResetIndAddr : {false, true}) {
        ASSERT_TRUE(KnxMem_WriteUint16(0x23403, 0x1203));
        ASSERT_TRUE(KnxMem_WriteArea(0x23417, pDomain, 6));
        ASSERT_TRUE(KnxMem_WriteUint16(0x23400, 0x0000));
        ASSERT_TRUE(KnxMem_WriteByte(0x2341F, 0));
        ASSERT_TRUE(KnxMem_WriteByte(0x27360, 1));
        KnxMem_InitMasterReset(bResetIndAddr);
        KnxMem_CompleteMasterReset(bResetIndAddr);
        std::uint16_t n = 0;
        KnxMem_ReadUint16(0x23400, &n);
        EXPECT_EQ(n, 0x0004);
        EXPECT_EQ(KnxMem_GetByte(0x2341F), 1) << "device load state";
        EXPECT_EQ(KnxMem_GetByte(0x27360), 16) << "IP settings";
        EXPECT_EQ(KnxMem_GetIndAddr(), bResetIndAddr ? 0xFFFF : 0x1203);
        EXPECT_EQ(KnxMem_IsDomainAddr(pDomain), !bResetIndAddr);
        EXPECT_TRUE(KnxRw_IsDirty()) << "written back lazily";
    }
}

// The table comes from the RO image, which production can rewrite: a damaged one changes
// nothing (and never reads or writes outside its segments).
TEST_F(KnxMemObjectTest, DamagedMasterResetTableChangesNothing)
{
    struct Case {
        const char* sName;
        std::vector<std::uint8_t> table;
    };
    const Case cases[] = {
        {"block runs past the end of RO", {0x00, 0x01, 0x00, 0x02, 0x34, 0x00, 0xFF, 0xFF}},
        {"more blocks than the table holds", {0xFF, 0xFF, 0x00, 0x02, 0x34, 0x00, 0x00, 0x01, 0x00}},
        {"destination in RO", {0x00, 0x01, 0x00, 0x00, 0x01, 0x00, 0x00, 0x02, 0xAB, 0xCD}},
        {"destination across RW and RAM", {0x00, 0x01, 0x00, 0x02, 0x77, 0xFF, 0x00, 0x02, 0xAB, 0xCD}},
    };
    // Each damaged table is written at RO 0x186 next to the marker 0x1234 at 0x23400; the marker
    // and byte 0x100 left unchanged show that no part of the table was applied.
    for (const Case& c : cases) {
        ASSERT_TRUE(KnxMem_WriteUint16(0x23400, 0x1234));
        ASSERT_TRUE(KnxRo_WriteArea(0x186, c.table.data(), static_cast<std::uint32_t>(c.table.size())));
        KnxMem_CompleteMasterReset(true);
        EXPECT_NE(m_trace.Take().find("KnxMem_CompleteMasterReset() Master reset table invalid\n"), std::string::npos)
            << c.sName;
        std::uint16_t n = 0;
        KnxMem_ReadUint16(0x23400, &n);
        EXPECT_EQ(n, 0x1234) << c.sName;
        EXPECT_EQ(KnxMem_GetByte(0x100), 0x00) << c.sName;
    }
}

TEST_F(KnxMemObjectTest, AddressesAreWrittenBackAtOnce)
{
    // No main-loop pass runs between setting and checking, so "not dirty" and "saved" show that
    // address changes reach disk at once.
    ASSERT_TRUE(KnxMem_SetIndAddr(0x11FE));
    std::uint8_t p[2];
    // The address comes out high byte first: 0x11FE gives 0x11, then 0xFE.
    KnxMem_GetIndAddr(p);
    EXPECT_EQ(p[0], 0x11);
    EXPECT_EQ(p[1], 0xFE);
    const std::uint8_t pDomain[6] = {0xA, 0xB, 0xC, 0xD, 0xE, 0xF};
    ASSERT_TRUE(KnxMem_SetDomainAddr(pDomain));
    EXPECT_FALSE(KnxRw_IsDirty());
    EXPECT_EQ(Status(), PFI_RW_STATUS_SAVED);
    ASSERT_TRUE(Restart());
    EXPECT_EQ(KnxMem_GetIndAddr(), 0x11FE);
    EXPECT_TRUE(KnxMem_IsDomainAddr(pDomain));
    EXPECT_TRUE(KnxMem_IsDomainAddrFast(pDomain));
    std::uint8_t pRead[6] = {};
    EXPECT_TRUE(KnxMem_GetDomainAddrFast(pRead));
    EXPECT_EQ(std::memcmp(pRead, pDomain, 6), 0);
    ASSERT_TRUE(KnxMem_ResetIa());
    EXPECT_EQ(KnxMem_GetIndAddr(), 0xFFFF) << "from the backup in RO";
}

TEST_F(KnxMemObjectTest, SerialNumber)
{
    std::uint8_t p[6] = {};
    KnxMem_GetSerialNum(p);
    // The default serial number; changing only its last byte already makes the comparison fail.
    const std::uint8_t pDefault[6] = {0x00, 0xFA, 0, 0, 0, 0};
    EXPECT_EQ(std::memcmp(p, pDefault, 6), 0);
    EXPECT_TRUE(KnxMem_IsSerialNum(pDefault));
    p[5] = 1;
    EXPECT_FALSE(KnxMem_IsSerialNum(p));
}

TEST_F(KnxMemObjectTest, ResetLinksEmptiesBothTablesAndRebuildsTheirChecksums)
{
    // Both tables get nonzero counts, and the MCB of the table at 0x2343C covers 10 bytes from
    // 0x10FA2; after the reset both counts are 0 and the stored checksum matches those emptied 10
    // bytes.
    ASSERT_TRUE(KnxMem_WriteUint16(0x10000, 3));
    ASSERT_TRUE(KnxMem_WriteUint16(0x10FA2, 2));
    ASSERT_TRUE(KnxMem_WriteUint16(0x2343C, 1));
    PutMcb(0x2343C, 1, 10, 0, 0);
    EXPECT_TRUE(KnxMem_ResetLinks());
    std::uint16_t n = 1;
    KnxMem_ReadUint16(0x10000, &n);
    EXPECT_EQ(n, 0);
    KnxMem_ReadUint16(0x10FA2, &n);
    EXPECT_EQ(n, 0);
    EXPECT_EQ(McbCrc(0x2343C, 1), Crc(0x10FA2, 10));
}

}  // namespace
