/*
 * Keeps the RO segment in a static array and loads it from its JSON image file. Writes land in the
 * array and set a change flag. PfiRo_WriteComplete hands the whole array to PfiVmm_WriteFile. The
 * file stamp in m_sFile is shared by these steps: it lets a later PfiRo_Init skip reloading, and
 * it records a failed write so that the next write-back retries.
 */
#include "PfiRo.h"

#include "FwkTrace.h"
#include "PfiVmm.h"
#include "VmmSeg.h"

#include <cstring>

namespace {

constexpr const char* g_csFileName = "Mem_KnxRo.json";

std::uint8_t prw_seg_ro[VMM_RO_SIZE];
bool_t m_bRoChanged = false;
PfiVmm_FileStamp m_sFile;

}  // namespace

bool_t PfiRo_Init()
{
    // A soft start after a write-back finds the segment holding what the file holds.
    if (!m_bRoChanged && PfiVmm_IsFile(g_csFileName, m_sFile)) {
        return true;
    }
    m_bRoChanged = false;
    // The defaults go in first: PfiVmm_Read fills the buffer only for a valid file, so a missing
    // or rejected file leaves the defaults in place. Only eFAILURE makes Init return false; a
    // missing file does not.
    std::memcpy(prw_seg_ro, g_cVmmSegRo, sizeof prw_seg_ro);
    return PfiVmm_Read(g_csFileName, prw_seg_ro, sizeof prw_seg_ro, &m_sFile) != eFAILURE;
}

const std::uint8_t* PfiRo_GetSegment() { return prw_seg_ro; }

bool_t PfiRo_WriteArea(vmmref_t nRef, const std::uint8_t* pData, std::uint32_t nSize)
{
    // The check is written as END - nRef so that nRef + nSize cannot overflow. For example, nRef =
    // VMM_RO_FIRST with nSize = VMM_RO_END - VMM_RO_FIRST covers exactly the whole segment.
    if (nRef < VMM_RO_FIRST || nSize > VMM_RO_END - nRef) {
        FwkTrace_Printf(stderr, "%s", "PfiRo_WriteArea(): Ref. out of range\n");
        return false;
    }
    std::uint8_t* pDest = prw_seg_ro + (nRef - VMM_RO_FIRST);
    // Writing identical bytes leaves the flag clear, so that no file write follows.
    if (std::memcmp(pDest, pData, nSize) != 0) {
        std::memcpy(pDest, pData, nSize);
        m_bRoChanged = true;
    }
    return true;
}

bool_t PfiRo_WriteComplete()
{
    if (!PfiRo_IsChanged()) {
        return true;
    }
    // Handed over, the changes are the file's: a write that fails marks the stamp instead.
    m_bRoChanged = false;
    // The write starts at VMM_RO_FIRST and covers the whole segment, not just the changed areas.
    if (!PfiVmm_WriteFile(g_csFileName, prw_seg_ro, VMM_RO_FIRST, sizeof prw_seg_ro, &m_sFile)) {
        FwkTrace_Printf(stderr, "%s", "PfiRo_WriteComplete(): Writing Json file failed\n");
        return false;
    }
    return true;
}

bool_t PfiRo_IsChanged() { return m_bRoChanged || PfiVmm_WriteFailed(m_sFile); }
