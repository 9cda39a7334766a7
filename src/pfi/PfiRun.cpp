/*
 * Holds the board's power-fail flags in one atomic byte. Interrupt hooks and PfiRun_SetConnState
 * only OR bits into it. PfiRun_GetPowerFail reads the byte, and PfiRun_Init or
 * PfiRun_ClearPowerFail set it back to zero. The start hooks at the end report nothing.
 */
#include "PfiRun.h"

#include "FwkTrace.h"

#include <atomic>

namespace {

// Atomic: a board raises the flags from interrupt (or signal) context.
std::atomic<std::uint8_t> m_nPowerFail{0};

}  // namespace

bool_t PfiRun_Init()
{
    m_nPowerFail = 0;
    return true;
}

std::uint8_t PfiRun_GetPowerFail() { return m_nPowerFail; }

void PfiRun_ClearPowerFail() { m_nPowerFail = 0; }

void PfiRun_BusPowerFailInterrupt()
{
    FwkTrace_Printf(stderr, "%s", "PfiRun_BusPowerFailInterrupt()\n");
    // The OR keeps a supply flag that is already set, so both failures can show at once.
    m_nPowerFail |= PFIRUN_BUS_POWER_FAIL;
}

void PfiRun_SupplyPowerFailInterrupt()
{
    FwkTrace_Printf(stderr, "%s", "PfiRun_SupplyPowerFailInterrupt()\n");
    m_nPowerFail |= PFIRUN_SUPPLY_POWER_FAIL;
}

void PfiRun_SetConnState(bool_t bConnected)
{
    // A restored link clears nothing; only PfiRun_ClearPowerFail or PfiRun_Init does.
    if (!bConnected) {
        m_nPowerFail |= PFIRUN_BUS_POWER_FAIL;
    }
}

bool_t PfiRun_CheckMasterReset() { return false; }
bool_t PfiRun_CheckNoAppStart() { return false; }
