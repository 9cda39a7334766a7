#pragma once

#include "FwkDefs.h"

#include <cstdint>

// The RO segment: factory data, read by everyone, written only in production mode.
bool_t KnxRo_Init();
bool_t KnxRo_ReadByte(vmmref_t nRef, std::uint8_t* pnByte);
bool_t KnxRo_ReadArea(vmmref_t nRef, std::uint8_t* pData, std::uint32_t nSize);
bool_t KnxRo_WriteArea(vmmref_t nRef, const std::uint8_t* pData, std::uint32_t nSize);
