#pragma once

#include "FwkDefs.h"

// Connection-oriented transport layer.
bool_t KnxTlc_Init();
bool_t KnxTlc_IsConnected();
