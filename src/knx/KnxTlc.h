#pragma once

#include "FwkDefs.h"

#include <cstdint>

// Connection-oriented transport layer.
bool_t KnxTlc_Init();
bool_t KnxTlc_IsConnected();
// Waiting for the acknowledgement of a data frame it sent.
bool_t KnxTlc_IsWaiting();
bool_t KnxTlc_OnUpFrame(std::uint8_t* pBufferUp);
bool_t KnxTlc_OnDownFrame(std::uint8_t* pBufferDn);
// Its pending upward frame (connect and disconnect indications, acknowledge time-out), if any.
bool_t KnxTlc_GetUpFrame(std::uint8_t* pBufferUp);
// Its pending downward frame (control frame, repetition, disconnect), if any.
bool_t KnxTlc_GetDownFrame(std::uint8_t* pBufferDn);
