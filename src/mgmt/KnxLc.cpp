/*
 * Runs the load-control state machine of a device object and five loadable memory objects, whose
 * load state, table pointer and allocation size live in persistent memory at fixed references.
 * Events from KnxLc_OnLoadControl start, allocate, complete or unload an object, and a failed
 * event puts the object into the error state. An allocation writes a single memory control block
 * with the object's size and access levels, and the read and write checks walk these blocks
 * against the client's access level. A download counter and a per-table bit set record downloads;
 * at start-up, tables loaded after the application in an unfinished download are put into error.
 */
#include "KnxLc.h"

#include "FwkTrace.h"
#include "KnxAuth.h"
#include "KnxMem.h"
#include "KnxPrg.h"
#include "KnxPropCore.h"
#include "KnxRun.h"
#include "KnxRw.h"
#include "KnxTblAdv.h"

#include <array>

namespace {

// One loadable memory object: where its memory lies and where its load control data is kept.
struct TAG_LC_OBJECT {
    vmmref_t nStartRef;       // 0: no memory (device object)
    // Bytes the object may allocate; 0 refuses any allocation and keeps the table pointer at 0.
    std::uint32_t nMaxSize;
    // Persistent byte holding the object's load state.
    vmmref_t nLoadStateRef;
    vmmref_t nTablePtrRef;    // 0: none
    vmmref_t nAllocSizeRef;   // 0: none
};
// Objects 1-4 fill the RW user segment back to back; object 5 has a placeholder start and no room.
constexpr std::array<TAG_LC_OBJECT, 6> g_cpObjects = {{
    {0, 0, 0x2341F, 0, 0},
    {0x10000, 4002, 0x23420, 0x23421, 0x23425},
    {0x10FA2, 8002, 0x23433, 0x23434, 0x23438},
    {0x12EE4, 4002, 0x23446, 0x23447, 0x2344B},
    {0x13E86, 62842, 0x23459, 0x23460, 0x234A6},
    {5, 0, 0x234AA, 0x234B1, 0x234BF},
}};
// Six entries: index 0 is the device object, 1 to 5 the loadable objects.
constexpr std::uint8_t g_cnObjects = g_cpObjects.size();
static_assert(0x10000 + 4002 + 8002 + 4002 + 62842 == 0x23400, "objects 1-4 fill the RW user segment");

// Property holding an object's memory control blocks; this file only ever writes element 1 of it.
constexpr std::uint16_t PID_MCB_TABLE = 27;
// 16-bit counter; an odd value marks a change not yet read through KnxLc_GetDownloadCounter.
constexpr vmmref_t REF_DOWNLOAD_COUNTER = 0x23405;
// One bit per table (bit n: object n) loaded since the application last finished loading. A
// download loads the application last, so a set bit while the application is loaded means the
// tables and the application come from different downloads.
constexpr vmmref_t REF_TABLES_AFTER_APP = 0x277F0;
// Application object, and the last one KnxLc_CheckLoadStates requires to be loaded.
constexpr std::uint8_t g_cnAppObjectIdx = 4;
// The only segment type accepted: data relative allocation.
constexpr std::uint8_t g_cnSegmentDataRelAlloc = 11;
// Access byte of a new block: read level in the high nibble, write level in the low one; 0x33 puts
// both at level 3, the free level.
constexpr std::uint8_t g_cnMcbAccessDefault = 0x33;
// The first 80 bytes of the RO segment a tool may read in programming mode without an MCB.
constexpr vmmref_t REF_PROG_READ_FIRST = 0x100;
// One past the last byte, so the window is 0x100 to 0x14F.
constexpr vmmref_t REF_PROG_READ_END = 0x150;
// Entry counts cleared by a master reset: address, association and group object table.
constexpr vmmref_t g_cpTableCountRefs[] = {0x10000, 0x10FA2, 0x12EE4};

// Offsets in the value of a segment (additional load control) event.
constexpr std::size_t SEG_TYPE = 1;
constexpr std::size_t SEG_LENGTH = 2;
// Event layout: octet 0 event, 1 segment type, 2 to 5 length high octet first, 6 mode, 7 fill
// octet; SEG_SIZE is the eight octets this needs.
constexpr std::size_t SEG_MODE = 6;
constexpr std::size_t SEG_FILL = 7;
constexpr std::uint8_t SEG_SIZE = 8;
constexpr std::uint8_t SEG_MODE_FILL = 0x01;

// Cached result of KnxLc_CheckLoadStates for the fast check; cleared at the start of any download.
bool_t m_bTablesLoaded = false;

void Trace(const char* sText) { FwkTrace_Printf(stderr, "%s", sText); }

std::uint32_t GetBe32(const std::uint8_t* p)
{
    return (static_cast<std::uint32_t>(p[0]) << 24) | (static_cast<std::uint32_t>(p[1]) << 16) |
           (static_cast<std::uint32_t>(p[2]) << 8) | p[3];
}

// Objects 1 to 5; the device object 0 has no memory.
bool IsLoadableObject(std::uint8_t nObjectIdx) { return nObjectIdx >= 1 && nObjectIdx < g_cnObjects; }

// Starting or unloading a table or the application stops the application and marks a download.
void BeginDownload(std::uint8_t nObjectIdx)
{
    if (!IsLoadableObject(nObjectIdx)) {
        return;
    }
    // The application stops before any table it uses changes.
    KnxRun_SetKnxRunStateHalt(STOP_BY_LOAD_CONTROL);
    KnxLc_IncDownloadCounter();
    m_bTablesLoaded = false;
}

bool_t OnLoadStart(std::uint8_t nObjectIdx)
{
    BeginDownload(nObjectIdx);
    // A start while loading keeps the state; a loaded table goes back to loading.
    switch (KnxLc_GetLoadState(nObjectIdx)) {
    case LC_STATE_LOADING:
        return true;
    case LC_STATE_UNLOADED:
    case LC_STATE_LOADED:
        return KnxLc_SetLoadState(nObjectIdx, LC_STATE_LOADING);
    default:
        // An object in error must be unloaded first.
        return false;
    }
}

bool_t OnDataRelAllocation(std::uint8_t nObjectIdx, const std::uint8_t* pEvent)
{
    // Object 0 has start 0 and is refused here; object 5 passes with its placeholder start and is
    // refused by its zero size below.
    const vmmref_t nStartRef = KnxLc_GetMemStartRefByObjIdx(nObjectIdx);
    if (nStartRef == 0) {
        Trace("Error: No start address for given object index\n");
        return false;
    }
    // The pointer is cleared first so the old table is not published while the new block is
    // written.
    KnxLc_ClearRefPointer(nObjectIdx);
    const std::uint32_t nLength = GetBe32(pEvent + SEG_LENGTH);
    const std::uint32_t nMaxSize = KnxLc_GetMaxObjectSize(nObjectIdx);
    // An object without room of its own (object 5) takes no allocation at all, not even of 0 bytes.
    if (nLength > nMaxSize || nMaxSize == 0) {
        // The caller turns this into the error state; e.g. object 2 takes at most 8002 bytes, so
        // 8003 fails.
        Trace("Error: Alloc failed: Requested size exceeds range\n");
        FwkTrace_Printf(stderr, " Object:%u\n", static_cast<unsigned>(nObjectIdx));
        return false;
    }
    // The one block covers the whole allocation: four octets of length, then the access byte at
    // offset 5 that CheckBlocks reads.
    const std::uint8_t pMcb[LC_MCB_SIZE] = {static_cast<std::uint8_t>(nLength >> 24),
                                            static_cast<std::uint8_t>(nLength >> 16),
                                            static_cast<std::uint8_t>(nLength >> 8),
                                            static_cast<std::uint8_t>(nLength),
                                            0x00,
                                            g_cnMcbAccessDefault,
                                            0x00,
                                            0x00};
    // Element 1 is written and the count set to 1, so each allocation replaces any earlier block
    // list.
    if (!KnxMem_WriteUint32(KnxLc_GetAllocSizeRef(nObjectIdx), nLength) ||
        !KnxPropCore_SetPropertyValueById(nObjectIdx, PID_MCB_TABLE, 1, pMcb) ||
        !KnxPropCore_SetPropertyActualLengthById(nObjectIdx, PID_MCB_TABLE, 1)) {
        Trace("Error: Alloc failed: Can't write MCB\n");
        return false;
    }
    // Filling is chosen by mode bit 0; an empty allocation fills nothing.
    if ((pEvent[SEG_MODE] & SEG_MODE_FILL) != 0 && nLength != 0 &&
        !KnxRw_MemSet(nStartRef, pEvent[SEG_FILL], nLength)) {
        Trace("Error: Alloc failed: Can't fill block\n");
        return false;
    }
    // The start reference is published only after the block is written and filled.
    return KnxLc_SetRefPointer(nObjectIdx);
}

bool_t OnLoadSegment(std::uint8_t nObjectIdx, const std::uint8_t* pEvent, std::uint8_t nEventLength)
{
    switch (KnxLc_GetLoadState(nObjectIdx)) {
    case LC_STATE_UNLOADED:
        // An allocation for an unloaded object is ignored without error.
        Trace("Warning: Unexpected alloc while unloaded\n");
        return true;
    case LC_STATE_LOADING:
        // A segment event shorter than its fields would be read beyond the written value.
        if (nEventLength < SEG_SIZE) {
            Trace("Error: Segment event too short\n");
            return false;
        }
        if (pEvent[SEG_TYPE] == g_cnSegmentDataRelAlloc) {
            return OnDataRelAllocation(nObjectIdx, pEvent);
        }
        Trace("Error: Unknown segment event\n");
        return false;
    default:
        Trace("Error: Unexpected segment event\n");
        return false;
    }
}

// Bits 1 to 3 only; other bits of the stored byte are ignored.
std::uint8_t GetTablesAfterApp() { return KnxMem_GetByte(REF_TABLES_AFTER_APP) & 0x0E; }

// Records the end of an object's load for the crossed-download check.
bool_t NoteLoaded(std::uint8_t nObjectIdx)
{
    // Completing the application closes the download and clears every bit.
    if (nObjectIdx == g_cnAppObjectIdx) {
        return KnxMem_WriteByte(REF_TABLES_AFTER_APP, 0);
    }
    if (nObjectIdx < 1 || nObjectIdx > 3) {
        return true;
    }
    // Example: table 2 completes while bit 0x02 is set, storing 0x06.
    return KnxMem_WriteByte(REF_TABLES_AFTER_APP, static_cast<std::uint8_t>(GetTablesAfterApp() | 1u << nObjectIdx));
}

// Tables loaded after the loaded application belong to a later download that did not reach its
// end: they are put into the error state, so that a tool sees them as not loaded and unloads them.
void RefuseCrossedTables()
{
    const std::uint8_t nAfter = GetTablesAfterApp();
    // Nothing to do unless the application is loaded and some bit is set.
    if (nAfter == 0 || KnxLc_GetLoadState(g_cnAppObjectIdx) != LC_STATE_LOADED) {
        return;
    }
    for (std::uint8_t nObjectIdx = 1; nObjectIdx <= 3; ++nObjectIdx) {
        if ((nAfter & 1u << nObjectIdx) != 0 && KnxLc_GetLoadState(nObjectIdx) == LC_STATE_LOADED) {
            FwkTrace_Printf(stderr, "Warning: object %u was loaded after the application, in a download that did not end\n",
                            static_cast<unsigned>(nObjectIdx));
            KnxLc_SetLoadState(nObjectIdx, LC_STATE_ERROR);
        }
    }
}

bool_t OnLoadComplete(std::uint8_t nObjectIdx)
{
    const std::uint8_t nState = KnxLc_GetLoadState(nObjectIdx);
    // A complete event for an unloaded or already loaded object is accepted with no change.
    if (nState == LC_STATE_UNLOADED || nState == LC_STATE_LOADED) {
        return true;
    }
    if (nState != LC_STATE_LOADING) {
        Trace("Error: Unexpected load complete event\n");
        return false;
    }
    // The device object has no memory and so no checksum to refresh.
    if (IsLoadableObject(nObjectIdx) && !KnxMem_SetChecksum(nObjectIdx)) {
        return false;
    }
    if (!KnxLc_SetLoadState(nObjectIdx, LC_STATE_LOADED) || !NoteLoaded(nObjectIdx)) {
        return false;
    }
    // Refreshes the cache, so completing the last of objects 1 to 4 can make the fast check true.
    KnxLc_CheckLoadStates();
    return true;
}

bool_t OnLoadUnload(std::uint8_t nObjectIdx)
{
    BeginDownload(nObjectIdx);
    if (IsLoadableObject(nObjectIdx)) {
        // Count 0 empties the block list, so KnxLc_GetMcbByRef finds no block and the access
        // checks report not allocated.
        KnxPropCore_SetPropertyActualLengthById(nObjectIdx, PID_MCB_TABLE, 0);
        KnxLc_ClearRefPointer(nObjectIdx);
    }
    // Object 0 takes this path too, without marking a download.
    return KnxLc_SetLoadState(nObjectIdx, LC_STATE_UNLOADED);
}

// Walks the allocated blocks from nRefStart over nLength bytes; nShift selects the read (4) or
// write (0) level of each block's access byte.
std::uint8_t CheckBlocks(vmmref_t nRefStart, std::uint8_t nLength, unsigned nShift, const char* sDenied)
{
    // 64-bit arithmetic keeps the end from wrapping for a range near 0xFFFFFFFF.
    const std::uint64_t nEnd = static_cast<std::uint64_t>(nRefStart) + nLength;  // one past the range
    std::uint64_t nCur = nRefStart;
    // A do-while, so even a zero length checks the block at nRefStart.
    do {
        vmmref_t nBlockStart = 0;
        std::uint8_t pMcb[LC_MCB_SIZE];
        if (nCur > 0xFFFFFFFFu || !KnxLc_GetMcbByRef(static_cast<vmmref_t>(nCur), &nBlockStart, pMcb)) {
            return LC_ACCESS_NOT_ALLOCATED;
        }
        // Example: access byte 0x32 gives read level 3 with shift 4 and write level 2 with shift
        // 0.
        const std::uint8_t nLevel = (pMcb[5] >> nShift) & 0x0F;
        // Lower numbers are higher levels: a block needing level 2 denies a client at 3, while a
        // client at 0 passes every block.
        if (nLevel < KnxAuth_GetLevel()) {
            Trace(sDenied);
            return LC_ACCESS_LEVEL;
        }
        // Moves to the end of the current block; a range over three blocks is checked block by
        // block until nCur reaches nEnd.
        nCur = static_cast<std::uint64_t>(nBlockStart) + GetBe32(pMcb);
    } while (nCur < nEnd);
    return LC_ACCESS_ALLOWED;
}

}  // namespace

