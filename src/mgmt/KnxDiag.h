#pragma once

// Diagnostic hooks offered to applications; this device has no configuration trace.
void KnxDiag_TraceConfiguration();
