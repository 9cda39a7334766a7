// KNX RF medium: the link layer over the bus-access library and the receive ring that
// carries frames from the library's thread into the main loop.
#pragma once

#include "FwkDefs.h"

// Detaches the telegram callback and closes the bus-access port.
void KnxRfLl_Close();

#include <cstdint>

// Address changes pushed to the stick while the link is open.
void KnxRfLl_SetIndividualAddress(std::uint16_t nIndAddr);
void KnxRfLl_SetDomainAddress(const std::uint8_t* pDomainAddr);
