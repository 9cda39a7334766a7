#pragma once

#include "FwkDefs.h"

#include <cstdint>

// The read-write segments, RW user (0x10000-0x233FF) and RW system (0x23400-0x277FF),
// persisted together as one 96256-byte image in "Mem_KnxRw.json", and the read-write status
// byte (EEPROM system byte 0).
inline constexpr std::uint8_t PFI_RW_STATUS_CHANGED = 0xF0;
inline constexpr std::uint8_t PFI_RW_STATUS_SAVED = 0xFC;
inline constexpr std::uint8_t PFI_RW_STATUS_NONE = 0xFE;
inline constexpr std::uint8_t PFI_RW_STATUS_FAILED = 0x00;

bool_t PfiRw_Init();
// Whether the last PfiRw_Init loaded the image file (false when it was missing or invalid).
bool_t PfiRw_ImageLoaded();
bool_t PfiRw_ReadArea(vmmref_t nRwRef, std::uint8_t* pData, std::uint32_t nSize);
// Both copy only when a byte differs; *pbChanged (if given) then tells whether one did.
bool_t PfiRw_WriteArea(vmmref_t nRwRef, const std::uint8_t* pData, std::uint32_t nSize, bool_t* pbChanged = nullptr);
bool_t PfiRw_MemSet(vmmref_t nRef, std::uint8_t nFill, std::uint32_t nSize, bool_t* pbChanged = nullptr);
// Direct view of a valid range inside one segment, or null.
const std::uint8_t* PfiRw_GetPointer(vmmref_t nRwRef, std::uint32_t nSize);
bool_t PfiRw_WriteComplete();
bool_t PfiRw_SavePendingData();
std::uint8_t PfiRw_GetStatus();
bool_t PfiRw_SetStatus(std::uint8_t nStatus);
