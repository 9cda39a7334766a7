/*
 * Passes frames between the host side (KnxIpInt) and the local stack. Each pass runs
 * KnxIpGen_Process, then serves either the up direction (stack to host) or the down direction
 * (host to stack), alternating, and then reports changes of the KNX connection state. The up
 * buffer holds one frame for the host. The down buffer holds one frame read from the host, which
 * KnxHDis_CheckLengthInfo validates and KnxHDis_AdjustAddInfoForStack reshapes before it is
 * dispatched. The communication flags decide which frame kinds pass; with the TLL flag the
 * transport layer is locked to the host, and T_Data frames wait in the down buffer for
 * KnxHDis_ReadTllData.
 */
#include "KnxHDis.h"

#include "FwkPwrMgm.h"
#include "FwkTm.h"
#include "FwkTrace.h"
#include "IpMsg.h"
#include "IpStack.h"
#include "KnxIpGen.h"
#include "KnxIpInt.h"
#include "KnxMDis.h"
#include "KnxMsg.h"
#include "KnxPrg.h"
#include "KnxPropEmi.h"
#include "KnxTlc.h"

#include <array>
#include <cstring>

namespace {

// Returned by KnxHDis_GetCommMode when the current flags match no row of g_cpModeOfFlags.
constexpr std::uint8_t HDIS_MODE_INCONSISTENT = 248;
// An up frame still waiting after more than this many ms, counted across up passes, is dropped; up
// passes come only every second process pass.
constexpr std::uint32_t HDIS_UP_STUCK_MS = 1000;
// The same limit for a frame that stays in the down buffer.
constexpr std::uint32_t HDIS_DN_STUCK_MS = 2000;
// Host frames with control fields: no more than this may be long before the RF slot is added.
constexpr std::uint8_t HDIS_MAX_LEN_FOR_RF_SLOT = 68;
// L_Data, T_Data and property write or command frames from the host must be shorter than this
// (KnxHDis_CheckLengthInfo).
constexpr std::uint8_t HDIS_MAX_LEN = 78;
// GetAddInfoType returns these two values besides a real block type: no additional info, or more
// than one block.
constexpr std::uint8_t ADDINFO_NONE = 0;
constexpr std::uint8_t ADDINFO_MIXED = 255;

// Pairs a flag set with a mode number; the two tables look it up in opposite directions.
struct TAG_MODE_OF_FLAGS {
    std::uint8_t nFlags;
    std::uint8_t nMode;
};
// Looked up by exact flag equality, first match wins. For example, TLL alone reports mode 6, while
// TLL with LL still reports 0; flags 0 report 255 through the last row.
constexpr TAG_MODE_OF_FLAGS g_cpModeOfFlags[] = {
    {HDIS_FLAG_LL, 0},
    {HDIS_FLAG_LL | HDIS_FLAG_TLL, 0},
    {HDIS_FLAG_DPSV | HDIS_FLAG_LL, 0},
    {HDIS_FLAG_DPSV | HDIS_FLAG_LL | HDIS_FLAG_TLL, 0},
    {HDIS_FLAG_BM, 1},
    {HDIS_FLAG_BM | HDIS_FLAG_TLL, 1},
    {HDIS_FLAG_RAW, 2},
    {HDIS_FLAG_RAW | HDIS_FLAG_TLL, 2},
    {HDIS_FLAG_TLL, 6},
    {HDIS_FLAG_DPSV, 240},
    {HDIS_FLAG_DPSV | HDIS_FLAG_TLL, 240},
    {0x00, 255},
};

// Flags a mode asks for.
constexpr TAG_MODE_OF_FLAGS g_cpFlagsOfMode[] = {
    {HDIS_FLAG_LL, 0}, {HDIS_FLAG_BM, 1}, {HDIS_FLAG_RAW, 2}, {HDIS_FLAG_TLL, 6}, {HDIS_FLAG_DPSV, 240}, {0x00, 255},
};

// What a flag set needs from the medium, and what a refusal answers.
struct TAG_FLAGS_ROW {
    // Matched exactly against the requested flags.
    std::uint8_t nFlags;
    // Medium mode handed to ForwardCommMode; only 0 is accepted there, so rows with 1, 2 or 255
    // always end in their error.
    std::uint8_t nLlMode;
    // Returned by KnxHDis_SetCommFlags when the medium refuses.
    std::uint8_t nError;
    const char* sMessage;
};
// Searched by exact flag value. Flag sets not listed here are answered HDIS_E_UNSUPPORTED before
// the medium is asked.
constexpr TAG_FLAGS_ROW g_cpFlagsRows[] = {
    {0x00, 255, HDIS_E_FAILED, "KnxHDis_SetCommFlags(): NONE failed\n"},
    {0x01, 0, HDIS_E_FAILED, "KnxHDis_SetCommFlags(): LL failed\n"},
    {0x09, 0, HDIS_E_FAILED, "KnxHDis_SetCommFlags(): LL failed\n"},
    {0x02, 1, HDIS_E_UNSUPPORTED, "KnxHDis_SetCommFlags(): BM failed\n"},
    {0x0A, 1, HDIS_E_UNSUPPORTED, "KnxHDis_SetCommFlags(): BM failed\n"},
    {0x04, 2, HDIS_E_UNSUPPORTED, "KnxHDis_SetCommFlags(): RAW failed\n"},
    {0x0C, 2, HDIS_E_UNSUPPORTED, "KnxHDis_SetCommFlags(): RAW failed\n"},
    {0x80, 255, HDIS_E_UNSUPPORTED, "KnxHDis_SetCommFlags(): DPSV failed\n"},
    {0x88, 255, HDIS_E_UNSUPPORTED, "KnxHDis_SetCommFlags(): DPSV failed\n"},
    {0x81, 0, HDIS_E_FAILED, "KnxHDis_SetCommFlags(): LL failed\n"},
    {0x89, 0, HDIS_E_FAILED, "KnxHDis_SetCommFlags(): LL failed\n"},
};

// Changed only by a successful KnxHDis_SetCommFlags, and cleared to 0 by ResetHost.
std::uint8_t m_nHDisCommFlags = HDIS_FLAG_LL;
// Free when byte 0, the frame length, is 0. Byte 1 is the message code, byte 2 the additional-info
// length.
std::array<std::uint8_t, KNXMSG_SIZE> m_pHDisUpBuffer{};
// Holds a frame read from the host, or a T_Data confirmation parked by KnxHDis_WriteTllData.
std::array<std::uint8_t, HDIS_DN_BUFFER_SIZE> m_pHDisDnBuffer{};
// Latest object-server frame from the host, kept until KnxHDis_ReadDpsv; a newer one overwrites an
// unread one.
std::array<std::uint8_t, HDIS_DN_BUFFER_SIZE> m_pDpsvDnBuffer{};
// Flipped every pass; false after ResetHost, so the down direction is served first.
bool_t m_bServeUpNext = false;
// Set when a frame is still in the up buffer after an up pass; m_nUpStuckSinceMs then holds the
// time of that first pass.
bool_t m_bUpWaiting = false;
// Down-direction counterpart of m_bUpWaiting and m_nUpStuckSinceMs.
bool_t m_bDnWaiting = false;
std::uint32_t m_nUpStuckSinceMs = 0;
std::uint32_t m_nDnStuckSinceMs = 0;
// Last KNX connection state reported to the KNXnet/IP side; 3 = none yet.
std::uint8_t m_nLastConnState = 3;

void Trace(const char* sText) { FwkTrace_Printf(stderr, "%s", sText); }
// Only the length byte marks a buffer free; Free leaves the other bytes as they were.
bool IsFree(const std::uint8_t* p) { return p[0] == 0; }
void Free(std::uint8_t* p) { p[0] = 0; }

// The RF link serves the data link layer only.
bool ForwardCommMode(std::uint8_t nLlMode)
{
    // Any mode but 0 is refused, including the 255 that the TLL-only path passes.
    if (nLlMode != 0) {
        Trace("KnxHDis_ForwardCommMode(): Invalid comm. mode\n");
        return false;
    }
    return true;
}

// 0x89 and 0x94 leave the stack's fixed layout: the reserved slot goes.
std::uint8_t WriteToHost(std::uint8_t* pBuffer)
{
    const std::uint8_t nCode = pBuffer[1];
    if (nCode == MC_T_DATA_CONNECTED_IND || nCode == MC_T_DATA_INDIVIDUAL_IND) {
        // The length must cover the base size before the slot is subtracted; otherwise the
        // unsigned length would wrap.
        if (pBuffer[0] < KNXMSG_LEN_BASE) {
            Trace("KnxHDis_WriteToHost(): Frame too short\n");
            return HDIS_WRITE_ERROR;
        }
        pBuffer[0] = static_cast<std::uint8_t>(pBuffer[0] - KNXMSG_ADDINFO_RF_LEN);
        // The control fields and all bytes behind them move down to byte 3, over the reserved
        // slot, and the length shrinks by the slot size.
        std::memmove(pBuffer + 3, pBuffer + KNXMSG_POS_CTRL1, KNXMSG_SIZE - KNXMSG_POS_CTRL1);
    }
    // HDIS_WRITE_BUSY means the host took nothing, and the caller may offer the frame again.
    return KnxIpInt_Write(pBuffer);
}

std::uint8_t GetAddInfoType(const std::uint8_t* pBuffer)
{
    // Byte 2 is the total additional-info length. When it equals the first block's length (byte 4)
    // plus its two header bytes, there is exactly one block, and its type (byte 3) is returned.
    // For example, AIL 10 with block length 8 is one block.
    const std::uint8_t nAil = pBuffer[2];
    if (nAil == 0) {
        return ADDINFO_NONE;
    }
    if (nAil == pBuffer[4] + 2) {
        return pBuffer[3];
    }
    Trace("KnxHDis_GetAddInfoType: More than 1 add. info\n");
    return ADDINFO_MIXED;
}

// Cuts every additional-info block but the first of type nKeep out of the frame.
bool RemoveAddInfoBut(std::uint8_t* pBuffer, std::uint8_t nKeep)
{
    // The info, bytes 3 to 2+AIL, must end within the frame, bytes 1 to n.
    if (2u + pBuffer[2] > pBuffer[0]) {
        Trace("KnxHDis_RemoveAddInfoBut: Bad add. info\n");
        return false;
    }
    bool bKept = false;
    std::size_t nPos = 3;
    // The end is recomputed each turn because a removal shrinks byte 2. Each block is a type byte,
    // a length byte, then its content.
    while (nPos < 3u + pBuffer[2]) {
        const std::size_t nEnd = 3u + pBuffer[2];
        // Header and content of the block must both lie inside the additional info.
        if (nPos + 2 > nEnd || nPos + 2u + pBuffer[nPos + 1] > nEnd) {
            Trace("KnxHDis_RemoveAddInfoBut: Bad add. info\n");
            return false;
        }
        const std::uint8_t nBlock = static_cast<std::uint8_t>(pBuffer[nPos + 1] + 2);
        if (pBuffer[nPos] == nKeep) {
            // A second block of the kept type fails the frame; removals already done stay.
            if (bKept) {
                Trace("KnxHDis_RemoveAddInfoBut: Dupl. add. info\n");
                return false;
            }
            bKept = true;
            nPos += nBlock;
            continue;
        }
        // A removed block does not advance nPos, because the next block moves to nPos. Example:
        // AIL 6 with a foreign 3-byte block then a kept one. The first is cut, AIL becomes 3, the
        // kept block sits at 3 to 5, and nPos 6 ends the loop.
        Trace("KnxHDis_RemoveAddInfoBut: Removing add. info\n");
        // The frame runs from byte 1 to byte n; what follows the block moves down.
        const std::size_t nFrameEnd = 1u + pBuffer[0];
        // nFrameEnd is one past byte n, so this moves everything from behind the block to the end
        // of the frame.
        std::memmove(pBuffer + nPos, pBuffer + nPos + nBlock, nFrameEnd - (nPos + nBlock));
        pBuffer[0] = static_cast<std::uint8_t>(pBuffer[0] - nBlock);
        pBuffer[2] = static_cast<std::uint8_t>(pBuffer[2] - nBlock);
    }
    return true;
}

bool PrepareRfAddInfo(std::uint8_t* pBuffer)
{
    // Only a frame without additional info gets the slot; a host RF block is checked by the caller
    // instead.
    if (pBuffer[2] != 0) {
        Trace("KnxHDis_PrepareRfAddInfo: Add. info not empty\n");
        return false;
    }
    // Any n of 68 or more is refused, so the frame grows to at most 67 plus the slot.
    if (pBuffer[0] >= HDIS_MAX_LEN_FOR_RF_SLOT) {
        Trace("KnxHDis_PrepareRfAddInfo: Frame too long\n");
        return false;
    }
    // Bytes 3 to n move up by the slot's 10 bytes.
    std::memmove(pBuffer + KNXMSG_POS_CTRL1, pBuffer + 3, pBuffer[0] - 2u);
    // The slot is zeroed first; the following stores give it the stack's fixed RF block header and
    // LFN field.
    std::memset(pBuffer + 3, 0, KNXMSG_ADDINFO_RF_LEN);
    pBuffer[0] = static_cast<std::uint8_t>(pBuffer[0] + KNXMSG_ADDINFO_RF_LEN);
    pBuffer[KNXMSG_POS_ADDINFO_LEN] = KNXMSG_ADDINFO_RF_LEN;
    pBuffer[KNXMSG_POS_ADDINFO_TYPE] = KNXMSG_ADDINFO_RF_TYPE;
    pBuffer[KNXMSG_POS_ADDINFO_BLKLEN] = KNXMSG_ADDINFO_RF_BLKLEN;
    pBuffer[KNXMSG_POS_LFN] = 0xFF;
    return true;
}

void DispatchUpFrame()
{
    std::uint8_t* p = m_pHDisUpBuffer.data();
    if (IsFree(p)) {
        Trace("KnxHDis_DispatchUpFrame: Buffer empty\n");
        return;
    }
    // Frames of a layer the flags do not enable are dropped, as are L_Service and unknown codes;
    // management frames always pass.
    switch (p[1]) {
    case MC_L_DATA_IND:
    case MC_L_DATA_CON:
        if ((m_nHDisCommFlags & HDIS_FLAG_LL) == 0) {
            Trace("KnxHDis_DispatchUpFrame: Clear L_Data\n");
            Free(p);
            return;
        }
        break;
    case MC_L_BUSMON_IND:
        if ((m_nHDisCommFlags & HDIS_FLAG_BM) == 0) {
            Trace("KnxHDis_DispatchUpFrame: Clear L_Bm\n");
            Free(p);
            return;
        }
        break;
    case MC_L_RAW_IND:
    case MC_L_RAW_CON:
        if ((m_nHDisCommFlags & HDIS_FLAG_RAW) == 0) {
            Trace("KnxHDis_DispatchUpFrame: Clear L_Raw\n");
            Free(p);
            return;
        }
        break;
    case MC_M_RESET_IND:
    case MC_M_PROPWRITE_CON:
    case MC_M_PROPINFO_IND:
    case MC_M_FUNCPROPCOMMAND_CON:
    case MC_M_PROPREAD_CON:
        break;
    case MC_L_SERVICE_IND:
        Free(p);
        return;
    default:
        Trace("KnxHDis_DispatchUpFrame: Unexpected service code\n");
        Free(p);
        return;
    }
    // The host gets a copy: the slot removal must not change what waits here on a retry.
    std::array<std::uint8_t, KNXMSG_SIZE> pCopy = m_pHDisUpBuffer;
    // On busy the frame stays for the next up pass; done or error frees it.
    if (WriteToHost(pCopy.data()) != HDIS_WRITE_BUSY) {
        Free(p);
    }
}

void ProcessUp()
{
    // Flow: retry the waiting frame. Once the buffer is free, fetch a property response into it
    // and send it at once. If the buffer stays occupied, start or check the stuck timer.
    std::uint8_t* p = m_pHDisUpBuffer.data();
    if (!IsFree(p)) {
        DispatchUpFrame();
    }
    if (IsFree(p)) {
        m_bUpWaiting = false;
        // A response goes towards the host in the pass it is taken, not one turn later.
        if (KnxPropEmi_GetPropertyResInd(p) && !IsFree(p)) {
            DispatchUpFrame();
        }
        return;
    }
    if (!m_bUpWaiting) {
        m_bUpWaiting = true;
        m_nUpStuckSinceMs = FwkTm_GetTimeMs();
    } else if (FwkTm_GetDelayMs(m_nUpStuckSinceMs) > HDIS_UP_STUCK_MS) {
        Trace("KnxHDis_ProcessUp(): Error, clearing buffer\n");
        Free(p);
        m_bUpWaiting = false;
    }
}

void DispatchDnFrame()
{
    std::uint8_t* p = m_pHDisDnBuffer.data();
    if (IsFree(p)) {
        Trace("KnxHDis_DispatchDnFrame(): Buffer empty\n");
        return;
    }
    // T_Data and T_Connect/T_Disconnect stay in the buffer for KnxHDis_ReadTllData. If that does
    // not fetch them, ProcessDn drops them as stuck after HDIS_DN_STUCK_MS.
    switch (p[1]) {
    case MC_T_DATA_CONNECTED_REQ:
    case MC_T_DATA_INDIVIDUAL_REQ:
    case MC_T_DATA_CONNECTED_CON:  // the local management's confirmation, parked here
    case MC_T_DATA_INDIVIDUAL_CON:
        if ((m_nHDisCommFlags & HDIS_FLAG_TLL) == 0) {
            Trace("KnxHDis_DispatchDnFrame(): Unexp. T_Data\n");
            Free(p);
        }
        // Otherwise it waits for the message layer's up fetch (KnxHDis_ReadTllData).
        break;
    case 0x43:  // T_Connect.req
    case 0x44:  // T_Disconnect.req
        break;
    case MC_M_USER_DATA_INDIVIDUAL_REQ:
    case MC_M_USER_DATA_CONNECTED_REQ:
        // User data reaches the message layer only with DPSV enabled; either way the buffer is
        // freed.
        if ((m_nHDisCommFlags & HDIS_FLAG_DPSV) != 0) {
            KnxMsg_WriteUserMsg(p);
        } else {
            Trace("KnxHDis_DispatchDnFrame(): DPSV disabled #2\n");
        }
        Free(p);
        break;
    case MC_M_RESET_IND:  // an object-server frame from the host
        if ((m_nHDisCommFlags & HDIS_FLAG_DPSV) != 0) {
            if (!IsFree(m_pDpsvDnBuffer.data())) {
                Trace("KnxHDis_DispatchDnFrame: Skipping DPSV\n");
            }
            // The whole down buffer is copied, overwriting any unread object-server frame.
            m_pDpsvDnBuffer = m_pHDisDnBuffer;
        } else {
            Trace("KnxHDis_DispatchDnFrame(): DPSV disabled\n");
        }
        Free(p);
        break;
    case MC_M_RESET_REQ:
        // A valid reset request carries only its code byte.
        if (p[0] == 1) {
            Trace("KnxHDis_DispatchDnFrame: EMIC_M_RESET_REQ\n");
            Free(p);
            // Back to the data link layer with a fresh transport layer. One the host owned is
            // given back through the unlock, so that the management still sees the
            // disconnect (it ends the tool's authorization); a re-initialisation would drop
            // that notice.
            if (!KnxTlc_IsLocked()) {
                KnxTlc_Init();
            }
            KnxHDis_SetCommFlags(HDIS_FLAG_LL);
            KnxPrg_SetProgMode(false);
            // Always followed by an M_Reset indication to the host, even when that overwrites a
            // frame waiting in the up buffer.
            KnxHDis_SendResetInd();
        } else {
            Trace("KnxHDis_DispatchDnFrame(): Illegal length\n");
            Free(p);
        }
        break;
    case MC_M_PROPWRITE_REQ:
    case MC_M_FUNCPROPCOMMAND_REQ:
    case MC_M_FUNCPROPSTATEREAD_REQ:
    case MC_M_PROPREAD_REQ:
        // Any answer comes back through KnxPropEmi_GetPropertyResInd in ProcessUp.
        KnxPropEmi_OnPropertyReq(p);
        Free(p);
        break;
    default:
        Trace("KnxHDis_DispatchDnFrame: Unknown service\n");
        Free(p);
        break;
    }
}

void ReadFromHost()
{
    std::uint8_t* p = m_pHDisDnBuffer.data();
    if (!IsFree(p)) {
        Trace("KnxHDis_ReadFromHost(): Buffer not empty\n");
        return;
    }
    // A failed read leaves the buffer free.
    if (!KnxIpInt_Read(p)) {
        Free(p);
        return;
    }
    // Nothing of an earlier frame stays behind this one (the medium tag at byte 76 included).
    if (p[0] < HDIS_DN_BUFFER_SIZE - 1) {
        std::memset(p + 1 + p[0], 0, HDIS_DN_BUFFER_SIZE - 1u - p[0]);
    }
    // An invalid frame is dropped without any answer to the host.
    if (!KnxHDis_CheckLengthInfo(p) || !KnxHDis_AdjustAddInfoForStack(p)) {
        Free(p);
    }
}

void ProcessDn()
{
    // Mirrors ProcessUp: retry the waiting frame, read and dispatch a new one once the buffer is
    // free, else run the stuck timer.
    std::uint8_t* p = m_pHDisDnBuffer.data();
    if (!IsFree(p)) {
        DispatchDnFrame();
    }
    if (IsFree(p)) {
        m_bDnWaiting = false;
        // A host frame is dispatched in the pass it is read, not one turn later.
        ReadFromHost();
        if (!IsFree(p)) {
            DispatchDnFrame();
        }
        return;
    }
    if (!m_bDnWaiting) {
        m_bDnWaiting = true;
        m_nDnStuckSinceMs = FwkTm_GetTimeMs();
    } else if (FwkTm_GetDelayMs(m_nDnStuckSinceMs) > HDIS_DN_STUCK_MS) {
        Trace("KnxHDis_Process(): Error, clearing buffer\n");
        Free(p);
        m_bDnWaiting = false;
    }
}

void HandleConnectionState()
{
    const std::uint8_t nState = KnxMDis_GetConnState();
    // State 3 is never passed on. A change to 1 reports connected, and a change to any other value
    // reports not connected. After ResetHost the first real state is always reported.
    if (nState != m_nLastConnState && nState != 3) {
        KnxIpInt_SetKnxConnState(nState == 1);
        m_nLastConnState = nState;
    }
}

bool_t HasWork()
{
    // Registered with power management as the dispatcher's pending work; it also counts the DPSV
    // buffer and a waiting property response.
    return !IsFree(m_pHDisUpBuffer.data()) || !IsFree(m_pHDisDnBuffer.data()) || !IsFree(m_pDpsvDnBuffer.data()) ||
           KnxPropEmi_HasResponse();
}

// The dispatcher's own state: buffers free, no layer, down direction first.
void ResetHost()
{
    // Flags 0 is no usable mode; every caller sets mode 0 right after this.
    Free(m_pHDisUpBuffer.data());
    Free(m_pHDisDnBuffer.data());
    Free(m_pDpsvDnBuffer.data());
    m_nHDisCommFlags = 0;
    m_bServeUpNext = false;
    m_bUpWaiting = false;
    m_bDnWaiting = false;
    m_nLastConnState = 3;
}

}  // namespace

