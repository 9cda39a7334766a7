#pragma once

#include "FwkDefs.h"

#include <cstdint>

// The RO segment (3072 bytes at 0x100), persisted in "Mem_KnxRo.json". Writable only in
// production mode (decided above this layer); written back with the read-write memory.
bool_t PfiRo_Init();
// Direct view of the segment; the caller has checked the range.
const std::uint8_t* PfiRo_GetSegment();
bool_t PfiRo_WriteArea(vmmref_t nRef, const std::uint8_t* pData, std::uint32_t nSize);
bool_t PfiRo_WriteComplete();
bool_t PfiRo_IsChanged();
