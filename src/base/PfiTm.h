// Linux platform layer: time base, trace output, signals, board hooks, the yield wait,
// memory stores and image files, AES and CRC, and the IP sockets. Only the socket and
// yield parts are entered from other threads.
#pragma once

#include "FwkDefs.h"

#include <cstdint>
#include <ctime>

// The millisecond and seconds counters are computed from the monotonic clock at each
// query, so an idle daemon is not woken every millisecond. The counter starts at 0 at
// PfiTm_Init and wraps after 2^32 ms; the seconds counter starts at the wall-clock
// seconds and advances once per 1000 counted milliseconds.
bool_t PfiTm_Init();
bool_t PfiTm_Suspend();
bool_t PfiTm_Resume();
std::uint32_t PfiTm_GetTimeMs();
std::uint32_t PfiTm_GetTimeSec();
// A stack pass of the main loop: between these, the calling thread's time queries (above)
// share the clock read at the pass's start instead of reading the clock each; a pass makes a
// few dozen deadline checks and lasts microseconds. Not under the test clock.
void PfiTm_BeginPass();
void PfiTm_EndPass();
// The millisecond counter from the clock itself, also within a pass.
std::uint32_t PfiTm_ReadTimeMs();
// Milliseconds until the seconds counter reads nDueSec (0 once it has), from one clock read.
std::uint32_t PfiTm_GetMsUntilSec(std::uint32_t nDueSec);
// Low 16 bits of the microseconds within the current wall-clock second.
std::uint16_t PfiTm_GetTimeTicks();
void PfiTm_SleepMs(std::uint32_t nDelay);

using PfiTm_FncMsTimer = void (*)(std::uint32_t nTimeMs);
// Installs a callback run once for every counted millisecond, with the new counter value.
// Runs on a ticker thread that exists only while a callback is installed.
bool_t PfiTm_SetFncMsAux0Timer(PfiTm_FncMsTimer pfnCallback);

// Test clock: from now on time stands still until advanced. The millisecond counter reads
// nStartMs, also after every later PfiTm_Init; the callback, if any, runs inside
// PfiTm_AdvanceUsForTest.
void PfiTm_UseManualClockForTest(std::uint32_t nStartMs, std::time_t nWallSec = 1700000000);
void PfiTm_AdvanceUsForTest(std::uint64_t nMicroseconds);
void PfiTm_AdvanceMsForTest(std::uint32_t nMilliseconds);
// Back to the real clocks (and no callback).
void PfiTm_UseRealClockForTest();
