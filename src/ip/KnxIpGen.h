// IP communication: the IP stack shim (settings, TCP connection table) and the KNXnet/IP
// server. Socket threads only fill the input buffers; everything else runs on the main thread.
#pragma once

#include "FwkDefs.h"

bool_t KnxIpGen_Restart();
// True while a KNXnet/IP job (a delayed answer, a pending send) waits.
bool_t KnxIpGen_CheckPendingJobs();
