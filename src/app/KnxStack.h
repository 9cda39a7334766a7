// The stack's life cycle: connects the layers, starts them in order, runs one pass of each,
// and restarts or resets them. All of it runs on the main thread.
#pragma once

#include "FwkDefs.h"

// Hands each lower layer the functions of the layers above it that it calls: the medium's
// link to the media dispatcher, management and the host side to the message dispatch,
// applications and load control to run control, and the rest. Once per process; every start
// path (KnxStack_Init, the tests' main, the fuzzers and benchmarks) calls it first.
void KnxStack_Connect();
// Starts the layers in order; the medium's open, begun here, ends on a later pass.
bool_t KnxStack_Init();
// Where the start stands: the medium still opening, started, the medium's open failed, or no
// medium at all (the process ends).
inline constexpr std::uint8_t KNXSTACK_STARTING = 0;
inline constexpr std::uint8_t KNXSTACK_STARTED = 1;
inline constexpr std::uint8_t KNXSTACK_START_FAILED = 2;
inline constexpr std::uint8_t KNXSTACK_NO_MEDIUM = 3;
std::uint8_t KnxStack_GetStartState();
// One pass of the stack: completes an ended open of the medium, then a pending soft start, or
// the layers' process steps in order.
bool_t KnxStack_Process();
bool_t KnxStack_IsIdle();
// Nothing is queued for the next pass, so the loop may sleep until its next due time. Unlike
// idle, an open transport connection allows it: it only waits for frames, which end the
// wait, and for its time-outs, which it registers. A requested restart does not.
bool_t KnxStack_MayYield();
bool_t KnxStack_SoftStart();
void KnxStack_MasterReset(bool_t bResetIndAddr);
