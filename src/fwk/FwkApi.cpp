/*
 * Holds the stack's operation table: a one-entry default until FwkApi_Init installs a non-null
 * one.
 */
#include "FwkApi.h"

namespace {
const TAG_API_T m_sApi{FwkApi_DummyCall};
}  // namespace

const TAG_API_T* g_pApi = &m_sApi;

bool_t FwkApi_Init(const TAG_API_T* pApiPtr)
{
    if (pApiPtr == nullptr) {
        return false;
    }
    g_pApi = pApiPtr;
    return true;
}

void FwkApi_DummyCall() {}
