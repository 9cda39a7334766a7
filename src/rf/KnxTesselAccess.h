#pragma once

#include "FwkDefs.h"

#include <cstdint>

// The process-wide bus-access port. The first call sets up the library's logging and error
// handler, creates the port and opens the first KNX USB interface enumerated; later calls
// return the same handle until it is closed. -1 when no port can be created. When no
// interface can be enumerated or opened the process ends with exit status 89.
std::int32_t KnxTesselAccess_GetPort();
// Closes and releases the port; true when there was none or both steps succeeded.
bool_t KnxTesselAccess_Close();
// The library's error handler (library threads or the caller's): logs every error but
// timeouts. Public for tests.
void KnxTesselAccess_OnError(int nErrorCode, void* pUserData);
// USB vendor and product id of the interface the port has open; false when none is open.
bool_t KnxTesselAccess_GetOpenedIds(std::uint32_t* pnVendor, std::uint32_t* pnProduct);
// True for the ids of a simulated stick (tools/rfsim).
bool_t KnxTesselAccess_IsSimulatedIds(std::uint32_t nVendor, std::uint32_t nProduct);
