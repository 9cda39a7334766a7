#include "KnxTbl.h"

// No derived tables yet: nothing to build.
bool_t KnxTbl_Init() { return true; }
