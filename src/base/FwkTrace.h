#pragma once

#include "FwkDefs.h"

#include <cstdio>

// Reads the trace options ("time", "color") and resets the line state.
bool_t FwkTrace_Init();
void FwkTrace_Stop();
// Writes one message to stderr or stdout, serialised across threads; with "time" every line
// starts with the time stamp and the thread's trace number. Returns the message's length.
int FwkTrace_Printf(FILE* pStream, const char* sFormat, ...) __attribute__((format(printf, 2, 3)));
// Writes the summaries of repeated lines still held back.
void FwkTrace_Flush();
// "YYYY-MM-DD HH:MM:SS.mmm" from the time base.
const char* FwkTrace_TimeString();