bool_t KnxHDis_Init()
{
    // Every step runs even after a failure; the result is true only if all succeed.
    bool_t bStatus = IpStack_Init();
    bStatus &= KnxHDis_InitWithoutIpStack();
    return bStatus;
}

bool_t KnxHDis_InitWithoutIpStack()
{
    // Registers the work callback; KnxHDis_Restart does not register it again.
    FwkPwrMgm_RegisterWork({"the host dispatcher", HasWork, nullptr});
    ResetHost();
    bool_t bStatus = KnxIpGen_Init();
    bStatus &= KnxIpInt_Init();
    // Mode 0 selects the LL flags from g_cpFlagsOfMode; this fails while a transport connection
    // exists.
    bStatus &= KnxHDis_SetCommMode(0) == 0;
    return bStatus;
}

bool_t KnxHDis_Restart()
{
    // The dispatcher's state is reset before the IP stack restarts; KnxIpGen is not initialised
    // again.
    ResetHost();
    bool_t bStatus = IpStack_Restart();
    bStatus &= KnxIpInt_Init();
    bStatus &= KnxHDis_SetCommMode(0) == 0;
    return bStatus;
}

void KnxHDis_Process()
{
    IpStack_Process();
    KnxHDis_ProcessWithoutIpStack();
}

void KnxHDis_ProcessWithoutIpStack()
{
    KnxIpGen_Process();
    // Only one direction is served per pass, so each is served every second pass.
    if (m_bServeUpNext) {
        ProcessUp();
    } else {
        ProcessDn();
    }
    m_bServeUpNext = !m_bServeUpNext;
    HandleConnectionState();
}

