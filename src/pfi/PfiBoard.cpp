/*
 * Board hooks with almost nothing to drive: most return a fixed success or do nothing. PfiCpu_Init
 * hands on to the signal set-up, and the main-loop watchdog reset feeds the service manager's
 * watchdog, which acts only where one was asked for.
 */
#include "PfiBoard.h"

#include "FwkTrace.h"
#include "PfiNotify.h"
#include "PfiSignal.h"

bool_t PfiCpu_Init() { return PfiSignal_Init(); }
void PfiCpu_InitStackCheck() {}
bool_t PfiCpu_CheckStack() { return true; }
std::uint32_t PfiCpu_BeginIntSafe() { return 0; }
void PfiCpu_EndIntSafe(std::uint32_t) {}
void PfiCpu_SetBlockingFlag(bool_t) {}

bool_t PfiClock_Init() { return true; }
// The main loop's watchdog is the service manager's, where one asked for it.
void PfiClock_ResetWatchDogMain() { PfiNotify_Watchdog(); }
void PfiClock_ResetWatchDogSub() {}

bool_t PfiPorts_Init() { return true; }
bool_t PfiPorts_CheckBusVoltage() { return true; }
bool_t PfiPorts_CheckSupplyVoltage() { return true; }
std::uint8_t PfiPorts_GetKeyState() { return 0; }
void PfiPorts_SetLedState(std::uint8_t) {}

bool_t PfiPorts_GetAdcValue(std::uint8_t nPort, std::uint8_t, std::uint16_t* pnValue)
{
    *pnValue = 0;
    // Channels 0 to 7 are accepted and always read 0; a higher channel is traced and refused.
    if (nPort >= 8) {
        FwkTrace_Printf(stderr, "%s", "Error: Ill. ADC channel\n");
        return false;
    }
    // Only channel 4 reports success; any other channel in range answers false without a trace.
    return nPort == 4;
}

bool_t PfiKeyboard_Init() { return true; }
bool_t PfiKeyboard_Close() { return true; }
bool_t PfiKeyboard_GetKeyEvent(std::uint8_t*, std::uint8_t*) { return false; }
