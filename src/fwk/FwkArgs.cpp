/*
 * Keeps the argv pointers given at init and looks options up by exact string match after the
 * program name.
 */
#include "FwkArgs.h"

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
    // Stopping at i + 1 < argc passes over a key in last position, which has no value after it.
    for (int i = 1; i + 1 < m_nArgc; ++i) {
        if (std::strcmp(m_sArgv[i], sKey) == 0) {
            return m_sArgv[i + 1];
        }
    }
    return nullptr;
}
