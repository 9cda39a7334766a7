#pragma once

#include "FwkDefs.h"

#include <cstdarg>
#include <cstddef>
#include <cstdio>

// Resets the trace state and reads the options; always true.
bool_t PfiTrace_Init();
// Writes one message. A whole line whose text repeats more than three times within a second is
// held back and summarised once the second is over ("last message repeated N times").
int PfiTrace_VPrintf(FILE* pStream, const char* sFormat, va_list args);
// Writes the summaries of every line held back so far (the daemon's end).
void PfiTrace_Flush();

// Where finished trace text goes; by default it is written to the stream.
using PfiTrace_Writer = void (*)(FILE* pStream, const char* pText, std::size_t nLength);
void PfiTrace_SetWriterForTest(PfiTrace_Writer pfnWriter);
// Whether repeated lines are held back (on unless a test turns it off).
void PfiTrace_SetRepeatLimitForTest(bool_t bLimit);
