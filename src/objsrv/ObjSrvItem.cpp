/*
 * Serves a fixed table of server items and keeps, per client connection, which changes are still
 * to be indicated. Each item's value comes from a constant, a variable, a memory reference or a
 * handler, and ObjSrv_GetItemValue and ObjSrv_SetItemValue pick the source from its attribute
 * bits. Changes are marked for every connection at once: a bitmask of changed server items, which
 * ObjSrv_BuildServerItemInd turns into one indication and clears, and a bitmap of changed object
 * values with a count of set bits. Readers take and clear one connection's flags, so each client
 * drains its own copy.
 */
#include "ObjSrvItem.h"

#include "DpsvSock.h"
#include "FwkTrace.h"
#include "KnxIpDevMgm.h"
#include "KnxLc.h"
#include "KnxMDis.h"
#include "KnxMem.h"
#include "KnxPrg.h"
#include "KnxRun.h"
#include "KnxTbl.h"
#include "KnxTlc.h"
#include "ObjSrvCore.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace {

// Item attribute bits.
enum : std::uint8_t {
    ATTR_READ = 0x01,
    ATTR_WRITE = 0x02,
    ATTR_ELSEWHERE = 0x04,  // with ATTR_MEMORY at a memory reference, else in a variable
    ATTR_HANDLER = 0x08,
    // Any item carrying this bit is refused by both ObjSrv_GetItemValue and ObjSrv_SetItemValue.
    ATTR_EEPROM = 0x10,
    ATTR_MEMORY = 0x20,
};

using pfuncItemHandler = bool_t (*)(std::uint16_t nID, std::uint8_t nLen, bool_t bWrite, std::uint8_t* pValue);

// One table entry; nValue is used for constants and memory items, pValue only for variable items,
// pfuncItem only for handler items.
struct RECORD_ITEM {
    std::uint16_t nID;
    std::uint8_t nLen;
    std::uint8_t nAttr;
    std::uint32_t nValue;           // the constant, or the memory reference
    std::uint32_t* pValue;          // the variable
    pfuncItemHandler pfuncItem;     // the handler
};

// Server-item indication bits, in the order the indication carries them.
enum : std::uint8_t { IND_BUS = 0x01, IND_PROG = 0x02, IND_IA = 0x04, IND_DOA = 0x08, IND_DFN = 0x10 };

// 126 bytes give 1008 flag bits per connection, for object numbers 0 to 1007.
constexpr std::uint16_t g_cnFlagBytes = 126;
constexpr vmmref_t REF_MANUFACTURER = 0x0249;
// Holds the byte that item 17 reads and writes through its handler.
constexpr vmmref_t REF_IND_SENDING = 0x13EFF;
constexpr vmmref_t REF_FRIENDLY_NAME = 0x13EE1;
constexpr std::uint8_t g_cnFriendlyNameSize = 30;
constexpr std::uint16_t ITEM_BUS = 10;
constexpr std::uint16_t ITEM_PROG = 15;
constexpr std::uint16_t ITEM_IA = 20;
constexpr std::uint16_t ITEM_DFN = 37;
constexpr std::uint16_t ITEM_DOA = 51;

// Written through item 14 and never above OBJSRV_BUF_SIZE_MAX.
std::uint16_t m_nBufSize = OBJSRV_BUF_SIZE_MAX;
// Read as item 9 and grown only by ObjSrv_AddTimeSinceReset.
std::uint32_t m_nTimeSinceReset = 0;
bool_t m_bSuspendEnabled = true;
std::uint16_t m_nObjSrv_MaxObjCount = OBJSRV_MAX_OBJ_COUNT;
// Starts true, so the first ObjSrv_UpdateBusConnEvent that finds the bus down raises the bus
// indication.
bool_t m_bLastBusConn = true;
// Per connection, a mask of IND_* bits for server items that changed since that connection's last
// indication.
std::uint8_t m_nServerItemIndFlags[OBJSRV_CONN_COUNT]{};
// Per connection, one bit per object number: byte nCoNo / 8, bit nCoNo % 8.
std::uint8_t m_pObjValIndFlags[OBJSRV_CONN_COUNT][g_cnFlagBytes]{};
// The flags set per connection: a pass with none set does not scan them.
std::uint16_t m_pFlagCount[OBJSRV_CONN_COUNT]{};

