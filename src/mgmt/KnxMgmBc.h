#pragma once

#include "FwkDefs.h"

#include <cstdint>

// Broadcast and system-broadcast management: individual and RF domain address by programming
// mode or serial number, network parameters, the searches of a commissioning tool. Answers
// that must wait a random time go through the message layer's delayed down buffer.
// Main thread only.
// Marks the start of the device for the searches of devices just powered up.
void KnxMgmBc_Init();
void KnxMgmBc_OnBroadcastInd(std::uint8_t* pBuffer);
void KnxMgmBc_OnSysBroadcastInd(std::uint8_t* pBuffer);
// Completes a response held outside the AL buffer as a system-broadcast request.
void KnxMgmBc_CompleteRespRequ(const std::uint8_t* pRequest, std::uint8_t* pResponse);