bool_t KnxHDis_IsIdle()
{
    // The DPSV buffer and waiting property responses are not counted here, unlike in HasWork.
    return IpMsg_IsIdle() && IsFree(m_pHDisUpBuffer.data()) && IsFree(m_pHDisDnBuffer.data());
}

bool_t KnxHDis_SendResetInd()
{
    std::uint8_t* p = m_pHDisUpBuffer.data();
    // A frame still waiting is overwritten, not kept.
    if (!IsFree(p)) {
        Trace("KnxHDis_SendResetInd: Warning: Up buffer not free\n");
    }
    p[0] = 1;
    p[1] = MC_M_RESET_IND;
    std::array<std::uint8_t, KNXMSG_SIZE> pCopy = m_pHDisUpBuffer;
    // On busy the frame stays in the up buffer for ProcessUp to retry, and the call still reports
    // success.
    switch (WriteToHost(pCopy.data())) {
    case HDIS_WRITE_DONE:
        Free(p);
        return true;
    case HDIS_WRITE_BUSY:
        Trace("KnxHDis_SendResetInd: Send to host waiting\n");
        return true;
    default:
        Free(p);
        return false;
    }
}

std::uint8_t KnxHDis_SetCommMode(std::uint8_t nMode)
{
    // While a transport connection exists no mode can be set.
    if (KnxTlc_IsConnected()) {
        return HDIS_E_FAILED;
    }
    // Example: mode 255 maps to flags 0, whose row asks the medium for mode 255 and so returns
    // HDIS_E_FAILED.
    for (const TAG_MODE_OF_FLAGS& s : g_cpFlagsOfMode) {
        if (s.nMode == nMode) {
            return KnxHDis_SetCommFlags(s.nFlags);
        }
    }
    Trace("KnxHDis_SetCommMode(): Unsupported mode\n");
    return HDIS_E_UNSUPPORTED;
}

