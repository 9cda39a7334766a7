#pragma once

// Start sequence, main loop until a quit signal (or until no medium is found), shutdown; the
// process's exit status.
int FwkMain_Start(int argc, char** argv);

// Observation points for tests: after the start sequence, and before each loop pass.
struct TAG_FWK_MAIN_HOOKS {
    void (*pfnStarted)();
    void (*pfnPass)();
};
void FwkMain_SetHooksForTest(const TAG_FWK_MAIN_HOOKS& sHooks);
