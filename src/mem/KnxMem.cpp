/*
 * Routes reads and writes of the virtual reference space to the RAM, read-write or read-only
 * layer, chosen by the segment that holds the address. On top of that it keeps block checksums,
 * the device addresses, the application header and the master reset. A fixed table of memory
 * objects gives each object its start, its load-state byte and its MCB table. Checksum passes walk
 * an object's MCBs in order, and each MCB's size moves the start of the next block. Init picks a
 * start path from the read-write status. Hooks set through KnxMem_Connect are called on address
 * changes, restarts, table loads and production writes to RO.
 */
#include "KnxMem.h"

#include "FwkTrace.h"
#include "KnxMask.h"
#include "KnxRam.h"
#include "KnxRo.h"
#include "KnxRw.h"
#include "PfiBoard.h"
#include "PfiCrc.h"
#include "PfiRo.h"
#include "PfiRw.h"
#include "PfiVmm.h"
#include "VmmSeg.h"

#include <cstring>

namespace {

// Until KnxMem_Connect replaces them, the hooks do nothing and the two table hooks report success.
// The RO access check refuses, so every write into RO fails.
constexpr TAG_KNX_MEM_HOOKS g_csUnconnected = {
    [](std::uint8_t) {},
    []() -> bool_t { return true; },
    []() -> bool_t { return true; },
    [](std::uint16_t*) {},
    [](std::uint8_t*) {},
    [](vmmref_t, std::uint32_t) -> bool_t { return false; },
};
// KnxMem_Connect overwrites this copy as a whole, and every hook call reads from it.
TAG_KNX_MEM_HOOKS m_sHooks = g_csUnconnected;

// Checksum and master-reset loops handle at most this many bytes between two watchdog resets.
constexpr std::uint32_t g_cnWatchdogChunk = 1024;
constexpr std::uint8_t g_cnMcbSize = 8;
// Only this load state lets an object's checksums be renewed and lets the application header be
// read.
constexpr std::uint8_t g_cnLoadStateLoaded = 1;
// With this load state KnxMem_SetChecksum refuses the object; any other value lets it go on.
constexpr std::uint8_t g_cnLoadStateError = 3;
constexpr std::uint8_t g_cnMaxObjCountExt = 246;

// Memory objects with memory control blocks. Their MCB table is an array value with a 2-byte
// current element count in front of the 8-byte elements.
struct TAG_MEM_OBJECT {
    // First reference of the object's data; the MCB block sizes are added up from here.
    vmmref_t nStartRef;
    // One byte, compared with the load-state constants above.
    vmmref_t nLoadStateRef;
    // A 2-byte element count, followed by 8-byte MCBs.
    vmmref_t nMcbTableRef;
    // A count read above this limit is cut down to it.
    std::uint16_t nMaxMcbs;
};
// Object 0 has neither an MCB table nor a limit, and the checksum functions exclude it by index.
// Object 4's load state gates the application header.
constexpr TAG_MEM_OBJECT g_cpMemObjects[] = {
    {0, 0x2341F, 0, 0},
    {0x10000, 0x23420, 0x23429, 1},
    {0x10FA2, 0x23433, 0x2343C, 1},
    {0x12EE4, 0x23446, 0x2344F, 1},
    {0x13E86, 0x23459, 0x23464, 8},
    {5, 0x234AA, 0x234B5, 1},
};
// Six entries, so the checksum loops run over indices 1 to 5.
constexpr std::uint8_t g_cnMemObjects = sizeof g_cpMemObjects / sizeof g_cpMemObjects[0];
// Objects 1 to this one hold memory of their own, in the RW user segment.
constexpr std::uint8_t g_cnRwUserObjects = 4;

// Set by KnxMem_InitMasterReset(false) and written back by KnxMem_CompleteMasterReset(false).
std::uint16_t m_nSavedIndAddr = 0xFFFF;
// Kept across a master reset in the same way as the individual address.
std::uint8_t m_pSavedDomainAddr[KNX_DOMAIN_ADDR_SIZE];

std::uint16_t KnxMem_GetBe16(const std::uint8_t* p)
{
    // Big-endian: the bytes 0x12 0x34 give 0x1234.
    return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}

std::uint32_t KnxMem_GetBe32(const std::uint8_t* p)
{
    return (static_cast<std::uint32_t>(p[0]) << 24) | (static_cast<std::uint32_t>(p[1]) << 16) |
           (static_cast<std::uint32_t>(p[2]) << 8) | p[3];
}

// True when the block lies in the read-write segments (both together are contiguous).
bool_t KnxMem_IsRwBlock(vmmref_t nRef, std::uint32_t nSize)
{
    // Subtracting from the end, rather than adding the size to nRef, means a huge size fails the
    // test instead of wrapping around into a pass.
    return nRef >= VMM_RW_USR_FIRST && nRef <= VMM_RW_SYS_END && nSize <= VMM_RW_SYS_END - nRef;
}

// Number of MCBs of an object; false (traced by the caller) when it cannot be read.
bool_t KnxMem_GetMcbCount(std::uint8_t nObjectIdx, std::uint16_t* pnCount)
{
    // Callers pass indices 1 to 5 only; the index is not checked here.
    const TAG_MEM_OBJECT& sObj = g_cpMemObjects[nObjectIdx];
    if (!KnxMem_ReadUint16(sObj.nMcbTableRef, pnCount)) {
        return false;
    }
    // A count that is too large is clamped, not refused. If object 4 reads 10, eight MCBs are
    // walked.
    if (*pnCount > sObj.nMaxMcbs) {
        FwkTrace_Printf(stderr, "%s", "Error: Prop. act. length exceeds max length\n");
        *pnCount = sObj.nMaxMcbs;
    }
    return true;
}

vmmref_t KnxMem_GetMcbRef(std::uint8_t nObjectIdx, std::uint16_t nElement)
{
    // Elements are 1-based. Element 3 of object 4 is at 0x23464 + 2 + 16 = 0x23476.
    return g_cpMemObjects[nObjectIdx].nMcbTableRef + 2 + static_cast<vmmref_t>(nElement - 1) * g_cnMcbSize;
}

}  // namespace

