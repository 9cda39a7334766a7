#pragma once

#include "FwkDefs.h"

// Stack messages and the up, down and delayed-down buffers between the layers.
bool_t KnxMsg_Init();
// Moves one message one layer further.
void KnxMsg_Process();
bool_t KnxMsg_IsIdle();