// High byte first: 0x1234 is stored as 0x12, 0x34.
void Put16(std::uint8_t* p, std::uint16_t n)
{
    p[0] = static_cast<std::uint8_t>(n >> 8);
    p[1] = static_cast<std::uint8_t>(n);
}

std::uint16_t Get16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }

// Handlers check both id and length, so a request for the right id with another length is refused.
bool_t IsOwnItem(std::uint16_t nID, std::uint8_t nLen, std::uint16_t nOwnID, std::uint8_t nOwnLen)
{
    return nID == nOwnID && nLen == nOwnLen;
}

bool_t ReadOnlyByte(std::uint16_t nID, std::uint8_t nLen, bool_t bWrite, std::uint8_t* pValue,
                    std::uint16_t nOwnID, std::uint8_t nValue)
{
    // Writes are refused as well as foreign items, which keeps these items read-only even if the
    // table marks them writable.
    if (!IsOwnItem(nID, nLen, nOwnID, 1) || bWrite) {
        return false;
    }
    *pValue = nValue;
    return true;
}

bool_t ObjSrv_OnItem_BusState(std::uint16_t nID, std::uint8_t nLen, bool_t bWrite, std::uint8_t* pValue)
{
    return ReadOnlyByte(nID, nLen, bWrite, pValue, ITEM_BUS, KnxMDis_GetConnState() == 1 ? 1 : 0);
}

bool_t ObjSrv_OnItem_BufferSize(std::uint16_t nID, std::uint8_t nLen, bool_t bWrite, std::uint8_t* pValue)
{
    if (!IsOwnItem(nID, nLen, 14, 2)) {
        return false;
    }
    if (bWrite) {
        const std::uint16_t nSize = Get16(pValue);
        // Values at or above the maximum are clamped to it; a smaller value, 0 included, is kept
        // as written.
        m_nBufSize = nSize < OBJSRV_BUF_SIZE_MAX ? nSize : OBJSRV_BUF_SIZE_MAX;
    } else {
        Put16(pValue, m_nBufSize);
    }
    return true;
}

// A one-byte switch item: 0 or 1 written, anything else refused with the handler's trace.
bool_t SwitchItem(std::uint16_t nID, std::uint8_t nLen, bool_t bWrite, std::uint8_t* pValue, std::uint16_t nOwnID,
                  const char* sName, bool_t bCurrent, void (*pfnSet)(bool_t))
{
    if (!IsOwnItem(nID, nLen, nOwnID, 1)) {
        FwkTrace_Printf(stderr, "%s(): Wrong item requested\n", sName);
        return false;
    }
    if (!bWrite) {
        *pValue = bCurrent ? 1 : 0;
        return true;
    }
    // Only 0 and 1 are accepted; a written 2 is traced and refused and the setting keeps its
    // state.
    if (*pValue > 1) {
        FwkTrace_Printf(stderr, "%s(): Wrong value\n", sName);
        return false;
    }
    pfnSet(*pValue == 1);
    return true;
}

bool_t ObjSrv_OnItem_ProgMode(std::uint16_t nID, std::uint8_t nLen, bool_t bWrite, std::uint8_t* pValue)
{
    return SwitchItem(nID, nLen, bWrite, pValue, ITEM_PROG, "ObjSrv_OnItem_ProgMode", KnxPrg_IsProgMode(),
                      [](bool_t bOn) { KnxPrg_SetProgMode(bOn); });
}

bool_t ObjSrv_OnItem_EnableSuspend(std::uint16_t nID, std::uint8_t nLen, bool_t bWrite, std::uint8_t* pValue)
{
    return SwitchItem(nID, nLen, bWrite, pValue, 50, "ObjSrv_OnItem_EnableSuspend", m_bSuspendEnabled,
                      [](bool_t bOn) { m_bSuspendEnabled = bOn; });
}