// NONE and SAVED never need a reset. CHANGED and FAILED need one only when the images are invalid.
// Any other status always needs one.
bool_t KnxMem_StartNeedsMasterReset(std::uint8_t nStatus, bool_t bImagesValid)
{
    if (nStatus == PFI_RW_STATUS_NONE || nStatus == PFI_RW_STATUS_SAVED) {
        return false;
    }
    if (nStatus == PFI_RW_STATUS_CHANGED || nStatus == PFI_RW_STATUS_FAILED) {
        return !bImagesValid;
    }
    return true;
}

void KnxMem_Connect(const TAG_KNX_MEM_HOOKS& sHooks) { m_sHooks = sHooks; }

// The RW and RO layers come up first, because the status read and the checksum reads go through
// them.
bool_t KnxMem_Init()
{
    bool_t bStatus = true;
    bStatus &= KnxRw_Init();
    bStatus &= KnxRo_Init();
    const std::uint8_t nStatus = KnxRw_GetStatus();
    if (nStatus == PFI_RW_STATUS_NONE) {
        // NONE: checksums for every object are computed and written back.
        if (!KnxMem_InitChecksum()) {
            FwkTrace_Printf(stderr, "%s", "KnxMem_Init() init checksum failed!\n");
            return false;
        }
    } else if (KnxMem_StartNeedsMasterReset(nStatus, bStatus && PfiRw_ImageLoaded())) {
        // Changes were not written back and an image is missing or invalid: what is on disk
        // is not a consistent device.
        FwkTrace_Printf(stderr, "%s", "KnxMem_Init(): MasterReset\n");
        KnxMem_InitMasterReset(false);
        KnxMem_CompleteMasterReset(false);
        FwkTrace_Printf(stderr, "%s", "KnxMem_Init() > FW\n");
        // Init asks for a restart with argument 1 and returns without initialising the tables or
        // RAM.
        m_sHooks.pfnRestartDevice(1);
        return bStatus;
    } else if (nStatus != PFI_RW_STATUS_SAVED) {
        // Ended (killed, power cut) before the write-back: the images on disk are complete
        // and are what the device runs on now.
        FwkTrace_Printf(stderr, "%s",
                        "KnxMem_Init(): Warning: changes were not written back before the end, changes of the "
                        "last seconds may be lost\n");
        // The status is marked SAVED so that the next start takes the normal path.
        if (!PfiRw_SetStatus(PFI_RW_STATUS_SAVED)) {
            bStatus = false;
        }
    }
    // Tables are initialised only after memory is readable, and RAM comes last.
    bStatus &= m_sHooks.pfnTablesInit();
    bStatus &= KnxRam_Init();
    return bStatus;
}