bool_t KnxLc_Init()
{
    // Runs before the load-state check, so tables put into error make the cache false.
    RefuseCrossedTables();
    KnxLc_CheckLoadStates();
    return true;
}

bool_t KnxLc_OnLoadControl(TAG_PROP_REQ* pPropReq)
{
    const std::uint8_t nObjectIdx = pPropReq->nObjectIdx;
    // A missing input buffer counts as an empty event.
    const std::uint8_t nLength = pPropReq->pElementsIn != nullptr ? pPropReq->nDataLengthIn : 0;
    if (nLength == 0) {
        Trace("Error: No load event\n");
        // Returned before the error state is set, so the object's state is left as it was.
        return false;
    }
    const std::uint8_t* pEvent = pPropReq->pElementsIn;
    bool_t bResult = true;
    // Octet 0 selects the event; only the segment handler reads further octets.
    switch (pEvent[0]) {
    case LC_EVENT_NONE:
        break;
    case LC_EVENT_START:
        bResult = OnLoadStart(nObjectIdx);
        break;
    case LC_EVENT_COMPLETE:
        bResult = OnLoadComplete(nObjectIdx);
        break;
    case LC_EVENT_SEGMENT:
        bResult = OnLoadSegment(nObjectIdx, pEvent, nLength);
        break;
    case LC_EVENT_UNLOAD:
        bResult = OnLoadUnload(nObjectIdx);
        break;
    default:
        // An unknown event is traced but keeps bResult true, so the state does not change.
        Trace("Error: Unknown load event\n");
        break;
    }
    if (!bResult) {
        // Any failed event leaves the object in error; of the events here only unload moves it out
        // again.
        KnxLc_SetLoadState(nObjectIdx, LC_STATE_ERROR);
    }
    return bResult;
}