bool_t ObjSrv_OnItem_IndicationSending(std::uint16_t nID, std::uint8_t nLen, bool_t bWrite, std::uint8_t* pValue)
{
    if (!IsOwnItem(nID, nLen, 17, 1)) {
        return false;
    }
    if (!bWrite) {
        return KnxMem_ReadByte(REF_IND_SENDING, pValue);
    }
    // Any nonzero byte is stored as 1.
    const std::uint8_t nOn = *pValue != 0 ? 1 : 0;
    // The completion step runs only when the write succeeded, and both must succeed for the item
    // write to succeed.
    return KnxMem_WriteLoadedArea(REF_IND_SENDING, &nOn, 1) && KnxMem_WriteComplete();
}

bool_t ObjSrv_OnItem_ConnMgmtClients(std::uint16_t nID, std::uint8_t nLen, bool_t bWrite, std::uint8_t* pValue)
{
    return ReadOnlyByte(nID, nLen, bWrite, pValue, 30, KnxIpDevMgm_IsConnected() ? 1 : 0);
}

bool_t ObjSrv_OnItem_ConnDpsvTcpClients(std::uint16_t nID, std::uint8_t nLen, bool_t bWrite, std::uint8_t* pValue)
{
    // The connection count is narrowed to the one-byte item value.
    return ReadOnlyByte(nID, nLen, bWrite, pValue, 36, DpsvSocket_GetConnectionCount());
}

bool_t ReadOnlyWord(std::uint16_t nID, std::uint8_t nLen, bool_t bWrite, std::uint8_t* pValue, std::uint16_t nOwnID,
                    std::uint16_t nValue)
{
    if (!IsOwnItem(nID, nLen, nOwnID, 2) || bWrite) {
        return false;
    }
    Put16(pValue, nValue);
    return true;
}

bool_t ObjSrv_GetMaxObjCountSi(std::uint16_t nID, std::uint8_t nLen, bool_t bWrite, std::uint8_t* pValue)
{
    return ReadOnlyWord(nID, nLen, bWrite, pValue, 38, m_nObjSrv_MaxObjCount);
}

// Objects 1 ... min(maximum, G) with communication enabled.
std::uint16_t CountConfiguredObjects()
{
    const std::uint16_t nGoCount = KnxTbl_GetGoCount();
    // Counts objects 1 to the smaller of the table's object count and the maximum: with 5 objects
    // and a maximum of 3, only objects 1 to 3 are checked.
    const std::uint16_t nLast = nGoCount < m_nObjSrv_MaxObjCount ? nGoCount : m_nObjSrv_MaxObjCount;
    std::uint16_t nCount = 0;
    for (std::uint16_t nGoNo = 1; nGoNo <= nLast; ++nGoNo) {
        nCount += (KnxTbl_GetGoConfigByte(nGoNo) & GO_CFG_COMM) != 0 ? 1 : 0;
    }
    return nCount;
}

bool_t ObjSrv_OnItem_ConfDatapoints(std::uint16_t nID, std::uint8_t nLen, bool_t bWrite, std::uint8_t* pValue)
{
    return ReadOnlyWord(nID, nLen, bWrite, pValue, 39, CountConfiguredObjects());
}

bool_t ObjSrv_OnItem_DownloadCounter(std::uint16_t nID, std::uint8_t nLen, bool_t bWrite, std::uint8_t* pValue)
{
    if (!IsOwnItem(nID, nLen, 41, 2)) {
        FwkTrace_Printf(stderr, "%s", "ObjSrv_OnItem_DownloadCounter(): Wrong item requested\n");
        return false;
    }
    if (bWrite) {
        FwkTrace_Printf(stderr, "%s", "ObjSrv_OnItem_DownloadCounter(): Value not writable\n");
        return false;
    }
    Put16(pValue, KnxLc_GetDownloadCounter());
    return true;
}

bool_t ObjSrv_OnItem_StatusFlags(std::uint16_t nID, std::uint8_t nLen, bool_t bWrite, std::uint8_t* pValue)
{
    constexpr std::uint8_t g_cnAppObjectIdx = 4;
    std::uint16_t nFlags = 0;
    // Bit 0 is run state 1 of index 4, bit 1 the load-state check, bit 2 a transport connection;
    // all three give 0x0007, sent as 0x00, 0x07.
    nFlags |= KnxRun_GetKnxRunState(g_cnAppObjectIdx) == 1 ? 0x0001 : 0;
    nFlags |= KnxLc_CheckLoadStatesFast() ? 0x0002 : 0;
    nFlags |= KnxTlc_IsConnected() ? 0x0004 : 0;
    return ReadOnlyWord(nID, nLen, bWrite, pValue, 53, nFlags);
}