bool_t KnxMem_Close()
{
    // The write-back runs before RAM is closed, and only its result is returned.
    const bool_t bStatus = KnxRw_WriteComplete();
    KnxRam_Close();
    return bStatus;
}

bool_t KnxMem_Flush() { return KnxRw_Flush(); }

bool_t KnxMem_FlushPending()
{
    // Storage is touched only when RW is dirty, the RO image has changed or a VMM write has
    // failed; otherwise the result is true.
    return (KnxRw_IsDirty() || PfiRo_IsChanged() || PfiVmm_HasWriteFailure()) ? KnxRw_WriteComplete() : true;
}

bool_t KnxMem_WriteComplete() { return KnxRw_WriteComplete(); }

bool_t KnxMem_ReadByte(vmmref_t nRef, std::uint8_t* pnByte)
{
    // A single-byte read does not trace an unknown address itself; the default case traces it.
    switch (KnxMask_GetMemTypeOfByte(nRef)) {
    case KNX_MEM_TYPE_RAM:
        return KnxRam_ReadByte(nRef, pnByte);
    case KNX_MEM_TYPE_RW_USR:
    case KNX_MEM_TYPE_RW_SYS:
        return KnxRw_ReadByte(nRef, pnByte);
    case KNX_MEM_TYPE_RO:
        return KnxRo_ReadByte(nRef, pnByte);
    default:
        FwkTrace_Printf(stderr, "%s", "Error: Illegal data read\n");
        *pnByte = 0;
        return false;
    }
}

std::uint8_t KnxMem_GetByte(vmmref_t nRef)
{
    std::uint8_t nByte = 0;
    // A failed read and a stored zero both give 0, so callers cannot tell them apart.
    return KnxMem_ReadByte(nRef, &nByte) ? nByte : 0;
}

bool_t KnxMem_ReadArea(vmmref_t nRef, std::uint8_t* pData, std::uint32_t nSize)
{
    bool_t bOk = false;
    // The whole range must lie in one segment. A range spanning RAM and RW is refused and
    // zero-filled, even if both halves could be read.
    switch (KnxMask_GetMemTypeOfRange(nRef, nSize)) {
    case KNX_MEM_TYPE_RAM:
        bOk = KnxRam_ReadArea(nRef, pData, nSize);
        break;
    case KNX_MEM_TYPE_RW_USR:
    case KNX_MEM_TYPE_RW_SYS:
        bOk = KnxRw_ReadArea(nRef, pData, nSize);
        break;
    case KNX_MEM_TYPE_RO:
        bOk = KnxRo_ReadArea(nRef, pData, nSize);
        break;
    default:
        FwkTrace_Printf(stderr, "%s", "Error: Illegal data read\n");
        break;
    }
    if (!bOk) {
        // Failed reads deliver zeros, whichever layer refused.
        std::memset(pData, 0, nSize);
    }
    return bOk;
}

bool_t KnxMem_ReadUint16(vmmref_t nRef, std::uint16_t* pnValue)
{
    std::uint8_t p[2];
    const bool_t bOk = KnxMem_ReadArea(nRef, p, sizeof p);
    *pnValue = bOk ? KnxMem_GetBe16(p) : 0;
    return bOk;
}

bool_t KnxMem_ReadUint32(vmmref_t nRef, std::uint32_t* pnValue)
{
    std::uint8_t p[4];
    const bool_t bOk = KnxMem_ReadArea(nRef, p, sizeof p);
    *pnValue = bOk ? KnxMem_GetBe32(p) : 0;
    return bOk;
}

// A reference is stored as a 4-byte big-endian value.
bool_t KnxMem_ReadVmmRef(vmmref_t nRef, vmmref_t* pnValue) { return KnxMem_ReadUint32(nRef, pnValue); }

bool_t KnxMem_WriteByte(vmmref_t nRef, std::uint8_t nByte)
{
    // There is no RO case: a single byte is never written into RO, even in production mode. Only
    // KnxMem_WriteArea consults the hook.
    switch (KnxMask_GetMemTypeOfRange(nRef, 1)) {
    case KNX_MEM_TYPE_RAM:
        return KnxRam_WriteByte(nRef, nByte);
    case KNX_MEM_TYPE_RW_USR:
    case KNX_MEM_TYPE_RW_SYS:
        return KnxRw_WriteByte(nRef, nByte);
    default:
        FwkTrace_Printf(stderr, "%s", "Error: Illegal data write\n");
        return false;
    }
}

