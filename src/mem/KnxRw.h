#pragma once

#include "FwkDefs.h"

// Delayed write-back of the read-write memory.
void KnxRw_Process();