// Attribute shorthands for the table: MEM sets both placement bits, VAR only ATTR_ELSEWHERE, so a
// variable item is told from a memory item by ATTR_MEMORY alone.
constexpr std::uint8_t R = ATTR_READ;
constexpr std::uint8_t RW = ATTR_READ | ATTR_WRITE;
constexpr std::uint8_t MEM = ATTR_ELSEWHERE | ATTR_MEMORY;
constexpr std::uint8_t VAR = ATTR_ELSEWHERE;
constexpr std::uint8_t FN = ATTR_HANDLER;

// Ids ascend, and ObjSrv_GetItemIndex returns the first entry with a matching id.
const std::array<RECORD_ITEM, 31> m_arecSuppItems{{
    {1, 6, R | MEM, 0x023B, nullptr, nullptr},
    {2, 1, R, 0x10, nullptr, nullptr},
    {3, 1, R, 0x44, nullptr, nullptr},
    {4, 2, R | MEM, REF_MANUFACTURER, nullptr, nullptr},
    {5, 2, R | MEM, 0x2345B, nullptr, nullptr},
    {6, 2, R | MEM, 0x2345D, nullptr, nullptr},
    {7, 1, R | MEM, 0x2345F, nullptr, nullptr},
    {8, 6, R | MEM, REF_SERIAL_NO, nullptr, nullptr},
    {9, 4, R | VAR, 0, &m_nTimeSinceReset, nullptr},
    {ITEM_BUS, 1, R | FN, 0, nullptr, ObjSrv_OnItem_BusState},
    {11, 2, R, OBJSRV_BUF_SIZE_MAX, nullptr, nullptr},
    {12, 2, R | MEM, 0x13F00, nullptr, nullptr},
    {14, 2, RW | FN, 0, nullptr, ObjSrv_OnItem_BufferSize},
    {ITEM_PROG, 1, RW | FN, 0, nullptr, ObjSrv_OnItem_ProgMode},
    {16, 1, R, 0x20, nullptr, nullptr},
    {17, 1, RW | FN, 0, nullptr, ObjSrv_OnItem_IndicationSending},
    {ITEM_IA, 2, RW | MEM, REF_IND_ADDR, nullptr, nullptr},
    {29, 1, R, 1, nullptr, nullptr},
    {30, 1, R | FN, 0, nullptr, ObjSrv_OnItem_ConnMgmtClients},
    {35, 1, R, 2, nullptr, nullptr},
    {36, 1, R | FN, 0, nullptr, ObjSrv_OnItem_ConnDpsvTcpClients},
    {ITEM_DFN, g_cnFriendlyNameSize, RW | MEM, REF_FRIENDLY_NAME, nullptr, nullptr},
    {38, 2, R | FN, 0, nullptr, ObjSrv_GetMaxObjCountSi},
    {39, 2, R | FN, 0, nullptr, ObjSrv_OnItem_ConfDatapoints},
    {40, 2, R | MEM, 0x13EDA, nullptr, nullptr},
    {41, 2, R | FN, 0, nullptr, ObjSrv_OnItem_DownloadCounter},
    {46, 1, R, 0x73, nullptr, nullptr},
    {50, 1, RW | FN, 0, nullptr, ObjSrv_OnItem_EnableSuspend},
    {ITEM_DOA, 6, RW | MEM, REF_DOMAIN_ADDR, nullptr, nullptr},
    {52, 2, R, 0x000F, nullptr, nullptr},
    {53, 2, R | FN, 0, nullptr, ObjSrv_OnItem_StatusFlags},
}};

// A host integer of 1, 2 or 4 bytes, high byte first.
bool_t PutInteger(std::uint8_t* pValue, std::uint8_t nLen, std::uint32_t nValue)
{
    // Constant and variable items must therefore be 1, 2 or 4 bytes long; any other length makes
    // the read fail.
    if (nLen != 1 && nLen != 2 && nLen != 4) {
        return false;
    }
    for (std::uint8_t i = 0; i < nLen; ++i) {
        // Fills high byte first: length 2 with 0x1234 gives 0x12, 0x34, and bytes above the length
        // are dropped.
        pValue[i] = static_cast<std::uint8_t>(nValue >> (8 * (nLen - 1 - i)));
    }
    return true;
}

