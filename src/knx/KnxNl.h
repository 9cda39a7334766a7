#pragma once

#include "FwkDefs.h"

#include <cstdint>

// Network layer: classifies received and confirmed link frames by their destination type and
// turns the transport layers' network requests into link requests. Works on the message in
// place; the message dispatch calls it.
bool_t KnxNl_OnUpFrame(std::uint8_t* pBufferUp);
bool_t KnxNl_OnDownFrame(std::uint8_t* pBufferDn);
