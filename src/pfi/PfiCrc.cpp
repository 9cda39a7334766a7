#include "PfiCrc.h"

#include <array>

namespace {

// Tables for eight bytes at a time ("slicing by 8"): g_cTables[k][v] is what byte value v adds
// to the checksum when k more bytes follow it. An image is checksummed at every write-back and
// every load; a byte at a time, that was half of what a write-back cost its caller.
using Tables = std::array<std::array<std::uint16_t, 256>, 8>;

constexpr Tables MakeTables()
{
    Tables t{};
    for (unsigned v = 0; v < 256; ++v) {
        std::uint16_t nCrc = static_cast<std::uint16_t>(v << 8);
        for (int nBit = 0; nBit < 8; ++nBit) {
            nCrc = static_cast<std::uint16_t>((nCrc & 0x8000) != 0 ? (nCrc << 1) ^ 0x1021 : nCrc << 1);
        }
        t[0][v] = nCrc;
    }
    for (std::size_t k = 1; k < t.size(); ++k) {
        for (unsigned v = 0; v < 256; ++v) {
            t[k][v] = static_cast<std::uint16_t>((t[k - 1][v] << 8) ^ t[0][t[k - 1][v] >> 8]);
        }
    }
    return t;
}

constexpr Tables g_cTables = MakeTables();

}  // namespace

std::uint16_t PfiCrc_Update(std::uint16_t nCrc, const std::uint8_t* pData, std::size_t nLength)
{
    const auto& t = g_cTables;
    for (; nLength >= 8; nLength -= 8, pData += 8) {
        nCrc = static_cast<std::uint16_t>(t[7][pData[0] ^ (nCrc >> 8)] ^ t[6][pData[1] ^ (nCrc & 0xFF)] ^
                                          t[5][pData[2]] ^ t[4][pData[3]] ^ t[3][pData[4]] ^ t[2][pData[5]] ^
                                          t[1][pData[6]] ^ t[0][pData[7]]);
    }
    for (; nLength > 0; --nLength, ++pData) {
        nCrc = static_cast<std::uint16_t>((nCrc << 8) ^ t[0][(nCrc >> 8) ^ *pData]);
    }
    return nCrc;
}

std::uint16_t PfiCrc_CalcChecksum(const std::uint8_t* pData, std::size_t nLength)
{
    return PfiCrc_Update(PFI_CRC_INIT, pData, nLength);
}