std::uint32_t GetInteger(const std::uint8_t* pValue, std::uint8_t nLen)
{
    std::uint32_t n = 0;
    for (std::uint8_t i = 0; i < nLen; ++i) {
        // The reverse of PutInteger for the length the caller gives.
        n = n << 8 | pValue[i];
    }
    return n;
}

void SetServerItemFlag(std::uint8_t nBit)
{
    // Every connection gets the bit, so clearing one connection's flags leaves the other's to be
    // sent.
    for (auto& nFlags : m_nServerItemIndFlags) {
        nFlags |= nBit;
    }
}

// One item of the server-item indication: id, length, value.
std::uint16_t PutIndItem(std::uint8_t* p, std::uint16_t nID, const std::uint8_t* pValue, std::uint8_t nLen)
{
    Put16(p, nID);
    p[2] = nLen;
    std::memcpy(p + 3, pValue, nLen);
    // Each item takes 3 header bytes (id and length) plus its value.
    return static_cast<std::uint16_t>(nLen + 3);
}

}  // namespace

// Restores every value to its initial state and clears all indication flags and their counts,
// keeping the counts equal to the cleared bitmaps.
void ObjSrvItem_Init()
{
    m_nBufSize = OBJSRV_BUF_SIZE_MAX;
    m_nTimeSinceReset = 0;
    m_bSuspendEnabled = true;
    m_nObjSrv_MaxObjCount = OBJSRV_MAX_OBJ_COUNT;
    m_bLastBusConn = true;
    for (auto& nFlags : m_nServerItemIndFlags) {
        nFlags = 0;
    }
    std::memset(m_pObjValIndFlags, 0, sizeof m_pObjValIndFlags);
    for (auto& nCount : m_pFlagCount) {
        nCount = 0;
    }
}

std::uint16_t ObjSrv_GetItemIndex(std::uint16_t nID)
{
    for (std::uint16_t i = 0; i < m_arecSuppItems.size(); ++i) {
        if (m_arecSuppItems[i].nID == nID) {
            return i;
        }
    }
    // Unknown ids give OBJSRV_NO_ITEM, which the other accessors expect as an index.
    return OBJSRV_NO_ITEM;
}

std::uint8_t ObjSrv_GetItemLength(std::uint16_t nIndex)
{
    // An index past the table gives length 0.
    return nIndex < m_arecSuppItems.size() ? m_arecSuppItems[nIndex].nLen : 0;
}

bool_t ObjSrv_IsItemWritable(std::uint16_t nIndex)
{
    return nIndex < m_arecSuppItems.size() && (m_arecSuppItems[nIndex].nAttr & ATTR_WRITE) != 0;
}

bool_t ObjSrv_GetItemValue(std::uint16_t nIndex, std::uint8_t* pValue)
{
    if (nIndex >= m_arecSuppItems.size() || (m_arecSuppItems[nIndex].nAttr & ATTR_READ) == 0) {
        return false;
    }
    const RECORD_ITEM& sItem = m_arecSuppItems[nIndex];
    if ((sItem.nAttr & ATTR_EEPROM) != 0) {
        FwkTrace_Printf(stderr, "%s", "ERROR: EEPROM in GetItemValue\n");
        return false;
    }
    // The source is chosen in this order: memory reference, handler, then variable or constant.
    if ((sItem.nAttr & ATTR_ELSEWHERE) != 0 && (sItem.nAttr & ATTR_MEMORY) != 0) {
        for (std::uint8_t i = 0; i < sItem.nLen; ++i) {
            // Read byte by byte from the reference upward; the first failing byte fails the whole
            // read.
            if (!KnxMem_ReadByte(sItem.nValue + i, &pValue[i])) {
                return false;
            }
        }
        return true;
    }
    if ((sItem.nAttr & ATTR_HANDLER) != 0) {
        if (!sItem.pfuncItem(sItem.nID, sItem.nLen, false, pValue)) {
            FwkTrace_Printf(stderr, "%s", "ERROR: item handler in GetItemValue\n");
            return false;
        }
        return true;
    }
    // ATTR_ELSEWHERE without ATTR_MEMORY means the value lives in the variable behind pValue.
    const std::uint32_t nValue = (sItem.nAttr & ATTR_ELSEWHERE) != 0 ? *sItem.pValue : sItem.nValue;
    if (!PutInteger(pValue, sItem.nLen, nValue)) {
        FwkTrace_Printf(stderr, "%s", "ERROR: length in GetItemValue\n");
        return false;
    }
    return true;
}

