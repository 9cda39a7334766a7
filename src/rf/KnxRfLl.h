// KNX RF medium: the link layer over the bus-access library and the receive ring that
// carries frames from the library's thread into the main loop.
#pragma once

#include "FwkDefs.h"

// Detaches the telegram callback and closes the bus-access port.
void KnxRfLl_Close();
