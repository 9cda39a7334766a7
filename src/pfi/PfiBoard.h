#pragma once

#include "FwkDefs.h"

#include <cstdint>

// Board hooks. On this Linux board there is no watchdog, stack guard, key matrix, LED or
// ADC; the hooks stay separate so that a port to a board that has them has a place to act.
bool_t PfiCpu_Init();
void PfiCpu_InitStackCheck();
bool_t PfiCpu_CheckStack();
std::uint32_t PfiCpu_BeginIntSafe();
void PfiCpu_EndIntSafe(std::uint32_t nState);
void PfiCpu_SetBlockingFlag(bool_t bBlocking);

bool_t PfiClock_Init();
void PfiClock_ResetWatchDogMain();
void PfiClock_ResetWatchDogSub();

bool_t PfiPorts_Init();
bool_t PfiPorts_CheckBusVoltage();
bool_t PfiPorts_CheckSupplyVoltage();
std::uint8_t PfiPorts_GetKeyState();
void PfiPorts_SetLedState(std::uint8_t nLedMask);
bool_t PfiPorts_GetAdcValue(std::uint8_t nPort, std::uint8_t nCount, std::uint16_t* pnValue);

bool_t PfiKeyboard_Init();
bool_t PfiKeyboard_Close();
bool_t PfiKeyboard_GetKeyEvent(std::uint8_t* pnKeyNo, std::uint8_t* pnKeyEvent);