bool_t KnxMem_WriteArea(vmmref_t nRef, const std::uint8_t* pData, std::uint32_t nSize)
{
    switch (KnxMask_GetMemTypeOfRange(nRef, nSize)) {
    case KNX_MEM_TYPE_RAM:
        return KnxRam_WriteArea(nRef, pData, nSize);
    case KNX_MEM_TYPE_RW_USR:
    case KNX_MEM_TYPE_RW_SYS:
        return KnxRw_WriteArea(nRef, pData, nSize);
    case KNX_MEM_TYPE_RO:
        // RO is written only where the hook allows the whole range.
        if (m_sHooks.pfnIsProdModeAccessible(nRef, nSize)) {
            return KnxRo_WriteArea(nRef, pData, nSize);
        }
        FwkTrace_Printf(stderr, "%s", "Error: Illegal data write to KNX RO\n");
        return false;
    default:
        FwkTrace_Printf(stderr, "%s", "Error: Illegal data write\n");
        return false;
    }
}

bool_t KnxMem_WriteUint16(vmmref_t nRef, std::uint16_t nValue)
{
    // High byte first, matching KnxMem_GetBe16.
    const std::uint8_t p[2] = {static_cast<std::uint8_t>(nValue >> 8), static_cast<std::uint8_t>(nValue)};
    return KnxMem_WriteArea(nRef, p, sizeof p);
}

bool_t KnxMem_WriteUint32(vmmref_t nRef, std::uint32_t nValue)
{
    const std::uint8_t p[4] = {static_cast<std::uint8_t>(nValue >> 24), static_cast<std::uint8_t>(nValue >> 16),
                               static_cast<std::uint8_t>(nValue >> 8), static_cast<std::uint8_t>(nValue)};
    return KnxMem_WriteArea(nRef, p, sizeof p);
}

bool_t KnxMem_WriteVmmRef(vmmref_t nRef, vmmref_t nValue) { return KnxMem_WriteUint32(nRef, nValue); }

std::uint16_t KnxMem_CalcChecksum(vmmref_t nRefStart, std::uint32_t nSize)
{
    // Pending data is saved first because the CRC reads storage straight through PfiRw_GetPointer.
    KnxRw_SavePendingData();
    std::uint16_t nCrc = PFI_CRC_INIT;
    if (!KnxMem_IsRwBlock(nRefStart, nSize)) {
        FwkTrace_Printf(stderr, "%s", "KnxMem_CalcChecksum(): Block not in RW memory\n");
        // A block outside RW returns PFI_CRC_INIT, which looks the same as a computed value.
        return nCrc;
    }
    vmmref_t nRef = nRefStart;
    std::uint32_t nLeft = nSize;
    while (nLeft > 0) {
        // Start 1000 bytes before VMM_RW_SYS_FIRST with size 3000: the chunks are 1000 (cut at the
        // boundary), 1024 and 976.
        std::uint32_t nChunk = nLeft < g_cnWatchdogChunk ? nLeft : g_cnWatchdogChunk;
        // A chunk never crosses from RW user into RW system: they are separate arrays.
        if (nRef < VMM_RW_SYS_FIRST && nChunk > VMM_RW_SYS_FIRST - nRef) {
            nChunk = VMM_RW_SYS_FIRST - nRef;
        }
        nCrc = PfiCrc_Update(nCrc, PfiRw_GetPointer(nRef, nChunk), nChunk);
        nRef += nChunk;
        nLeft -= nChunk;
        PfiClock_ResetWatchDogSub();
    }
    return nCrc;
}

