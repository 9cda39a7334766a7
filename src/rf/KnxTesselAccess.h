#pragma once

#include "FwkDefs.h"

#include <cstdint>

// The process-wide bus-access port. The first call sets up the library's logging and error
// handler, creates the port and opens the first KNX USB interface enumerated; later calls
// return the same handle until it is closed. -1 when no port can be created. When no
// interface can be enumerated or opened the process ends with exit status 89.
std::int32_t KnxTesselAccess_GetPort();
// The same without the end: *pbNoStick tells that no interface could be enumerated or opened
// (then -1). Runs on the stick's opening thread while the main loop leaves this module alone.
std::int32_t KnxTesselAccess_OpenPort(bool_t* pbNoStick);
// The exit status of a process without a stick.
inline constexpr int KNX_EXIT_NO_USB_STICK = 89;
// Says that no stick is there and what to do (an error trace, flushed).
void KnxTesselAccess_TraceNoStick();
// The same, then ends the process with status 89.
[[noreturn]] void KnxTesselAccess_ExitNoStick();
// Closes and releases the port; true when there was none or both steps succeeded.
bool_t KnxTesselAccess_Close();
// The library's error handler (library threads or the caller's): logs every error but
// timeouts. Public for tests.
void KnxTesselAccess_OnError(int nErrorCode, void* pUserData);
// USB vendor and product id of the interface the port has open; false when none is open.
bool_t KnxTesselAccess_GetOpenedIds(std::uint32_t* pnVendor, std::uint32_t* pnProduct);
// True for the ids of a simulated stick (tools/rfsim).
bool_t KnxTesselAccess_IsSimulatedIds(std::uint32_t nVendor, std::uint32_t nProduct);
