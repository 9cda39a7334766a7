// Object server: its protocol and services, server items and indications, and the TCP
// transport. Connection threads only fill the one-message input buffer; the rest runs on
// the main loop, inside the system application slot.
#pragma once

#include "FwkDefs.h"

bool_t ObjSrv_Init();
bool_t ObjSrv_Process();
bool_t ObjSrv_IsIdle();
