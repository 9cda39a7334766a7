// Device memory: the reference-addressed segments (RO, RW user, RW system, RAM, EEPROM),
// their persistence in image files, the memory objects and the system data. Main thread only.
#pragma once

#include "FwkDefs.h"

#include <cstdint>

// Loads the memory images; an inconsistent image leads to a master reset.
bool_t KnxMem_Init();
// Writes back pending read-write memory and releases the RAM segment.
bool_t KnxMem_Close();
bool_t KnxMem_Flush();
void KnxMem_InitMasterReset(bool_t bResetIndAddr);
void KnxMem_CompleteMasterReset(bool_t bResetIndAddr);
bool_t KnxMem_InitChecksum();
std::uint16_t KnxMem_GetIndAddr();
