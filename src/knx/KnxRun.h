#pragma once

#include "FwkDefs.h"

#include <cstdint>

// Run control: the life of the user and system application slots and event delivery.

// Run states of the user application.
enum : std::uint8_t { RUN_STOPPED = 0, RUN_RUNNING = 1, RUN_START_PENDING = 2, RUN_HALTED = 3 };
// Stop types passed with the stop event.
enum : std::uint8_t {
    STOP_BY_RUN_CONTROL = 0,
    STOP_RESTART_BY_RUN_CONTROL = 1,
    STOP_BY_LOAD_CONTROL = 2,
    STOP_DEVICE_RESTART = 3,
};
// Controls of the run-control property.
enum : std::uint8_t { RUN_CONTROL_NOP = 0, RUN_CONTROL_RESTART = 1, RUN_CONTROL_STOP = 2 };

bool_t KnxRun_Init();
void KnxRun_Process();
// Delivers one event: the user application first, the system application when it answers 0xFF.
std::uint8_t KnxRun_CallAppEntry(std::uint16_t nCode, void* pData);
bool_t KnxRun_IsIdle();
bool_t KnxRun_InitApplication();
void KnxRun_SetKnxRunStateHalt(std::uint8_t nStopType);
// Run-control command for the application program (object index 4); other objects are ignored.
void KnxRun_SetKnxRunState(std::uint8_t nObjectIdx, std::uint8_t nControl);
// Halts the application, writes back memory and requests a soft start.
void KnxRun_RestartDevice(std::uint8_t nRestartType);
bool_t KnxRun_IsSoftStartPending();
// The run state of the application program (object index 4); 0 for index 5.
std::uint8_t KnxRun_GetKnxRunState(std::uint8_t nObjectIdx);
bool_t KnxRun_WasSoftRestart();
// The user application's entry named by the application header; the substitute and false when
// the header is missing or invalid.
bool_t KnxRun_GetAppEntry(AppEntry_t* ppfnEntry);
// The application number of the loaded application; 0 when it cannot be read.
std::uint16_t KnxRun_GetAppId();

// Tests put recording entries in place of the built-in user and system applications; null
// restores them.
void KnxRun_SetAppEntriesForTest(AppEntry_t pfnUser, AppEntry_t pfnSystem);
