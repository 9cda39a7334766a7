#pragma once

#include "FwkDefs.h"

#include <cstdint>

// Group transport layer: maps group addresses to connection numbers and back through the
// group address table. The message dispatch calls it.
bool_t KnxTlg_OnUpFrame(std::uint8_t* pBufferUp);
bool_t KnxTlg_OnDownFrame(std::uint8_t* pBufferDn);
