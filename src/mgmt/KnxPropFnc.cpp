/*
 * Serves the special properties and function properties of the device's interface objects. Each of
 * the four public entry points passes the request to Dispatch, which asks Select for a handler
 * keyed by object index, PID and service kind; when there is no handler, the request goes to the
 * application through KnxRun_CallAppEntry. Handlers work on the request in place: they answer into
 * pElementsOut and nDataLengthOut, or return false with a property return code set by Fail.
 * KNXnet/IP and cEMI server values come through the hook table m_sHost, which holds inert defaults
 * until KnxPropFnc_ConnectHost replaces it.
 */
#include "KnxPropFnc.h"

#include "FwkPwrMgm.h"
#include "FwkTrace.h"
#include "KnxGrObjDiag.h"
#include "KnxLc.h"
#include "KnxMem.h"
#include "KnxMgm.h"
#include "KnxMsg.h"
#include "KnxPrg.h"
#include "KnxProd.h"
#include "KnxPropCore.h"
#include "KnxRfDiag.h"
#include "KnxRfLl.h"
#include "KnxRun.h"

#include <algorithm>
#include <cstring>

namespace {

void NoAddress(std::uint8_t*) {}
// Defaults for every hook, so handlers can call m_sHost before KnxPropFnc_ConnectHost without
// meeting a null pointer; the entries follow the field order of TAG_PROPFNC_HOST_HOOKS.
constexpr TAG_PROPFNC_HOST_HOOKS g_csUnconnected = {
    []() -> std::uint8_t { return 0; },
    NoAddress,
    NoAddress,
    NoAddress,
    NoAddress,
    []() -> bool_t { return false; },
    [](std::uint8_t) -> std::uint8_t { return PROP_RC_TEMP_NOT_WRITABLE; },
    []() -> std::uint8_t { return 0; },
};
// The hook lambdas in Select read this at each call, so a later KnxPropFnc_ConnectHost takes
// effect from the next request on.
TAG_PROPFNC_HOST_HOOKS m_sHost = g_csUnconnected;

// Handler key: object index x 256 + PID.
constexpr std::uint16_t Key(std::uint8_t nObjectIdx, std::uint8_t nPid)
{
    // Example: object 6, PID 61 gives 0x063D; being constexpr, it can serve as a case label in
    // Select.
    return static_cast<std::uint16_t>(nObjectIdx << 8 | nPid);
}

// PIDs that Select tests for the load objects before its keyed switch; the other PIDs appear as
// literals in the cases.
constexpr std::uint8_t PID_LOAD_STATE = 5;
constexpr std::uint8_t PID_RUN_STATE = 6;
constexpr std::uint8_t PID_MCB_TABLE = 27;
constexpr std::uint8_t PID_ERROR_CODE = 28;
constexpr std::uint8_t OBJ_RF = 6;
constexpr std::uint8_t PID_RF_FILTER = 61;
constexpr std::uint8_t PID_RF_QUALITY = 62;
constexpr std::uint8_t g_cnSystemObjects = 9;
// Exact input length that a write of load state or run state must carry.
constexpr std::uint8_t g_cnControlInput = 10;
constexpr std::uint8_t g_cnRfFilterEntries = 4;
constexpr std::uint8_t g_cnRfFilterSize = 3;
constexpr std::uint8_t g_cnRfQualitySize = 4;
constexpr vmmref_t REF_RF_RETRANSMIT = 0x2341E;
constexpr vmmref_t REF_SYSTEM_OBJECT_TYPES = 0x172;  // entry k (1-9) at + 2k
constexpr vmmref_t REF_SEC_FAMILIES = 0x27445;       // families 3, 4, 5
constexpr std::uint8_t g_cpDeviceDescriptor[2] = {0x27, 0xB0};

enum class Service { Read, Write, Command, State };

void Trace(const char* sText) { FwkTrace_Printf(stderr, "%s", sText); }

// Shared failure path: optional trace, return code into the request, and false, so callers can
// write return Fail(...).
bool_t Fail(TAG_PROP_REQ* pReq, std::uint8_t nCode, const char* sTrace)
{
    if (sTrace != nullptr) {
        Trace(sTrace);
    }
    pReq->nReturnCode = nCode;
    return false;
}

// The length is not compared with nMaxDataInResp here; every caller in this file passes at most 4
// bytes.
bool_t Answer(TAG_PROP_REQ* pReq, const std::uint8_t* pData, std::uint8_t nLength)
{
    std::memcpy(pReq->pElementsOut, pData, nLength);
    pReq->nDataLengthOut = nLength;
    return true;
}

bool_t AnswerByte(TAG_PROP_REQ* pReq, std::uint8_t nValue) { return Answer(pReq, &nValue, 1); }

bool_t IsWriting(const TAG_PROP_REQ* pReq) { return pReq->bWrite; }

// Start index 0 is accepted with no answer data, as in the other single-value handlers below. A
// write stores the first input byte; read and write both answer the value read back afterwards.
bool_t OnDeviceControl(TAG_PROP_REQ* pReq)
{
    if (pReq->nStartIdx == 0) {
        return true;
    }
    if (IsWriting(pReq)) {
        if (pReq->nDataLengthIn < 1) {
            return Fail(pReq, PROP_RC_TYPE_CONFLICT, "Error: Ill. count of bytes to r/w\n");
        }
        KnxMgm_SetDeviceControl(pReq->pElementsIn[0]);
    }
    return AnswerByte(pReq, KnxMgm_GetDeviceControl());
}

// Index 0 is accepted; any other index answers the constant 0.
bool_t OnPeiType(TAG_PROP_REQ* pReq) { return pReq->nStartIdx == 0 || AnswerByte(pReq, 0); }

bool_t OnDownloadCounter(TAG_PROP_REQ* pReq)
{
    if (pReq->nStartIdx == 0) {
        return true;
    }
    const std::uint16_t nCounter = KnxLc_GetDownloadCounter();
    // Big-endian: counter 0x0102 answers {0x01, 0x02}.
    const std::uint8_t p[2] = {static_cast<std::uint8_t>(nCounter >> 8), static_cast<std::uint8_t>(nCounter)};
    return Answer(pReq, p, 2);
}

bool_t OnProgMode(TAG_PROP_REQ* pReq)
{
    if (pReq->nStartIdx == 0) {
        return true;
    }
    if (IsWriting(pReq)) {
        if (pReq->nDataLengthIn < 1) {
            return Fail(pReq, PROP_RC_TYPE_CONFLICT, "Error: Ill. count of bytes to r/w\n");
        }
        // Only bit 0 of the written byte counts, so 0x03 switches programming mode on and 0x02
        // switches it off.
        KnxPrg_SetProgMode((pReq->pElementsIn[0] & 0x01) != 0);
    }
    return AnswerByte(pReq, KnxPrg_IsProgMode() ? 1 : 0);
}

// The cEMI server's communication mode is the host dispatcher's; a mode it cannot take is out
// of range, one it cannot take now (a transport connection is open) temporarily not writable.
bool_t OnCommMode(TAG_PROP_REQ* pReq)
{
    if (pReq->nStartIdx == 0) {
        return true;
    }
    if (IsWriting(pReq)) {
        if (pReq->nDataLengthIn < 1) {
            return Fail(pReq, PROP_RC_TYPE_CONFLICT, "Error: Ill. count of bytes to r/w\n");
        }
        // A nonzero hook result is passed on as the request's return code, without a trace.
        const std::uint8_t nReturnCode = m_sHost.pfnSetCommMode(pReq->pElementsIn[0]);
        if (nReturnCode != 0) {
            return Fail(pReq, nReturnCode, nullptr);
        }
    }
    return AnswerByte(pReq, m_sHost.pfnGetCommMode());
}

// The cEMI server offers no selectable filtering (its supported filtering modes, PID 65, are
// none), so the mode applied is 0 and only 0 can be written.
bool_t OnFilterMode(TAG_PROP_REQ* pReq)
{
    if (pReq->nStartIdx == 0) {
        return true;
    }
    // The write must carry two bytes, both zero; anything shorter or nonzero is out of range.
    if (IsWriting(pReq) && (pReq->nDataLengthIn < 2 || pReq->pElementsIn[0] != 0 || pReq->pElementsIn[1] != 0)) {
        return Fail(pReq, PROP_RC_OUT_OF_RANGE, "Error: Filtering mode not supported\n");
    }
    constexpr std::uint8_t pNone[2] = {0, 0};
    return Answer(pReq, pNone, 2);
}

// Writes one octet of the individual address and keeps the other; bSubnet selects the high octet.
// Example with old 0x1105: subnet 0x12 gives 0x1205, device 0x07 gives 0x1107. Unlike the handlers
// above, index 0 or empty input fails with a range error, and a success answers nothing.
bool_t OnAddressOctet(TAG_PROP_REQ* pReq, bool_t bSubnet)
{
    if (pReq->nStartIdx == 0 || pReq->nDataLengthIn < 1) {
        return Fail(pReq, PROP_RC_RANGE, nullptr);
    }
    const std::uint16_t nOld = KnxMem_GetIndAddr();
    const std::uint16_t nNew = bSubnet ? static_cast<std::uint16_t>((pReq->pElementsIn[0] << 8) | (nOld & 0x00FF))
                                       : static_cast<std::uint16_t>((nOld & 0xFF00) | pReq->pElementsIn[0]);
    return KnxMem_SetIndAddr(nNew) || Fail(pReq, PROP_RC_MEMORY, nullptr);
}

bool_t OnDomainAddress(TAG_PROP_REQ* pReq)
{
    if (pReq->nStartIdx == 0 || pReq->nDataLengthIn < KNX_DOMAIN_ADDR_SIZE) {
        return Fail(pReq, PROP_RC_RANGE, nullptr);
    }
    // The first KNX_DOMAIN_ADDR_SIZE input bytes are stored; a failed store becomes a memory
    // error.
    return KnxMem_SetDomainAddr(pReq->pElementsIn) || Fail(pReq, PROP_RC_MEMORY, nullptr);
}

bool_t OnDeviceDescriptor(TAG_PROP_REQ* pReq)
{
    // Fixed two bytes, answered for any index other than 0.
    return pReq->nStartIdx == 0 || Answer(pReq, g_cpDeviceDescriptor, sizeof g_cpDeviceDescriptor);
}

bool_t OnIoList(TAG_PROP_REQ* pReq)
{
    if (IsWriting(pReq)) {
        return Fail(pReq, PROP_RC_READ_ONLY, "KnxPropFnc_OnIoList() read only!\n");
    }
    TAG_APP_HEADER_T sHeader{};
    const bool_t bHeader = KnxMem_GetAppHeader(&sHeader);
    // The nine system objects always count; the application's extension objects are added only
    // when the header could be read.
    const std::uint16_t nCount = static_cast<std::uint16_t>(g_cnSystemObjects + (bHeader ? sHeader.nObjCountExt : 0));
    if (pReq->nStartIdx == 0) {
        // Index 0 answers the object count as a big-endian 16-bit value.
        const std::uint8_t p[2] = {static_cast<std::uint8_t>(nCount >> 8), static_cast<std::uint8_t>(nCount)};
        return Answer(pReq, p, 2);
    }
    if (pReq->nStartIdx > nCount) {
        pReq->nDataLengthOut = 0;
        return Fail(pReq, PROP_RC_RANGE, "KnxPropFnc_OnIoList() Index out of range!\n");
    }
    // Example: count 12, start 8 and 10 elements give last 12. Entries 8 and 9 come from the
    // system table at +16 and +18, entries 10 to 12 from the extension list at +0, +2 and +4, so
    // 10 bytes are answered. With 0 elements, last is start - 1 and the answer is empty.
    const unsigned nLast = std::min<unsigned>(nCount, pReq->nStartIdx + pReq->nNoElem - 1u);
    std::uint8_t nOut = 0;
    for (unsigned k = pReq->nStartIdx; k <= nLast; ++k) {
        const vmmref_t nRef = k <= g_cnSystemObjects ? REF_SYSTEM_OBJECT_TYPES + 2 * k
                                                     : sHeader.nRefObjTypeListExt + 2 * (k - 10);
        // A type that would overflow nMaxDataInResp fails the whole request like a failed read,
        // and any partial output is discarded.
        if (nOut + 2u > pReq->nMaxDataInResp || !KnxMem_ReadArea(nRef, pReq->pElementsOut + nOut, 2)) {
            pReq->nDataLengthOut = 0;
            return Fail(pReq, PROP_RC_MEMORY, "KnxPropFnc_OnIoList() can't read type!\n");
        }
        nOut = static_cast<std::uint8_t>(nOut + 2);
    }
    pReq->nDataLengthOut = nOut;
    return true;
}

bool_t OnLoadState(TAG_PROP_REQ* pReq)
{
    if (pReq->nStartIdx == 0) {
        return true;
    }
    if (IsWriting(pReq)) {
        // Load control receives the whole request, and the answer is this object's resulting
        // state; a read must carry no input.
        if (pReq->nDataLengthIn != g_cnControlInput) {
            return Fail(pReq, PROP_RC_OUT_OF_RANGE, "Error: bad write data len on PT_CONTROL #1\n");
        }
        KnxLc_OnLoadControl(pReq);
    } else if (pReq->nDataLengthIn != 0) {
        return Fail(pReq, PROP_RC_OUT_OF_RANGE, "Error: bad read data len on PT_CONTROL #1\n");
    }
    return AnswerByte(pReq, KnxLc_GetLoadState(pReq->nObjectIdx));
}

bool_t OnRunState(TAG_PROP_REQ* pReq)
{
    if (pReq->nStartIdx == 0) {
        return true;
    }
    if (IsWriting(pReq)) {
        if (pReq->nDataLengthIn != g_cnControlInput) {
            return Fail(pReq, PROP_RC_TYPE_CONFLICT, "Error: bad write data len on PT_CONTROL #2\n");
        }
        // Only the first of the ten input bytes is passed on as the run event.
        KnxRun_SetKnxRunState(pReq->nObjectIdx, pReq->pElementsIn[0]);
    } else if (pReq->nDataLengthIn != 0) {
        return Fail(pReq, PROP_RC_OUT_OF_RANGE, "Error: bad read data len on PT_CONTROL #2\n");
    }
    return AnswerByte(pReq, KnxRun_GetKnxRunState(pReq->nObjectIdx));
}

bool_t OnErrorCode(TAG_PROP_REQ* pReq)
{
    // The error state is answered as 0 or 1.
    return pReq->nStartIdx == 0 || AnswerByte(pReq, KnxLc_GetErrorCode(pReq->nObjectIdx) ? 1 : 0);
}

std::uint32_t GetBe32(const std::uint8_t* p)
{
    return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
           static_cast<std::uint32_t>(p[2]) << 8 | p[3];
}

// Runs before the value is written: the blocks of all MCBs must fit the allocated size.
bool_t OnMcbWrite(TAG_PROP_REQ* pReq)
{
    const std::uint8_t nIdx = pReq->nObjectIdx;
    if (pReq->nStartIdx == 0) {
        return true;
    }
    // Writes are refused unless this object is in load state loading.
    if (KnxLc_GetLoadState(nIdx) != LC_STATE_LOADING) {
        return Fail(pReq, PROP_RC_MEMORY, "Error: Object not at load state loading!\n");
    }
    if (pReq->nNoElem != 1 || pReq->nDataLengthIn < LC_MCB_SIZE) {
        return Fail(pReq, PROP_RC_TYPE_CONFLICT, "KnxPropFnc_OnMcbWrite() No of elements != 1\n");
    }
    std::uint16_t nActual = 0;
    if (pReq->nStartIdx > pReq->nMaxElem) {
        return Fail(pReq, PROP_RC_RANGE, "Error: Bad index request for MCB write\n");
    }
    if (!KnxPropCore_GetPropertyActualLengthById(nIdx, PID_MCB_TABLE, &nActual)) {
        return Fail(pReq, PROP_RC_MEMORY, nullptr);
    }
    // The written element may replace an existing MCB or append right after the last one; a gap,
    // such as index 4 with 2 present, is refused.
    if (pReq->nStartIdx > nActual + 1u) {
        return Fail(pReq, PROP_RC_RANGE, "Error: Bad index request for MCB write (App1)\n");
    }
    std::uint32_t nAlloc = 0;
    const vmmref_t nAllocRef = KnxLc_GetAllocSizeRef(nIdx);
    if (nAllocRef == 0 || !KnxMem_ReadUint32(nAllocRef, &nAlloc)) {
        return Fail(pReq, PROP_RC_MEMORY, nullptr);
    }
    // The sum is 64-bit, so the four-byte sizes of many MCBs cannot wrap it.
    std::uint64_t nSum = 0;
    // Example: with 2 MCBs present and index 3 written, MCB 1 and 2 come from the table and MCB 3
    // from the input; writing index 1 instead sums the new MCB 1 and the stored MCB 2. The first
    // four bytes of each MCB are taken as its size.
    const unsigned nLast = std::max<unsigned>(pReq->nStartIdx, nActual);
    for (unsigned n = 1; n <= nLast; ++n) {
        std::uint8_t pMcb[LC_MCB_SIZE] = {};
        if (n == pReq->nStartIdx) {
            std::memcpy(pMcb, pReq->pElementsIn, LC_MCB_SIZE);
        } else if (!KnxPropCore_GetPropertyValueById(nIdx, PID_MCB_TABLE, static_cast<std::uint16_t>(n), pMcb)) {
            return Fail(pReq, PROP_RC_MEMORY, "Error: Get data failed (MCB-App1)\n");
        }
        nSum += GetBe32(pMcb);
    }
    if (nSum > nAlloc) {
        return Fail(pReq, PROP_RC_MEMORY, "Error: Size of MCBs exceeded maximum of memory!\n");
    }
    // The property model writes the element, raises the count and reads it back.
    return true;
}

bool_t OnRfRetransmitter(TAG_PROP_REQ* pReq)
{
    if (pReq->nStartIdx == 0) {
        return true;
    }
    if (IsWriting(pReq)) {
        // The byte is stored first; the link-layer mode follows only after a successful store,
        // with any nonzero value meaning on.
        if (pReq->nDataLengthIn < 1 || !KnxMem_WriteByte(REF_RF_RETRANSMIT, pReq->pElementsIn[0])) {
            return Fail(pReq, PROP_RC_MEMORY, "KnxPropFnc_OnRfRetransmitter() Can't write!\n");
        }
        KnxRfLl_SetRetransMode(pReq->pElementsIn[0] != 0);
    }
    return AnswerByte(pReq, KnxRfLl_GetRetransMode() ? 1 : 0);
}

bool_t OnRfBidirTimeout(TAG_PROP_REQ* pReq)
{
    // Reads as well as writes must carry exactly one byte; otherwise 255 is placed in the output
    // and the request still fails with a type conflict.
    if (pReq->nDataLengthIn != 1) {
        AnswerByte(pReq, 255);
        return Fail(pReq, PROP_RC_TYPE_CONFLICT, "KnxPropFnc_OnRfBidirTimeout wrong parameter\n");
    }
    if (IsWriting(pReq)) {
        const std::uint8_t nValue = pReq->pElementsIn[0];
        // 255 means no suspend timeout (all ones in ms); other values are seconds, so 30 becomes
        // 30000 ms.
        FwkPwrMgm_SetTimeToSuspendMsByProp(nValue == 255 ? 0xFFFFFFFFu : nValue * 1000u);
    }
    const std::uint32_t nSec = FwkPwrMgm_GetTimeToSuspendMs() / 1000;
    // The last of the three answer bytes is the current timeout in whole seconds: 30000 ms reads
    // 30, and 246 s or more, including the 255 setting, reads 254.
    const std::uint8_t p[3] = {0, 0xFE, static_cast<std::uint8_t>(nSec < 246 ? nSec : 254)};
    return Answer(pReq, p, 3);
}

bool_t ClearQualityEntry(std::uint8_t nEntry)
{
    const std::uint8_t pZero[g_cnRfQualitySize] = {};
    // Zeroes one four-byte entry of the quality table; entries are numbered from 1.
    return KnxPropCore_SetPropertyValueById(OBJ_RF, PID_RF_QUALITY, nEntry, pZero);
}

// Runs after the filter table was written: quality table and RF diagnostics follow it.
bool_t OnRfDiagFilter(TAG_PROP_REQ* pReq)
{
    std::uint16_t nCount = 0;
    // The quality table always takes the same count as the filter table, even when only elements
    // were written.
    if (!KnxPropCore_GetPropertyActualLengthById(OBJ_RF, PID_RF_FILTER, &nCount) ||
        !KnxPropCore_SetPropertyActualLengthById(OBJ_RF, PID_RF_QUALITY, nCount)) {
        return Fail(pReq, PROP_RC_MEMORY, "KnxPropFnc_OnRfDiagFilter can't set qual. tab. len.!\n");
    }
    if (pReq->nStartIdx != 0) {
        for (unsigned n = 0; n < pReq->nNoElem; ++n) {
            // Entries are numbered from 1 in the table and from 0 in RF diagnostics, hence nEntry
            // - 1; each written filter also resets that entry's link quality.
            const auto nEntry = static_cast<std::uint8_t>(pReq->nStartIdx + n);
            if (!ClearQualityEntry(nEntry)) {
                return Fail(pReq, PROP_RC_MEMORY, "KnxPropFnc_OnRfDiagFilter can't clear qual. tab. entry!\n");
            }
            if (!KnxRfDiag_SetSourceFilter(static_cast<std::uint8_t>(nEntry - 1),
                                           pReq->pElementsIn + n * g_cnRfFilterSize)) {
                return Fail(pReq, PROP_RC_MEMORY, "KnxPropFnc_OnRfDiagFilter: set filter failed!\n");
            }
        }
        return true;
    }
    const std::uint8_t pZero[g_cnRfFilterSize] = {};
    // A count write (index 0) clears the entries beyond the new count: writing 2 zeroes entries 3
    // and 4, both in the table and in RF diagnostics; a count of 4 or more clears nothing.
    for (unsigned nEntry = nCount + 1u; nEntry <= g_cnRfFilterEntries; ++nEntry) {
        const auto nEntry8 = static_cast<std::uint8_t>(nEntry);
        if (!KnxPropCore_SetPropertyValueById(OBJ_RF, PID_RF_FILTER, nEntry8, pZero)) {
            return Fail(pReq, PROP_RC_MEMORY, "KnxPropFnc_OnRfDiagFilter can't clear filter tab. entry!\n");
        }
        if (!KnxRfDiag_SetSourceFilter(static_cast<std::uint8_t>(nEntry - 1), pZero)) {
            return Fail(pReq, PROP_RC_MEMORY, "KnxPropFnc_OnRfDiagFilter: set filter failed!\n");
        }
    }
    return true;
}

bool_t OnRfDiagQuality(TAG_PROP_REQ* pReq)
{
    if (pReq->nStartIdx == 0) {
        return true;
    }
    for (unsigned n = 0; n < pReq->nNoElem; ++n) {
        // Each four-byte entry must fit in nMaxDataInResp, and an overflow fails like a failed
        // read; element start + n reads diagnostics index start + n - 1.
        if ((n + 1) * g_cnRfQualitySize > pReq->nMaxDataInResp ||
            !KnxRfDiag_GetLinkQuality(static_cast<std::uint8_t>(pReq->nStartIdx + n - 1),
                                      pReq->pElementsOut + n * g_cnRfQualitySize)) {
            return Fail(pReq, PROP_RC_MEMORY, "KnxPropFnc_OnRfDiagQuality: get link quality failed!\n");
        }
    }
    pReq->nDataLengthOut = static_cast<std::uint8_t>(pReq->nNoElem * g_cnRfQualitySize);
    return true;
}

// A_NetworkParameter_Response for the RF medium object's probe PID, broadcast 1 ms later.
bool_t OnRfDiagProbe(TAG_PROP_REQ* pReq)
{
    std::uint8_t* pMsg = KnxMsg_GetDelayedDnBufferFree();
    // Without a free delayed buffer, reads and writes alike are refused.
    if (pMsg == nullptr) {
        return Fail(pReq, PROP_RC_TEMP_NOT_WRITABLE, "KnxPropFnc_OnRfDiagProbe() No buffer\n");
    }
    // Only the single byte 0 is accepted as the parameter.
    if (pReq->nDataLengthIn != 1 || pReq->pElementsIn[0] != 0) {
        return Fail(pReq, PROP_RC_OUT_OF_RANGE, "KnxPropFnc_OnRfDiagProbe() wrong parameter\n");
    }
    if (IsWriting(pReq)) {
        // The frame bytes are fixed; the delay of 1 schedules the broadcast, and the buffer is
        // freed here only when scheduling fails.
        std::memset(pMsg, 0, KNXMSG_SIZE);
        pMsg[KNXMSG_POS_CODE] = MC_T_DATA_BROADCAST_REQ;
        pMsg[KNXMSG_POS_CTRL1] = 0x10;
        pMsg[KNXMSG_POS_L] = 6;
        pMsg[KNXMSG_POS_TPCI] = 0x03;
        pMsg[KNXMSG_POS_APCI] = 0xDB;
        const std::uint8_t pData[5] = {0x00, 0x13, 63, 0, 0};
        std::memcpy(pMsg + KNXMSG_POS_DATA, pData, sizeof pData);
        pMsg[KNXMSG_POS_LEN] = KNXMSG_LEN_BASE + 6;
        if (!KnxMsg_WriteDelayedDnMsg(pMsg, 1)) {
            KnxMsg_Free(pMsg);
            return Fail(pReq, PROP_RC_TEMP_NOT_WRITABLE, "KnxPropFnc_OnRfDiagProbe() No buffer\n");
        }
    }
    // A read, or a write whose frame was scheduled, answers the single byte 0.
    return AnswerByte(pReq, 0);
}

bool_t OnIpAddress(TAG_PROP_REQ* pReq, void (*pfnGet)(std::uint8_t*))
{
    if (pReq->nStartIdx == 0) {
        return true;
    }
    std::uint8_t p[4] = {};
    // The hook fills all four bytes; the unconnected defaults leave them at 0.
    pfnGet(p);
    return Answer(pReq, p, 4);
}

// Secured service families: this device has no secure sessions, so only 0 (unsecured) is taken.
// Any other value would make every device-management connection fail for good.
bool_t OnSecServFam(TAG_PROP_REQ* pReq)
{
    if (pReq->nStartIdx == 0) {
        return true;
    }
    const bool_t bCmd = IsWriting(pReq);
    const std::uint8_t* pIn = pReq->pElementsIn;
    // Input layout: byte 0 must be 0, byte 1 (service) 0, byte 2 the family 3 to 5, and for a
    // command, byte 3 the mode.
    if (pReq->nDataLengthIn != (bCmd ? 4 : 3)) {
        return Fail(pReq, PROP_RC_UNSPECIFIED,
                    bCmd ? "KnxPropFnc_OnSecServFam() Wrong length (w)\n" : "KnxPropFnc_OnSecServFam() Wrong length (r)\n");
    }
    if (pIn[0] != 0) {
        return Fail(pReq, PROP_RC_OUT_OF_RANGE,
                    bCmd ? "KnxPropFnc_OnSecServFam() Wrong param. (w)\n" : "KnxPropFnc_OnSecServFam() Wrong param. (r)\n");
    }
    if (pIn[1] != 0) {
        return Fail(pReq, PROP_RC_UNSUPPORTED,
                    bCmd ? "KnxPropFnc_OnSecServFam() Wrong service (w)\n" : "KnxPropFnc_OnSecServFam() Wrong service (r)\n");
    }
    if (pIn[2] < 3 || pIn[2] > 5) {
        return Fail(pReq, PROP_RC_OUT_OF_RANGE,
                    bCmd ? "KnxPropFnc_OnSecServFam() Wrong fam. (w)\n" : "KnxPropFnc_OnSecServFam() Wrong fam. (r)\n");
    }
    // One stored octet per family: family 4 is at REF_SEC_FAMILIES + 1.
    const vmmref_t nRef = REF_SEC_FAMILIES + (pIn[2] - 3u);
    if (bCmd) {
        if (pIn[3] != 0) {
            return Fail(pReq, PROP_RC_OUT_OF_RANGE, "KnxPropFnc_OnSecServFam() Secured mode not supported (w)\n");
        }
        if (!KnxMem_WriteByte(nRef, 0)) {
            return Fail(pReq, PROP_RC_MEMORY, nullptr);
        }
        return AnswerByte(pReq, 0);
    }
    std::uint8_t nValue = 0;
    if (!KnxMem_ReadByte(nRef, &nValue)) {
        return Fail(pReq, PROP_RC_MEMORY, nullptr);
    }
    // The state answer echoes the family with its stored octet, such as {0, 4, 0}.
    const std::uint8_t p[3] = {0, pIn[2], nValue};
    return Answer(pReq, p, 3);
}

// Object indices 1 to 5 have load control; 4 and 5 also have run control.
bool_t IsLoadObject(std::uint8_t nObjectIdx) { return nObjectIdx >= 1 && nObjectIdx <= 5; }
bool_t IsProgramObject(std::uint8_t nObjectIdx) { return nObjectIdx == 4 || nObjectIdx == 5; }

using Handler = bool_t (*)(TAG_PROP_REQ*);

// The handler of a property for a service, or null: the application serves it.
Handler Select(const TAG_PROP_REQ* pReq, Service eService)
{
    const std::uint8_t nIdx = pReq->nObjectIdx;
    // Only the low byte of the PID enters the key.
    const auto nPid = static_cast<std::uint8_t>(pReq->nPropId & 0xFF);
    const bool_t bRead = eService == Service::Read;
    const bool_t bWrite = eService == Service::Write;
    const bool_t bFunction = eService == Service::Command || eService == Service::State;
    // Load-object PIDs are tested before the switch: load state and run state take every service
    // kind, the MCB table only writes, the error code only reads.
    if (IsLoadObject(nIdx)) {
        if (nPid == PID_LOAD_STATE) {
            return OnLoadState;
        }
        if (nPid == PID_MCB_TABLE && bWrite) {
            return OnMcbWrite;
        }
        if (nPid == PID_ERROR_CODE && bRead) {
            return OnErrorCode;
        }
        if (nPid == PID_RUN_STATE && IsProgramObject(nIdx)) {
            return OnRunState;
        }
    }
    // In each case the service kind decides. A null result hands the request to the application,
    // so a property can have a handler for some services and be served by the application for the
    // others.
    switch (Key(nIdx, nPid)) {
    case Key(0, 14): return bFunction ? nullptr : OnDeviceControl;
    case Key(0, 16): return bRead ? OnPeiType : nullptr;
    case Key(0, 30): return bRead ? OnDownloadCounter : nullptr;
    case Key(0, 54): return bFunction ? nullptr : OnProgMode;
    case Key(0, 57):
    // The unary plus turns each capture-less lambda into the plain function pointer that Handler
    // needs.
    case Key(8, 57): return bWrite ? +[](TAG_PROP_REQ* p) -> bool_t { return OnAddressOctet(p, true); } : nullptr;
    case Key(0, 58):
    case Key(8, 58): return bWrite ? +[](TAG_PROP_REQ* p) -> bool_t { return OnAddressOctet(p, false); } : nullptr;
    case Key(0, 71): return bFunction ? nullptr : OnIoList;
    case Key(8, 52): return bFunction ? nullptr : OnCommMode;
    case Key(8, 66): return bFunction ? nullptr : OnFilterMode;
    case Key(0, 82):
    case Key(6, 56): return bWrite ? OnDomainAddress : nullptr;
    case Key(0, 83): return bFunction ? nullptr : OnDeviceDescriptor;
    case Key(0, 254): return bFunction ? KnxProd_OnFnctProduction : nullptr;
    case Key(3, 66): return bFunction ? KnxGrObjDiag_OnGoDiagnostic : nullptr;
    case Key(4, 52): return bFunction ? KnxGrObjDiag_OnPropOpMode : nullptr;
    case Key(6, 57): return bFunction ? nullptr : OnRfRetransmitter;
    case Key(6, 60): return bFunction ? OnRfBidirTimeout : nullptr;
    case Key(6, 61): return bWrite ? OnRfDiagFilter : nullptr;
    case Key(6, 62): return bRead ? OnRfDiagQuality : nullptr;
    case Key(6, 63): return bFunction ? OnRfDiagProbe : nullptr;
    case Key(7, 54):
        return bRead ? +[](TAG_PROP_REQ* p) -> bool_t { return p->nStartIdx == 0 || AnswerByte(p, m_sHost.pfnGetCurrentIpAssignment()); }
                     : nullptr;
    case Key(7, 57): return bRead ? +[](TAG_PROP_REQ* p) -> bool_t { return OnIpAddress(p, m_sHost.pfnGetDeviceIpAddr); } : nullptr;
    case Key(7, 58): return bRead ? +[](TAG_PROP_REQ* p) -> bool_t { return OnIpAddress(p, m_sHost.pfnGetSubnetMask); } : nullptr;
    case Key(7, 59): return bRead ? +[](TAG_PROP_REQ* p) -> bool_t { return OnIpAddress(p, m_sHost.pfnGetGatewayIpAddr); } : nullptr;
    case Key(7, 63): return bRead ? +[](TAG_PROP_REQ* p) -> bool_t { return OnIpAddress(p, m_sHost.pfnGetDhcpServerIpAddr); } : nullptr;
    case Key(7, 69):
        // Answers 0 when the hook reports the link up, else 0x02.
        return bRead ? +[](TAG_PROP_REQ* p) -> bool_t { return p->nStartIdx == 0 || AnswerByte(p, m_sHost.pfnGetLinkState() ? 0 : 0x02); }
                     : nullptr;
    case Key(7, 94): return bFunction ? OnSecServFam : nullptr;
    default: return nullptr;
    }
}

bool_t CallApplication(TAG_PROP_REQ* pReq, std::uint16_t nEvent)
{
    // Cleared first, so a handled call carries 0 and an unhandled one NOT_EXIST; any other nonzero
    // result fails with whatever return code the application left.
    pReq->nReturnCode = 0;
    const std::uint8_t nResult = KnxRun_CallAppEntry(nEvent, pReq);
    if (nResult == 0) {
        return true;
    }
    if (nResult == CB_NOT_HANDLED) {
        pReq->nReturnCode = PROP_RC_NOT_EXIST;
    }
    return false;
}

bool_t Dispatch(TAG_PROP_REQ* pReq, Service eService, bool_t (*pfnApplication)(TAG_PROP_REQ*))
{
    const Handler pfnHandler = Select(pReq, eService);
    // A handler replaces the application completely: when it returns false, the application is not
    // asked.
    return pfnHandler != nullptr ? pfnHandler(pReq) : pfnApplication(pReq);
}

}  // namespace

