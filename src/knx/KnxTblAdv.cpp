/*
 * Builds the derived tables that the per-telegram look-ups read, and answers those look-ups. Init
 * checks checksums and load states, and builds only when the flag is not valid. The build copies
 * the association table into two static arrays and writes the send table in table order. It then
 * sorts the arrays by connection number into the receive GO table and its lookup table of range
 * starts, sums the value offsets from the object sizes, and writes the flag last. The receive
 * iteration keeps its range in module state, so one iteration runs at a time.
 */
#include "KnxTblAdv.h"

#include "FwkTrace.h"
#include "KnxMem.h"
#include "KnxRun.h"
#include "KnxTbl.h"
#include "PfiBoard.h"

#include <array>

namespace {

constexpr std::uint8_t g_cnTablesValid = 1;
// The receive lookup table has room for one entry per group address, no more: the closing
// entry N (the association count) is stored only while N leaves room for it; with a full
// address table it is taken from the association table instead.
constexpr std::uint16_t g_cnLuEntries = (REF_RAM_REF_TABLE - REF_RCV_LU_TABLE) / 2;
static_assert(g_cnLuEntries == KNXTBL_MAX_ADDR);
// Each table lies right before the next, two bytes per entry, with room for its largest count.
static_assert((REF_RCV_GO_TABLE - REF_SEND_TABLE) / 2 == KNXTBL_MAX_GO);
static_assert((REF_RCV_LU_TABLE - REF_RCV_GO_TABLE) / 2 == KNXTBL_MAX_ASSOC);
static_assert(REF_RAM_REF_TABLE + 2u * KNXTBL_MAX_GO == 0x27344, "the value offsets end where the IP settings begin");
// Shell sort gaps, descending and ending in 1: the last pass is a plain insertion sort, so the
// result is sorted whatever the earlier gaps did; gaps not below the count give empty passes.
constexpr std::uint16_t g_cpShellGaps[] = {27901, 11969, 4711, 1968, 815, 271, 111, 41, 13, 4, 1};

// Working arrays of the build: the association table's connection and GO numbers. Static
// rather than borrowed from the RAM segment, which the group object values may hold.
std::array<std::uint16_t, KNXTBL_MAX_ASSOC> m_pAssocSortCon;
std::array<std::uint16_t, KNXTBL_MAX_ASSOC> m_pAssocSortGo;
std::uint16_t m_nAssocCount = 0;

// The receive range of the iteration in progress: [start, end) of the receive GO table.
std::uint16_t m_nRcvConnNo = 0;
std::uint16_t m_nRcvStart = 0;
std::uint16_t m_nRcvEnd = 0;

std::uint16_t KnxTblAdv_ReadCount(vmmref_t nRef)
{
    std::uint16_t nCount = 0;
    return KnxMem_ReadUint16(nRef, &nCount) ? nCount : 0;
}

// Marks the tables as (in)valid and completes the write.
bool_t KnxTblAdv_WriteFlag(std::uint8_t nFlag, const char* sWriteError)
{
    bool_t bOk = true;
    if (!KnxMem_WriteByte(REF_SORTED_TABLES_FLAG, nFlag)) {
        FwkTrace_Printf(stderr, "%s", sWriteError);
        bOk = false;
    }
    // Runs even after a failed flag write, so the writes before it are completed too; either
    // failure gives false.
    if (!KnxMem_WriteComplete()) {
        FwkTrace_Printf(stderr, "%s", "Error while complete writing process tab's\n");
        bOk = false;
    }
    return bOk;
}

bool_t KnxTblAdv_LoadAssocToBuf()
{
    const std::uint16_t nCount = KnxTblAdv_ReadCount(REF_ASSOC_TABLE);
    if (nCount > KNXTBL_MAX_ASSOC) {
        FwkTrace_Printf(stderr, "%s", "Assoc count is out of range!\n");
        return false;
    }
    for (std::uint16_t n = 0; n < nCount; ++n) {
        // A two-byte count, then four bytes per entry: connection number, then GO number.
        const vmmref_t nRef = REF_ASSOC_TABLE + 2 + 4u * n;
        if (!KnxMem_ReadUint16(nRef, &m_pAssocSortCon[n]) || !KnxMem_ReadUint16(nRef + 2, &m_pAssocSortGo[n])) {
            return false;
        }
    }
    // Set only after every entry was read; a failed read leaves the count that Init set to 0.
    m_nAssocCount = nCount;
    return true;
}

// The first association of an object in table order defines its sending group address:
// walking the table backwards, the first entry is the last one written.
bool_t KnxTblAdv_BuildAssocSend(std::uint16_t nGoCount)
{
    // Objects without an association keep connection 0 and send nowhere.
    for (std::uint16_t nGoNo = 1; nGoNo <= nGoCount; ++nGoNo) {
        if (!KnxMem_WriteUint16(REF_SEND_TABLE + 2u * (nGoNo - 1), 0)) {
            return false;
        }
    }
    // Example: entries (3, GO 5) then (7, GO 5); the walk writes 7, then 3, so GO 5 sends on 3.
    // Entries naming GO 0 or a GO above G are skipped.
    for (std::uint16_t n = m_nAssocCount; n-- > 0;) {
        const std::uint16_t nGoNo = m_pAssocSortGo[n];
        if (nGoNo != 0 && nGoNo <= nGoCount &&
            !KnxMem_WriteUint16(REF_SEND_TABLE + 2u * (nGoNo - 1), m_pAssocSortCon[n])) {
            return false;
        }
    }
    return true;
}

void KnxTblAdv_ShellSort()
{
    for (const std::uint16_t nGap : g_cpShellGaps) {
        for (std::uint32_t i = nGap; i < m_nAssocCount; ++i) {
            const std::uint16_t nCon = m_pAssocSortCon[i];
            const std::uint16_t nGo = m_pAssocSortGo[i];
            std::uint32_t j = i;
            // Moves connection and GO number together so each pair stays intact; entries with
            // equal connection numbers may leave their table order.
            while (j >= nGap && m_pAssocSortCon[j - nGap] > nCon) {
                m_pAssocSortCon[j] = m_pAssocSortCon[j - nGap];
                m_pAssocSortGo[j] = m_pAssocSortGo[j - nGap];
                j -= nGap;
            }
            m_pAssocSortCon[j] = nCon;
            m_pAssocSortGo[j] = nGo;
        }
        PfiClock_ResetWatchDogSub();
    }
}

bool_t KnxTblAdv_BuildAssocRcvGoTable()
{
    for (std::uint16_t n = 0; n < m_nAssocCount; ++n) {
        // Entry n is the GO number of the n-th association in connection order.
        if (!KnxMem_WriteUint16(REF_RCV_GO_TABLE + 2u * n, m_pAssocSortGo[n])) {
            return false;
        }
    }
    return true;
}

// Entry c - 1 = index of the first sorted association with connection number c or higher;
// entry N = the association count closes the table where it has room.
bool_t KnxTblAdv_BuildAssocRcvLuTable(std::uint16_t nAddrCount)
{
    std::uint16_t nIndex = 0;
    for (std::uint16_t nConnNo = 1; nConnNo <= nAddrCount; ++nConnNo) {
        // Example with sorted connection numbers 1, 1, 3 and N = 3: entries 0, 2, 2, then the
        // closing 3, so connection 1 owns [0, 2), connection 2 the empty [2, 2) and connection 3
        // [2, 3). Associations with connection number 0 are stepped over before connection 1;
        // those above N lie past every range.
        while (nIndex < m_nAssocCount && m_pAssocSortCon[nIndex] < nConnNo) {
            ++nIndex;
        }
        if (!KnxMem_WriteUint16(REF_RCV_LU_TABLE + 2u * (nConnNo - 1), nIndex)) {
            return false;
        }
    }
    // With N = 2000 the closing entry would fall on the RAM reference table, so it is left out,
    // and the reader takes the association count as the end instead.
    return nAddrCount >= g_cnLuEntries || KnxMem_WriteUint16(REF_RCV_LU_TABLE + 2u * nAddrCount, m_nAssocCount);
}

bool_t KnxTblAdv_BuildRamRefTable(std::uint16_t nGoCount)
{
    if (nGoCount > KNXTBL_MAX_GO) {
        FwkTrace_Printf(stderr, "%s", "KnxTblAdv_BuildRamRefTable() to many GO's\n");
        return false;
    }
    std::uint32_t nSum = 0;
    // Offsets are running sums of the buffer lengths: lengths 1, 3 and 2 give offsets 0, 1 and 4
    // and a total of 6.
    for (std::uint16_t nGoNo = 1; nGoNo <= nGoCount; ++nGoNo) {
        const std::uint8_t nLength = KnxTbl_GetGoBufferLength(nGoNo);
        // A length of 0 means an unknown value type; the message numbers the object from 0.
        if (nLength == 0) {
            FwkTrace_Printf(stderr, "KnxTblAdv_BuildRamRefTable() Wrong length info in GO%u\n",
                            static_cast<unsigned>(nGoNo - 1));
            return false;
        }
        // Offsets beyond the value area are never written; the sum check below fails the build.
        if (nSum <= KNXTBL_MAX_GO_RAM &&
            !KnxMem_WriteUint16(REF_RAM_REF_TABLE + 2u * (nGoNo - 1), static_cast<std::uint16_t>(nSum))) {
            return false;
        }
        nSum += nLength;
    }
    if (nSum > KNXTBL_MAX_GO_RAM) {
        FwkTrace_Printf(stderr, "%s", "KnxTblAdv_BuildRamRefTable() nRamSizeSum too big\n");
        FwkTrace_Printf(stderr, "Bytes needed:%u\n", static_cast<unsigned>(nSum));
        return false;
    }
    return true;
}

bool_t KnxTblAdv_Build()
{
    if (!KnxTblAdv_LoadAssocToBuf()) {
        FwkTrace_Printf(stderr, "%s", "Can't load assoc tab!\n");
        return false;
    }
    PfiClock_ResetWatchDogSub();
    const std::uint16_t nGoCount = KnxTbl_GetGoCount();
    const std::uint16_t nAddrCount = KnxTbl_GetAddrCount();
    if (nGoCount > KNXTBL_MAX_GO) {
        FwkTrace_Printf(stderr, "%s", "KnxTblAdv_BuildRamRefTable() to many GO's\n");
        FwkTrace_Printf(stderr, "%s", "Error while build ram ref tab!\n");
        return false;
    }
    if (nAddrCount > g_cnLuEntries) {
        FwkTrace_Printf(stderr, "%s", "KnxTblAdv_Init(): Address count out of range!\n");
        FwkTrace_Printf(stderr, "%s", "Error while build assoc rcv lu tab!\n");
        return false;
    }
    // The send table needs the association table's own order, so it is built before the sort
    // rearranges the arrays; the receive tables need the sorted order.
    if (!KnxTblAdv_BuildAssocSend(nGoCount)) {
        FwkTrace_Printf(stderr, "%s", "Error while build assoc send tab!\n");
        return false;
    }
    PfiClock_ResetWatchDogSub();
    KnxTblAdv_ShellSort();
    if (!KnxTblAdv_BuildAssocRcvGoTable()) {
        FwkTrace_Printf(stderr, "%s", "Error while build assoc rcv GO tab!\n");
        return false;
    }
    PfiClock_ResetWatchDogSub();
    if (!KnxTblAdv_BuildAssocRcvLuTable(nAddrCount)) {
        FwkTrace_Printf(stderr, "%s", "Error while build assoc rcv lu tab!\n");
        return false;
    }
    PfiClock_ResetWatchDogSub();
    if (!KnxTblAdv_BuildRamRefTable(nGoCount)) {
        FwkTrace_Printf(stderr, "%s", "Error while build ram ref tab!\n");
        return false;
    }
    PfiClock_ResetWatchDogSub();
    // Written last, so the tables count as valid only after every step succeeded.
    return KnxTblAdv_WriteFlag(g_cnTablesValid, "Error while writing laod state sorted tab's\n");
}

}  // namespace

