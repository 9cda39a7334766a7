#include "KnxMask.h"

#include "FwkTrace.h"
#include "VmmSeg.h"

namespace {

struct TAG_SEGMENT {
    std::uint8_t nType;
    std::uint32_t nFirst;
    std::uint32_t nEnd;
};

// Tested in this order: the busiest segments first.
constexpr TAG_SEGMENT g_cpSegments[] = {
    {KNX_MEM_TYPE_RAM, VMM_RAM_FIRST, VMM_RAM_END},
    {KNX_MEM_TYPE_RW_USR, VMM_RW_USR_FIRST, VMM_RW_USR_END},
    {KNX_MEM_TYPE_RW_SYS, VMM_RW_SYS_FIRST, VMM_RW_SYS_END},
    {KNX_MEM_TYPE_RO, VMM_RO_FIRST, VMM_RO_END},
};

}  // namespace

std::uint8_t KnxMask_GetMemTypeOfByte(vmmref_t nRef)
{
    for (const auto& sSeg : g_cpSegments) {
        if (nRef >= sSeg.nFirst && nRef < sSeg.nEnd) {
            return sSeg.nType;
        }
    }
    return KNX_MEM_TYPE_NONE;
}

std::uint8_t KnxMask_GetMemTypeOfRange(vmmref_t nStartRef, std::uint32_t nSize)
{
    // 64 bits, so that no range wraps past the end of the reference space; an empty range
    // is classified by its start.
    const std::uint64_t nLast = static_cast<std::uint64_t>(nStartRef) + (nSize == 0 ? 0 : nSize - 1);
    for (const auto& sSeg : g_cpSegments) {
        if (nStartRef >= sSeg.nFirst && nLast < sSeg.nEnd) {
            return sSeg.nType;
        }
    }
    FwkTrace_Printf(stderr, "%s", "Error: Block not found\n");
    FwkTrace_Printf(stderr, "\tnStart = 0x%08X\n", nStartRef);
    return KNX_MEM_TYPE_NONE;
}
