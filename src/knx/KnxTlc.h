#pragma once

#include "FwkDefs.h"

#include <cstdint>

// Connection-oriented transport layer.
bool_t KnxTlc_Init();
bool_t KnxTlc_IsConnected();
// Waiting for the acknowledgement of a data frame it sent.
bool_t KnxTlc_IsWaiting();
// Both true when the frame goes on under a new code; false when it was dropped (freed) or left
// unchanged for the dispatch to drop.
bool_t KnxTlc_OnUpFrame(std::uint8_t* pBufferUp);
bool_t KnxTlc_OnDownFrame(std::uint8_t* pBufferDn);
// Its pending upward frame (connect and disconnect indications, acknowledge time-out), if any.
bool_t KnxTlc_GetUpFrame(std::uint8_t* pBufferUp);
// Its pending downward frame (control frame, repetition, disconnect), if any.
bool_t KnxTlc_GetDownFrame(std::uint8_t* pBufferDn);
// Hands the transport layer to the host; fails while a connection is open.
bool_t KnxTlc_Lock();
// Takes the transport layer back from the host.
bool_t KnxTlc_Unlock();
// The host owns the transport layer.
bool_t KnxTlc_IsLocked();
// A frame with control fields is longer than 7 bytes and exactly 20 + L long; traces when not.
bool_t KnxTlc_CheckTelegramLength(const std::uint8_t* pBuffer);
