// Runtime framework: process entry and start order (FwkMain, FwkMod), time base (FwkTm),
// trace and command-line keys (FwkTrace, FwkArgs), power management and the main loop's
// yield (FwkPwrMgm), keys and LEDs (FwkKey, FwkLed) and the stack API table (FwkApi).
// Everything here runs on the main thread, except FwkTrace_Printf and FwkPwrMgm_EndYield,
// which any thread may call.
#pragma once

#include <cstdint>

// The result type of nearly every stack operation: one byte, 1 true, 0 false.
using bool_t = std::uint8_t;

// Address in the segmented device memory.
using vmmref_t = std::uint32_t;

// An application slot's entry: event code and event data in, result out (0xFF: not handled).
using AppEntry_t = std::uint8_t (*)(std::uint16_t nCode, void* pData);
