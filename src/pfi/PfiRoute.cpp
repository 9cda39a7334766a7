#include "PfiRoute.h"

#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace {

constexpr std::size_t g_cnFieldCount = 11;
constexpr int g_cnHexFields[] = {1, 2, 3, 7};
constexpr int g_cnDecimalFields[] = {4, 5, 6, 8, 9, 10};

// Splits at blanks and tabs; at most the fields the table has, false for fewer.
bool SplitFields(std::string_view sLine, std::array<std::string_view, g_cnFieldCount>& aFields)
{
    std::size_t nCount = 0;
    std::size_t nPos = 0;
    while (nCount < g_cnFieldCount) {
        nPos = sLine.find_first_not_of(" \t\r", nPos);
        if (nPos == std::string_view::npos) {
            break;
        }
        const std::size_t nEnd = std::min(sLine.find_first_of(" \t\r", nPos), sLine.size());
        aFields[nCount++] = sLine.substr(nPos, nEnd - nPos);
        nPos = nEnd;
    }
    return nCount == g_cnFieldCount;
}

bool ParseWhole(std::string_view sField, int nBase, std::uint32_t* pnValue)
{
    const char* pEnd = sField.data() + sField.size();
    const auto [pStop, eError] = std::from_chars(sField.data(), pEnd, *pnValue, nBase);
    return eError == std::errc() && pStop == pEnd;
}

bool FieldsAreNumbers(const std::array<std::string_view, g_cnFieldCount>& aFields)
{
    std::uint32_t nIgnored = 0;
    for (int n : g_cnHexFields) {
        if (!ParseWhole(aFields[n], 16, &nIgnored)) {
            return false;
        }
    }
    for (int n : g_cnDecimalFields) {
        if (!ParseWhole(aFields[n], 10, &nIgnored)) {
            return false;
        }
    }
    return true;
}

}  // namespace

bool_t PfiRoute_ParseLine(std::string_view sLine, TAG_PFI_ROUTE* pRoute)
{
    std::array<std::string_view, g_cnFieldCount> aFields;
    if (!SplitFields(sLine, aFields) || aFields[0].size() >= sizeof pRoute->sIf || !FieldsAreNumbers(aFields)) {
        return false;
    }
    std::memcpy(pRoute->sIf, aFields[0].data(), aFields[0].size());
    pRoute->sIf[aFields[0].size()] = '\0';
    ParseWhole(aFields[2], 16, &pRoute->nGateway);
    ParseWhole(aFields[3], 16, &pRoute->nFlags);
    return true;
}

namespace {

// The table stays open: opening a /proc file walks and allocates more than reading it,
// and the table is read on every link change (or every second). Only the main thread reads it.
int m_nTableFd = -1;
std::string m_sTablePath;

int OpenTable(const char* sPath)
{
    if (m_nTableFd >= 0 && m_sTablePath == sPath) {
        return m_nTableFd;
    }
    if (m_nTableFd >= 0) {
        close(m_nTableFd);
    }
    m_nTableFd = open(sPath, O_RDONLY | O_CLOEXEC);
    m_sTablePath = m_nTableFd >= 0 ? sPath : "";
    return m_nTableFd;
}

// Hands each whole line of the file to fnLine, in order, until it returns true; a line longer
// than the buffer is skipped. Plain reads from the start into a stack buffer: stdio costs a
// hundred times more than the read itself. False when fnLine never returned true.
bool ForEachLine(int nFd, const std::function<bool(std::string_view)>& fnLine)
{
    std::array<char, 4096> aBuffer;
    std::size_t nHeld = 0;
    off_t nOffset = 0;
    bool bSkipLine = false;  // the rest of a line longer than the buffer
    for (bool bEnd = false; !bEnd;) {
        const ssize_t nRead = pread(nFd, aBuffer.data() + nHeld, aBuffer.size() - nHeld, nOffset);
        if (nRead < 0 && errno == EINTR) {
            continue;
        }
        if (nRead < 0) {
            close(m_nTableFd);  // opened afresh next time
            m_nTableFd = -1;
        }
        bEnd = nRead <= 0;
        nHeld += bEnd ? 0 : static_cast<std::size_t>(nRead);
        nOffset += bEnd ? 0 : nRead;
        std::size_t nStart = 0;
        while (nStart < nHeld) {
            const auto* pNewline = static_cast<const char*>(std::memchr(aBuffer.data() + nStart, '\n', nHeld - nStart));
            if (pNewline == nullptr && !bEnd) {
                break;
            }
            const std::size_t nStop = pNewline != nullptr ? static_cast<std::size_t>(pNewline - aBuffer.data()) : nHeld;
            if (!bSkipLine && fnLine(std::string_view(aBuffer.data() + nStart, nStop - nStart))) {
                return true;
            }
            bSkipLine = false;
            nStart = nStop + 1;
        }
        nStart = std::min(nStart, nHeld);
        std::memmove(aBuffer.data(), aBuffer.data() + nStart, nHeld - nStart);
        nHeld -= nStart;
        if (nHeld == aBuffer.size()) {
            nHeld = 0;
            bSkipLine = true;
        }
    }
    return false;
}

}  // namespace

bool_t PfiRoute_FindFirst(const std::function<bool(const TAG_PFI_ROUTE&)>& fnMatch, TAG_PFI_ROUTE* pRoute,
                          bool_t* pbFound, const char* sPath)
{
    const int nFd = OpenTable(sPath);
    if (nFd < 0) {
        *pbFound = false;
        return false;
    }
    *pbFound = ForEachLine(nFd, [&](std::string_view sLine) { return PfiRoute_ParseLine(sLine, pRoute) && fnMatch(*pRoute); });
    return true;
}
