/*
 * Keeps argc and argv as given, without copying, and answers key lookups by exact string
 * comparison; the returned pointers point into argv.
 */
#include "FwkArgs.h"

#include "FwkTrace.h"

#include <cstring>

namespace {
int m_nArgc = 0;
char** m_sArgv = nullptr;
}  // namespace

void FwkArgs_Init(int argc, char** argv)
{
    m_nArgc = argc;
    m_sArgv = argv;
}

const char* FwkArgs_GetKey(const char* sKey)
{
    for (int i = 1; i < m_nArgc; ++i) {
        if (std::strcmp(m_sArgv[i], sKey) == 0) {
            return m_sArgv[i];
        }
    }
    return nullptr;
}

const char* FwkArgs_GetValue(const char* sKey)
{
    // Stopping at i + 1 < argc keeps the value inside argv; example: with "interface eth0
    // interface" the first match returns "eth0".
    for (int i = 1; i + 1 < m_nArgc; ++i) {
        if (std::strcmp(m_sArgv[i], sKey) == 0) {
            return m_sArgv[i + 1];
        }
    }
    return nullptr;
}

void FwkArgs_TraceUnknownKeys()
{
    // The keys the daemon reads; "interface" takes the next word as its value.
    static const char* const s_pFlags[] = {"time", "color", "prog"};
    for (int i = 1; i < m_nArgc; ++i) {
        const char* sWord = m_sArgv[i];
        if (std::strcmp(sWord, "interface") == 0) {
            if (i + 1 == m_nArgc) {
                FwkTrace_Printf(stderr, "%s", "Warning: key 'interface' without a network interface name ignored\n");
            }
            // The word after "interface" is skipped as its value even when it is a known key;
            // example: "interface prog" takes prog as the name and warns about nothing.
            ++i;
            continue;
        }
        bool bKnown = false;
        for (const char* sFlag : s_pFlags) {
            bKnown = bKnown || std::strcmp(sWord, sFlag) == 0;
        }
        // A word given twice is reported once.
        for (int k = 1; k < i && !bKnown; ++k) {
            bKnown = std::strcmp(m_sArgv[k], sWord) == 0;
        }
        if (!bKnown) {
            // %.64s caps the traced word at 64 characters.
            FwkTrace_Printf(stderr, "Warning: ignored unknown key '%.64s'\n", sWord);
        }
    }
}
