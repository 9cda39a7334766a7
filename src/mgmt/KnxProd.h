#pragma once

#include "FwkDefs.h"

#include <cstdint>

// Production mode: a window in which the factory may write the RO production area.
// True when the area may be written now.
bool_t KnxProd_IsProdModeAccessible(vmmref_t nRef, std::uint32_t nSize);
