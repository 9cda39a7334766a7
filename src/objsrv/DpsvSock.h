#pragma once

#include "FwkDefs.h"

// The object server's TCP socket and its listen and handler threads.
bool_t DpsvSock_Init();
