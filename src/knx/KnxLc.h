#pragma once

#include "FwkDefs.h"

// Load control: the load states of the memory objects during a download.
bool_t KnxLc_Init();
void KnxLc_OnMasterReset();
