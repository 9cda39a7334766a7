#pragma once

#include "FwkDefs.h"

// Group address, association and group object tables, as ETS loaded them.
bool_t KnxTbl_Init();
