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

// The one response buffer (a stack message) in which management, authorization, broadcast and
// property services build their answer before KnxMgm_CompleteRespRequ.
std::uint8_t* KnxMgm_GetAlDownBuffer();
// The APCI of a message: the 4-bit code, or the full 10 bits for the services that use them.
std::uint16_t KnxMgm_GetApci(const std::uint8_t* pBuffer);
// True when the message's L is exactly nLength; traced otherwise.
bool_t KnxMgm_CheckApduLength(const std::uint8_t* pBuffer, std::uint8_t nLength);
// Completes the response in the AL buffer (whose L and APDU are written) as the answer to the
// request: message code, control field, addresses, length byte, medium tag.
void KnxMgm_CompleteRespRequ(const std::uint8_t* pRequest);

// Writes the APCI into APDU octets 0 and 1 of a response.
void KnxMgm_SetApci(std::uint8_t* pResp, std::uint16_t nApci);
// Clears a response buffer and writes its APCI and L.
std::uint8_t* KnxMgm_StartResponse(std::uint8_t* pResp, std::uint16_t nApci, std::uint8_t nL);
// True when a request carries at least nMin APDU octets behind octet 0 and no more than a
// received message holds; traced with the service's name otherwise.
bool_t KnxMgm_CheckMinApduLength(const std::uint8_t* pBuffer, std::uint8_t nMin, const char* sService);

std::uint8_t KnxMgm_GetDeviceControl();
void KnxMgm_SetDeviceControl(std::uint8_t nDeviceControl);
