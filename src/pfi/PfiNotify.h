// Service-manager notifications (the sd_notify protocol of systemd): readiness once the start
// sequence is done, and the watchdog fed from the main loop, so a loop that hangs stops
// feeding it and the service manager restarts the daemon. Sent through libsystemd where the
// build found it; without it, or without NOTIFY_SOCKET in the environment, nothing is sent.
// Main thread only.
#pragma once

#include "FwkDefs.h"

#include <cstdint>

// READY=1, once per process; also reads the watchdog interval (WATCHDOG_USEC) then.
void PfiNotify_Ready();
// Every main-loop pass: WATCHDOG=1 when half the watchdog interval has passed since the last
// one, and the loop's wait registered so the next one is not late. Nothing before Ready.
void PfiNotify_Watchdog();
// STOPPING=1 at the start of an orderly stop.
void PfiNotify_Stopping();
// True when the build sends notifications at all (libsystemd found).
bool_t PfiNotify_IsBuiltIn();
// Forgets readiness and the watchdog interval, as in a fresh process.
void PfiNotify_ResetForTest();
