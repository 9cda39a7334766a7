/*
 * Initialises the framework modules in a fixed order, each even after an earlier failure, and runs
 * one pass of LEDs, keys and power management, which always reports success.
 */
#include "FwkMod.h"

#include "FwkKey.h"
#include "FwkLed.h"
#include "FwkPwrMgm.h"
#include "FwkTm.h"

bool_t FwkMod_Init()
{
    bool_t bStatus = true;
    bStatus &= FwkTm_Init();
    bStatus &= FwkLed_Init();
    bStatus &= FwkKey_Init();
    bStatus &= FwkPwrMgm_Init();
    return bStatus;
}

bool_t FwkMod_Process()
{
    FwkLed_Process();
    FwkKey_Process();
    FwkPwrMgm_Process();
    return true;
}
