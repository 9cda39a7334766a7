#pragma once

#include "FwkDefs.h"

#include <cstdint>

// Application layer: the group objects, their values and the transmit and update queues.
bool_t KnxAl_Init();
bool_t KnxAl_Close();
bool_t KnxAl_IsIdle();
// Group telegrams and their confirmations from the group transport layer; frees the message.
void KnxAl_OnUpFrame(std::uint8_t* pBufferUp);
// Builds the next due group telegram into the down buffer; false when none is due.
bool_t KnxAl_GetDownFrame(std::uint8_t* pBufferDn);