std::uint8_t KnxLc_GetLoadState(std::uint8_t nObjectIdx)
{
    std::uint8_t nState = LC_STATE_ERROR;
    // A bad index or a failed read reports the error state.
    if (nObjectIdx >= g_cnObjects || !KnxMem_ReadByte(g_cpObjects[nObjectIdx].nLoadStateRef, &nState)) {
        return LC_STATE_ERROR;
    }
    return nState;
}

bool_t KnxLc_SetLoadState(std::uint8_t nObjectIdx, std::uint8_t nState)
{
    if (nState == LC_STATE_UNLOADED) {
        // Table cleanup runs before the new state is written.
        KnxTblAdv_TablesOnUnload();
    }
    const vmmref_t nRef = KnxLc_GetLoadStateRefByObjIdx(nObjectIdx);
    if (nRef == 0 || !KnxMem_WriteByte(nRef, nState)) {
        return false;
    }
    // The application callback is told of every successful state change.
    KnxRun_CallAppEntry(CB_SYS_PAR_LC, nullptr);
    return true;
}

bool_t KnxLc_CheckLoadStates()
{
    // True only with no crossed tables and objects 1 to 4 all loaded; object 5 is not required.
    bool_t bLoaded = GetTablesAfterApp() == 0;
    for (std::uint8_t nObjectIdx = 1; nObjectIdx <= g_cnAppObjectIdx; ++nObjectIdx) {
        bLoaded &= KnxLc_GetLoadState(nObjectIdx) == LC_STATE_LOADED;
    }
    m_bTablesLoaded = bLoaded;
    return bLoaded;
}

