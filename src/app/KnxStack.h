// The stack's life cycle: connects the layers, starts them in order, runs one pass of each,
// and restarts or resets them. All of it runs on the main thread.
#pragma once

#include "FwkDefs.h"

// Hands each lower layer the functions of the layers above it that it calls: the medium's
// link to the media dispatcher, management and the host side to the message dispatch,
// applications and load control to run control, and the rest. Once per process; every start
// path (KnxStack_Init, the tests' main, the fuzzers and benchmarks) calls it first.
void KnxStack_Connect();
bool_t KnxStack_Init();
// One pass of the stack: a pending soft start, or the layers' process steps in order.
bool_t KnxStack_Process();
bool_t KnxStack_IsIdle();
// Nothing is queued for the next pass, so the loop may sleep until its next due time. Unlike
// idle, an open transport connection allows it: it only waits for frames, which end the
// wait, and for its time-outs, which it registers. A requested restart does not.
bool_t KnxStack_MayYield();
bool_t KnxStack_SoftStart();
void KnxStack_MasterReset(bool_t bResetIndAddr);
