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

// The cipher is looked up once, and each key's prepared context is kept: the images use 16
// keys per direction (the machine's key combined with the block offset), and preparing a
// context for every block costs many times the block itself.
EVP_CIPHER* m_pCipher = nullptr;

struct KeyedContext {
    bool bEncrypt = false;
    std::uint8_t pKey[g_cnBlock] = {};
    EVP_CIPHER_CTX* pCtx = nullptr;
};
constexpr std::size_t g_cnContexts = 32;
KeyedContext m_pContexts[g_cnContexts];
std::size_t m_nContextsUsed = 0;
std::size_t m_nNextReplaced = 0;
std::size_t m_nLastFound = 0;

[[noreturn]] void Fail(const char* sText, int nLength = -1)
{
    if (nLength >= 0) {
        FwkTrace_Printf(stderr, sText, nLength);
    } else {
        FwkTrace_Printf(stderr, "%s", sText);
    }
    std::exit(g_cnExitAes);
}

EVP_CIPHER_CTX* ContextFor(bool bEncrypt, const std::uint8_t* pKey)
{
    // An image walks its keys in turn: the search starts after the key found last.
    for (std::size_t n = 1; n <= m_nContextsUsed; ++n) {
        const std::size_t i = (m_nLastFound + n) % m_nContextsUsed;
        KeyedContext& s = m_pContexts[i];
        if (s.bEncrypt == bEncrypt && std::memcmp(s.pKey, pKey, g_cnBlock) == 0) {
            m_nLastFound = i;
            return s.pCtx;
        }
    }
    // A new key takes a free entry, else the entries in turn.
    KeyedContext& s = m_nContextsUsed < g_cnContexts ? m_pContexts[m_nContextsUsed++]
                                                     : m_pContexts[m_nNextReplaced++ % g_cnContexts];
    if (s.pCtx == nullptr && (s.pCtx = EVP_CIPHER_CTX_new()) == nullptr) {
        Fail("Cannot initialize cipher context of libcrypto.\n");
    }
    if (EVP_CipherInit_ex(s.pCtx, m_pCipher, nullptr, pKey, nullptr, bEncrypt ? 1 : 0) != 1) {
        Fail(bEncrypt ? "Cannot initialize encryption of libcrypto.\n" : "Cannot initialize decryption of libcrypto.\n");
    }
    if (EVP_CIPHER_CTX_set_padding(s.pCtx, 0) != 1) {
        Fail("Cannot set padding of libcrypto.\n");
    }
    s.bEncrypt = bEncrypt;
    std::memcpy(s.pKey, pKey, g_cnBlock);
    return s.pCtx;
}

// One block; without padding an ECB context gives each block out whole and keeps no state.
void ProcessBlock(bool bEncrypt, const std::uint8_t* pIn, const std::uint8_t* pKey, std::uint8_t* pOut)
{
    DrvAesCrypto_Init();
    EVP_CIPHER_CTX* pCtx = ContextFor(bEncrypt, pKey);
    // Separate output buffer, so that in-place calls work whatever the library does.
    std::uint8_t pBlock[g_cnBlock * 2];
    int nLength = 0;
    if (EVP_CipherUpdate(pCtx, pBlock, &nLength, pIn, g_cnBlock) != 1) {
        Fail(bEncrypt ? "Encryption with libcrypto failed.\n" : "Decryption with libcrypto failed.\n");
    }
    if (nLength != g_cnBlock) {
        Fail(bEncrypt ? "Encryption with libcrypto failed (length: %d, not 16).\n"
                      : "Decryption with libcrypto failed (length: %d, not 16).\n",
             nLength);
    }
    std::memcpy(pOut, pBlock, g_cnBlock);
}

}  // namespace

bool_t DrvAesCrypto_Init()
{
    if (m_pCipher != nullptr) {
        return true;
    }
    // One cipher is all the images need: skip the configuration file and the error texts, which
    // would otherwise stay resident for the life of the daemon.
    OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG | OPENSSL_INIT_NO_LOAD_CRYPTO_STRINGS, nullptr);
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
