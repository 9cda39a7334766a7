#include "DrvAesCrypto.h"

#include "FwkTrace.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdlib>
#include <cstring>

namespace {

constexpr int g_cnExitAes = 50;
constexpr int g_cnBlock = 16;

// One context and one cipher for the whole process; the context is re-initialised with each
// block's key. The cipher is looked up once: a lookup per block costs several times the block.
EVP_CIPHER_CTX* m_ctx = nullptr;
EVP_CIPHER* m_pCipher = nullptr;

[[noreturn]] void Fail(const char* sText, int nLength = -1)
{
    if (nLength >= 0) {
        FwkTrace_Printf(stderr, sText, nLength);
    } else {
        FwkTrace_Printf(stderr, "%s", sText);
    }
    std::exit(g_cnExitAes);
}

void ProcessBlock(bool bEncrypt, const std::uint8_t* pIn, const std::uint8_t* pKey, std::uint8_t* pOut)
{
    DrvAesCrypto_Init();
    if (EVP_CipherInit_ex(m_ctx, m_pCipher, nullptr, pKey, nullptr, bEncrypt ? 1 : 0) != 1) {
        Fail(bEncrypt ? "Cannot initialize encryption of libcrypto.\n" : "Cannot initialize decryption of libcrypto.\n");
    }
    if (EVP_CIPHER_CTX_set_padding(m_ctx, 0) != 1) {
        Fail("Cannot set padding of libcrypto.\n");
    }
    // Separate output buffer, so that in-place calls work whatever the library does.
    std::uint8_t pBlock[g_cnBlock * 2];
    int nLength = 0;
    if (EVP_CipherUpdate(m_ctx, pBlock, &nLength, pIn, g_cnBlock) != 1) {
        Fail(bEncrypt ? "Encryption with libcrypto failed.\n" : "Decryption with libcrypto failed.\n");
    }
    if (nLength != g_cnBlock) {
        Fail(bEncrypt ? "Encryption with libcrypto failed (length: %d, not 16).\n"
                      : "Decryption with libcrypto failed (length: %d, not 16).\n",
             nLength);
    }
    int nFinal = 0;
    if (EVP_CipherFinal_ex(m_ctx, pBlock + g_cnBlock, &nFinal) != 1) {
        Fail(bEncrypt ? "Finalizing encryption with libcrypto failed." : "Finalizing decryption with libcrypto failed.\n");
    }
    if (nFinal != 0) {
        Fail(bEncrypt ? "Encryption with libcrypto failed (length: %d, not 0).\n"
                      : "Decryption with libcrypto failed (length: %d, not 0).\n",
             nFinal);
    }
    std::memcpy(pOut, pBlock, g_cnBlock);
}

}  // namespace

bool_t DrvAesCrypto_Init()
{
    if (m_ctx != nullptr) {
        return true;
    }
    // One cipher is all the images need: skip the configuration file and the error texts, which
    // would otherwise stay resident for the life of the daemon.
    OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG | OPENSSL_INIT_NO_LOAD_CRYPTO_STRINGS, nullptr);
    m_ctx = EVP_CIPHER_CTX_new();
    if (m_ctx == nullptr) {
        Fail("Cannot initialize cipher context of libcrypto.\n");
    }
    m_pCipher = EVP_CIPHER_fetch(nullptr, "AES-128-ECB", nullptr);
    if (m_pCipher == nullptr) {
        Fail("Cannot initialize cipher of libcrypto.\n");
    }
    return true;
}

bool_t DrvAesCrypto_ECB_Encrypt(const std::uint8_t* pIn, const std::uint8_t* pKey, std::uint8_t* pOut)
{
    ProcessBlock(true, pIn, pKey, pOut);
    return true;
}

bool_t DrvAesCrypto_ECB_Decrypt(const std::uint8_t* pIn, const std::uint8_t* pKey, std::uint8_t* pOut)
{
    ProcessBlock(false, pIn, pKey, pOut);
    return true;
}

std::uint8_t DrvAesCrypto_GetRandomByte()
{
    std::uint8_t nByte = 0;
    if (RAND_bytes(&nByte, 1) != 1) {
        FwkTrace_Printf(stderr, "%s", "DrvAesCrypto_GetRandomByte() failed\n");
        // Not random; no caller depends on it, and a fixed value is easy to recognise.
        nByte = 0;
    }
    return nByte;
}