bool_t KnxMem_SetChecksum(std::uint8_t nObjectIdx)
{
    // Object 0 and indices past the table have no MCBs.
    if (nObjectIdx == 0 || nObjectIdx >= g_cnMemObjects) {
        FwkTrace_Printf(stderr, "%s", "SetChecksum failed: nObject has no MCB\n");
        return false;
    }
    const TAG_MEM_OBJECT& sObj = g_cpMemObjects[nObjectIdx];
    // Only the error state stops the update; an object that is not loaded still gets checksums.
    if (KnxMem_GetByte(sObj.nLoadStateRef) == g_cnLoadStateError) {
        FwkTrace_Printf(stderr, "%s", "SetChecksum failed: nObject has no MCB\n");
        return false;
    }
    std::uint16_t nCount = 0;
    if (!KnxMem_GetMcbCount(nObjectIdx, &nCount)) {
        FwkTrace_Printf(stderr, "%s", "SetChecksum failed: Can't get Mcb\n");
        return false;
    }
    // The blocks lie back to back from the object's start. Bytes 0 to 3 of each MCB give the block
    // size, and bytes 6 and 7 take its CRC.
    vmmref_t nRef = sObj.nStartRef;
    for (std::uint16_t k = 1; k <= nCount; ++k) {
        std::uint8_t pMcb[g_cnMcbSize];
        if (!KnxMem_ReadArea(KnxMem_GetMcbRef(nObjectIdx, k), pMcb, sizeof pMcb)) {
            FwkTrace_Printf(stderr, "%s", "SetChecksum failed: Can't get Mcb\n");
            return false;
        }
        const std::uint32_t nSize = KnxMem_GetBe32(pMcb);
        if (!KnxMem_IsRwBlock(nRef, nSize)) {
            FwkTrace_Printf(stderr, "%s", "SetChecksum failed: Block out of RW memory\n");
            return false;
        }
        const std::uint16_t nCrc = KnxMem_CalcChecksum(nRef, nSize);
        // The CRC is stored big-endian; bytes 4 and 5 are written back as they were read.
        pMcb[6] = static_cast<std::uint8_t>(nCrc >> 8);
        pMcb[7] = static_cast<std::uint8_t>(nCrc);
        if (!KnxMem_WriteArea(KnxMem_GetMcbRef(nObjectIdx, k), pMcb, sizeof pMcb)) {
            FwkTrace_Printf(stderr, "%s", "SetChecksum failed: Can't set Mcb\n");
            return false;
        }
        nRef += nSize;
    }
    return true;
}

bool_t KnxMem_CheckChecksum(std::uint8_t nObjectIdx)
{
    // Indices without MCBs count as valid.
    if (nObjectIdx == 0 || nObjectIdx >= g_cnMemObjects) {
        return true;
    }
    std::uint16_t nCount = 0;
    if (!KnxMem_GetMcbCount(nObjectIdx, &nCount)) {
        FwkTrace_Printf(stderr, "%s", "CheckChecksum failed: Can't get Mcb\n");
        return false;
    }
    vmmref_t nRef = g_cpMemObjects[nObjectIdx].nStartRef;
    for (std::uint16_t k = 1; k <= nCount; ++k) {
        std::uint8_t pMcb[g_cnMcbSize];
        if (!KnxMem_ReadArea(KnxMem_GetMcbRef(nObjectIdx, k), pMcb, sizeof pMcb)) {
            FwkTrace_Printf(stderr, "%s", "CheckChecksum failed: Can't get Mcb\n");
            return false;
        }
        const std::uint32_t nSize = KnxMem_GetBe32(pMcb);
        // When bit 0 of byte 4 is set, the block is not checked, but its size still moves nRef on.
        if ((pMcb[4] & 0x01) == 0) {
            // A block outside RW memory can have no valid checksum.
            if (!KnxMem_IsRwBlock(nRef, nSize) || KnxMem_CalcChecksum(nRef, nSize) != KnxMem_GetBe16(pMcb + 6)) {
                return false;
            }
        }
        nRef += nSize;
    }
    return true;
}

// Each loaded object among 1 to 4 whose range overlaps the written one gets all of its checksums
// recomputed. A 4-byte write at 0x10FA0 ends at 0x10FA4, so it overlaps object 1, which ends at
// 0x10FA2, and object 2, which starts there.
bool_t KnxMem_RenewLoadedChecksums(vmmref_t nRef, std::uint32_t nSize)
{
    bool_t bStatus = true;
    const std::uint64_t nEnd = static_cast<std::uint64_t>(nRef) + nSize;  // one past the range
    // Objects 1-4 lie back to back in the RW user segment: each ends where the next begins.
    for (std::uint8_t nObjectIdx = 1; nObjectIdx <= g_cnRwUserObjects; ++nObjectIdx) {
        const vmmref_t nStart = g_cpMemObjects[nObjectIdx].nStartRef;
        const vmmref_t nObjEnd = nObjectIdx < g_cnRwUserObjects ? g_cpMemObjects[nObjectIdx + 1].nStartRef
                                                                 : VMM_RW_USR_END;
        // An empty write renews no checksums.
        if (nSize != 0 && nRef < nObjEnd && nEnd > nStart &&
            KnxMem_GetByte(g_cpMemObjects[nObjectIdx].nLoadStateRef) == g_cnLoadStateLoaded) {
            bStatus &= KnxMem_SetChecksum(nObjectIdx);
        }
    }
    return bStatus;
}

