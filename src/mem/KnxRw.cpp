#include "KnxRw.h"

#include "FwkPwrMgm.h"
#include "FwkTm.h"
#include "FwkTrace.h"
#include "PfiRw.h"
#include "PfiVmm.h"

namespace {

// Seconds without writes after which the image is written back (more than 2 whole seconds).
constexpr std::uint32_t g_cnWriteBackDelaySec = 2;

bool_t m_bIsDirty = false;
std::uint32_t m_nTimestamp = 0;

void KnxRw_MarkDirty()
{
    if (!m_bIsDirty) {
        m_bIsDirty = true;
        PfiRw_SetStatus(PFI_RW_STATUS_CHANGED);
    }
    m_nTimestamp = FwkTm_GetTimeSec();
}

// Only a write that changed a byte makes the memory differ from its image on disk; a refused
// one marks it as every write once did.
bool_t KnxRw_Written(bool_t bOk, bool_t bChanged)
{
    if (bChanged || !bOk) {
        KnxRw_MarkDirty();
    }
    return bOk;
}

// The write-back runs once more than its delay has passed without writes.
std::uint32_t MsUntilDue()
{
    return m_bIsDirty ? FwkTm_GetMsUntilSec(m_nTimestamp + g_cnWriteBackDelaySec + 1) : FWK_NOT_DUE;
}

// The image on disk is stale: say so in the status byte, keep the changes pending and try
// again after the next delay rather than on every pass.
void KnxRw_WriteFailed()
{
    if (!PfiRw_SetStatus(PFI_RW_STATUS_FAILED)) {
        FwkTrace_Printf(stderr, "%s", "Error writing page!\n");
    }
    m_bIsDirty = true;
    m_nTimestamp = FwkTm_GetTimeSec();
}

// A failure the image writer reported since the last ask is handled as a failed write-back.
bool_t KnxRw_TakeWriterFailure()
{
    if (!PfiVmm_TakeWriteFailure()) {
        return false;
    }
    KnxRw_WriteFailed();
    return true;
}

}  // namespace

bool_t KnxRw_Init()
{
    // A write the image writer could not finish waits for the next pass.
    FwkPwrMgm_RegisterWork({"the memory write-back", PfiVmm_HasWriteFailure, MsUntilDue});
    m_bIsDirty = false;
    m_nTimestamp = FwkTm_GetTimeSec();
    return PfiRw_Init();
}

bool_t KnxRw_ReadByte(vmmref_t nRef, std::uint8_t* pnByte)
{
    return PfiRw_ReadArea(nRef, pnByte, 1);
}

bool_t KnxRw_ReadArea(vmmref_t nRef, std::uint8_t* pData, std::uint32_t nSize)
{
    return PfiRw_ReadArea(nRef, pData, nSize);
}

bool_t KnxRw_WriteByte(vmmref_t nRef, std::uint8_t nByte)
{
    return KnxRw_WriteArea(nRef, &nByte, 1);
}

bool_t KnxRw_WriteArea(vmmref_t nRef, const std::uint8_t* pData, std::uint32_t nSize)
{
    bool_t bChanged = false;
    const bool_t bOk = PfiRw_WriteArea(nRef, pData, nSize, &bChanged);
    return KnxRw_Written(bOk, bChanged);
}

bool_t KnxRw_MemSet(vmmref_t nRef, std::uint8_t nFill, std::uint32_t nSize)
{
    bool_t bChanged = false;
    const bool_t bOk = PfiRw_MemSet(nRef, nFill, nSize, &bChanged);
    return KnxRw_Written(bOk, bChanged);
}

void KnxRw_Process()
{
    KnxRw_TakeWriterFailure();
    if (m_bIsDirty && FwkTm_GetDelaySec(m_nTimestamp) > g_cnWriteBackDelaySec) {
        KnxRw_WriteComplete();
    }
}

bool_t KnxRw_WriteComplete()
{
    // A failure the writer reported is taken first: the writes then go to disk again.
    KnxRw_TakeWriterFailure();
    if (!PfiRw_WriteComplete()) {
        KnxRw_WriteFailed();
        return false;
    }
    m_bIsDirty = false;
    if (!PfiRw_SetStatus(PFI_RW_STATUS_SAVED)) {
        FwkTrace_Printf(stderr, "%s", "Error writing page status (ok)\n");
        return false;
    }
    return true;
}

bool_t KnxRw_Flush()
{
    const bool_t bOk = KnxRw_WriteComplete();
    PfiVmm_WaitWrites();
    return !KnxRw_TakeWriterFailure() && bOk;
}

bool_t KnxRw_IsDirty() { return m_bIsDirty; }

std::uint8_t KnxRw_GetStatus() { return PfiRw_GetStatus(); }

bool_t KnxRw_SavePendingData() { return PfiRw_SavePendingData(); }
