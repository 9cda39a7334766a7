#include "PfiRw.h"

#include "FwkTrace.h"
#include "PfiEeprom.h"
#include "PfiRo.h"
#include "PfiVmm.h"
#include "VmmSeg.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

constexpr const char* g_csFileName = "Mem_KnxRw.json";
constexpr int g_cnExitOutOfMemory = 63;

std::uint8_t prw_seg_rw_usr[VMM_RW_USR_SIZE];
std::uint8_t prw_seg_rw_sys[VMM_RW_SYS_SIZE];
bool_t m_bRwChanged = false;
bool_t m_bImageLoaded = false;
PfiVmm_FileStamp m_sFile;

// Segment bytes for a range; the range lies within one segment (the generic layer keeps it so).
std::uint8_t* PfiRw_Locate(vmmref_t nRef, std::uint32_t nSize)
{
    if (nRef < VMM_RW_USR_FIRST || nSize > VMM_RW_SYS_END - nRef) {
        return nullptr;
    }
    if (nRef < VMM_RW_SYS_FIRST) {
        if (nSize > VMM_RW_USR_END - nRef) {
            return nullptr;
        }
        return prw_seg_rw_usr + (nRef - VMM_RW_USR_FIRST);
    }
    return prw_seg_rw_sys + (nRef - VMM_RW_SYS_FIRST);
}

// The out-of-range message: the system's own text, whose labels carry no values and no line end.
void TraceOutOfRange(const char* sText, const char* sRefLabel)
{
    FwkTrace_Printf(stderr, "%s", sText);
    FwkTrace_Printf(stderr, "%s", sRefLabel);
    FwkTrace_Printf(stderr, "%s", " nSize = ");
}

std::uint8_t* PfiRw_AllocImage()
{
    std::uint8_t* pImage = new (std::nothrow) std::uint8_t[VMM_RW_SIZE];
    if (pImage == nullptr) {
        FwkTrace_Printf(stderr, "%s", "Failure: Out of memory\n");
        std::exit(g_cnExitOutOfMemory);
    }
    return pImage;
}

// The segments from the image file, or the defaults where there is none or it is invalid.
bool_t PfiRw_Load()
{
    std::memcpy(prw_seg_rw_usr, g_cVmmSegRwUser, sizeof prw_seg_rw_usr);
    std::memcpy(prw_seg_rw_sys, g_cVmmSegRwSys, sizeof prw_seg_rw_sys);
    std::uint8_t* pImage = PfiRw_AllocImage();
    const PfiVmm_ReadResult eResult = PfiVmm_Read(g_csFileName, pImage, VMM_RW_SIZE, &m_sFile);
    m_bImageLoaded = eResult == eOK;
    if (eResult == eOK) {
        std::memcpy(prw_seg_rw_usr, pImage, VMM_RW_USR_SIZE);
        std::memcpy(prw_seg_rw_sys, pImage + VMM_RW_USR_SIZE, VMM_RW_SYS_SIZE);
    }
    delete[] pImage;
    return eResult != eFAILURE;
}

}  // namespace

bool_t PfiRw_Init()
{
    bool_t bStatus = true;
    // A soft start after a write-back finds the segments holding what the file holds.
    if (m_bRwChanged || !PfiVmm_IsFile(g_csFileName, m_sFile)) {
        bStatus = PfiRw_Load();
    }
    m_bRwChanged = false;
    bStatus &= PfiEeprom_Init();
    bStatus &= PfiEeprom_CleanUp();
    return bStatus;
}

bool_t PfiRw_ImageLoaded() { return m_bImageLoaded; }

bool_t PfiRw_ReadArea(vmmref_t nRwRef, std::uint8_t* pData, std::uint32_t nSize)
{
    const std::uint8_t* pSrc = PfiRw_Locate(nRwRef, nSize);
    if (pSrc == nullptr) {
        TraceOutOfRange("PfiRw_ReadArea(): Ref. out of range\n", " nRwRef = 0x");
        return false;
    }
    std::memcpy(pData, pSrc, nSize);
    return true;
}

bool_t PfiRw_WriteArea(vmmref_t nRwRef, const std::uint8_t* pData, std::uint32_t nSize, bool_t* pbChanged)
{
    std::uint8_t* pDest = PfiRw_Locate(nRwRef, nSize);
    if (pDest == nullptr) {
        TraceOutOfRange("PfiRw_WriteArea(): Ref. out of range\n", " nRwRef = 0x");
        return false;
    }
    const bool_t bChanged = std::memcmp(pDest, pData, nSize) != 0;
    if (bChanged) {
        std::memmove(pDest, pData, nSize);
        m_bRwChanged = true;
    }
    if (pbChanged != nullptr) {
        *pbChanged = bChanged;
    }
    return true;
}

bool_t PfiRw_MemSet(vmmref_t nRef, std::uint8_t nFill, std::uint32_t nSize, bool_t* pbChanged)
{
    std::uint8_t* pDest = PfiRw_Locate(nRef, nSize);
    if (pDest == nullptr) {
        TraceOutOfRange("PfiRw_MemSet(): Ref. out of range\n", " nRef = 0x");
        return false;
    }
    const bool_t bChanged = std::any_of(pDest, pDest + nSize, [nFill](std::uint8_t n) { return n != nFill; });
    if (bChanged) {
        std::memset(pDest, nFill, nSize);
        m_bRwChanged = true;
    }
    if (pbChanged != nullptr) {
        *pbChanged = bChanged;
    }
    return true;
}

const std::uint8_t* PfiRw_GetPointer(vmmref_t nRwRef, std::uint32_t nSize)
{
    return PfiRw_Locate(nRwRef, nSize);
}

bool_t PfiRw_WriteComplete()
{
    // The RO image goes with every write-back; a failure keeps its flag for the next one.
    bool_t bStatus = PfiRo_WriteComplete();
    // Handed over, the changes are the file's: a write that fails marks the stamp instead.
    if (m_bRwChanged || PfiVmm_WriteFailed(m_sFile)) {
        m_bRwChanged = false;
        if (PfiVmm_WriteFile(g_csFileName, {{prw_seg_rw_usr, VMM_RW_USR_SIZE}, {prw_seg_rw_sys, VMM_RW_SYS_SIZE}},
                             VMM_RW_USR_FIRST, &m_sFile)) {
            m_bImageLoaded = true;
        } else {
            FwkTrace_Printf(stderr, "%s", "PfiRw_WriteComplete(): Writing Json file failed\n");
            bStatus = false;
        }
    }
    return bStatus;
}

bool_t PfiRw_SavePendingData() { return true; }

std::uint8_t PfiRw_GetStatus()
{
    std::uint8_t nStatus = 0;
    if (!PfiEeprom_GetByteSystem(0, &nStatus)) {
        return 0;
    }
    return nStatus == 0xFF ? PFI_RW_STATUS_NONE : nStatus;
}

bool_t PfiRw_SetStatus(std::uint8_t nStatus)
{
    if (!PfiEeprom_SetByteSystem(0, nStatus)) {
        FwkTrace_Printf(stderr, "%s", "PfiRw_SetStatus() failed...\n");
        return false;
    }
    return true;
}
