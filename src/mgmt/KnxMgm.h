// Management and interface objects: point-to-point and broadcast management services,
// access levels, the production window and the property model. Main thread only.
#pragma once

#include "FwkDefs.h"

#include <cstdint>

bool_t KnxMgm_Init();
// True when no response waits in the management buffer.
bool_t KnxMgm_IsIdle();
// Every management-class up message (codes 0x80-0x9F and link services).
void KnxMgm_OnUpFrame(std::uint8_t* pBufferUp);
// The application's user-message requests on their way down.
void KnxMgm_OnDownFrame(std::uint8_t* pBufferDn);
// Moves the waiting response into the down buffer; false when there is none.
bool_t KnxMgm_GetDownFrame(std::uint8_t* pBufferDn);
