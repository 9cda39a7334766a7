#pragma once

#include "FwkDefs.h"

#include <cstdint>

// Wake-up reasons of the last yield.
inline constexpr std::uint8_t PFI_WAKEUP_UNKNOWN = 0;
inline constexpr std::uint8_t PFI_WAKEUP_TIMEOUT = 1;
inline constexpr std::uint8_t PFI_WAKEUP_SIGNALLED = 3;

bool_t PfiPwrMgm_Init();
// Waits up to nMaxWaitMs on the monotonic clock, or until PfiPwrMgm_EndYield.
void PfiPwrMgm_Yield(std::uint32_t nMaxWaitMs);
// Any thread or signal handler: ends the current wait, or the next one if the main loop is
// not waiting.
void PfiPwrMgm_EndYield();
// Main loop: input on a watched descriptor ends the wait too, so the loop itself reads the
// sockets it serves instead of a thread handing each datagram over. False when all places
// are taken.
bool_t PfiPwrMgm_WatchInput(int nFd);
void PfiPwrMgm_UnwatchInput(int nFd);
// Main loop, for a pass that does not wait: which watched descriptors have input, in one call
// without waiting, for the hints below.
void PfiPwrMgm_LookForInput();
// Main loop: false when the wait (or the look) before this pass saw no input on the watched
// descriptor, so a read would find nothing; true otherwise (input seen, or nothing known). Told
// once: the next ask, later in this pass, is true. A hint that is stale costs a read that finds
// nothing, or one pass's delay, never input: the descriptor keeps the next wait short.
bool_t PfiPwrMgm_TakeInputHint(int nFd);
// Main loop: the next pass reads no watched descriptor (until the next wait or look), for
// passes in a row that only carry work already taken in through the stack's layers.
void PfiPwrMgm_ReadNoInput();
void PfiPwrMgm_Suspend(std::uint32_t nMaxTimeMs);
std::uint8_t PfiPwrMgm_GetResumeReason();
std::uint32_t PfiPwrMgm_GetSuspendedTimeMs();

// True while the main loop is inside its wait (for tests that must end a wait that has begun).
bool_t PfiPwrMgm_IsWaitingForTest();
