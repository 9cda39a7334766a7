#pragma once

#include "FwkDefs.h"

#include <cstdint>

// EEPROM store: 512 status bytes outside the reference space, bytes 0-255 the system half,
// 256-511 the user half. Every changing write rewrites "Mem_KnxEe.json" at once.
bool_t PfiEeprom_Init();
bool_t PfiEeprom_CleanUp();
bool_t PfiEeprom_GetByte(std::uint16_t nEeAddr, std::uint8_t* pnValue);
bool_t PfiEeprom_SetByte(std::uint16_t nEeAddr, std::uint8_t nValue);
bool_t PfiEeprom_GetByteSystem(std::uint16_t nEeAddr, std::uint8_t* pnValue);
bool_t PfiEeprom_SetByteSystem(std::uint16_t nEeAddr, std::uint8_t nValue);
bool_t PfiEeprom_WriteMemFile();