bool_t KnxTblAdv_Init()
{
    m_nAssocCount = 0;
    m_nRcvConnNo = 0;
    m_nRcvStart = 0;
    m_nRcvEnd = 0;
    if (!KnxMem_CheckAllChecksums()) {
        FwkTrace_Printf(stderr, "%s", "KnxTblAdv_Init() checksum error!\n");
        return false;
    }
    if (!KnxRun_CheckLoadStates()) {
        FwkTrace_Printf(stderr, "%s", "KnxTblAdv_Init() wrong load states!\n");
        // Clearing the flag makes a later Init rebuild once the objects are loaded.
        KnxTblAdv_WriteFlag(0, "Error while writing load state sorted tab's\n");
        return false;
    }
    PfiClock_ResetWatchDogSub();
    // A valid flag keeps the tables of the last successful build.
    if (KnxTblAdv_CheckLoadStateAdvTables()) {
        return true;
    }
    const bool_t bOk = KnxTblAdv_Build();
    m_nAssocCount = 0;
    return bOk;
}

bool_t KnxTblAdv_CheckLoadStateAdvTables()
{
    std::uint8_t nFlag = 0;
    return KnxMem_ReadByte(REF_SORTED_TABLES_FLAG, &nFlag) && nFlag == g_cnTablesValid;
}

