#pragma once

// Diagnostic hooks offered to applications; this device has no configuration trace and no
// flash to measure, so both do nothing.
void KnxDiag_TraceConfiguration();
void KnxDiag_FlashBench();