// Returns the cache set by KnxLc_CheckLoadStates and cleared by BeginDownload, without reading
// memory.
bool_t KnxLc_CheckLoadStatesFast() { return m_bTablesLoaded; }

// True when the object is in error, including for an index out of range.
bool_t KnxLc_GetErrorCode(std::uint8_t nObjectIdx) { return KnxLc_GetLoadState(nObjectIdx) == LC_STATE_ERROR; }

std::uint8_t KnxLc_IsReadingAllowed(vmmref_t nRefStart, std::uint8_t nLength)
{
    const std::uint64_t nEnd = static_cast<std::uint64_t>(nRefStart) + nLength;  // one past the range
    // Example: 16 bytes at 0x140 end at 0x150 and pass in programming mode; at 0x141 they end at
    // 0x151 and go through the block check.
    if (KnxPrg_IsProgMode() && nRefStart >= REF_PROG_READ_FIRST && nEnd <= REF_PROG_READ_END) {
        return LC_ACCESS_ALLOWED;
    }
    return CheckBlocks(nRefStart, nLength, 4, "Error: Read access denied\n");
}

std::uint8_t KnxLc_IsWritingAllowed(vmmref_t nRefStart, std::uint8_t nLength)
{
    // The object is found from the first byte only; CheckBlocks then checks the whole range
    // against the allocated blocks.
    const std::uint8_t nObjectIdx = KnxLc_GetObjectIdxByRef(nRefStart);
    if (nObjectIdx == 0) {
        return LC_ACCESS_NOT_ALLOCATED;
    }
    if (KnxLc_GetLoadState(nObjectIdx) != LC_STATE_LOADING) {
        Trace("Error: Object not loading\n");
        return LC_ACCESS_NOT_LOADING;
    }
    return CheckBlocks(nRefStart, nLength, 0, "Error: Write access denied\n");
}