bool_t KnxTblAdv_TablesOnUnload()
{
    // Only the flag is cleared; the next Init rebuilds the tables.
    return KnxMem_WriteByte(REF_SORTED_TABLES_FLAG, 0);
}

std::uint16_t KnxTblAdv_GetSendConnNoAdv(std::uint16_t nGoNo)
{
    std::uint16_t nConnNo = 0;
    if (nGoNo == 0 || nGoNo > KNXTBL_MAX_GO || !KnxMem_ReadUint16(REF_SEND_TABLE + 2u * (nGoNo - 1), &nConnNo)) {
        return 0;
    }
    return nConnNo;
}

std::uint16_t KnxTblAdv_GetNextRcvGoAdv(std::uint16_t nConnNoRcv, std::uint16_t* pnIndex)
{
    const std::uint16_t nAssocCount = KnxTblAdv_ReadCount(REF_ASSOC_TABLE);
    const std::uint16_t nAddrCount = KnxTbl_GetAddrCount();
    if (nAssocCount == 0 || nConnNoRcv == 0 || nConnNoRcv > nAddrCount || nAddrCount > g_cnLuEntries ||
        nAssocCount > KNXTBL_MAX_ASSOC) {
        FwkTrace_Printf(stderr, "%s", "Any AssocRec table is empty or ConnNo is too high!\n");
        return 0;
    }
    if (*pnIndex == 0xFFFF) {
        std::uint16_t nStart = 0;
        std::uint16_t nEnd = nAssocCount;
        // Connection c owns [entry c - 1, entry c) of the receive GO table; for c = 2000 there is
        // no closing entry, and the end is the association count, as the build left it.
        if (!KnxMem_ReadUint16(REF_RCV_LU_TABLE + 2u * (nConnNoRcv - 1), &nStart) ||
            (nConnNoRcv < g_cnLuEntries && !KnxMem_ReadUint16(REF_RCV_LU_TABLE + 2u * nConnNoRcv, &nEnd))) {
            return 0;
        }
        if (nEnd > nAssocCount || nStart > nEnd) {
            FwkTrace_Printf(stderr, "%s", "Error: Receive lookup table inconsistent\n");
            return 0;
        }
        // The range is kept for the following calls; starting another connection's iteration
        // replaces it, and a continued older iteration then fails as an unknown index.
        m_nRcvConnNo = nConnNoRcv;
        m_nRcvStart = nStart;
        m_nRcvEnd = nEnd;
        // A connection number without associations has an empty range.
        if (nStart >= nEnd) {
            return 0;
        }
        *pnIndex = nStart;
    } else {
        if (*pnIndex < m_nRcvStart || nConnNoRcv != m_nRcvConnNo) {
            FwkTrace_Printf(stderr, "%s", "KnxTblAdv_GetNextRcvGo: Unknown index!\n");
            return 0;
        }
        // Example: range [0, 2) gives index 0 on the first call, 1 on the second, and 0 on the
        // third when the increment reaches 2; an index already at the end is not incremented.
        if (*pnIndex >= m_nRcvEnd || ++*pnIndex >= m_nRcvEnd) {
            return 0;
        }
    }
    std::uint16_t nGoNo = 0;
    if (!KnxMem_ReadUint16(REF_RCV_GO_TABLE + 2u * *pnIndex, &nGoNo)) {
        return 0;
    }
    if (nGoNo > KnxTbl_GetGoCount() || nGoNo > KNXTBL_MAX_GO) {
        FwkTrace_Printf(stderr, "%s", "Error: Inv. GoNo in Assoc #1\n");
        return 0;
    }
    return nGoNo;
}

vmmref_t KnxTblAdv_GetGoValueRefAdv(std::uint16_t nGoNo)
{
    std::uint16_t nOffset = 0;
    if (nGoNo == 0 || nGoNo > KNXTBL_MAX_GO || !KnxMem_ReadUint16(REF_RAM_REF_TABLE + 2u * (nGoNo - 1), &nOffset)) {
        return 0;
    }
    // A stored offset that would put the value into the flags behind the value area is refused.
    if (static_cast<std::uint32_t>(nOffset) + KnxTbl_GetGoBufferLength(nGoNo) > KNXTBL_MAX_GO_RAM) {
        FwkTrace_Printf(stderr, "%s", "Error: GO value offset out of range\n");
        return 0;
    }
    return REF_GO_VALUES + nOffset;
}
