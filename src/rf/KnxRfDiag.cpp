/*
 * Fixed answers: traffic always seen, never an error, and filter and quality calls succeed without
 * touching their buffers.
 */
#include "KnxRfDiag.h"

bool_t KnxRfDiag_Init() { return true; }

bool_t KnxRfDiag_WasTraffic() { return true; }

bool_t KnxRfDiag_WasError() { return false; }

bool_t KnxRfDiag_SetSourceFilter(std::uint8_t, const std::uint8_t*) { return true; }

bool_t KnxRfDiag_GetLinkQuality(std::uint8_t, std::uint8_t*) { return true; }
