#pragma once

#include "FwkDefs.h"

#include <cstddef>
#include <cstdint>

// CRC-16 of the image files and memory control blocks: polynomial 0x1021, most significant
// bit first, initial value 0x1D0F, no final XOR (CRC-16/AUG-CCITT).
inline constexpr std::uint16_t PFI_CRC_INIT = 0x1D0F;

std::uint16_t PfiCrc_CalcChecksum(const std::uint8_t* pData, std::size_t nLength);
// Continues a checksum over more data, for memory read in pieces.
std::uint16_t PfiCrc_Update(std::uint16_t nCrc, const std::uint8_t* pData, std::size_t nLength);
