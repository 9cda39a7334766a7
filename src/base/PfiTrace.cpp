#include "PfiTrace.h"

#include "FwkArgs.h"
#include "FwkTrace.h"
#include "PfiTm.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <pthread.h>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr std::size_t g_cnThreadSlots = 10;
const pthread_t g_cFreeSlot = static_cast<pthread_t>(-1);

pthread_mutex_t m_mutex = PTHREAD_MUTEX_INITIALIZER;
bool m_bUseTimestamp = false;
bool m_bFirstColumn = true;
std::array<pthread_t, g_cnThreadSlots> m_pThreadIds = [] {
    std::array<pthread_t, g_cnThreadSlots> a{};
    a.fill(static_cast<pthread_t>(-1));
    return a;
}();
const char* m_sNormal = "";
const char* m_sRed = "";
const char* m_sGreen = "";
const char* m_sCyan = "";
// Standard error is the journal's stream: each line starts with its syslog priority.
bool m_bJournal = false;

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

// Repeat limiting: a whole line whose exact text comes more than g_cnRepeatsShown times within
// a second of its first showing is held back; once that second is over, the last held-back
// copy is shown, followed by "last message repeated N times" for the others. Peers that send
// the same bad request over and over so cannot flood a journal or a file on flash.
constexpr std::uint32_t g_cnRepeatsShown = 3;
constexpr std::uint32_t g_cnRepeatWindowMs = 1000;
constexpr std::size_t g_cnRepeatLines = 32;
constexpr std::size_t g_cnRepeatTextSize = 256;

struct RepeatLine {
    FILE* pStream = nullptr;
    std::uint32_t nWindowStartMs = 0;
    std::uint32_t nLastMs = 0;
    std::uint32_t nShown = 0;
    std::uint32_t nHeld = 0;
    std::size_t nLength = 0;  // 0: free
    char sText[g_cnRepeatTextSize];
};

std::array<RepeatLine, g_cnRepeatLines> m_pRepeats{};
bool m_bLimitRepeats = true;

