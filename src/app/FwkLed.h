#pragma once

#include "FwkDefs.h"

#include <cstdint>

// This board has no LEDs; the masks are kept so applications see consistent answers.
bool_t FwkLed_Init();
void FwkLed_Process();
void FwkLed_Suspend();
void FwkLed_SetState(std::uint8_t nLedNo, std::uint8_t nState);
std::uint8_t FwkLed_GetStateMask();
