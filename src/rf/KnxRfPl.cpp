/*
 * Each RSSI query returns a fixed 0: noise, last frame and now.
 */
#include "KnxRfPl.h"

std::int8_t KnxRfPl_GetRssiNoise() { return 0; }

std::int8_t KnxRfPl_GetRssiLast() { return 0; }

std::int8_t KnxRfPl_GetRssiNow() { return 0; }
