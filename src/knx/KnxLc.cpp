#include "KnxLc.h"

#include "FwkTrace.h"
#include "KnxMem.h"

namespace {

// Load-state bytes of memory objects 0-5 in system memory.
constexpr vmmref_t g_cpLoadStateRefs[] = {0x2341F, 0x23420, 0x23433, 0x23446, 0x23459, 0x234AA};
constexpr std::uint8_t g_cnObjects = sizeof g_cpLoadStateRefs / sizeof g_cpLoadStateRefs[0];

bool_t m_bTablesLoaded = false;

}  // namespace

bool_t KnxLc_Init()
{
    KnxLc_CheckLoadStates();
    return true;
}

void KnxLc_OnMasterReset() {}

std::uint8_t KnxLc_GetLoadState(std::uint8_t nObjectIdx)
{
    std::uint8_t nState = LC_STATE_ERROR;
    if (nObjectIdx >= g_cnObjects || !KnxMem_ReadByte(g_cpLoadStateRefs[nObjectIdx], &nState)) {
        return LC_STATE_ERROR;
    }
    return nState;
}

bool_t KnxLc_CheckLoadStates()
{
    bool_t bLoaded = true;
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
    if ((nCounter & 1) != 0) {
        ++nCounter;
        if (!KnxMem_WriteUint16(REF_DOWNLOAD_COUNTER, nCounter)) {
            FwkTrace_Printf(stderr, "%s", "KnxLc_GetDownloadCounter can't write counter\n");
            return 0xFFFF;
        }
    }
    return nCounter;
}
