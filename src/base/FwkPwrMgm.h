#pragma once

#include "FwkDefs.h"

#include <cstdint>
#include <initializer_list>

bool_t FwkPwrMgm_Init();
// Once per main-loop pass: yields while the stack is idle and runs the suspend machine.
void FwkPwrMgm_Process();
void FwkPwrMgm_EnableYield(std::uint32_t nDefaultWaitMs);
void FwkPwrMgm_DisableYield();
// Shortens the next wait; applications with work queued for the next pass call it with 0.
void FwkPwrMgm_LimitNextYieldMs(std::uint32_t nLimitMs);
// Any thread: input was queued for the main loop, end its wait now.
void FwkPwrMgm_EndYield();
void FwkPwrMgm_Yield();

// No time-out armed.
inline constexpr std::uint32_t FWK_NOT_DUE = 0xFFFFFFFF;

// A module that can hold work for the main loop registers, at its init, how the loop learns of
// it. Before every wait the loop asks each one: a module with work waiting for the next pass
// makes the loop not wait at all, and the wait ends at the earliest time-out any module has
// armed. So no work and no time-out can sit through an idle sleep, whichever module holds it.
struct TAG_FWK_WORK {
    const char* sName;
    // True while work waits for the next pass; null when the module only has time-outs.
    bool_t (*pfnHasWork)();
    // Milliseconds until the module's next time-out falls due (0 once it has), or
    // FWK_NOT_DUE; null when it has none.
    std::uint32_t (*pfnMsUntilDue)();
};
// Registering the same name again (a re-init) replaces the entry.
void FwkPwrMgm_RegisterWork(const TAG_FWK_WORK& sWork);
// Whether the stack is idle enough to suspend; unset, it counts as idle.
void FwkPwrMgm_SetIdleTest(bool_t (*pfnIsIdle)());

// Why and for how long the device slept, handed to the application at resume.
struct TAG_CB_RUN_PAR {
    std::uint8_t nResumeReason;
    std::uint32_t nSuspendedTimeMs;
};

// What a suspend stops and a resume starts again in the layers above, connected by the stack.
struct TAG_FWK_SUSPEND_HOOKS {
    // Before the sleep: the application, the medium, the LEDs.
    void (*pfnSuspend)();
    // After each wake-up; FWK_SLEEP_AGAIN sends the device back to sleep.
    std::uint8_t (*pfnPreResume)(TAG_CB_RUN_PAR* pResume);
    // After the last wake-up, with the time base running again: the medium.
    void (*pfnWake)();
    // Once the suspend has ended: the application.
    void (*pfnResume)(TAG_CB_RUN_PAR* pResume);
    // How long programming mode still holds a planned suspend off.
    std::uint32_t (*pfnProgModeLeftMs)();
};
inline constexpr std::uint8_t FWK_SLEEP_AGAIN = 2;
void FwkPwrMgm_ConnectSuspend(const TAG_FWK_SUSPEND_HOOKS& sHooks);

bool_t FwkPwrMgm_SetTimeToSuspendMs(std::uint32_t nTimeMs);
void FwkPwrMgm_SetTimeToSuspendMsByProp(std::uint32_t nTimeMs);
void FwkPwrMgm_RetriggerSuspendTimer();
std::uint32_t FwkPwrMgm_GetTimeToSuspendMs();
void FwkPwrMgm_SetSuspendDurationMs(std::uint32_t nDurationMs);
std::uint32_t FwkPwrMgm_GetSuspendDurationMs();

std::uint8_t FwkPwrMgm_GetSuspendStateForTest();
std::uint32_t FwkPwrMgm_GetNextYieldMsForTest();
// What the next yield would wait, after asking the registered modules, then the default
// reloaded, as after a yield (no wait).
std::uint32_t FwkPwrMgm_TakeNextYieldMsForTest();
void FwkPwrMgm_ClearWorkForTest();
// The first registered module that reports work, or null.
const char* FwkPwrMgm_FindWorkForTest();
// Only the named modules are asked before a wait (an empty list: all of them again).
void FwkPwrMgm_ConsultOnlyForTest(std::initializer_list<const char*> names);
