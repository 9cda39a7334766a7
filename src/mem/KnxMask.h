#pragma once

#include "FwkDefs.h"

#include <cstdint>

// Memory type codes of the segments.
enum : std::uint8_t {
    KNX_MEM_TYPE_RAM = 2,
    KNX_MEM_TYPE_RW_USR = 3,
    KNX_MEM_TYPE_RW_SYS = 4,
    KNX_MEM_TYPE_RO = 5,
    KNX_MEM_TYPE_NONE = 255,
};

std::uint8_t KnxMask_GetMemTypeOfByte(vmmref_t nRef);
// The type of the one segment holding the whole range; 255 (traced) when there is none.
std::uint8_t KnxMask_GetMemTypeOfRange(vmmref_t nStartRef, std::uint32_t nSize);
