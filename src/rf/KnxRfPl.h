#pragma once

#include <cstdint>

// RF physical-layer queries offered to applications. The USB stick reports no signal
// strength, so every value is 0.
std::int8_t KnxRfPl_GetRssiNoise();
std::int8_t KnxRfPl_GetRssiLast();
std::int8_t KnxRfPl_GetRssiNow();
