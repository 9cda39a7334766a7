#include "KnxNl.h"

// Until the network layer is in place it declines every message; the message dispatch then
// drops it with its "Service untouched" trace.
bool_t KnxNl_OnUpFrame(std::uint8_t*) { return false; }
bool_t KnxNl_OnDownFrame(std::uint8_t*) { return false; }
