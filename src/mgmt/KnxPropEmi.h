#pragma once

#include "FwkDefs.h"

#include <cstdint>

// cEMI local device management from the host side (M_PropRead.req, M_PropWrite.req,
// M_FuncPropCommand.req, M_FuncPropStateRead.req). A cEMI message buffer holds the length of
// the cEMI frame in octet 0 and the frame from octet 1. Main thread only.
bool_t KnxPropEmi_Init();
// Serves one request and frees its buffer; the response waits in this module's buffer.
void KnxPropEmi_OnPropertyReq(std::uint8_t* pBuffer);
// Copies the waiting response out once; false when there is none.
bool_t KnxPropEmi_GetPropertyResInd(std::uint8_t* pBuffer);
// An answer waits to be taken towards the host.
bool_t KnxPropEmi_HasResponse();
