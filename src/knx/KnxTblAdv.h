#pragma once

#include "FwkDefs.h"

// The derived tables (send, receive and value-offset tables) built after a download.
// Marks them invalid when the loaded tables are unloaded.
bool_t KnxTblAdv_TablesOnUnload();
