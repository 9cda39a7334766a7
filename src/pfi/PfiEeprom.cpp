/*
 * Holds the 512 EEPROM bytes in memory and mirrors them to one file through PfiVmm, whose file
 * stamp records what was last read or written. Both public halves take addresses 0-255: the system
 * half maps onto bytes 0-255 and the user half onto 256-511. Every set that changes a byte
 * rewrites the whole file.
 */
#include "PfiEeprom.h"

#include "FwkTrace.h"
#include "PfiVmm.h"
#include "VmmSeg.h"

#include <cstring>

namespace {

constexpr const char* g_csFileName = "Mem_KnxEe.json";
constexpr std::uint16_t g_cnHalf = 256;

std::uint8_t m_pEeprom[VMM_EEPROM_SIZE];
PfiVmm_FileStamp m_sFile;

// Every change is written at once; so is an unchanged byte while the last write failed.
bool_t PfiEeprom_Set(std::uint16_t nIndex, std::uint8_t nValue)
{
    // An equal byte is skipped only while the last write succeeded, so after a failed write the
    // next set of any byte tries the file again.
    if (m_pEeprom[nIndex] == nValue && !PfiVmm_WriteFailed(m_sFile)) {
        return true;
    }
    m_pEeprom[nIndex] = nValue;
    return PfiEeprom_WriteMemFile();
}

}  // namespace

bool_t PfiEeprom_Init()
{
    // Every change is written (or queued) at once, so an unchanged file is what the store holds.
    if (PfiVmm_IsFile(g_csFileName, m_sFile)) {
        return true;
    }
    // Defaults first, so whatever the read leaves unwritten holds the segment's values.
    std::memcpy(m_pEeprom, g_cVmmSegNvRam, sizeof m_pEeprom);
    // Only eFAILURE counts as failure; any other result of the read is accepted.
    return PfiVmm_Read(g_csFileName, m_pEeprom, sizeof m_pEeprom, &m_sFile) != eFAILURE;
}

bool_t PfiEeprom_CleanUp() { return true; }

bool_t PfiEeprom_WriteMemFile()
{
    return PfiVmm_WriteFile(g_csFileName, m_pEeprom, 0, sizeof m_pEeprom, &m_sFile);
}

bool_t PfiEeprom_GetByte(std::uint16_t nEeAddr, std::uint8_t* pnValue)
{
    if (nEeAddr >= g_cnHalf) {
        FwkTrace_Printf(stderr, "%s", "PfiEeprom_GetByte, nEeAddr out of range");
        return false;
    }
    *pnValue = m_pEeprom[g_cnHalf + nEeAddr];
    return true;
}

bool_t PfiEeprom_SetByte(std::uint16_t nEeAddr, std::uint8_t nValue)
{
    if (nEeAddr >= g_cnHalf) {
        FwkTrace_Printf(stderr, "%s", "PfiEeprom_SetByte, nEeAddr out of range");
        return false;
    }
    // At most 255 + 256 = 511, which fits the array and the cast.
    return PfiEeprom_Set(static_cast<std::uint16_t>(g_cnHalf + nEeAddr), nValue);
}

bool_t PfiEeprom_GetByteSystem(std::uint16_t nEeAddr, std::uint8_t* pnValue)
{
    if (nEeAddr >= g_cnHalf) {
        FwkTrace_Printf(stderr, "%s", "PfiEeprom_GetByteSystem, nEeAddr out of range");
        return false;
    }
    *pnValue = m_pEeprom[nEeAddr];
    return true;
}

bool_t PfiEeprom_SetByteSystem(std::uint16_t nEeAddr, std::uint8_t nValue)
{
    if (nEeAddr >= g_cnHalf) {
        FwkTrace_Printf(stderr, "%s", "PfiEeprom_SetByteSystem, nEeAddr out of range");
        return false;
    }
    return PfiEeprom_Set(nEeAddr, nValue);
}
