#pragma once

#include <cstdint>

// The system application: hosts the object server, the programming key and the system
// reactions to address and programming-mode changes.
std::uint8_t AppSys_Entry(std::uint16_t nCode, void* pData);