// The caller's trace number: its slot, claiming a free one; -1 once all ten are taken.
int GetThreadNumber()
{
    const pthread_t self = pthread_self();
    for (std::size_t i = 0; i < g_cnThreadSlots; ++i) {
        if (pthread_equal(m_pThreadIds[i], g_cFreeSlot)) {
            m_pThreadIds[i] = self;
        }
        if (pthread_equal(m_pThreadIds[i], self)) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

// The syslog priority of a line, from the words its text carries.
const char* Priority(const char* pText, std::size_t nLength)
{
    const std::string_view sText(pText, nLength);
    if (sText.find("Error:") != std::string_view::npos) {
        return "<3>";
    }
    return sText.find("Warning:") != std::string_view::npos ? "<4>" : "<6>";
}

// What goes before a piece of text: at the first column the journal priority and, with time
// stamps on, the prefix; without time stamps the stream's colour before every piece.
void WriteLead(FILE* pStream, bool bFirstColumn, const char* pText, std::size_t nLength)
{
    if (bFirstColumn && m_bJournal) {
        Write(pStream, Priority(pText, nLength));
    }
    const char* sColor = pStream == stderr ? m_sRed : m_sNormal;
    if (!m_bUseTimestamp) {
        Write(pStream, sColor);
    } else if (bFirstColumn) {
        char sPrefix[96];
        std::snprintf(sPrefix, sizeof sPrefix, "%s%s%s %d: %s", m_sGreen, FwkTrace_TimeString(), m_sCyan,
                      GetThreadNumber(), sColor);
        Write(pStream, sPrefix);
    }
}

// Writes a piece of text; a line end gets the colour reset before it, so a terminal is
// never left coloured.
void WriteText(FILE* pStream, const char* pText, std::size_t nLength)
{
    if (nLength == 0 || pText[nLength - 1] != '\n' || *m_sNormal == '\0') {
        m_pfnWriter(pStream, pText, nLength);
        return;
    }
    m_pfnWriter(pStream, pText, nLength - 1);
    Write(pStream, m_sNormal);
    m_pfnWriter(pStream, "\n", 1);
}

// Writes one whole line at the first column.
void WriteLine(FILE* pStream, const char* pText, std::size_t nLength)
{
    WriteLead(pStream, true, pText, nLength);
    WriteText(pStream, pText, nLength);
}

// Shows what a line's ended window held back, and frees the entry.
void Summarise(RepeatLine& sLine)
{
    if (sLine.nHeld > 0) {
        WriteLine(sLine.pStream, sLine.sText, sLine.nLength);
        if (sLine.nHeld > 1) {
            char sSummary[64];
            const int n = std::snprintf(sSummary, sizeof sSummary, "last message repeated %u times\n",
                                        static_cast<unsigned>(sLine.nHeld - 1));
            WriteLine(sLine.pStream, sSummary, static_cast<std::size_t>(n));
        }
    }
    sLine.nLength = 0;
    sLine.nHeld = 0;
}

// Summarises every line whose window has ended (only between lines, never inside one).
void SummariseEnded(std::uint32_t nNowMs)
{
    for (RepeatLine& sLine : m_pRepeats) {
        if (sLine.nLength != 0 && nNowMs - sLine.nWindowStartMs >= g_cnRepeatWindowMs) {
            Summarise(sLine);
        }
    }
}

// Whether a whole line is shown now; false when it is held back as a repeat.
bool ShowLine(FILE* pStream, const char* pText, std::size_t nLength, std::uint32_t nNowMs)
{
    if (nLength >= g_cnRepeatTextSize) {
        return true;
    }
    // A new line takes the first free entry, else the one seen longest ago.
    RepeatLine* pOldest = nullptr;
    for (RepeatLine& sLine : m_pRepeats) {
        if (sLine.nLength == nLength && sLine.pStream == pStream && std::memcmp(sLine.sText, pText, nLength) == 0) {
            sLine.nLastMs = nNowMs;
            if (sLine.nShown < g_cnRepeatsShown) {
                ++sLine.nShown;
                return true;
            }
            ++sLine.nHeld;
            return false;
        }
        if (pOldest == nullptr || (pOldest->nLength != 0 && (sLine.nLength == 0 || nNowMs - sLine.nLastMs >
                                                                                       nNowMs - pOldest->nLastMs))) {
            pOldest = &sLine;
        }
    }
    Summarise(*pOldest);
    pOldest->pStream = pStream;
    pOldest->nWindowStartMs = nNowMs;
    pOldest->nLastMs = nNowMs;
    pOldest->nShown = 1;
    pOldest->nHeld = 0;
    pOldest->nLength = nLength;
    std::memcpy(pOldest->sText, pText, nLength);
    return true;
}

// Overall bound: a token bucket of whole lines, so that many different texts cannot flood
// either. Lines beyond it are counted and summarised once a second ("N lines suppressed").
// A text not seen lately may overdraw the bucket by one more burst, so the first showing of
// a new problem still appears during a flood of old ones; the long-run rate stays bounded.
constexpr std::int64_t g_cnLineCost = 1000;
constexpr std::int64_t g_cnLinesPerSecond = 20;
constexpr std::int64_t g_cnLineBurst = 200;
constexpr std::int64_t g_cnBucketFull = g_cnLineBurst * g_cnLineCost;
constexpr std::uint32_t g_cnSummaryPeriodMs = 1000;
constexpr std::size_t g_cnSeenTexts = 1024;

std::int64_t m_nTokens = g_cnBucketFull;
std::uint32_t m_nRefillMs = 0;
std::uint32_t m_nSuppressed = 0;
std::uint32_t m_nFirstSuppressedMs = 0;
// Hashes of texts shown lately, one per slot.
std::array<std::uint32_t, g_cnSeenTexts> m_pSeenTexts{};

std::uint32_t HashText(const char* pText, std::size_t nLength)
{
    std::uint32_t nHash = 2166136261u;
    for (std::size_t i = 0; i < nLength; ++i) {
        nHash = (nHash ^ static_cast<unsigned char>(pText[i])) * 16777619u;
    }
    return nHash;
}

void RefillTokens(std::uint32_t nNowMs)
{
    // A second's worth of tokens per 1000 ms: g_cnLinesPerSecond thousandths of a line per ms.
    const std::int64_t nElapsed = nNowMs - m_nRefillMs;
    m_nRefillMs = nNowMs;
    m_nTokens = std::min(g_cnBucketFull, m_nTokens + nElapsed * g_cnLinesPerSecond);
}

// Whether a whole line fits the overall bound; counted as suppressed when not.
bool TakeToken(const char* pText, std::size_t nLength, std::uint32_t nNowMs)
{
    RefillTokens(nNowMs);
    const std::uint32_t nHash = HashText(pText, nLength);
    std::uint32_t& nSeen = m_pSeenTexts[nHash % g_cnSeenTexts];
    const bool bNewText = nSeen != nHash;
    nSeen = nHash;
    const std::int64_t nFloor = bNewText ? -g_cnBucketFull : 0;
    if (m_nTokens - g_cnLineCost >= nFloor) {
        m_nTokens -= g_cnLineCost;
        return true;
    }
    if (m_nSuppressed++ == 0) {
        m_nFirstSuppressedMs = nNowMs;
    }
    return false;
}

// Tells how many lines the bound held back, at most once a second (or at the end: bNow).
void SummariseSuppressed(std::uint32_t nNowMs, bool bNow)
{
    if (m_nSuppressed == 0 || (!bNow && nNowMs - m_nFirstSuppressedMs < g_cnSummaryPeriodMs)) {
        return;
    }
    char sSummary[64];
    const int n = std::snprintf(sSummary, sizeof sSummary, "Warning: %u lines suppressed\n",
                                static_cast<unsigned>(m_nSuppressed));
    WriteLine(stderr, sSummary, static_cast<std::size_t>(n));
    m_nSuppressed = 0;
}

void ClearRepeats()
{
    for (RepeatLine& sLine : m_pRepeats) {
        sLine.nLength = 0;
        sLine.nHeld = 0;
    }
    m_nTokens = g_cnBucketFull;
    m_nRefillMs = PfiTm_GetTimeMs();
    m_nSuppressed = 0;
    m_pSeenTexts.fill(0);
}

// Whether a whole line is shown now: it is neither a held-back repeat nor beyond the bound.
bool AdmitLine(FILE* pStream, const char* pText, std::size_t nLength, std::uint32_t nNowMs)
{
    return ShowLine(pStream, pText, nLength, nNowMs) && TakeToken(pText, nLength, nNowMs);
}

// Whether standard error is the stream the service manager connected to the journal.
bool IsJournalStream()
{
    const char* sStream = std::getenv("JOURNAL_STREAM");
    unsigned long long nDevice = 0;
    unsigned long long nInode = 0;
    struct stat sStat {};
    return sStream != nullptr && std::sscanf(sStream, "%llu:%llu", &nDevice, &nInode) == 2 &&
           fstat(STDERR_FILENO, &sStat) == 0 && sStat.st_dev == nDevice && sStat.st_ino == nInode;
}

// Formats into a stack buffer; a message too long for it goes to the heap.
struct FormattedMessage {
    char sShort[512];
    std::string sLong;
    const char* pText = sShort;
    std::size_t nLength = 0;
    int nCount = 0;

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
    ClearRepeats();
    m_pThreadIds.fill(g_cFreeSlot);
    m_bUseTimestamp = FwkArgs_GetKey("time") != nullptr;
    const bool bColor = FwkArgs_GetKey("color") != nullptr;
    m_sNormal = bColor ? "\033[0m" : "";
    m_sRed = bColor ? "\033[31m" : "";
    m_sGreen = bColor ? "\033[32m" : "";
    m_sCyan = bColor ? "\033[36m" : "";
    m_bJournal = IsJournalStream();
    pthread_mutex_unlock(&m_mutex);
    return true;
}

int PfiTrace_VPrintf(FILE* pStream, const char* sFormat, va_list args)
{
    if (pStream != stderr && pStream != stdout) {
        return std::vfprintf(pStream, sFormat, args);
    }
    FormattedMessage sMessage(sFormat, args);
    pthread_mutex_lock(&m_mutex);
    // A message ends the line when its text does; judged on the formatted text so that
    // no argument is ever read as a type it is not.
    const bool bEndsLine = sMessage.nLength > 0 && sMessage.pText[sMessage.nLength - 1] == '\n';
    if (m_bFirstColumn && m_bLimitRepeats) {
        const std::uint32_t nNowMs = PfiTm_GetTimeMs();
        SummariseEnded(nNowMs);
        SummariseSuppressed(nNowMs, false);
        if (bEndsLine && !AdmitLine(pStream, sMessage.pText, sMessage.nLength, nNowMs)) {
            pthread_mutex_unlock(&m_mutex);
            return sMessage.nCount;
        }
    }
    WriteLead(pStream, m_bFirstColumn, sMessage.pText, sMessage.nLength);
    if (m_bUseTimestamp || sMessage.nLength > 0) {
        m_bFirstColumn = bEndsLine;
    }
    WriteText(pStream, sMessage.pText, sMessage.nLength);
    pthread_mutex_unlock(&m_mutex);
    return sMessage.nCount;
}

void PfiTrace_Flush()
{
    pthread_mutex_lock(&m_mutex);
    if (m_bFirstColumn) {
        for (RepeatLine& sLine : m_pRepeats) {
            Summarise(sLine);
        }
        SummariseSuppressed(PfiTm_GetTimeMs(), true);
    }
    pthread_mutex_unlock(&m_mutex);
}

void PfiTrace_SetRepeatLimitForTest(bool_t bLimit)
{
    pthread_mutex_lock(&m_mutex);
    m_bLimitRepeats = bLimit;
    ClearRepeats();
    pthread_mutex_unlock(&m_mutex);
}

void PfiTrace_SetWriterForTest(PfiTrace_Writer pfnWriter)
{
    pthread_mutex_lock(&m_mutex);
    m_pfnWriter = pfnWriter != nullptr ? pfnWriter : WriteToStream;
    // Each capture starts without the repeats of the one before.
    ClearRepeats();
    m_bFirstColumn = true;
    pthread_mutex_unlock(&m_mutex);
}
