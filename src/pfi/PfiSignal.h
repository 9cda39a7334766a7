#pragma once

#include "FwkDefs.h"

// Installs the handler for the quit signals and the restart signal (SIGUSR1);
// ends the process with status 68 when that fails.
bool_t PfiSignal_Init();
bool_t PfiSignal_QuitRequested();
// True once after SIGUSR1 arrived; the main loop then requests the restart.
bool_t PfiSignal_TakeRestartRequest();
