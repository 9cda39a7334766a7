#pragma once

#include "FwkDefs.h"

#include <cstdint>

// Time-outs are stored deadlines or start stamps, tested with these wrap-around-safe
// operations; distances must stay below 2^31 units.
bool_t FwkTm_Init();
bool_t FwkTm_Suspend();
bool_t FwkTm_Resume();

std::uint16_t FwkTm_GetTimeTicks();
std::uint16_t FwkTm_GetDelayTicks(std::uint16_t nOldTime);
bool_t FwkTm_IsExpiredTicks(std::uint16_t nTimeOut);
void FwkTm_SleepTicks(std::uint16_t nDelay);

std::uint32_t FwkTm_GetTimeMs();
std::uint32_t FwkTm_GetDelayMs(std::uint32_t nOldTime);
bool_t FwkTm_IsExpiredMs(std::uint32_t nTimeOut);
void FwkTm_SleepMs(std::uint32_t nDelay);

std::uint32_t FwkTm_GetTimeSec();
std::uint32_t FwkTm_GetDelaySec(std::uint32_t nOldTime);
bool_t FwkTm_IsExpiredSec(std::uint32_t nTimeOut);

// Milliseconds left until a deadline of the ms or seconds counter; 0 once it is reached.
std::uint32_t FwkTm_GetMsUntilMs(std::uint32_t nTimeOut);
std::uint32_t FwkTm_GetMsUntilSec(std::uint32_t nTimeOut);

// One stack pass of the main loop, for its scope: the main thread's time queries share the
// clock read at its start. A step that waits for something within a pass reads the clock
// itself (FwkTm_ReadTimeMs), as the shared time does not advance.
class FwkTm_Pass {
public:
    FwkTm_Pass();
    ~FwkTm_Pass();
    FwkTm_Pass(const FwkTm_Pass&) = delete;
    FwkTm_Pass& operator=(const FwkTm_Pass&) = delete;
};
std::uint32_t FwkTm_ReadTimeMs();

// Main-loop cycle statistics.
void FwkTm_UpdateCycle();
std::uint16_t FwkTm_GetCycleTimeMs();
std::uint16_t FwkTm_GetCycleCount();