bool_t KnxMem_WriteLoadedArea(vmmref_t nRef, const std::uint8_t* pData, std::uint32_t nSize)
{
    // Checksums are renewed only after the write has succeeded.
    return KnxMem_WriteArea(nRef, pData, nSize) && KnxMem_RenewLoadedChecksums(nRef, nSize);
}

bool_t KnxMem_InitChecksum()
{
    bool_t bStatus = true;
    // Every object is processed, even after a failure or when not loaded. The result is false if
    // any step failed, and the data is written back in any case.
    for (std::uint8_t nObjectIdx = 1; nObjectIdx < g_cnMemObjects; ++nObjectIdx) {
        bStatus &= KnxMem_SetChecksum(nObjectIdx);
    }
    bStatus &= KnxMem_WriteComplete();
    return bStatus;
}

bool_t KnxMem_CheckAllChecksums()
{
    for (std::uint8_t nObjectIdx = 1; nObjectIdx < g_cnMemObjects; ++nObjectIdx) {
        // The first mismatch ends the check.
        if (!KnxMem_CheckChecksum(nObjectIdx)) {
            return false;
        }
    }
    return true;
}

void KnxMem_GetIndAddr(std::uint8_t* pIndAddr)
{
    // A read failure is not reported; the caller gets zeros.
    KnxMem_ReadArea(REF_IND_ADDR, pIndAddr, 2);
}

std::uint16_t KnxMem_GetIndAddr()
{
    std::uint8_t pIndAddr[2];
    KnxMem_GetIndAddr(pIndAddr);
    return KnxMem_GetBe16(pIndAddr);
}

bool_t KnxMem_SetIndAddr(std::uint16_t nIndAddr)
{
    // The write-back and the hook run even if the write failed. The hook gets the requested value,
    // not the one stored.
    bool_t bStatus = KnxMem_WriteUint16(REF_IND_ADDR, nIndAddr);
    bStatus &= KnxMem_WriteComplete();
    m_sHooks.pfnIndAddrSet(&nIndAddr);
    return bStatus;
}

bool_t KnxMem_GetDomainAddr(std::uint8_t* pDomainAddr)
{
    return KnxMem_ReadArea(REF_DOMAIN_ADDR, pDomainAddr, KNX_DOMAIN_ADDR_SIZE);
}

bool_t KnxMem_GetDomainAddrFast(std::uint8_t* pDomainAddr)
{
    // Reads straight through the RW pointer, with no segment routing, and reports true.
    std::memcpy(pDomainAddr, PfiRw_GetPointer(REF_DOMAIN_ADDR, KNX_DOMAIN_ADDR_SIZE), KNX_DOMAIN_ADDR_SIZE);
    return true;
}

bool_t KnxMem_SetDomainAddr(const std::uint8_t* pDomainAddr)
{
    std::uint8_t pCopy[KNX_DOMAIN_ADDR_SIZE];
    // The write and the hook both use this local copy, not the caller's buffer.
    std::memcpy(pCopy, pDomainAddr, sizeof pCopy);
    bool_t bStatus = KnxMem_WriteArea(REF_DOMAIN_ADDR, pCopy, sizeof pCopy);
    bStatus &= KnxMem_WriteComplete();
    m_sHooks.pfnDomainAddrSet(pCopy);
    return bStatus;
}

bool_t KnxMem_IsDomainAddr(const std::uint8_t* pDomainAddr)
{
    std::uint8_t pStored[KNX_DOMAIN_ADDR_SIZE];
    // A failed read counts as a mismatch.
    return KnxMem_GetDomainAddr(pStored) && std::memcmp(pStored, pDomainAddr, sizeof pStored) == 0;
}

bool_t KnxMem_IsDomainAddrFast(const std::uint8_t* pDomainAddr)
{
    return std::memcmp(PfiRw_GetPointer(REF_DOMAIN_ADDR, KNX_DOMAIN_ADDR_SIZE), pDomainAddr, KNX_DOMAIN_ADDR_SIZE) == 0;
}

void KnxMem_GetSerialNum(std::uint8_t* pSerialNum)
{
    if (!KnxMem_ReadArea(REF_SERIAL_NO, pSerialNum, KNX_SERIAL_NO_SIZE)) {
        FwkTrace_Printf(stderr, "%s", "KnxMem_GetSerialNum() Can't read REF_SERIAL_NO\n");
    }
}

