#pragma once

#include "FwkDefs.h"

#include <cstdint>

bool_t FwkPwrMgm_Init();
// Once per main-loop pass: yields while the stack is idle and runs the suspend machine.
void FwkPwrMgm_Process();
void FwkPwrMgm_EnableYield(std::uint32_t nDefaultWaitMs);
void FwkPwrMgm_DisableYield();
// Shortens the next wait; modules with work queued for the next pass call it with 0.
void FwkPwrMgm_LimitNextYieldMs(std::uint32_t nLimitMs);
// Time-out owners: the loop must run again at this ms or seconds counter value. A loop with
// nothing queued sleeps until the earliest of these, so every armed time-out is registered
// on each pass.
void FwkPwrMgm_WakeAtMs(std::uint32_t nTimeOut);
void FwkPwrMgm_WakeAtSec(std::uint32_t nTimeOut);
// Any thread: input was queued for the main loop, end its wait now.
void FwkPwrMgm_EndYield();
void FwkPwrMgm_Yield();

bool_t FwkPwrMgm_SetTimeToSuspendMs(std::uint32_t nTimeMs);
void FwkPwrMgm_SetTimeToSuspendMsByProp(std::uint32_t nTimeMs);
void FwkPwrMgm_RetriggerSuspendTimer();
std::uint32_t FwkPwrMgm_GetTimeToSuspendMs();
void FwkPwrMgm_SetSuspendDurationMs(std::uint32_t nDurationMs);
std::uint32_t FwkPwrMgm_GetSuspendDurationMs();

std::uint8_t FwkPwrMgm_GetSuspendStateForTest();
std::uint32_t FwkPwrMgm_GetNextYieldMsForTest();
// What the next yield would wait, then the default reloaded, as after a yield (no wait).
std::uint32_t FwkPwrMgm_TakeNextYieldMsForTest();
