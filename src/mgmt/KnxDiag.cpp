#include "KnxDiag.h"

void KnxDiag_TraceConfiguration() {}
