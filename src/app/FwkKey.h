#pragma once

#include "FwkDefs.h"

#include <cstdint>

bool_t FwkKey_Init();
// Polls one key event and delivers it to the applications.
void FwkKey_Process();
std::uint8_t FwkKey_GetKeyDownMask();