bool_t KnxMem_IsSerialNum(const std::uint8_t* pSerialNum)
{
    std::uint8_t pStored[KNX_SERIAL_NO_SIZE];
    if (!KnxMem_ReadArea(REF_SERIAL_NO, pStored, sizeof pStored)) {
        FwkTrace_Printf(stderr, "%s", "KnxMem_IsSerialNum() Can not read REF_SERIAL_NO\n");
        return false;
    }
    return std::memcmp(pStored, pSerialNum, sizeof pStored) == 0;
}

bool_t KnxMem_GetAppHeader(TAG_APP_HEADER_T* pHeader)
{
    // The header is read only while object 4 is loaded.
    if (KnxMem_GetByte(g_cpMemObjects[4].nLoadStateRef) != g_cnLoadStateLoaded) {
        return false;
    }
    struct TAG_FIELD {
        vmmref_t nRef;
        std::uint8_t* pByte;
        vmmref_t* pRef;
        std::uint32_t nSize;
        const char* sError;
    };
    // The key is at offsets 0 to 3 and four single bytes at 4 to 7. Three big-endian references
    // follow at 8, 12 and 16. A non-null pRef selects a reference read.
    const TAG_FIELD pFields[] = {
        {REF_APP_HEADER, pHeader->pKey, nullptr, 4, "KnxMem_GetAppHeader() Can't load pKey!\n"},
        {REF_APP_HEADER + 4, &pHeader->nDmStackType, nullptr, 1, "KnxMem_GetAppHeader() Can't load nDmStackType!\n"},
        {REF_APP_HEADER + 5, &pHeader->nTvApiVersion, nullptr, 1, "KnxMem_GetAppHeader() Can't load nTvApiVersion!\n"},
        {REF_APP_HEADER + 6, &pHeader->nObjCountExt, nullptr, 1, "KnxMem_GetAppHeader() Can't load nObjCountExt!\n"},
        {REF_APP_HEADER + 7, &pHeader->nReserved, nullptr, 1, "KnxMem_GetAppHeader() Can't load nReserve!\n"},
        {REF_APP_HEADER + 8, nullptr, &pHeader->nRefAppEntry, 4, "KnxMem_GetAppHeader() Can't load nRefAppEntry!\n"},
        {REF_APP_HEADER + 12, nullptr, &pHeader->nRefObjRefListExt, 4,
         "KnxMem_GetAppHeader() Can't load nRefObjRefListExt!\n"},
        {REF_APP_HEADER + 16, nullptr, &pHeader->nRefObjTypeListExt, 4,
         "KnxMem_GetAppHeader() Can't load nRefObjTypeListExt!\n"},
    };
    for (const TAG_FIELD& sField : pFields) {
        const bool_t bOk = sField.pRef != nullptr ? KnxMem_ReadVmmRef(sField.nRef, sField.pRef)
                                                  : KnxMem_ReadArea(sField.nRef, sField.pByte, sField.nSize);
        if (!bOk) {
            FwkTrace_Printf(stderr, "%s", sField.sError);
            return false;
        }
    }
    if (std::memcmp(pHeader->pKey, "TvIm", 4) != 0) {
        FwkTrace_Printf(stderr, "%s", "KnxMem_GetAppEntry() Invalid APP header key!\n");
        return false;
    }
    // The stack type is checked only when an entry reference is present.
    if (pHeader->nRefAppEntry != 0 && pHeader->nDmStackType != 0x28) {
        FwkTrace_Printf(stderr, "%s", "KnxMem_GetAppEntry() Invalid APP header dm type!\n");
        return false;
    }
    if (pHeader->nTvApiVersion != 3) {
        FwkTrace_Printf(stderr, "%s", "KnxMem_GetAppEntry() Invalid APP header api version!\n");
        return false;
    }
    // Counts up to 246 are accepted.
    if (pHeader->nObjCountExt > g_cnMaxObjCountExt) {
        FwkTrace_Printf(stderr, "%s", "KnxMem_GetAppEntry() Invalid APP header ext. obj. count!\n");
        return false;
    }
    return true;
}

bool_t KnxMem_GetAppEntryRef(vmmref_t* pnRef)
{
    // On failure *pnRef is left untouched.
    TAG_APP_HEADER_T sHeader{};
    if (!KnxMem_GetAppHeader(&sHeader)) {
        return false;
    }
    *pnRef = sHeader.nRefAppEntry;
    return true;
}

