/*
 * Writes a test configuration into device memory through the KnxMem operations, the way a
 * completed download leaves it. EtsConfig_TableImages turns the three tables into byte images.
 * EtsConfig_Plant puts each image at its fixed reference, after checking that it ends before the
 * next table. It then sets each table's load state, size and memory control block, then the rest,
 * and the checksums last. EtsConfig_WriteImages does the same for a daemon's image files, which it
 * starts from and flushes back to.
 */
#include "support/EtsConfig.h"

#include "KnxMem.h"
#include "KnxRam.h"
#include "PfiVmm.h"

#include <cstdio>

namespace {

// Fixed memory references of one table object: where its bytes start and where its load state,
// allocated size and memory control block table lie.
struct TableObject {
    std::uint8_t nObjectIdx;
    vmmref_t nStartRef;
    vmmref_t nLoadStateRef;
    vmmref_t nAllocSizeRef;
    vmmref_t nMcbTableRef;
};
// The three tables lie back to back, so each start bounds the table before it; table 1 has 0x10FA2
// - 0x10000 = 4002 octets, room for the count and 2000 group addresses.
constexpr TableObject g_cpTables[] = {
    {1, 0x10000, 0x23420, 0x23425, 0x23429},
    {2, 0x10FA2, 0x23433, 0x23438, 0x2343C},
    {3, 0x12EE4, 0x23446, 0x2344B, 0x2344F},
};
// The application program follows the group object table.
constexpr vmmref_t g_cnApplicationRef = 0x13E86;
constexpr vmmref_t g_cnApplicationLoadStateRef = 0x23459;
constexpr vmmref_t g_cnSortedTablesFlagRef = 0x234C3;
constexpr vmmref_t g_cnRatePeriodRef = 0x23407;
constexpr vmmref_t g_cnRateMaxRef = 0x23409;

// Returns false so callers can write return Fail(...); a null psError just drops the text.
bool Fail(std::string* psError, const std::string& sText)
{
    if (psError != nullptr) {
        *psError = sText;
    }
    return false;
}

// Big-endian: 0x0801 appends 08, then 01.
void PutBe16(std::vector<std::uint8_t>& v, std::uint16_t n)
{
    v.push_back(static_cast<std::uint8_t>(n >> 8));
    v.push_back(static_cast<std::uint8_t>(n));
}

}  // namespace

std::array<std::vector<std::uint8_t>, 3> EtsConfig_TableImages(const EtsConfig& sConfig)
{
    std::array<std::vector<std::uint8_t>, 3> pTables;
    // Each table starts with its entry count in 16 bits; addresses {0x0801, 0x0802} give 00 02 08
    // 01 08 02.
    PutBe16(pTables[0], static_cast<std::uint16_t>(sConfig.addrs.size()));
    for (std::uint16_t nAddr : sConfig.addrs) {
        PutBe16(pTables[0], nAddr);
    }
    PutBe16(pTables[1], static_cast<std::uint16_t>(sConfig.assocs.size()));
    for (const EtsAssoc& a : sConfig.assocs) {
        PutBe16(pTables[1], a.nConnNo);
        PutBe16(pTables[1], a.nGoNo);
    }
    PutBe16(pTables[2], static_cast<std::uint16_t>(sConfig.gos.size()));
    for (const EtsGo& g : sConfig.gos) {
        pTables[2].push_back(g.nConfig);
        pTables[2].push_back(g.nValueType);
    }
    return pTables;
}

bool EtsConfig_Plant(const EtsConfig& sConfig, std::string* psError)
{
    const auto pTables = EtsConfig_TableImages(sConfig);
    for (std::size_t n = 0; n < 3; ++n) {
        const TableObject& t = g_cpTables[n];
        const auto nSize = static_cast<std::uint32_t>(pTables[n].size());
        // The last table is bounded by the application program that follows it.
        const vmmref_t nNextRef = n + 1 < 3 ? g_cpTables[n + 1].nStartRef : g_cnApplicationRef;
        if (t.nStartRef + nSize > nNextRef) {
            return Fail(psError, "table " + std::to_string(t.nObjectIdx) + " does not fit");
        }
        // One block: size, checksum checked, access 0x33, checksum filled in below.
        const std::uint8_t pMcb[8] = {static_cast<std::uint8_t>(nSize >> 24), static_cast<std::uint8_t>(nSize >> 16),
                                      static_cast<std::uint8_t>(nSize >> 8), static_cast<std::uint8_t>(nSize),
                                      0x00, 0x33, 0x00, 0x00};
        // The control block table is a count of 1 followed by its single 8-octet block at +2; the
        // chain stops at the first write that fails.
        if (!KnxMem_WriteArea(t.nStartRef, pTables[n].data(), nSize) || !KnxMem_WriteByte(t.nLoadStateRef, 1) ||
            !KnxMem_WriteUint32(t.nAllocSizeRef, nSize) || !KnxMem_WriteUint16(t.nMcbTableRef, 1) ||
            !KnxMem_WriteArea(t.nMcbTableRef + 2, pMcb, sizeof pMcb)) {
            return Fail(psError, "cannot write table " + std::to_string(t.nObjectIdx));
        }
    }
    if (!KnxMem_WriteByte(g_cnApplicationLoadStateRef, 1) || !KnxMem_WriteByte(g_cnSortedTablesFlagRef, 0)) {
        return Fail(psError, "cannot write the load states");
    }
    // An unset limit is skipped, leaving whatever value the memory already holds.
    if ((sConfig.nRatePeriodMs && !KnxMem_WriteUint16(g_cnRatePeriodRef, *sConfig.nRatePeriodMs)) ||
        (sConfig.nRateMaxTelegrams && !KnxMem_WriteUint16(g_cnRateMaxRef, *sConfig.nRateMaxTelegrams))) {
        return Fail(psError, "cannot write the telegram rate limit");
    }
    // Checksums come last, once every table byte and block has been written.
    if (!EtsConfig_UpdateChecksums()) {
        return Fail(psError, "cannot set the checksums");
    }
    return true;
}

bool EtsConfig_UpdateChecksums()
{
    bool bOk = true;
    for (const TableObject& t : g_cpTables) {
        // &= goes on after a failure, so every table's checksum is still attempted; the write is
        // completed only when all of them succeeded.
        bOk &= KnxMem_SetChecksum(t.nObjectIdx) != 0;
    }
    return bOk && KnxMem_WriteComplete();
}

bool EtsConfig_WriteImages(const EtsConfig& sConfig, const std::string& sDir, const std::string& sMachineIdFile,
                           std::string* psError)
{
    // The directory and machine-identity file are set before KnxMem_Init, which starts memory from
    // them.
    PfiVmm_SetDirectory(sDir.c_str());
    PfiVmm_SetMachineIdFile(sMachineIdFile.c_str());
    KnxRam_Close();
    if (!KnxMem_Init()) {
        return Fail(psError, "memory does not start from " + sDir);
    }
    // Plant has already set *psError; after a failed plant nothing is flushed.
    if (!EtsConfig_Plant(sConfig, psError)) {
        return false;
    }
    if (!KnxMem_Flush()) {
        return Fail(psError, "cannot write the images into " + sDir);
    }
    return true;
}
