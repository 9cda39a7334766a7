#include "KnxRw.h"

void KnxRw_Process() {}