void KnxMem_InitMasterReset(bool_t bResetIndAddr)
{
    // With true nothing is saved; KnxMem_CompleteMasterReset(true) then restores nothing, so both
    // calls take the same flag.
    if (bResetIndAddr) {
        return;
    }
    std::uint8_t pIndAddr[2];
    KnxMem_GetIndAddr(pIndAddr);
    m_nSavedIndAddr = KnxMem_GetBe16(pIndAddr);
    KnxMem_GetDomainAddr(m_pSavedDomainAddr);
}

void KnxMem_CompleteMasterReset(bool_t bResetIndAddr)
{
    PfiClock_ResetWatchDogSub();
    // The table comes from the RO image, which production can rewrite: it is checked whole
    // first (data inside RO, destinations inside read-write memory), so that a damaged table
    // changes nothing rather than part of the system data.
    std::uint16_t nBlocks = 0;
    // Layout: a 2-byte block count, then for each block a 4-byte destination, a 2-byte length and
    // that many data bytes. A block at offset 2 with length 10 takes 16 bytes, so the next one
    // starts at offset 18.
    bool_t bValid = KnxMem_ReadUint16(REF_MASTER_RESET_TABLE, &nBlocks);
    vmmref_t nRef = REF_MASTER_RESET_TABLE + 2;
    for (std::uint16_t nBlock = 0; bValid && nBlock < nBlocks; ++nBlock) {
        vmmref_t nDest = 0;
        std::uint16_t nCount = 0;
        // The header and the data must end inside RO, and the destination must lie in RW.
        bValid = nRef + 6 <= VMM_RO_END && KnxMem_ReadVmmRef(nRef, &nDest) && KnxMem_ReadUint16(nRef + 4, &nCount) &&
                 nRef + 6 + nCount <= VMM_RO_END && KnxMem_IsRwBlock(nDest, nCount);
        nRef += 6 + nCount;
    }
    if (!bValid) {
        FwkTrace_Printf(stderr, "%s", "KnxMem_CompleteMasterReset() Master reset table invalid\n");
        // An invalid table copies nothing, but the saved addresses are still restored below.
        nBlocks = 0;
    }
    nRef = REF_MASTER_RESET_TABLE + 2;
    for (std::uint16_t nBlock = 0; nBlock < nBlocks; ++nBlock) {
        vmmref_t nDest = 0;
        std::uint16_t nCount = 0;
        KnxMem_ReadVmmRef(nRef, &nDest);
        KnxMem_ReadUint16(nRef + 4, &nCount);
        nRef += 6;
        for (std::uint32_t i = 0; i < nCount; ++i) {
            // Read and write results are ignored here because the first pass has validated every
            // block.
            KnxMem_WriteByte(nDest + i, KnxMem_GetByte(nRef + i));
            if ((i + 1) % g_cnWatchdogChunk == 0) {
                PfiClock_ResetWatchDogSub();
            }
        }
        nRef += nCount;
        PfiClock_ResetWatchDogSub();
    }
    if (!bResetIndAddr) {
        // These values are whatever the last KnxMem_InitMasterReset(false) saved.
        KnxMem_WriteUint16(REF_IND_ADDR, m_nSavedIndAddr);
        KnxMem_WriteArea(REF_DOMAIN_ADDR, m_pSavedDomainAddr, KNX_DOMAIN_ADDR_SIZE);
    }
}

bool_t KnxMem_ResetIa()
{
    std::uint16_t nIndAddr = 0xFFFF;
    // If the backup cannot be read, 0xFFFF is set instead, and the hook is still called.
    if (!KnxMem_ReadUint16(REF_BACKUP_IND_ADDR, &nIndAddr)) {
        FwkTrace_Printf(stderr, "%s", "KnxMem_DoIaReset() Can't read IA from backup\n");
        nIndAddr = 0xFFFF;
    }
    return KnxMem_SetIndAddr(nIndAddr);
}

bool_t KnxMem_ResetLinks()
{
    // The tables are unloaded before their first words are cleared.
    m_sHooks.pfnTablesOnUnload();
    // Write failures here are only traced and do not change the result.
    if (!KnxMem_WriteUint16(g_cpMemObjects[1].nStartRef, 0)) {
        FwkTrace_Printf(stderr, "%s", "KnxMem_ResetLinks() Can't write address tab. count\n");
    }
    if (!KnxMem_WriteUint16(g_cpMemObjects[2].nStartRef, 0)) {
        FwkTrace_Printf(stderr, "%s", "KnxMem_ResetLinks() Can't write assoc. tab. count\n");
    }
    KnxMem_SetChecksum(1);
    // Only object 2's checksum decides the result; object 1's result is dropped.
    return KnxMem_SetChecksum(2);
}
