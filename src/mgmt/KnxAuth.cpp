/*
 * Handles authorize and key-write requests. Keys for levels 0-2 are stored four bytes each in
 * memory. An authorize sets the current level to the first level whose stored key matches; with no
 * match it falls back to the free level. A key write is allowed only for a level numbered at or
 * above the current one. Both requests are answered with a response whose first data byte carries
 * a level.
 */
#include "KnxAuth.h"

#include "FwkTrace.h"
#include "KnxMem.h"
#include "KnxMgm.h"
#include "KnxMsg.h"

#include <cstring>

namespace {

// The key of level n is at REF_KEYS + 4n; for example, level 2 is at 0x23413.
constexpr vmmref_t REF_KEYS = 0x2340B;  // level x 4 + this, levels 0-2
constexpr std::uint8_t g_cnKeySize = 4;
constexpr std::uint8_t g_cnKeyedLevels = 3;
// Compared against the stored keys when KnxAuth_SetLevel gets null.
constexpr std::uint8_t g_cpDefaultKey[g_cnKeySize] = {0xFF, 0xFF, 0xFF, 0xFF};
constexpr std::uint16_t APCI_AUTHORIZE_RESPONSE = 0x3D2;
constexpr std::uint16_t APCI_KEY_RESPONSE = 0x3D4;

// Changed only by KnxAuth_SetLevel; it decides which key writes WriteKey allows.
std::uint8_t m_nCurrentLevel = AUTH_LEVEL_FREE;

// Offset of APDU byte n, counted from the TPCI byte.
constexpr std::size_t Apdu(std::size_t n) { return KNXMSG_POS_TPCI + n; }

void Answer(const std::uint8_t* pRequest, std::uint16_t nApci, std::uint8_t nLevel)
{
    std::uint8_t* pResp = KnxMgm_GetAlDownBuffer();
    KnxMgm_SetApci(pResp, nApci);
    // The response has two bytes after the TPCI: the APCI and the level.
    pResp[Apdu(2)] = nLevel;
    pResp[KNXMSG_POS_L] = 2;
    KnxMgm_CompleteRespRequ(pRequest);
}

// The level a key may have; 0xFF (traced) when it may not be written.
bool_t WriteKey(std::uint8_t nLevel, const std::uint8_t* pKey)
{
    if (nLevel >= g_cnKeyedLevels) {
        FwkTrace_Printf(stderr, "%s", "Error: Level out of key range\n");
        return false;
    }
    // Levels numbered below the current one are refused.
    if (nLevel < m_nCurrentLevel) {
        FwkTrace_Printf(stderr, "%s", "Error: Access denied\n");
        return false;
    }
    if (!KnxMem_WriteArea(REF_KEYS + nLevel * g_cnKeySize, pKey, g_cnKeySize)) {
        FwkTrace_Printf(stderr, "%s", "Error: Can't write key to VMM\n");
        return false;
    }
    return true;
}

}  // namespace

void KnxAuth_SetLevel(const std::uint8_t* pKey)
{
    const std::uint8_t* pWanted = pKey != nullptr ? pKey : g_cpDefaultKey;
    // Reset first, so that a failed read or no match ends at the free level.
    m_nCurrentLevel = AUTH_LEVEL_FREE;
    // Stops at the first match: if levels 1 and 2 hold the same key, the result is 1.
    for (std::uint8_t nLevel = 0; nLevel < g_cnKeyedLevels; ++nLevel) {
        std::uint8_t pStored[g_cnKeySize] = {};
        if (!KnxMem_ReadArea(REF_KEYS + nLevel * g_cnKeySize, pStored, g_cnKeySize)) {
            return;
        }
        if (std::memcmp(pStored, pWanted, g_cnKeySize) == 0) {
            m_nCurrentLevel = nLevel;
            return;
        }
    }
}

std::uint8_t KnxAuth_GetLevel() { return m_nCurrentLevel; }

void KnxAuth_OnAuthorize(std::uint8_t* pBuffer)
{
    if (!KnxMgm_CheckApduLength(pBuffer, 6)) {
        FwkTrace_Printf(stderr, "%s", "KnxAuth_OnAuthorize() Wrong apdu length\n");
        return;
    }
    // The key is taken from Apdu(3) through Apdu(6).
    KnxAuth_SetLevel(pBuffer + Apdu(3));
    Answer(pBuffer, APCI_AUTHORIZE_RESPONSE, m_nCurrentLevel);
}

void KnxAuth_OnKeyWrite(std::uint8_t* pBuffer)
{
    if (!KnxMgm_CheckApduLength(pBuffer, 6)) {
        FwkTrace_Printf(stderr, "%s", "KnxAuth_OnKeyWrite() Wrong apdu length\n");
        return;
    }
    const std::uint8_t nLevel = pBuffer[Apdu(2)];
    // The answer echoes the requested level on success and 0xFF on any refusal.
    Answer(pBuffer, APCI_KEY_RESPONSE, WriteKey(nLevel, pBuffer + Apdu(3)) ? nLevel : 0xFF);
}
