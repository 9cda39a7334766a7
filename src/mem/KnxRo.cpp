/*
 * Maps references onto the read-only segment that the platform supplies: reads are range-checked
 * here and copied from it, while writes go whole to PfiRo_WriteArea, which alone decides whether
 * they are allowed.
 */
#include "KnxRo.h"

#include "FwkTrace.h"
#include "PfiRo.h"
#include "VmmSeg.h"

#include <cstring>

bool_t KnxRo_Init() { return PfiRo_Init(); }

bool_t KnxRo_ReadByte(vmmref_t nRef, std::uint8_t* pnByte)
{
    if (nRef < VMM_RO_FIRST || nRef >= VMM_RO_END) {
        FwkTrace_Printf(stderr, "%s", "Error: Ill. KNX RO memory read\n");
        return false;
    }
    *pnByte = PfiRo_GetSegment()[nRef - VMM_RO_FIRST];
    return true;
}

bool_t KnxRo_ReadArea(vmmref_t nRef, std::uint8_t* pData, std::uint32_t nSize)
{
    // As in the RAM segment, the size is compared with the room left after nRef, so the sum cannot
    // wrap.
    if (nRef < VMM_RO_FIRST || nRef >= VMM_RO_END || nSize > VMM_RO_END - nRef) {
        FwkTrace_Printf(stderr, "%s", "Error: KnxRo_ReadArea\n");
        return false;
    }
    std::memcpy(pData, PfiRo_GetSegment() + (nRef - VMM_RO_FIRST), nSize);
    return true;
}

// No range check here; the result is whatever the platform returns.
bool_t KnxRo_WriteArea(vmmref_t nRef, const std::uint8_t* pData, std::uint32_t nSize)
{
    return PfiRo_WriteArea(nRef, pData, nSize);
}
