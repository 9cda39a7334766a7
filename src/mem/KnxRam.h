#pragma once

#include "FwkDefs.h"

#include <cstdint>

// The RAM segment while the stack holds it (module id 23): volatile run-time data such as
// the group object values and flags, cleared at every stack start.
inline constexpr std::uint8_t KNX_RAM_MODULE_ID = 23;

bool_t KnxRam_Init();
void KnxRam_Close();
bool_t KnxRam_ReadByte(vmmref_t nRef, std::uint8_t* pnByte);
bool_t KnxRam_ReadArea(vmmref_t nRef, std::uint8_t* pData, std::uint32_t nSize);
bool_t KnxRam_WriteByte(vmmref_t nRef, std::uint8_t nByte);
bool_t KnxRam_WriteArea(vmmref_t nRef, const std::uint8_t* pData, std::uint32_t nSize);
std::uint8_t* KnxRam_GetPointer(vmmref_t nRef, std::uint32_t nSize);
