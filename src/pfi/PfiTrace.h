#pragma once

#include "FwkDefs.h"

#include <cstdarg>
#include <cstddef>
#include <cstdio>

// Resets the trace state and reads the options; always true.
bool_t PfiTrace_Init();
int PfiTrace_VPrintf(FILE* pStream, const char* sFormat, va_list args);

// Where finished trace text goes; by default it is written to the stream.
using PfiTrace_Writer = void (*)(FILE* pStream, const char* pText, std::size_t nLength);
void PfiTrace_SetWriterForTest(PfiTrace_Writer pfnWriter);