bool_t ObjSrv_SetItemValue(std::uint16_t nIndex, const std::uint8_t* pValue)
{
    if (!ObjSrv_IsItemWritable(nIndex)) {
        return false;
    }
    const RECORD_ITEM& sItem = m_arecSuppItems[nIndex];
    if ((sItem.nAttr & ATTR_EEPROM) != 0) {
        FwkTrace_Printf(stderr, "%s", "ERROR: EEPROM in SetItemValue\n");
        return false;
    }
    if ((sItem.nAttr & ATTR_ELSEWHERE) != 0 && (sItem.nAttr & ATTR_MEMORY) != 0) {
        // Unlike the item-17 handler, this path writes the loaded area without a completion call.
        if (!KnxMem_WriteLoadedArea(sItem.nValue, pValue, sItem.nLen)) {
            FwkTrace_Printf(stderr, "%s", "ObjSrv_SetItemValue(): KnxMem_WriteArea() failed\n");
            return false;
        }
        return true;
    }
    if ((sItem.nAttr & ATTR_HANDLER) != 0) {
        std::uint8_t pCopy[OBJSRV_BUF_SIZE_MAX];
        // The handler gets a private copy, so it may change its value buffer without touching the
        // caller's const input.
        std::memcpy(pCopy, pValue, sItem.nLen);
        if (!sItem.pfuncItem(sItem.nID, sItem.nLen, true, pCopy)) {
            FwkTrace_Printf(stderr, "%s", "ERROR: item handler in SetItemValue\n");
            return false;
        }
        return true;
    }
    // A variable item is written only at 1, 2 or 4 bytes; constants reach the trace below because
    // they carry no write bit.
    if ((sItem.nAttr & ATTR_ELSEWHERE) != 0 && (sItem.nLen == 1 || sItem.nLen == 2 || sItem.nLen == 4)) {
        *sItem.pValue = GetInteger(pValue, sItem.nLen);
        return true;
    }
    FwkTrace_Printf(stderr, "%s", "ERROR: length in SetItemValue\n");
    return false;
}

std::uint16_t ObjSrv_GetBufSize() { return m_nBufSize; }
void ObjSrv_AddTimeSinceReset(std::uint32_t nSeconds) { m_nTimeSinceReset += nSeconds; }
bool_t ObjSrv_IsSuspendEnabled() { return m_bSuspendEnabled; }

void ObjSrv_SetMaxObjCount(std::uint16_t nCount)
{
    // Clamps to OBJSRV_MAX_OBJ_COUNT, which also bounds the configured-object count of item 39.
    m_nObjSrv_MaxObjCount = nCount < OBJSRV_MAX_OBJ_COUNT ? nCount : OBJSRV_MAX_OBJ_COUNT;
}

std::uint16_t ObjSrv_GetMaxObjCount() { return m_nObjSrv_MaxObjCount; }

void ObjSrv_SetServerItemIndicationFlagProgMode(bool_t) { SetServerItemFlag(IND_PROG); }
void ObjSrv_SetServerItemIndicationFlagIA() { SetServerItemFlag(IND_IA); }
void ObjSrv_SetServerItemIndicationFlagDoA() { SetServerItemFlag(IND_DOA); }
void ObjSrv_SetServerItemIndicationFlagDFN() { SetServerItemFlag(IND_DFN); }

void ObjSrv_UpdateBusConnEvent()
{
    const bool_t bConnected = KnxMDis_GetConnState() == 1;
    // Raises the bus indication only on a change of state, not on every call.
    if (bConnected != m_bLastBusConn) {
        m_bLastBusConn = bConnected;
        SetServerItemFlag(IND_BUS);
    }
}