bool_t KnxPropFnc_OnPropertyValueRead(TAG_PROP_REQ* pPropReq)
{
    return Dispatch(pPropReq, Service::Read, KnxPropFnc_OnApplicationValueRead);
}

bool_t KnxPropFnc_OnPropertyValueWrite(TAG_PROP_REQ* pPropReq)
{
    return Dispatch(pPropReq, Service::Write, KnxPropFnc_OnApplicationValueWrite);
}

bool_t KnxPropFnc_OnPropertyFnctCmd(TAG_PROP_REQ* pPropReq)
{
    return Dispatch(pPropReq, Service::Command, KnxPropFnc_OnApplicationFnctWrite);
}

bool_t KnxPropFnc_OnPropertyFnctRead(TAG_PROP_REQ* pPropReq)
{
    return Dispatch(pPropReq, Service::State, KnxPropFnc_OnApplicationFnctRead);
}

bool_t KnxPropFnc_OnApplicationValueRead(TAG_PROP_REQ* pPropReq) { return CallApplication(pPropReq, CB_PRP_VAL_READ); }
bool_t KnxPropFnc_OnApplicationValueWrite(TAG_PROP_REQ* pPropReq) { return CallApplication(pPropReq, CB_PRP_VAL_WRITE); }
bool_t KnxPropFnc_OnApplicationFnctWrite(TAG_PROP_REQ* pPropReq) { return CallApplication(pPropReq, CB_PRP_FNC_CMD); }
bool_t KnxPropFnc_OnApplicationFnctRead(TAG_PROP_REQ* pPropReq) { return CallApplication(pPropReq, CB_PRP_FNC_READ); }

// Copies the table whole; handlers call every field without a null check.
void KnxPropFnc_ConnectHost(const TAG_PROPFNC_HOST_HOOKS& sHooks) { m_sHost = sHooks; }

bool_t KnxPropFnc_Init()
{
    constexpr std::uint8_t nFamilies = 3;
    std::uint8_t p[nFamilies] = {};
    // Nothing is changed when the area cannot be read or all three families are already 0; both
    // cases return true.
    if (!KnxMem_ReadArea(REF_SEC_FAMILIES, p, nFamilies) || (p[0] | p[1] | p[2]) == 0) {
        return true;
    }
    FwkTrace_Printf(stderr, "%s", "Warning: Secured service families cleared, secure sessions are not supported\n");
    const std::uint8_t pCleared[nFamilies] = {};
    return KnxMem_WriteArea(REF_SEC_FAMILIES, pCleared, nFamilies);
}
