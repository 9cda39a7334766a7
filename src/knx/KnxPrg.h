#pragma once

#include "FwkDefs.h"

#include <cstdint>

// Programming mode: switched by the key, the "prog" option or management; it switches
// itself off after 4 minutes, and every change is announced once in the next stack pass.
bool_t KnxPrg_Init();
void KnxPrg_SetProgMode(bool_t bOn);
bool_t KnxPrg_IsProgMode();
void KnxPrg_Process();
std::uint32_t KnxPrg_GetProgModeTimeoutMs();