std::uint8_t KnxHDis_SetCommFlags(std::uint8_t nFlags)
{
    // The transport layer cannot move to the host while it is connected.
    if ((nFlags & HDIS_FLAG_TLL) != 0 && KnxTlc_IsConnected()) {
        Trace("KnxHDis_SetCommFlags(): TLC connected\n");
        return HDIS_E_FAILED;
    }
    if (nFlags == HDIS_FLAG_TLL) {
        // The host owns the transport layer and wants no link layer: the medium cannot be
        // told so, and the mode is taken all the same.
        if (!ForwardCommMode(255)) {
            Trace("KnxHDis_SetCommFlags(): LL/TLL failed\n");
        }
    } else {
        const TAG_FLAGS_ROW* pRow = nullptr;
        // There is no break, so the last matching row wins.
        for (const TAG_FLAGS_ROW& r : g_cpFlagsRows) {
            if (r.nFlags == nFlags) {
                pRow = &r;
            }
        }
        if (pRow == nullptr) {
            Trace("KnxHDis_SetCommFlags(): Unsupported mode\n");
            FwkTrace_Printf(stderr, "nCommFlags: %u\n", static_cast<unsigned>(nFlags));
            return HDIS_E_UNSUPPORTED;
        }
        if (!ForwardCommMode(pRow->nLlMode)) {
            Trace(pRow->sMessage);
            return pRow->nError;
        }
    }
    // Without TLL the transport layer is handed back and the flags are taken. With TLL the lock
    // must succeed first, and on failure the flags stay unchanged.
    if ((nFlags & HDIS_FLAG_TLL) == 0) {
        KnxTlc_Unlock();
        m_nHDisCommFlags = nFlags;
        return 0;
    }
    if (!KnxTlc_Lock()) {
        Trace("KnxHDis_SetCommFlags(): TLC lock failed\n");
        return HDIS_E_FAILED;
    }
    m_nHDisCommFlags = nFlags;
    return 0;
}

