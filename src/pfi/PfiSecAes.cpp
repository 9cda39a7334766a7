/*
 * Forwards each of the stack's AES and random-byte calls unchanged to the DrvAesCrypto driver and
 * returns the driver's result as it is. PfiSecAes_BeginInit starts the driver's set-up and
 * PfiSecAes_Init completes it, so the begin call comes first.
 */
#include "PfiSecAes.h"

#include "DrvAesCrypto.h"

void PfiSecAes_BeginInit() { DrvAesCrypto_BeginInit(); }
bool_t PfiSecAes_Init() { return DrvAesCrypto_Init(); }

bool_t PfiSecAes_ECB_Encrypt(const std::uint8_t* pIn, const std::uint8_t* pKey, std::uint8_t* pOut)
{
    return DrvAesCrypto_ECB_Encrypt(pIn, pKey, pOut);
}

bool_t PfiSecAes_ECB_Decrypt(const std::uint8_t* pIn, const std::uint8_t* pKey, std::uint8_t* pOut)
{
    return DrvAesCrypto_ECB_Decrypt(pIn, pKey, pOut);
}

bool_t PfiSecAes_ECB_CryptBlocks(bool_t bEncrypt, const std::uint8_t* pIn, const std::uint8_t* pKey,
                                 std::uint8_t* pOut, std::size_t nBlocks)
{
    return DrvAesCrypto_ECB_CryptBlocks(bEncrypt, pIn, pKey, pOut, nBlocks);
}

std::uint8_t PfiSecAes_GetRandomByte() { return DrvAesCrypto_GetRandomByte(); }