bool_t KnxLc_GetMcbByRef(vmmref_t nRef, vmmref_t* pnBlockStart, std::uint8_t* pMcb)
{
    const std::uint8_t nObjectIdx = KnxLc_GetObjectIdxByRef(nRef);
    if (nObjectIdx == 0) {
        return false;
    }
    std::uint16_t nCount = 0;
    if (!KnxPropCore_GetPropertyActualLengthById(nObjectIdx, PID_MCB_TABLE, &nCount)) {
        return false;
    }
    // Blocks lie back to back from the object start: with one 100-byte block at 0x10000, 0x10063
    // is inside and 0x10064 is not allocated.
    std::uint64_t nBlockStart = KnxLc_GetMemStartRefByObjIdx(nObjectIdx);
    for (std::uint16_t nElement = 1; nElement <= nCount; ++nElement) {
        if (!KnxPropCore_GetPropertyValueById(nObjectIdx, PID_MCB_TABLE, nElement, pMcb)) {
            return false;
        }
        const std::uint64_t nBlockEnd = nBlockStart + GetBe32(pMcb);
        if (nBlockEnd > nRef) {
            *pnBlockStart = static_cast<vmmref_t>(nBlockStart);
            return true;
        }
        nBlockStart = nBlockEnd;
    }
    Trace("Error: nRef out of allocation\n");
    return false;
}

