/*
 * Lends one static RAM buffer of VMM_RAM_SIZE bytes to one module at a time, and records the owner
 * in a single module id byte. The value 0xFF in that byte means the buffer is free. PfiRam_Alloc
 * only succeeds while the buffer is free. PfiRam_Release only succeeds when called with the id
 * that allocated it.
 */
#include "PfiRam.h"

#include "FwkTrace.h"
#include "VmmSeg.h"

namespace {

constexpr std::uint8_t g_cnFree = 0xFF;

std::uint8_t prw_seg_ram[VMM_RAM_SIZE];
std::uint8_t m_nAllocModuleId = g_cnFree;

}  // namespace

std::uint8_t* PfiRam_Alloc(std::uint8_t nModuleId, std::uint32_t nSize)
{
    if (m_nAllocModuleId != g_cnFree) {
        FwkTrace_Printf(stderr, "PfiRam_Alloc() memory allocated by module: 0x%02X\n", m_nAllocModuleId);
        return nullptr;
    }
    // nSize only bounds the request; the caller always gets the start of the whole buffer.
    if (nSize > VMM_RAM_SIZE) {
        FwkTrace_Printf(stderr, "%s", "PfiRam_Alloc() size out of range\n");
        return nullptr;
    }
    m_nAllocModuleId = nModuleId;
    return prw_seg_ram;
}

bool_t PfiRam_Release(std::uint8_t nModuleId)
{
    // Refuses a release while the buffer is free, and refuses one from a module other than the
    // owner, so ownership cannot pass silently.
    if (m_nAllocModuleId == g_cnFree || m_nAllocModuleId != nModuleId) {
        FwkTrace_Printf(stderr, "%s", "PfiRam_Release() failed\n");
        return false;
    }
    m_nAllocModuleId = g_cnFree;
    return true;
}
