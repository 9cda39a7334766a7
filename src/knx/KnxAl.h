#pragma once

#include "FwkDefs.h"

// Application layer: the group objects, their values and the transmit and update queues.
bool_t KnxAl_Init();
bool_t KnxAl_Close();
bool_t KnxAl_IsIdle();