bool_t ObjSrv_HasServerItemIndication(std::uint8_t nConnNo)
{
    return nConnNo < OBJSRV_CONN_COUNT && m_nServerItemIndFlags[nConnNo] != 0;
}

void ObjSrv_ClearServerItemIndicationFlags(std::uint8_t nConnNo)
{
    if (nConnNo < OBJSRV_CONN_COUNT) {
        m_nServerItemIndFlags[nConnNo] = 0;
    }
}

std::uint16_t ObjSrv_BuildServerItemInd(std::uint8_t* pBuffer, std::uint8_t nConnNo)
{
    if (nConnNo >= OBJSRV_CONN_COUNT || m_nServerItemIndFlags[nConnNo] == 0) {
        return 0;
    }
    const std::uint8_t nFlags = m_nServerItemIndFlags[nConnNo];
    // The flags are cleared before building, so an item whose memory read fails is dropped, not
    // retried at the next fetch.
    m_nServerItemIndFlags[nConnNo] = 0;
    // Layout: service and 0xC2 bytes, first item id at bytes 2 and 3, item count at bytes 4 and 5,
    // then the items from byte 6.
    pBuffer[0] = OBJSRV_MAIN_SERVICE;
    pBuffer[1] = 0xC2;
    std::uint16_t nOffset = 6;
    std::uint16_t nCount = 0;
    std::uint16_t nFirstID = 0;
    auto add = [&](std::uint16_t nID, const std::uint8_t* pValue, std::uint8_t nLen) {
        nFirstID = nCount == 0 ? nID : nFirstID;
        nOffset = static_cast<std::uint16_t>(nOffset + PutIndItem(pBuffer + nOffset, nID, pValue, nLen));
        ++nCount;
    };
    // One scratch buffer, sized for the friendly name, holds each value in turn, since every item
    // is copied out before the next read.
    std::uint8_t pValue[g_cnFriendlyNameSize]{};
    // Items go out in the order bus, programming mode, individual address, friendly name, domain
    // address, whatever the flag bit values are.
    if ((nFlags & IND_BUS) != 0) {
        pValue[0] = KnxMDis_GetConnState() == 1 ? 1 : 0;
        add(ITEM_BUS, pValue, 1);
    }
    if ((nFlags & IND_PROG) != 0) {
        pValue[0] = KnxPrg_IsProgMode() ? 1 : 0;
        add(ITEM_PROG, pValue, 1);
    }
    if ((nFlags & IND_IA) != 0 && KnxMem_ReadArea(REF_IND_ADDR, pValue, 2)) {
        add(ITEM_IA, pValue, 2);
    }
    if ((nFlags & IND_DFN) != 0 && KnxMem_ReadArea(REF_FRIENDLY_NAME, pValue, g_cnFriendlyNameSize)) {
        add(ITEM_DFN, pValue, g_cnFriendlyNameSize);
    }
    if ((nFlags & IND_DOA) != 0 && KnxMem_ReadArea(REF_DOMAIN_ADDR, pValue, KNX_DOMAIN_ADDR_SIZE)) {
        add(ITEM_DOA, pValue, KNX_DOMAIN_ADDR_SIZE);
    }
    // No item could be read, so nothing is sent and the cleared flags are lost.
    if (nCount == 0) {
        return 0;
    }
    // Example: only the programming-mode flag gives first id 15, count 1, and a length of 6 + 4 =
    // 10.
    Put16(pBuffer + 2, nFirstID);
    Put16(pBuffer + 4, nCount);
    return nOffset;
}

bool_t ObjSrv_SetObjValueIndicationFlag(std::uint16_t nCoNo)
{
    // Object 1010 falls in byte 126 and is refused; object 13 sets bit 0x20 of byte 1.
    if (nCoNo / 8 >= g_cnFlagBytes) {
        FwkTrace_Printf(stderr, "%s", "Illegal index in SetIndicationFlag\n");
        return false;
    }
    const std::uint8_t nBit = static_cast<std::uint8_t>(1u << (nCoNo % 8));
    for (std::uint8_t nConnNo = 0; nConnNo < OBJSRV_CONN_COUNT; ++nConnNo) {
        std::uint8_t& nByte = m_pObjValIndFlags[nConnNo][nCoNo / 8];
        // The count is raised only for a newly set bit, so marking an object twice counts once and
        // the count stays equal to the set bits.
        if ((nByte & nBit) == 0) {
            nByte = static_cast<std::uint8_t>(nByte | nBit);
            ++m_pFlagCount[nConnNo];
        }
    }
    return true;
}