vmmref_t KnxLc_GetMemStartRefByObjIdx(std::uint8_t nObjectIdx)
{
    if (nObjectIdx >= g_cnObjects) {
        Trace("Error: Illegal memory object index #1\n");
        return 0;
    }
    return g_cpObjects[nObjectIdx].nStartRef;
}

std::uint32_t KnxLc_GetMaxObjectSize(std::uint8_t nObjectIdx)
{
    if (nObjectIdx >= g_cnObjects) {
        FwkTrace_Printf(stderr, "Illegal object index demanded:%u\n", static_cast<unsigned>(nObjectIdx));
        return 0;
    }
    return g_cpObjects[nObjectIdx].nMaxSize;
}

vmmref_t KnxLc_GetLoadStateRefByObjIdx(std::uint8_t nObjectIdx)
{
    if (nObjectIdx >= g_cnObjects) {
        Trace("Illegal load state ref. demanded\n");
        return 0;
    }
    return g_cpObjects[nObjectIdx].nLoadStateRef;
}

vmmref_t KnxLc_GetAllocSizeRef(std::uint8_t nObjectIdx)
{
    if (nObjectIdx >= g_cnObjects) {
        Trace("Unknown object index in KnxLc_GetAllocSizeRef()\n");
        return 0;
    }
    return g_cpObjects[nObjectIdx].nAllocSizeRef;
}

std::uint8_t KnxLc_GetObjectIdxByRef(vmmref_t nRef)
{
    // Object 5 is not searched; with no room of its own it could not match.
    for (std::uint8_t nObjectIdx = 1; nObjectIdx <= 4; ++nObjectIdx) {
        const TAG_LC_OBJECT& sObj = g_cpObjects[nObjectIdx];
        // Written as a difference so nStartRef + nMaxSize cannot overflow.
        if (nRef >= sObj.nStartRef && nRef - sObj.nStartRef < sObj.nMaxSize) {
            return nObjectIdx;
        }
    }
    FwkTrace_Printf(stderr, "Error: nRef out of valid blocks: 0x%08X\n", static_cast<unsigned>(nRef));
    return 0;
}

