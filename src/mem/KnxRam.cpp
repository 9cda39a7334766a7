/*
 * Holds the RAM segment in one buffer taken from the platform under KNX_RAM_MODULE_ID and cleared
 * at each init. Every read, write and pointer request maps a reference into that buffer through
 * KnxRam_Locate, which checks the whole range. KnxRam_Init must succeed before any access.
 * KnxRam_Close gives the buffer back and nulls the pointer, so later accesses fail with a trace
 * instead of touching released memory.
 */
#include "KnxRam.h"

#include "FwkTrace.h"
#include "PfiRam.h"
#include "VmmSeg.h"

#include <cstring>

namespace {

// Null before a successful KnxRam_Init and again after KnxRam_Close; while null, KnxRam_Locate
// refuses every access.
std::uint8_t* m_pKnxRam = nullptr;

// Segment bytes of a range, or null after the operation's own trace.
std::uint8_t* KnxRam_Locate(const char* sOperation, vmmref_t nRef, std::uint32_t nSize)
{
    if (m_pKnxRam == nullptr) {
        FwkTrace_Printf(stderr, "%s() RAM not allocated for VM!\n", sOperation);
        return nullptr;
    }
    // The size is checked against the room left after nRef rather than by adding it to nRef, so a
    // huge nSize cannot wrap around. A reference one below VMM_RAM_END passes with nSize 1 and
    // fails with nSize 2; nSize 0 at a valid reference passes.
    if (nRef < VMM_RAM_FIRST || nRef >= VMM_RAM_END || nSize > VMM_RAM_END - nRef) {
        FwkTrace_Printf(stderr, "%s() Ref out of range!\n", sOperation);
        return nullptr;
    }
    return m_pKnxRam + (nRef - VMM_RAM_FIRST);
}

}  // namespace

bool_t KnxRam_Init()
{
    // A repeated init keeps the buffer it already holds instead of allocating again, but still
    // clears it below.
    if (m_pKnxRam == nullptr) {
        m_pKnxRam = PfiRam_Alloc(KNX_RAM_MODULE_ID, VMM_RAM_SIZE);
    }
    if (m_pKnxRam == nullptr) {
        FwkTrace_Printf(stderr, "%s", "KnxRam_Init() RAM not available VM!\n");
        return false;
    }
    std::memset(m_pKnxRam, 0, VMM_RAM_SIZE);
    return true;
}

void KnxRam_Close()
{
    if (m_pKnxRam != nullptr) {
        PfiRam_Release(KNX_RAM_MODULE_ID);
        m_pKnxRam = nullptr;
    }
}

bool_t KnxRam_ReadByte(vmmref_t nRef, std::uint8_t* pnByte)
{
    const std::uint8_t* p = KnxRam_Locate("KnxRam_ReadByte", nRef, 1);
    if (p == nullptr) {
        return false;
    }
    *pnByte = *p;
    return true;
}

bool_t KnxRam_ReadArea(vmmref_t nRef, std::uint8_t* pData, std::uint32_t nSize)
{
    const std::uint8_t* p = KnxRam_Locate("KnxRam_ReadArea", nRef, nSize);
    if (p == nullptr) {
        return false;
    }
    std::memcpy(pData, p, nSize);
    return true;
}

bool_t KnxRam_WriteByte(vmmref_t nRef, std::uint8_t nByte)
{
    std::uint8_t* p = KnxRam_Locate("KnxRam_WriteByte", nRef, 1);
    if (p == nullptr) {
        return false;
    }
    *p = nByte;
    return true;
}

bool_t KnxRam_WriteArea(vmmref_t nRef, const std::uint8_t* pData, std::uint32_t nSize)
{
    std::uint8_t* p = KnxRam_Locate("KnxRam_WriteArea", nRef, nSize);
    if (p == nullptr) {
        return false;
    }
    // memmove, so a source that overlaps the segment, such as a pointer from KnxRam_GetPointer, is
    // copied correctly.
    std::memmove(p, pData, nSize);
    return true;
}

// A direct pointer, given only when the whole nSize range fits; it stays usable until
// KnxRam_Close.
std::uint8_t* KnxRam_GetPointer(vmmref_t nRef, std::uint32_t nSize)
{
    return KnxRam_Locate("KnxRam_GetPointer", nRef, nSize);
}
