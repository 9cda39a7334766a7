#pragma once

#include "FwkDefs.h"

#include <cstdarg>
#include <cstddef>
#include <cstdio>

// Resets the trace state and reads the options; always true.
bool_t PfiTrace_Init();
// Writes one message. A whole line whose text repeats more than three times within a second is
// held back and summarised once the second is over ("last message repeated N times"); beyond
// about 20 whole lines a second (after a burst of 200) lines are counted instead and summarised
// once a second ("N lines suppressed"), though a text not seen lately may still show. Under
// the journal each line starts with its syslog priority (<3> errors, <4> warnings, <6>).
int PfiTrace_VPrintf(FILE* pStream, const char* sFormat, va_list args);
// Writes the summaries of every line held back so far (the daemon's end).
void PfiTrace_Flush();

// Where finished trace text goes; by default it is written to the stream.
using PfiTrace_Writer = void (*)(FILE* pStream, const char* pText, std::size_t nLength);
void PfiTrace_SetWriterForTest(PfiTrace_Writer pfnWriter);
// Whether repeated lines are held back and the line rate bounded (on unless a test turns it off).
void PfiTrace_SetRepeatLimitForTest(bool_t bLimit);
