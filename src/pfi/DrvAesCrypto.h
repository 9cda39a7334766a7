#pragma once

#include "FwkDefs.h"

#include <cstddef>
#include <cstdint>

// AES-128-ECB, 16-byte blocks, through libcrypto's EVP interface. Any cipher
// failure ends the process with status 50: an image that cannot be encrypted or decrypted
// cannot be stored or loaded safely. Output may equal input. Any thread: the main loop decrypts
// images as it loads them while the image writer encrypts, so calls take turns on one context.
// Begins the library's set-up on a thread of its own, so that it runs beside what the start does
// before the first image is decrypted; the next DrvAesCrypto_Init waits for it.
void DrvAesCrypto_BeginInit();
bool_t DrvAesCrypto_Init();
bool_t DrvAesCrypto_ECB_Encrypt(const std::uint8_t* pIn, const std::uint8_t* pKey, std::uint8_t* pOut);
bool_t DrvAesCrypto_ECB_Decrypt(const std::uint8_t* pIn, const std::uint8_t* pKey, std::uint8_t* pOut);
// nBlocks consecutive blocks under one key.
bool_t DrvAesCrypto_ECB_CryptBlocks(bool_t bEncrypt, const std::uint8_t* pIn, const std::uint8_t* pKey,
                                    std::uint8_t* pOut, std::size_t nBlocks);
std::uint8_t DrvAesCrypto_GetRandomByte();
