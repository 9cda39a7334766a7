#include "KnxTblAdv.h"

bool_t KnxTblAdv_TablesOnUnload() { return true; }