bool_t KnxLc_ClearRefPointer(std::uint8_t nObjectIdx)
{
    if (nObjectIdx >= g_cnObjects) {
        Trace("Error: Illegal memory object index #2\n");
        return false;
    }
    const TAG_LC_OBJECT& sObj = g_cpObjects[nObjectIdx];
    if (sObj.nTablePtrRef == 0) {
        return true;
    }
    // Both writes are attempted even if the first fails; the result is false if either failed.
    bool_t bStatus = KnxMem_WriteVmmRef(sObj.nTablePtrRef, 0);
    bStatus &= KnxMem_WriteUint32(sObj.nAllocSizeRef, 0);
    return bStatus;
}

bool_t KnxLc_SetRefPointer(std::uint8_t nObjectIdx)
{
    if (nObjectIdx >= g_cnObjects) {
        Trace("Error: Illegal memory object index #3\n");
        return false;
    }
    const TAG_LC_OBJECT& sObj = g_cpObjects[nObjectIdx];
    if (sObj.nTablePtrRef == 0) {
        return true;
    }
    // Object 5 has no memory: its pointer stays 0.
    return KnxMem_WriteVmmRef(sObj.nTablePtrRef, sObj.nMaxSize != 0 ? sObj.nStartRef : 0);
}

void KnxLc_OnMasterReset()
{
    // Each unload marks a download, so in the normal case the counter is already odd before the
    // final increment.
    for (std::uint8_t nObjectIdx = 1; nObjectIdx < g_cnObjects; ++nObjectIdx) {
        OnLoadUnload(nObjectIdx);
    }
    // Clears the entry counts of the three tables at their start references.
    for (vmmref_t nRef : g_cpTableCountRefs) {
        KnxMem_WriteUint16(nRef, 0);
    }
    // Has no further effect when the unloads already made the counter odd.
    KnxLc_IncDownloadCounter();
}

std::uint16_t KnxLc_GetDownloadCounter()
{
    std::uint16_t nCounter = 0;
    if (!KnxMem_ReadUint16(REF_DOWNLOAD_COUNTER, &nCounter)) {
        Trace("KnxLc_GetDownloadCounter can't read counter\n");
        // 0xFFFF doubles as the answer to a failed read or write.
        return 0xFFFF;
    }
    // An odd counter is rounded up and stored: 7 becomes 8 and is returned, while an even 8 is
    // returned as is.
    if ((nCounter & 1) != 0) {
        ++nCounter;
        if (!KnxMem_WriteUint16(REF_DOWNLOAD_COUNTER, nCounter)) {
            Trace("KnxLc_GetDownloadCounter can't write counter\n");
            return 0xFFFF;
        }
    }
    return nCounter;
}

void KnxLc_IncDownloadCounter()
{
    std::uint16_t nCounter = 0;
    if (!KnxMem_ReadUint16(REF_DOWNLOAD_COUNTER, &nCounter)) {
        Trace("KnxLc_IncDownloadCounter can't read counter\n");
        return;
    }
    // The counter stops at 0xFFFF and never wraps.
    if (nCounter == 0xFFFF) {
        Trace("KnxLc_IncDownloadCounter counter on limit\n");
        return;
    }
    // Already odd: further changes before the next read are not counted, so 6 becomes 7 once
    // however many downloads follow.
    if ((nCounter & 1) != 0) {
        return;
    }
    if (!KnxMem_WriteUint16(REF_DOWNLOAD_COUNTER, static_cast<std::uint16_t>(nCounter + 1))) {
        Trace("KnxLc_IncDownloadCounter can't write counter\n");
    }
}
