/*
 * Forwards the stack's medium calls through one table of link functions that KnxMDis_Connect
 * copies in. Until then, an unconnected table answers as a closed medium that cannot send. Before
 * each write, the RF additional-information block is stamped into the message, and the link's
 * result is folded onto the three write codes. The address checks compare against the stored
 * individual address, the group table and the domain address.
 */
#include "KnxMDis.h"

#include "FwkPwrMgm.h"
#include "FwkTrace.h"
#include "KnxMem.h"
#include "KnxMsg.h"
#include "KnxTbl.h"

#include <cstring>

namespace {

// System-memory byte read by KnxMDis_Init; any nonzero value turns the retransmitter mode on.
constexpr vmmref_t REF_RF_RETRANSMITTER = 0x2341E;

void Trace(const char* sText) { FwkTrace_Printf(stderr, "%s", sText); }

bool_t No() { return false; }
bool_t Yes() { return true; }
// Fields follow the order of TAG_KNX_MEDIUM. In this table no open begins or completes, a close
// succeeds, reads find nothing and writes fail. The medium reports itself idle with a sound buffer
// but no free send buffer.
constexpr TAG_KNX_MEDIUM g_csUnconnected = {
    [](std::uint8_t) -> bool_t { return false; },
    [](std::uint8_t) -> bool_t { return false; },
    []() -> std::uint8_t { return MDIS_OPEN_NONE; },
    No,
    Yes,
    [](bool_t) -> bool_t { return false; },
    [](std::uint8_t*) -> bool_t { return false; },
    [](const std::uint8_t*) -> std::uint8_t { return MDIS_WRITE_ERROR; },
    No,
    Yes,
    No,
    Yes,
    No,
    No,
};
TAG_KNX_MEDIUM m_sMedium = g_csUnconnected;

// The RF block every outgoing frame carries, whatever the message held before: the stick fills
// in what goes on air.
void WriteRfAddInfo(std::uint8_t* pBuffer)
{
    pBuffer[KNXMSG_POS_MEDIUM] = KNXMSG_MEDIUM_RF;
    pBuffer[KNXMSG_POS_ADDINFO_LEN] = KNXMSG_ADDINFO_RF_LEN;
    pBuffer[KNXMSG_POS_ADDINFO_TYPE] = KNXMSG_ADDINFO_RF_TYPE;
    pBuffer[KNXMSG_POS_ADDINFO_BLKLEN] = KNXMSG_ADDINFO_RF_BLKLEN;
    pBuffer[KNXMSG_POS_RF_INFO] = 0;
    std::memset(pBuffer + KNXMSG_POS_SN_DOA, 0, KNXMSG_SN_DOA_SIZE);
    pBuffer[KNXMSG_POS_LFN] = 0xFF;
}

}  // namespace

// The table is copied by value; KnxMDis_Init opens through whatever table is in place when it
// runs, so connecting must come first.
void KnxMDis_Connect(const TAG_KNX_MEDIUM& sMedium) { m_sMedium = sMedium; }

bool_t KnxMDis_Init()
{
    const bool_t bOpened = m_sMedium.pfnBeginOpen(0);
    std::uint8_t nRetransmitter = 0;
    // When this read fails, the open has already begun, but false is returned anyway.
    if (!KnxMem_ReadByte(REF_RF_RETRANSMITTER, &nRetransmitter)) {
        Trace("KnxStack_Init() Can't read retransmitter flag!\n");
        return false;
    }
    m_sMedium.pfnSetRetransMode(nRetransmitter != 0);
    return bOpened;
}

std::uint8_t KnxMDis_FinishOpen() { return m_sMedium.pfnFinishOpen(); }
bool_t KnxMDis_IsOpening() { return m_sMedium.pfnIsOpening(); }

bool_t KnxMDis_Read(std::uint8_t* pBuffer) { return m_sMedium.pfnRead(pBuffer); }

std::uint8_t KnxMDis_Write(std::uint8_t* pBuffer)
{
    // Overwrites bytes 2 to 12 and the medium tag at byte 76. The frame from control field 1
    // onward is left as it is.
    WriteRfAddInfo(pBuffer);
    const std::uint8_t nResult = m_sMedium.pfnWrite(pBuffer);
    switch (nResult) {
        case MDIS_WRITE_DONE:
        case MDIS_WRITE_BUSY:
            return nResult;
        case MDIS_WRITE_ERROR:
            Trace("KnxMDis_Write: LL write error\n");
            return MDIS_WRITE_ERROR;
        // Any other value from the link counts as a write error.
        default:
            Trace("KnxMDis_Write: Unep. result\n");
            return MDIS_WRITE_ERROR;
    }
}

bool_t KnxMDis_Suspend() { return m_sMedium.pfnClose(); }
bool_t KnxMDis_Resume() { return m_sMedium.pfnOpen(0); }
bool_t KnxMDis_IsIdle() { return m_sMedium.pfnIsIdle(); }
bool_t KnxMDis_IsSendBufferFree() { return m_sMedium.pfnIsSendBufferFree(); }
std::uint8_t KnxMDis_GetConnState() { return m_sMedium.pfnIsOpen() ? 1 : 0; }

bool_t KnxMDis_CheckBuffer()
{
    if (!m_sMedium.pfnCheckBuffer()) {
        Trace("KnxRfStack_Check: Buffer Check failed\n");
        return false;
    }
    return true;
}

bool_t KnxMDis_WasTraffic() { return m_sMedium.pfnWasTraffic(); }
bool_t KnxMDis_WasError() { return m_sMedium.pfnWasError(); }

bool_t KnxMDis_IsIndAddressed(std::uint8_t, std::uint16_t nIndAddr)
{
    // Only a match retriggers the suspend timer. The medium argument is ignored here and in the
    // other address checks.
    if (nIndAddr != KnxMem_GetIndAddr()) {
        return false;
    }
    FwkPwrMgm_RetriggerSuspendTimer();
    return true;
}

bool_t KnxMDis_IsGroupAddressed(std::uint8_t, std::uint16_t nGroupAddr) { return KnxTbl_GetConnNo(nGroupAddr) != 0; }

bool_t KnxMDis_IsDomainAddressed(std::uint8_t, const std::uint8_t* pDoAddr) { return KnxMem_IsDomainAddr(pDoAddr); }

bool_t KnxMDis_IsLteAddressed(std::uint8_t, std::uint16_t, std::uint8_t)
{
    Trace("KnxMDis_IsLteAddressed(): Ignore LTE / res. EFF\n");
    return false;
}

bool_t KnxMDis_ShallAckAnyway() { return false; }
bool_t KnxMDis_IsRepetitionAccepted() { return false; }
