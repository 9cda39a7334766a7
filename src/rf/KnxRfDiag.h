#pragma once

#include "FwkDefs.h"

#include <cstdint>

// RF diagnostics for the media dispatcher and the RF diagnostic properties. The USB stick
// reports no traffic statistics, filter hits or link quality, so nothing is kept here.
bool_t KnxRfDiag_Init();
bool_t KnxRfDiag_WasTraffic();
bool_t KnxRfDiag_WasError();
// Accepts the 3-byte source filter entry for position nIndex; it has no effect.
bool_t KnxRfDiag_SetSourceFilter(std::uint8_t nIndex, const std::uint8_t* pFilterEntry);
// Leaves the 4-byte link-quality entry for position nIndex as the caller prepared it.
bool_t KnxRfDiag_GetLinkQuality(std::uint8_t nIndex, std::uint8_t* pQualityEntry);
