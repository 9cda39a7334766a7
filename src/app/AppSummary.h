#pragma once

// The few lines a user reads after the start: who the device is, which stick it opened and
// where it can be reached. Main thread, once the stack is up.
void AppSummary_Trace();
