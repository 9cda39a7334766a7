/*
 * Holds whether the platform trace started, forwards formatted output to it, and builds a time
 * stamp from the platform's seconds and millisecond counters.
 */
#include "FwkTrace.h"

#include "PfiTrace.h"
#include "PfiTm.h"

#include <cstdarg>
#include <ctime>

namespace {
bool_t m_bTraceEnabled = false;
char m_sTimeString[24];
}  // namespace

bool_t FwkTrace_Init()
{
    m_bTraceEnabled = PfiTrace_Init();
    return m_bTraceEnabled;
}

void FwkTrace_Stop()
{
    m_bTraceEnabled = false;
}

int FwkTrace_Printf(FILE* pStream, const char* sFormat, ...)
{
    va_list args;
    va_start(args, sFormat);
    const int nCount = PfiTrace_VPrintf(pStream, sFormat, args);
    va_end(args);
    return nCount;
}

void FwkTrace_Flush() { PfiTrace_Flush(); }

const char* FwkTrace_TimeString()
{
    const std::time_t nSec = static_cast<std::time_t>(PfiTm_GetTimeSec());
    std::tm sLocal{};
    localtime_r(&nSec, &sLocal);
    // Formatted wide, then cut to the buffer: the fields always fit, the compiler cannot tell.
    char sWide[80];
    // The milliseconds are the millisecond counter modulo 1000, read apart from the seconds.
    std::snprintf(sWide, sizeof sWide, "%04d-%02d-%02d %02d:%02d:%02d.%03d", sLocal.tm_year + 1900,
                  sLocal.tm_mon + 1, sLocal.tm_mday, sLocal.tm_hour, sLocal.tm_min, sLocal.tm_sec,
                  static_cast<int>(PfiTm_GetTimeMs() % 1000));
    // The same static buffer is returned each time, so each call overwrites the string an earlier
    // caller got.
    std::snprintf(m_sTimeString, sizeof m_sTimeString, "%.23s", sWide);
    return m_sTimeString;
}
