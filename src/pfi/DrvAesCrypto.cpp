#include "DrvAesCrypto.h"

#include "FwkTrace.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

namespace {

constexpr int g_cnExitAes = 50;
constexpr int g_cnBlock = 16;

// One context for the whole process, set up once with the cipher and without padding; a block
// puts its key (and direction) in only when they differ from the last block's. Setting a key up
// costs several times the block itself, so callers go through their blocks key by key. The
// lock is held for a run of blocks and for the set-up's end.
std::mutex m_mutex;
EVP_CIPHER_CTX* m_ctx = nullptr;
std::uint8_t m_pContextKey[g_cnBlock];
int m_nContextDirection = -1;

[[noreturn]] void Fail(const char* sText, int nLength = -1)
{
    if (nLength >= 0) {
        FwkTrace_Printf(stderr, sText, nLength);
    } else {
        FwkTrace_Printf(stderr, "%s", sText);
    }
    std::exit(g_cnExitAes);
}

// The library's set-up and the context: a millisecond or so at the start, mostly loading the
// library's default provider. Null with the reason on failure; any thread.
EVP_CIPHER_CTX* SetUp(const char** psWhy)
{
    // One cipher is all the images need: skip the configuration file and the error texts, which
    // would otherwise stay resident for the life of the daemon.
    OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG | OPENSSL_INIT_NO_LOAD_CRYPTO_STRINGS, nullptr);
    EVP_CIPHER* pCipher = EVP_CIPHER_fetch(nullptr, "AES-128-ECB", nullptr);
    EVP_CIPHER_CTX* pCtx = EVP_CIPHER_CTX_new();
    if (pCipher == nullptr || pCtx == nullptr) {
        *psWhy = "Cannot initialize cipher context of libcrypto.\n";
        return nullptr;
    }
    // The cipher, like the context, stays for the life of the process.
    if (EVP_CipherInit_ex(pCtx, pCipher, nullptr, nullptr, nullptr, 1) != 1 || EVP_CIPHER_CTX_set_padding(pCtx, 0) != 1) {
        *psWhy = "Cannot set up the cipher of libcrypto.\n";
        return nullptr;
    }
    return pCtx;
}

// A set-up begun at the start on a thread of its own, joined by the first use; joined at the
// process's end too, should nothing have used the cipher.
struct TAG_SETUP {
    std::thread thread;
    EVP_CIPHER_CTX* pCtx = nullptr;
    const char* sWhy = nullptr;
    ~TAG_SETUP()
    {
        if (thread.joinable()) {
            thread.join();
        }
    }
};
TAG_SETUP m_sSetup;

// Under the lock: the context, from the set-up begun at the start or made now.
void EnsureContext()
{
    if (m_sSetup.thread.joinable()) {
        m_sSetup.thread.join();
        if (m_sSetup.pCtx == nullptr) {
            Fail(m_sSetup.sWhy);
        }
        m_ctx = m_sSetup.pCtx;
    }
    if (m_ctx != nullptr) {
        return;
    }
    const char* sWhy = nullptr;
    m_ctx = SetUp(&sWhy);
    if (m_ctx == nullptr) {
        Fail(sWhy);
    }
}

// Blocks under one key; without padding an ECB context gives each block out whole and keeps
// no state, so a run of blocks costs one call into the library instead of one per block.
void ProcessBlocks(bool bEncrypt, const std::uint8_t* pIn, const std::uint8_t* pKey, std::uint8_t* pOut,
                   std::size_t nBlocks)
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    EnsureContext();
    const int nDirection = bEncrypt ? 1 : 0;
    if (nDirection != m_nContextDirection || std::memcmp(pKey, m_pContextKey, g_cnBlock) != 0) {
        m_nContextDirection = -1;
        if (EVP_CipherInit_ex(m_ctx, nullptr, nullptr, pKey, nullptr, nDirection) != 1) {
            Fail(bEncrypt ? "Cannot initialize encryption of libcrypto.\n" : "Cannot initialize decryption of libcrypto.\n");
        }
        std::memcpy(m_pContextKey, pKey, g_cnBlock);
        m_nContextDirection = nDirection;
    }
    // Separate output buffer, so that in-place calls work whatever the library does.
    constexpr std::size_t g_cnRun = 64;
    std::uint8_t pBlocks[(g_cnRun + 1) * g_cnBlock];
    for (std::size_t nDone = 0; nDone < nBlocks;) {
        const int nBytes = static_cast<int>(std::min(g_cnRun, nBlocks - nDone) * g_cnBlock);
        int nLength = 0;
        if (EVP_CipherUpdate(m_ctx, pBlocks, &nLength, pIn + nDone * g_cnBlock, nBytes) != 1) {
            Fail(bEncrypt ? "Encryption with libcrypto failed.\n" : "Decryption with libcrypto failed.\n");
        }
        if (nLength != nBytes) {
            Fail(bEncrypt ? "Encryption with libcrypto failed (length: %d, not a whole run).\n"
                          : "Decryption with libcrypto failed (length: %d, not a whole run).\n",
                 nLength);
        }
        std::memcpy(pOut + nDone * g_cnBlock, pBlocks, static_cast<std::size_t>(nBytes));
        nDone += static_cast<std::size_t>(nBytes) / g_cnBlock;
    }
}

}  // namespace

void DrvAesCrypto_BeginInit()
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    if (m_ctx != nullptr || m_sSetup.thread.joinable()) {
        return;
    }
    try {
        m_sSetup.thread = std::thread([] { m_sSetup.pCtx = SetUp(&m_sSetup.sWhy); });
    } catch (const std::system_error&) {
        // No thread to be had: the first use sets the cipher up itself.
    }
}

bool_t DrvAesCrypto_Init()
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    EnsureContext();
    return true;
}

bool_t DrvAesCrypto_ECB_Encrypt(const std::uint8_t* pIn, const std::uint8_t* pKey, std::uint8_t* pOut)
{
    ProcessBlocks(true, pIn, pKey, pOut, 1);
    return true;
}

bool_t DrvAesCrypto_ECB_Decrypt(const std::uint8_t* pIn, const std::uint8_t* pKey, std::uint8_t* pOut)
{
    ProcessBlocks(false, pIn, pKey, pOut, 1);
    return true;
}

bool_t DrvAesCrypto_ECB_CryptBlocks(bool_t bEncrypt, const std::uint8_t* pIn, const std::uint8_t* pKey,
                                    std::uint8_t* pOut, std::size_t nBlocks)
{
    ProcessBlocks(bEncrypt, pIn, pKey, pOut, nBlocks);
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
