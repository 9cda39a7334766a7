#include "KnxProd.h"

// The production window is never opened until the management services can open it.
bool_t KnxProd_IsProdModeAccessible(vmmref_t, std::uint32_t) { return false; }
