/*
 * Serialises trace output to stdout and stderr under one mutex. Text for any other stream goes
 * straight to vfprintf. PfiTrace_Init reads the "time" and "color" options into file-scope state.
 * With "time", each new line gets a timestamp and a per-thread number taken from a ten-slot table;
 * with "color", ANSI escape strings are set. Finished text goes through a replaceable writer
 * function, which tests swap out.
 */
#include "PfiTrace.h"

#include "FwkArgs.h"
#include "FwkTrace.h"

#include <array>
#include <cstring>
#include <pthread.h>
#include <string>

namespace {

constexpr std::size_t g_cnThreadSlots = 10;
// Slots hold this value until a thread claims them; PfiTrace_Init fills the table with it again.
const pthread_t g_cFreeSlot = static_cast<pthread_t>(-1);

pthread_mutex_t m_mutex = PTHREAD_MUTEX_INITIALIZER;
bool m_bUseTimestamp = false;
// True when the next text starts a line, which is the only time the timestamp prefix is written.
bool m_bFirstColumn = true;
std::array<pthread_t, g_cnThreadSlots> m_pThreadIds = [] {
    std::array<pthread_t, g_cnThreadSlots> a{};
    a.fill(static_cast<pthread_t>(-1));
    return a;
}();
// These stay empty without "color", and Write skips empty text, so no escape bytes are emitted.
const char* m_sNormal = "";
const char* m_sRed = "";
const char* m_sGreen = "";
const char* m_sCyan = "";

void WriteToStream(FILE* pStream, const char* pText, std::size_t nLength)
{
    std::fwrite(pText, 1, nLength, pStream);
    std::fflush(pStream);
}

PfiTrace_Writer m_pfnWriter = WriteToStream;

void Write(FILE* pStream, const char* pText)
{
    if (*pText != '\0') {
        m_pfnWriter(pStream, pText, std::strlen(pText));
    }
}

// The caller's trace number: its slot, claiming a free one; -1 once all ten are taken.
int GetThreadNumber()
{
    const pthread_t self = pthread_self();
    for (std::size_t i = 0; i < g_cnThreadSlots; ++i) {
        // A thread takes the first free slot it reaches. Only PfiTrace_Init frees slots, so a
        // thread keeps its number, and once all ten slots are taken any new thread gets -1.
        if (pthread_equal(m_pThreadIds[i], g_cFreeSlot)) {
            m_pThreadIds[i] = self;
        }
        if (pthread_equal(m_pThreadIds[i], self)) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

// Formats into a stack buffer; a message too long for it goes to the heap.
struct FormattedMessage {
    char sShort[512];
    std::string sLong;
    const char* pText = sShort;
    std::size_t nLength = 0;
    int nCount = 0;

    // The arguments are copied because the first vsnprintf consumes its list, and the long path
    // needs them again. For example, a 600-character message returns nCount 600, which is at least
    // 512, so sLong is sized to 601 for the terminator and then trimmed back to 600.
    FormattedMessage(const char* sFormat, va_list args)
    {
        va_list copy;
        va_copy(copy, args);
        nCount = std::vsnprintf(sShort, sizeof sShort, sFormat, copy);
        va_end(copy);
        if (nCount < 0) {
            sShort[0] = '\0';
            return;
        }
        nLength = static_cast<std::size_t>(nCount);
        if (nLength >= sizeof sShort) {
            sLong.resize(nLength + 1);
            std::vsnprintf(sLong.data(), sLong.size(), sFormat, args);
            sLong.resize(nLength);
            pText = sLong.c_str();
        }
    }
};

}  // namespace

bool_t PfiTrace_Init()
{
    pthread_mutex_lock(&m_mutex);
    m_bFirstColumn = true;
    m_pThreadIds.fill(g_cFreeSlot);
    m_bUseTimestamp = FwkArgs_GetKey("time") != nullptr;
    const bool bColor = FwkArgs_GetKey("color") != nullptr;
    m_sNormal = bColor ? "\033[0m" : "";
    m_sRed = bColor ? "\033[31m" : "";
    m_sGreen = bColor ? "\033[32m" : "";
    m_sCyan = bColor ? "\033[36m" : "";
    pthread_mutex_unlock(&m_mutex);
    return true;
}

int PfiTrace_VPrintf(FILE* pStream, const char* sFormat, va_list args)
{
    // Other streams get no lock, colour or prefix.
    if (pStream != stderr && pStream != stdout) {
        return std::vfprintf(pStream, sFormat, args);
    }
    // The text is formatted before the mutex is taken, so the lock covers only the state and the
    // writes.
    FormattedMessage sMessage(sFormat, args);
    pthread_mutex_lock(&m_mutex);
    // stderr text is red and stdout text is normal; both are empty strings without "color".
    const char* sColor = pStream == stderr ? m_sRed : m_sNormal;
    if (m_bUseTimestamp) {
        if (m_bFirstColumn) {
            m_bFirstColumn = false;
            char sPrefix[96];
            std::snprintf(sPrefix, sizeof sPrefix, "%s%s%s %d: %s", m_sGreen, FwkTrace_TimeString(), m_sCyan,
                          GetThreadNumber(), sColor);
            Write(pStream, sPrefix);
        }
        // A message ends the line when its text does; judged on the formatted text so that
        // no argument is ever read as a type it is not.
        if (sMessage.nLength > 0 && sMessage.pText[sMessage.nLength - 1] == '\n') {
            m_bFirstColumn = true;
        }
    } else {
        // Without timestamps, the colour escape is written before every message rather than once
        // per line.
        Write(pStream, sColor);
    }
    m_pfnWriter(pStream, sMessage.pText, sMessage.nLength);
    pthread_mutex_unlock(&m_mutex);
    // This returns the vsnprintf count, so a format error returns a negative value after writing
    // no text.
    return sMessage.nCount;
}

void PfiTrace_SetWriterForTest(PfiTrace_Writer pfnWriter)
{
    // Passing null restores the default stream writer.
    m_pfnWriter = pfnWriter != nullptr ? pfnWriter : WriteToStream;
}
