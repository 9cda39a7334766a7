#pragma once

#include "FwkDefs.h"

#include <cstdint>

// The RAM segment (16384 bytes at 0x31000), owned by one module at a time.
std::uint8_t* PfiRam_Alloc(std::uint8_t nModuleId, std::uint32_t nSize);
bool_t PfiRam_Release(std::uint8_t nModuleId);
