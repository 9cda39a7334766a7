#pragma once

#include "FwkDefs.h"

// Media dispatcher: opens the RF link and moves frames between it and the network layer.
bool_t KnxMDis_Init();
bool_t KnxMDis_IsIdle();
// Consistency check of the RF receive queue; false on a fault.
bool_t KnxMDis_CheckBuffer();
bool_t KnxMDis_IsSendBufferFree();
void KnxMDis_Suspend();
void KnxMDis_Resume();
