/*
 * Empty diagnostic hooks: both calls return at once and do nothing.
 */
#include "KnxDiag.h"

void KnxDiag_TraceConfiguration() {}
void KnxDiag_FlashBench() {}
