/*
 * Reads the load states of six memory objects from fixed system-memory bytes and answers whether
 * objects 1 to 4 are all loaded. That answer is cached for per-telegram checks: KnxLc_Init fills
 * the cache once, and each later KnxLc_CheckLoadStates refreshes it. Before the download counter
 * is reported, an odd value is made even in memory.
 */
#include "KnxLc.h"

#include "FwkTrace.h"
#include "KnxMem.h"

namespace {

// Load-state bytes of memory objects 0-5 in system memory.
constexpr vmmref_t g_cpLoadStateRefs[] = {0x2341F, 0x23420, 0x23433, 0x23446, 0x23459, 0x234AA};
constexpr std::uint8_t g_cnObjects = sizeof g_cpLoadStateRefs / sizeof g_cpLoadStateRefs[0];

// Cached result of the last KnxLc_CheckLoadStates; false until KnxLc_Init runs.
bool_t m_bTablesLoaded = false;

}  // namespace

bool_t KnxLc_Init()
{
    KnxLc_CheckLoadStates();
    return true;
}

void KnxLc_OnMasterReset() {}

// The load state machine and the memory-object table are being built; until then every event
// and check refuses.
bool_t KnxLc_OnLoadControl(TAG_PROP_REQ*) { return false; }
bool_t KnxLc_SetLoadState(std::uint8_t, std::uint8_t) { return false; }
// True both for a stored error state and for an unknown index or a failed read, because
// KnxLc_GetLoadState maps those cases to the error state too.
bool_t KnxLc_GetErrorCode(std::uint8_t nObjectIdx) { return KnxLc_GetLoadState(nObjectIdx) == LC_STATE_ERROR; }
std::uint8_t KnxLc_IsReadingAllowed(vmmref_t, std::uint8_t) { return LC_ACCESS_NOT_ALLOCATED; }
std::uint8_t KnxLc_IsWritingAllowed(vmmref_t, std::uint8_t) { return LC_ACCESS_NOT_ALLOCATED; }
bool_t KnxLc_GetMcbByRef(vmmref_t, vmmref_t*, std::uint8_t*) { return false; }
vmmref_t KnxLc_GetMemStartRefByObjIdx(std::uint8_t) { return 0; }
std::uint32_t KnxLc_GetMaxObjectSize(std::uint8_t) { return 0; }
vmmref_t KnxLc_GetLoadStateRefByObjIdx(std::uint8_t nObjectIdx)
{
    return nObjectIdx < g_cnObjects ? g_cpLoadStateRefs[nObjectIdx] : 0;
}
vmmref_t KnxLc_GetAllocSizeRef(std::uint8_t) { return 0; }
std::uint8_t KnxLc_GetObjectIdxByRef(vmmref_t) { return 0; }
bool_t KnxLc_ClearRefPointer(std::uint8_t) { return false; }
bool_t KnxLc_SetRefPointer(std::uint8_t) { return false; }
void KnxLc_IncDownloadCounter() {}

std::uint8_t KnxLc_GetLoadState(std::uint8_t nObjectIdx)
{
    std::uint8_t nState = LC_STATE_ERROR;
    // An index of 6 or more never reaches the read. The stored byte itself is returned unchecked.
    if (nObjectIdx >= g_cnObjects || !KnxMem_ReadByte(g_cpLoadStateRefs[nObjectIdx], &nState)) {
        return LC_STATE_ERROR;
    }
    return nState;
}

bool_t KnxLc_CheckLoadStates()
{
    bool_t bLoaded = true;
    // The &= evaluates all four reads without short-circuiting; stored states 1, 1, 2, 1 give
    // false.
    for (std::uint8_t nObjectIdx = 1; nObjectIdx <= 4; ++nObjectIdx) {
        bLoaded &= KnxLc_GetLoadState(nObjectIdx) == LC_STATE_LOADED;
    }
    m_bTablesLoaded = bLoaded;
    return bLoaded;
}

bool_t KnxLc_CheckLoadStatesFast()
{
    return m_bTablesLoaded;
}

std::uint16_t KnxLc_GetDownloadCounter()
{
    constexpr vmmref_t REF_DOWNLOAD_COUNTER = 0x23405;
    std::uint16_t nCounter = 0;
    if (!KnxMem_ReadUint16(REF_DOWNLOAD_COUNTER, &nCounter)) {
        FwkTrace_Printf(stderr, "%s", "KnxLc_GetDownloadCounter can't read counter\n");
        return 0xFFFF;
    }
    // A stored 7 is written back and returned as 8, while 8 stays 8. A stored 0xFFFF wraps to 0 in
    // the 16-bit counter.
    if ((nCounter & 1) != 0) {
        ++nCounter;
        if (!KnxMem_WriteUint16(REF_DOWNLOAD_COUNTER, nCounter)) {
            FwkTrace_Printf(stderr, "%s", "KnxLc_GetDownloadCounter can't write counter\n");
            return 0xFFFF;
        }
    }
    return nCounter;
}
