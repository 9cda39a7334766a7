#include "KnxLc.h"

bool_t KnxLc_Init() { return true; }
void KnxLc_OnMasterReset() {}
