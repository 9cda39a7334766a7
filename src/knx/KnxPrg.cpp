/*
 * Keeps the programming mode flag, its switch-on time and a flag for a change not yet announced.
 * KnxPrg_Process turns the mode off 240000 ms after the last switch-on and reports each change to
 * the application entry once. MsUntilDue tells power management when that timeout falls due.
 */
#include "KnxPrg.h"

#include "FwkPwrMgm.h"
#include "FwkTm.h"
#include "KnxRun.h"

namespace {

constexpr std::uint32_t g_cnProgModeTimeoutMs = 240000;

bool_t m_bProgMode = false;
bool_t m_bPmChanged = false;
std::uint32_t m_nTimeStampMs = 0;

// A change waits to be announced.
bool_t HasWork() { return m_bPmChanged; }

std::uint32_t MsUntilDue()
{
    return m_bProgMode ? FwkTm_GetMsUntilMs(m_nTimeStampMs + g_cnProgModeTimeoutMs) : FWK_NOT_DUE;
}

}  // namespace

bool_t KnxPrg_Init()
{
    FwkPwrMgm_RegisterWork({"programming mode", HasWork, MsUntilDue});
    m_bProgMode = false;
    m_bPmChanged = false;
    return true;
}

void KnxPrg_SetProgMode(bool_t bOn)
{
    // Switching on while already on only restarts the 240000 ms timeout, and no change is
    // announced.
    if (bOn) {
        m_nTimeStampMs = FwkTm_GetTimeMs();
    }
    if (bOn != m_bProgMode) {
        m_bProgMode = bOn;
        m_bPmChanged = true;
    }
}

bool_t KnxPrg_IsProgMode() { return m_bProgMode; }

void KnxPrg_Process()
{
    if (m_bProgMode && FwkTm_GetDelayMs(m_nTimeStampMs) >= g_cnProgModeTimeoutMs) {
        m_bProgMode = false;
        m_bPmChanged = true;
    }
    if (m_bPmChanged) {
        KnxRun_CallAppEntry(CB_SYS_PAR_PROG, &m_bProgMode);
        m_bPmChanged = false;
    }
}

std::uint32_t KnxPrg_GetProgModeTimeoutMs()
{
    if (!m_bProgMode) {
        return 0;
    }
    const std::uint32_t nElapsed = FwkTm_GetDelayMs(m_nTimeStampMs);
    // Remaining ms: 60000 ms after switch-on gives 180000. Once the timeout has passed it gives 0
    // until KnxPrg_Process clears the mode.
    return nElapsed < g_cnProgModeTimeoutMs ? g_cnProgModeTimeoutMs - nElapsed : 0;
}
