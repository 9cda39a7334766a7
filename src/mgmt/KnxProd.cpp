#include "KnxProd.h"

#include "FwkTrace.h"
#include "KnxMem.h"
#include "KnxPropCore.h"

namespace {

bool_t m_bProdMode = false;
vmmref_t m_nRefStart = 0;
vmmref_t m_nRefEnd = 0;

}  // namespace

bool_t KnxProd_IsProdModeAccessible(vmmref_t nRef, std::uint32_t nSize)
{
    if (!m_bProdMode) {
        return false;
    }
    // 64-bit sums: a window reaching 0xFFFFFFFF must not wrap.
    const std::uint64_t nLast = static_cast<std::uint64_t>(nRef) + nSize - (nSize > 0 ? 1 : 0);
    if (nRef < m_nRefStart || nLast > m_nRefEnd) {
        FwkTrace_Printf(stderr, "%s", "KnxProd_IsProdModeAccessible() REF out of range\n");
        return false;
    }
    return true;
}

void KnxProd_EnableProdMode(vmmref_t nRefStart, vmmref_t nRefEnd)
{
    m_nRefStart = nRefStart;
    m_nRefEnd = nRefEnd;
    m_bProdMode = true;
}

void KnxProd_DisableProdMode()
{
    KnxMem_WriteComplete();
    m_bProdMode = false;
}

// The keyed production function is being built; until then it fails.
bool_t KnxProd_OnFnctProduction(TAG_PROP_REQ* pPropReq)
{
    pPropReq->nReturnCode = 1;
    pPropReq->nDataLengthOut = 0;
    return false;
}
