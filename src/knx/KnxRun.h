#pragma once

#include "FwkDefs.h"

#include <cstdint>

// Run control: the life of the user and system application slots and event delivery.
bool_t KnxRun_Init();
void KnxRun_Process();
// Delivers one event: the user application first, the system application when it answers 0xFF.
std::uint8_t KnxRun_CallAppEntry(std::uint16_t nCode, void* pData);
bool_t KnxRun_IsIdle();
bool_t KnxRun_InitApplication();
void KnxRun_SetKnxRunStateHalt(std::uint8_t nStopType);
// Halts the application, writes back memory and requests a soft start.
void KnxRun_RestartDevice(std::uint8_t nRestartType);
bool_t KnxRun_IsSoftStartPending();
// The run state of the application program (object index 4); 0 for index 5.
std::uint8_t KnxRun_GetKnxRunState(std::uint8_t nObjectIdx);
bool_t KnxRun_WasSoftRestart();
