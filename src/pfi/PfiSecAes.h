#pragma once

#include "FwkDefs.h"

#include <cstddef>
#include <cstdint>

// The stack's names for the AES block cipher and random bytes (driver: DrvAesCrypto).
// The cipher's set-up, begun beside the start; PfiSecAes_Init completes it.
void PfiSecAes_BeginInit();
bool_t PfiSecAes_Init();
bool_t PfiSecAes_ECB_Encrypt(const std::uint8_t* pIn, const std::uint8_t* pKey, std::uint8_t* pOut);
bool_t PfiSecAes_ECB_Decrypt(const std::uint8_t* pIn, const std::uint8_t* pKey, std::uint8_t* pOut);
// nBlocks consecutive blocks under one key, in one call into the library.
bool_t PfiSecAes_ECB_CryptBlocks(bool_t bEncrypt, const std::uint8_t* pIn, const std::uint8_t* pKey,
                                 std::uint8_t* pOut, std::size_t nBlocks);
std::uint8_t PfiSecAes_GetRandomByte();
