#pragma once

#include "FwkDefs.h"

#include <cstdint>

// Power-fail flags and start hooks of the board. A board with supply monitoring raises the
// flags from its interrupts; on Linux nothing raises them, and the hooks ask for nothing.
inline constexpr std::uint8_t PFIRUN_BUS_POWER_FAIL = 0x80;     // bus power or the bus link lost
inline constexpr std::uint8_t PFIRUN_SUPPLY_POWER_FAIL = 0x40;

bool_t PfiRun_Init();
// The flags; 0 when power is good.
std::uint8_t PfiRun_GetPowerFail();
void PfiRun_ClearPowerFail();
void PfiRun_BusPowerFailInterrupt();
void PfiRun_SupplyPowerFailInterrupt();
// Loss of the link to the medium counts as a bus power failure.
void PfiRun_SetConnState(bool_t bConnected);
// Board requests at start: a master reset, or no application start.
bool_t PfiRun_CheckMasterReset();
bool_t PfiRun_CheckNoAppStart();