bool_t ObjSrv_GetObjValueIndicationFlag(std::uint8_t nConnNo, std::uint16_t nCoNo, bool_t bClearFlag)
{
    if (nCoNo / 8 >= g_cnFlagBytes) {
        FwkTrace_Printf(stderr, "%s", "Illegal index in GetObjValueIndicationFlag\n");
        return false;
    }
    if (nConnNo >= OBJSRV_CONN_COUNT) {
        FwkTrace_Printf(stderr, "%s", "Illegal conn. no. in GetObjValueIndicationFlag\n");
        return false;
    }
    std::uint8_t& nByte = m_pObjValIndFlags[nConnNo][nCoNo / 8];
    const std::uint8_t nBit = static_cast<std::uint8_t>(1u << (nCoNo % 8));
    const bool_t bSet = (nByte & nBit) != 0;
    // With bClearFlag false this only peeks; clearing lowers the count only for a bit that was
    // set.
    if (bSet && bClearFlag) {
        nByte = static_cast<std::uint8_t>(nByte & ~nBit);
        --m_pFlagCount[nConnNo];
    }
    return bSet;
}

std::uint16_t ObjSrv_NextObjValueIndicationFlag(std::uint8_t nConnNo, std::uint32_t nFromCoNo)
{
    // A zero count skips the scan, and 0 also stands for no flag found.
    if (nConnNo >= OBJSRV_CONN_COUNT || m_pFlagCount[nConnNo] == 0) {
        return 0;
    }
    const std::uint8_t* pFlags = m_pObjValIndFlags[nConnNo];
    for (std::uint32_t nCoNo = nFromCoNo; nCoNo < g_cnFlagBytes * 8u; ++nCoNo) {
        // Whole empty bytes are passed in one step.
        if (pFlags[nCoNo / 8] == 0) {
            // Jumps to the byte's last bit, so the loop's increment moves to the next byte: from
            // 10, an empty byte 1 jumps to 15 and then 16.
            nCoNo |= 7u;
        } else if ((pFlags[nCoNo / 8] & (1u << (nCoNo % 8))) != 0) {
            return static_cast<std::uint16_t>(nCoNo);
        }
    }
    return 0;
}

bool_t ObjSrv_Api_DeleteIndicationFlags(std::uint8_t nConnNo)
{
    if (nConnNo >= OBJSRV_CONN_COUNT) {
        FwkTrace_Printf(stderr, "%s", "ObjSrv_Api_DeleteIndicationFlags(): Illegal conn. no.\n");
        return false;
    }
    // The bitmap and its count are cleared together so ObjSrv_NextObjValueIndicationFlag keeps
    // scanning only when bits are set.
    std::memset(m_pObjValIndFlags[nConnNo], 0, g_cnFlagBytes);
    m_pFlagCount[nConnNo] = 0;
    return true;
}

void ObjSrv_GetDibMfr(std::uint8_t* pDib, std::uint16_t* pnPos)
{
    // The eight-byte block is written six bytes past *pnPos, and *pnPos is advanced by the block's
    // size.
    std::uint8_t* p = pDib + *pnPos + 6;
    std::uint16_t nManufacturer = 0;
    KnxMem_ReadUint16(REF_MANUFACTURER, &nManufacturer);
    // The manufacturer code is placed high byte first between fixed bytes.
    const std::uint8_t pBlock[] = {0x08, 0xFE, static_cast<std::uint8_t>(nManufacturer >> 8),
                                   static_cast<std::uint8_t>(nManufacturer), 0x01, 0x04, 0xF0, 0x20};
    std::memcpy(p, pBlock, sizeof pBlock);
    *pnPos = static_cast<std::uint16_t>(*pnPos + sizeof pBlock);
}
