#pragma once

#include "FwkDefs.h"

#include <cstdint>

// Group object security and group keys: not part of this device; both always refuse.
bool_t KnxSecMem_GetGoSecFlags(std::uint16_t nGoNo, std::uint8_t* pnFlags);
bool_t KnxSecMem_GetGroupKey(std::uint16_t nGroupAddr, std::uint8_t* pKey);