// Constant answers: no suspend request, traffic or error is ever reported, and communication
// parameters are never taken.
bool_t KnxHDis_GetSuspendReq() { return false; }
bool_t KnxHDis_WasTraffic() { return false; }
bool_t KnxHDis_WasError() { return false; }
bool_t KnxHDis_SetCommParam() { return false; }

std::uint8_t KnxHDis_GetCommMode()
{
    // First exact match wins; flag sets outside the table give HDIS_MODE_INCONSISTENT.
    for (const TAG_MODE_OF_FLAGS& sEntry : g_cpModeOfFlags) {
        if (sEntry.nFlags == m_nHDisCommFlags) {
            return sEntry.nMode;
        }
    }
    Trace("KnxHDis_GetCommMode(): Inconsistent mode\n");
    return HDIS_MODE_INCONSISTENT;
}

std::uint8_t KnxHDis_GetCommFlags() { return m_nHDisCommFlags; }

bool_t KnxHDis_IsDpsvPortActive() { return (m_nHDisCommFlags & HDIS_FLAG_DPSV) != 0; }

std::uint8_t KnxHDis_WriteDpsv(std::uint8_t* pBuffer)
{
    if (KnxHDis_IsDpsvPortActive()) {
        return WriteToHost(pBuffer);
    }
    Trace("KnxHDis_WriteDpsv(): DPSV disabled\n");
    // The caller's frame is marked empty through its length byte.
    pBuffer[KNXMSG_POS_LEN] = 0;
    return HDIS_WRITE_ERROR;
}

