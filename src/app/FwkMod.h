#pragma once

#include "FwkDefs.h"

// The framework modules: time base, LEDs, keys, power management.
bool_t FwkMod_Init();
// One pass of them; the power-management step is where the main loop yields.
bool_t FwkMod_Process();
