#pragma once

#include "FwkDefs.h"

#include <cstdint>

struct TAG_PROP_REQ;

// Group object diagnostics: the 30-second diagnostic mode in which the user application's
// main event pauses. Main thread only.
bool_t KnxGrObjDiag_Init();
// True while the mode is on; switches it off first once 30 s have passed.
bool_t KnxGrObjDiag_IsInDiagnosticMode();
// False only for a group telegram from another sender than the limit set while the mode is on.
bool_t KnxGrObjDiag_CheckSenderFilter(std::uint16_t nSenderAddr);
// The diagnostic-mode function property (command and state read); always true.
bool_t KnxGrObjDiag_OnPropOpMode(TAG_PROP_REQ* pPropReq);
// The group-object diagnostic function property (command and state read).
bool_t KnxGrObjDiag_OnGoDiagnostic(TAG_PROP_REQ* pPropReq);