bool_t KnxHDis_ReadDpsv(std::uint8_t* pBuffer)
{
    if (IsFree(m_pDpsvDnBuffer.data())) {
        return false;
    }
    // The whole down-buffer size is copied, so pBuffer must hold HDIS_DN_BUFFER_SIZE bytes.
    std::memcpy(pBuffer, m_pDpsvDnBuffer.data(), HDIS_DN_BUFFER_SIZE);
    Free(m_pDpsvDnBuffer.data());
    return true;
}

bool_t KnxHDis_WillAcceptFrame(const std::uint8_t* pBuffer)
{
    const std::uint8_t nCode = pBuffer[KNXMSG_POS_CODE];
    // Only T_Data requests are accepted, and only while the host owns the transport layer.
    return (m_nHDisCommFlags & HDIS_FLAG_TLL) != 0 &&
           (nCode == MC_T_DATA_CONNECTED_REQ || nCode == MC_T_DATA_INDIVIDUAL_REQ);
}

std::uint8_t KnxHDis_WriteTllData(std::uint8_t* pBuffer)
{
    if ((m_nHDisCommFlags & HDIS_FLAG_TLL) == 0) {
        return HDIS_WRITE_ERROR;
    }
    const bool bIndividual = pBuffer[KNXMSG_POS_CODE] == MC_T_DATA_INDIVIDUAL_REQ;
    if (!bIndividual && pBuffer[KNXMSG_POS_CODE] != MC_T_DATA_CONNECTED_REQ) {
        Trace("KnxHDis_WriteTllData(): Unexpected service\n");
        return HDIS_WRITE_ERROR;
    }
    // The local stack's request becomes an indication to the host, with control fields and the RF
    // slot cleared; WriteToHost then cuts the slot out.
    std::array<std::uint8_t, KNXMSG_SIZE> pInd{};
    std::memcpy(pInd.data(), pBuffer, KNXMSG_SIZE);
    pInd[KNXMSG_POS_CODE] = bIndividual ? MC_T_DATA_INDIVIDUAL_IND : MC_T_DATA_CONNECTED_IND;
    pInd[KNXMSG_POS_CTRL1] = 0;
    pInd[KNXMSG_POS_CTRL2] = 0;
    pInd[KNXMSG_POS_ADDINFO_LEN] = 0;
    std::memset(pInd.data() + KNXMSG_POS_ADDINFO_TYPE, 0, KNXMSG_ADDINFO_RF_LEN);
    // The confirmation for the local management, parked where the up fetch finds it.
    std::array<std::uint8_t, KNXMSG_SIZE> pCon = pInd;
    pCon[KNXMSG_POS_CODE] = bIndividual ? MC_T_DATA_INDIVIDUAL_CON : MC_T_DATA_CONNECTED_CON;
    // The request's medium byte is carried into the confirmation.
    pCon[KNXMSG_POS_MEDIUM] = pBuffer[KNXMSG_POS_MEDIUM];
    const std::uint8_t nResult = WriteToHost(pInd.data());
    if (nResult == HDIS_WRITE_BUSY) {
        // The caller keeps the request and offers it again: nothing is lost or confirmed twice.
        return HDIS_WRITE_BUSY;
    }
    if (nResult != HDIS_WRITE_DONE) {
        Trace(bIndividual ? "KnxHDis_WriteTllData(): T_DEV_DATA lost\n" : "KnxHDis_WriteTllData(): T_DATA lost\n");
        return HDIS_WRITE_ERROR;
    }
    // With the down buffer occupied, the confirmation is dropped although the indication was sent.
    if (IsFree(m_pHDisDnBuffer.data())) {
        std::memcpy(m_pHDisDnBuffer.data(), pCon.data(), KNXMSG_SIZE);
    } else {
        Trace(bIndividual ? "KnxHDis_WriteTllData() Confirm lost #1\n" : "KnxHDis_WriteTllData() Confirm lost #2\n");
    }
    return HDIS_WRITE_DONE;
}

