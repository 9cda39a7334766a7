#include "PfiCrc.h"

std::uint16_t PfiCrc_Update(std::uint16_t nCrc, const std::uint8_t* pData, std::size_t nLength)
{
    for (std::size_t i = 0; i < nLength; ++i) {
        nCrc = static_cast<std::uint16_t>((nCrc >> 8) | (nCrc << 8));
        nCrc ^= pData[i];
        nCrc ^= static_cast<std::uint16_t>((nCrc & 0xFF) >> 4);
        nCrc ^= static_cast<std::uint16_t>(nCrc << 12);
        nCrc ^= static_cast<std::uint16_t>((nCrc & 0xFF) << 5);
    }
    return nCrc;
}

std::uint16_t PfiCrc_CalcChecksum(const std::uint8_t* pData, std::size_t nLength)
{
    return PfiCrc_Update(PFI_CRC_INIT, pData, nLength);
}
