// Management and interface objects: point-to-point and broadcast management services,
// access levels, the production window and the property model. Main thread only.
#pragma once

#include "FwkDefs.h"

bool_t KnxMgm_Init();
bool_t KnxMgm_IsIdle();
