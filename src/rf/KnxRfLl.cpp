#include "KnxRfLl.h"

void KnxRfLl_Close() {}