bool_t KnxHDis_ReadTllData(std::uint8_t* pBuffer)
{
    std::uint8_t* p = m_pHDisDnBuffer.data();
    if (IsFree(p)) {
        return false;
    }
    // Frames with other codes stay in the buffer for DispatchDnFrame.
    switch (p[1]) {
    case 0x43:  // T_Connect.req: the host takes the transport layer
        Free(p);
        // The result is ignored: if the lock is refused, the flags stay and the request is still
        // consumed.
        KnxHDis_SetCommFlags(static_cast<std::uint8_t>(m_nHDisCommFlags | HDIS_FLAG_TLL));
        return false;
    case 0x44:  // T_Disconnect.req: and gives it back
        Free(p);
        KnxHDis_SetCommFlags(static_cast<std::uint8_t>(m_nHDisCommFlags & ~HDIS_FLAG_TLL));
        return false;
    case MC_T_DATA_CONNECTED_REQ:
    case MC_T_DATA_INDIVIDUAL_REQ:
    case MC_T_DATA_CONNECTED_CON:
    case MC_T_DATA_INDIVIDUAL_CON:
        if (!KnxTlc_IsLocked()) {
            Trace("KnxHDis_ReadTllData(): TLL not active\n");
            Free(p);
            return false;
        }
        // Host requests reach the caller as indications; parked confirmations pass with their code
        // unchanged.
        std::memcpy(pBuffer, p, KNXMSG_SIZE);
        if (p[1] == MC_T_DATA_CONNECTED_REQ) {
            pBuffer[KNXMSG_POS_CODE] = MC_T_DATA_CONNECTED_IND;
        } else if (p[1] == MC_T_DATA_INDIVIDUAL_REQ) {
            pBuffer[KNXMSG_POS_CODE] = MC_T_DATA_INDIVIDUAL_IND;
        }
        Free(p);
        return true;
    default:
        return false;
    }
}

