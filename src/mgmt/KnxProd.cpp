/*
 * Keeps a production window: a range of memory references that factory tooling may access while
 * the window is open. The tooling drives it through the keyed production function property. Every
 * request brings 12 octets. These are decoded with the production key read from memory and
 * accepted only when their first four octets equal that key. A write then runs a command (open or
 * close the window, flush memory writes, rebuild checksums). A read returns the production info
 * area. The window state lives in three module variables; it is set by KnxProd_EnableProdMode,
 * cleared by KnxProd_DisableProdMode or by a wrong command, and checked by
 * KnxProd_IsProdModeAccessible.
 */
#include "KnxProd.h"

#include "FwkTrace.h"
#include "KnxMem.h"
#include "KnxPropCore.h"

#include <cstring>

namespace {

constexpr vmmref_t REF_PROD_KEY = 0x0A96;
constexpr vmmref_t REF_PROD_INFO = 0x0A9A;
constexpr std::uint8_t g_cnInputSize = 12;
constexpr std::uint8_t g_cnInfoSize = 5;
constexpr std::uint8_t g_cnStateReadCmd = 0xA1;
// First reference that, with size 0, opens the whole memory ("ALL\0"), chosen.
constexpr vmmref_t g_cnWholeMemoryCode = 0x414C4C00;

enum : std::uint8_t { PROD_OPEN = 1, PROD_CLOSE = 2, PROD_INIT_CHECKSUMS = 0x10, PROD_FLUSH = 0x11 };

bool_t m_bProdMode = false;
// Both window bounds are inclusive.
vmmref_t m_nRefStart = 0;
vmmref_t m_nRefEnd = 0;

void Trace(const char* sText) { FwkTrace_Printf(stderr, "%s", sText); }

// Undoes the obfuscation of the 12 input octets with the production key; true when the key
// in octets 0-3 matches.
bool_t DecodeParameters(const std::uint8_t* pIn, std::uint8_t* pDecoded)
{
    std::uint8_t pKey[4] = {};
    if (!KnxMem_ReadArea(REF_PROD_KEY, pKey, sizeof pKey)) {
        Trace("KnxProd_DecodeParameters() Key read error!\n");
        return false;
    }
    // Each octet has key octet i % 4 subtracted modulo 256. The first 11 octets are then XORed
    // with the decoded twelfth, which itself stays as it is.
    for (std::uint8_t i = 0; i < g_cnInputSize; ++i) {
        pDecoded[i] = static_cast<std::uint8_t>(pIn[i] - pKey[i % 4]);
    }
    for (std::uint8_t i = 0; i < g_cnInputSize - 1; ++i) {
        pDecoded[i] ^= pDecoded[g_cnInputSize - 1];
    }
    if (std::memcmp(pDecoded, pKey, sizeof pKey) != 0) {
        Trace("KnxProd_DecodeParameters() KEY match error!\n");
        return false;
    }
    return true;
}

bool_t Command(const std::uint8_t* pDecoded)
{
    // Decoded layout: octet 4 holds the command, octets 5-8 the big-endian first reference, and
    // octets 9-10 the size. For example, first 0x2000 with size 0x0100 opens 0x2000 to 0x20FF.
    switch (pDecoded[4]) {
    case PROD_OPEN: {
        const vmmref_t nFirst = static_cast<vmmref_t>(pDecoded[5]) << 24 | static_cast<vmmref_t>(pDecoded[6]) << 16 |
                                static_cast<vmmref_t>(pDecoded[7]) << 8 | pDecoded[8];
        const std::uint32_t nSize = static_cast<std::uint32_t>(pDecoded[9] << 8 | pDecoded[10]);
        if (nSize > 0) {
            KnxProd_EnableProdMode(nFirst, nFirst + nSize - 1);
        } else if (nFirst == g_cnWholeMemoryCode) {
            KnxProd_EnableProdMode(0, 0xFFFFFFFF);
        } else {
            Trace("KnxProp_OnFnctProduction() Size == 0!\n");
            return false;
        }
        return true;
    }
    case PROD_CLOSE:
        if (!m_bProdMode) {
            Trace("KnxProp_OnFnctProduction() Not active\n");
            return false;
        }
        KnxProd_DisableProdMode();
        return true;
    // These two commands need only the key, not an open window.
    case PROD_INIT_CHECKSUMS:
        KnxMem_WriteComplete();
        return KnxMem_InitChecksum();
    case PROD_FLUSH:
        return KnxMem_WriteComplete();
    default:
        Trace("KnxProp_OnFnctProduction(): Wrong cmd!\n");
        // A wrong command also closes any open window, without the flush that
        // KnxProd_DisableProdMode performs.
        m_bProdMode = false;
        return false;
    }
}

bool_t StateRead(TAG_PROP_REQ* pPropReq, const std::uint8_t* pDecoded)
{
    if (pDecoded[4] != g_cnStateReadCmd) {
        Trace("KnxProd_OnFnctProduction() Wrong cmd!\n");
        m_bProdMode = false;
        return false;
    }
    // All 12 output octets are cleared, but only the 5 info octets are reported as data.
    std::memset(pPropReq->pElementsOut, 0, g_cnInputSize);
    if (!KnxMem_ReadArea(REF_PROD_INFO, pPropReq->pElementsOut, g_cnInfoSize)) {
        return false;
    }
    pPropReq->nDataLengthOut = g_cnInfoSize;
    return true;
}

}  // namespace

bool_t KnxProd_IsProdModeAccessible(vmmref_t nRef, std::uint32_t nSize)
{
    if (!m_bProdMode) {
        return false;
    }
    // 64-bit sums: a window reaching 0xFFFFFFFF must not wrap.
    const std::uint64_t nLast = static_cast<std::uint64_t>(nRef) + nSize - (nSize > 0 ? 1 : 0);
    if (nRef < m_nRefStart || nLast > m_nRefEnd) {
        FwkTrace_Printf(stderr, "%s", "KnxProd_IsProdModeAccessible() REF out of range\n");
        return false;
    }
    return true;
}

void KnxProd_EnableProdMode(vmmref_t nRefStart, vmmref_t nRefEnd)
{
    m_nRefStart = nRefStart;
    m_nRefEnd = nRefEnd;
    m_bProdMode = true;
}

void KnxProd_DisableProdMode()
{
    KnxMem_WriteComplete();
    m_bProdMode = false;
}

bool_t KnxProd_OnFnctProduction(TAG_PROP_REQ* pPropReq)
{
    // The return code is preset to 1, so every early exit reports failure; only a completed
    // command or read sets 0.
    pPropReq->nReturnCode = 1;
    pPropReq->nDataLengthOut = 0;
    if (pPropReq->nDataLengthIn != g_cnInputSize) {
        Trace("KnxProd_OnFnctProduction() Wrong info length\n");
        return false;
    }
    std::uint8_t pDecoded[g_cnInputSize] = {};
    if (!DecodeParameters(pPropReq->pElementsIn, pDecoded)) {
        Trace("KnxProd_OnFnctProduction() Access denied\n");
        return false;
    }
    if (!(pPropReq->bWrite ? Command(pDecoded) : StateRead(pPropReq, pDecoded))) {
        return false;
    }
    pPropReq->nReturnCode = 0;
    return true;
}