bool_t KnxHDis_CheckLengthInfo(const std::uint8_t* pBuffer)
{
    const std::uint8_t n = pBuffer[0];
    auto fail = [](const char* sText) {
        Trace(sText);
        return false;
    };
    // Fails with a trace for any n of 78 or more.
    auto lessThan78 = [&]() { return n < HDIS_MAX_LEN || fail("KnxHDis_CheckLengthInfo: Out of max. length\n"); };
    switch (pBuffer[1]) {
    case MC_L_RAW_REQ:
    case MC_M_USER_DATA_INDIVIDUAL_REQ:
    case MC_M_USER_DATA_CONNECTED_REQ:
        // These frames only need to stay within KNXMSG_LEN_MAX_RECEIVED.
        return n <= KNXMSG_LEN_MAX_RECEIVED || fail("KnxHDis_CheckLengthInfo: Out of max. length\n");
    case MC_M_RESET_IND:
        // Object-server frames are not length-checked.
        return true;
    case MC_L_DATA_REQ:
    case MC_T_DATA_CONNECTED_REQ:
    case MC_T_DATA_INDIVIDUAL_REQ: {
        if (!lessThan78()) {
            return false;
        }
        // L sits behind the additional information; a frame too short to hold it fails.
        const unsigned nAil = pBuffer[2];
        // The L byte sits at index AIL+9, and n must equal AIL + L + 10. Example: AIL 0 and L 2
        // give n 12. The first test keeps index AIL+9 within bytes 1 to n.
        if (n < nAil + 9u || n != nAil + pBuffer[nAil + 9] + 10u) {
            return fail("KnxHDis_CheckLengthInfo: failed L/T_Data\n");
        }
        return true;
    }
    case 0x43:  // T_Connect.req
    case 0x44:  // T_Disconnect.req
        return n == 8 || fail("KnxHDis_CheckLengthInfo: failed Con./Disc.\n");
    case MC_M_RESET_REQ:
        return n == 1 || fail("KnxHDis_CheckLengthInfo: failed M_Reset\n");
    case MC_M_PROPWRITE_REQ:
        // Both tests must pass; the first trace names the limit, the second the service.
        return lessThan78() && (n > 6 || fail("KnxHDis_CheckLengthInfo: failed M_PropWrite\n"));
    case MC_M_FUNCPROPCOMMAND_REQ:
        return lessThan78() && (n > 4 || fail("KnxHDis_CheckLengthInfo: failed M_FuncPropCommand\n"));
    case MC_M_FUNCPROPSTATEREAD_REQ:
        return lessThan78() && (n > 4 || fail("KnxHDis_CheckLengthInfo: failed M_FuncPropStateRead\n"));
    case MC_M_PROPREAD_REQ:
        // A property read must be exactly 7 bytes.
        return n == 7 || fail("KnxHDis_CheckLengthInfo: failed M_PropRead\n");
    default:
        return fail("KnxHDis_CheckLengthInfo: Unknown service\n");
    }
}

bool_t KnxHDis_AdjustAddInfoForStack(std::uint8_t* pBuffer)
{
    switch (pBuffer[1]) {
    case MC_L_RAW_REQ:
        // L_Raw keeps only blocks of type 0.
        return RemoveAddInfoBut(pBuffer, 0);
    case 0x43:
    case 0x44:
    case MC_M_USER_DATA_INDIVIDUAL_REQ:
    case MC_M_USER_DATA_CONNECTED_REQ:
    case MC_M_RESET_IND:
    case MC_M_RESET_REQ:
    case MC_M_PROPWRITE_REQ:
    case MC_M_FUNCPROPCOMMAND_REQ:
    case MC_M_FUNCPROPSTATEREAD_REQ:
    case MC_M_PROPREAD_REQ:
        return true;
    case MC_L_DATA_REQ:
    case MC_T_DATA_CONNECTED_REQ:
    case MC_T_DATA_INDIVIDUAL_REQ:
        break;
    default:
        Trace("KnxHDis_AdjustAddInfoForStack: Unknown service\n");
        return false;
    }
    const std::uint8_t nType = GetAddInfoType(pBuffer);
    // Mixed info or a single non-RF block is reduced to the first RF block; a single non-RF block
    // leaves no info, so an empty slot is prepared next.
    if (nType != ADDINFO_NONE && nType != KNXMSG_ADDINFO_RF_TYPE && !RemoveAddInfoBut(pBuffer, KNXMSG_ADDINFO_RF_TYPE)) {
        return false;
    }
    if (pBuffer[2] == 0) {
        return PrepareRfAddInfo(pBuffer);
    }
    // The host's own RF block is kept only when it already has the stack's fixed shape.
    if (pBuffer[2] != KNXMSG_ADDINFO_RF_LEN || pBuffer[3] != KNXMSG_ADDINFO_RF_TYPE ||
        pBuffer[4] != KNXMSG_ADDINFO_RF_BLKLEN) {
        Trace("KnxHDis_AdjustAddInfoForStack: RF add. info malformed\n");
        return false;
    }
    return true;
}

// Raw access to the up and down buffers for tests.
std::uint8_t* KnxHDis_GetUpBufferForTest() { return m_pHDisUpBuffer.data(); }
std::uint8_t* KnxHDis_GetDnBufferForTest() { return m_pHDisDnBuffer.data(); }
