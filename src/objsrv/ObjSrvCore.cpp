/*
 * Runs an object server over a one-message input buffer. ObjSrv_Write stores a client's request,
 * and ObjSrv_Process dispatches it through the m_pServices table to a handler that builds the
 * answer in the single shared answer buffer. ObjSrv_ReadResp copies that answer out for the
 * connection it belongs to. A request refused because the input buffer is taken leaves a
 * per-connection busy mark, which ObjSrv_ReadResp turns into a 7-byte busy answer. Group-object
 * updates from the application layer set per-connection value flags, and ObjSrv_ReadInd turns
 * these into indication messages. Every message starts with a 6-byte header: main service,
 * sub-service, then a 16-bit ID and a 16-bit count, each high byte first.
 */
#include "ObjSrvCore.h"

#include "FwkPwrMgm.h"
#include "FwkTm.h"
#include "FwkTrace.h"
#include "DpsvSock.h"
#include "IpTcpObjSrvConnector.h"
#include "KnxAl.h"
#include "KnxMem.h"
#include "KnxTbl.h"
#include "ObjSrvConnEnum.h"
#include "ObjSrvItem.h"

#include <cstring>
#include <iterator>

namespace {

// Messages taken from the input buffer in one pass at most: the rest of the stack keeps its turn.
constexpr std::uint8_t g_cnMessagesPerPass = 4;
// Foreign fetches after which an answer nobody collects is discarded.
constexpr std::uint16_t g_cnMaxForeignPolls = 200;
// A value the server sent itself is not indicated back for this long.
constexpr std::uint32_t g_cnLastSentHoldMs = 100;
// Size of the header every message starts with; records begin at this offset in requests and
// answers alike.
constexpr std::size_t g_cnHeader = 6;

// Fixed memory references read through KnxMem: the datapoint type table and its count, the
// description strings and their slot length, the parameter block and its count, and the indication
// switch byte.
constexpr vmmref_t REF_DPT_TABLE_ADDR = 0x13ECB;
constexpr vmmref_t REF_DPT_COUNT = 0x13ECF;
constexpr vmmref_t REF_DESCR_STR_ADDR = 0x13ED1;
constexpr vmmref_t REF_PARAM_ADDR = 0x13ED6;
constexpr vmmref_t REF_PARAM_COUNT = 0x13EDA;
constexpr vmmref_t REF_IND_SENDING = 0x13EFF;
constexpr vmmref_t REF_DESCR_STR_LEN = 0x13F00;

// Command byte of each SetObjValue element; CheckSetObjValueElements refuses any value above
// CMD_CLEAR.
enum : std::uint8_t { CMD_NONE = 0, CMD_SET = 1, CMD_SEND = 2, CMD_SET_SEND = 3, CMD_READ = 4, CMD_CLEAR = 5 };
// Filter byte of a GetObjValue request: every enabled object, only those with GO_FLAG_VALID set,
// or only those with a pending value flag for the asking connection.
enum : std::uint8_t { FILTER_ALL = 0, FILTER_VALID = 1, FILTER_UPDATED = 2 };

// What a busy answer echoes from the refused request: its two service bytes and start ID;
// bSendBusyResp says one is waiting for that connection.
struct OBJSRV_BUSY_RESP {
    std::uint8_t nMainService;
    std::uint8_t nSubService;
    std::uint8_t nStartIdHiByte;
    std::uint8_t nStartIdLoByte;
    bool_t bSendBusyResp;
};

// The object a client last sent through CMD_SEND or CMD_SET_SEND, and when; until KeepTime clears
// it after g_cnLastSentHoldMs, its value flag is not turned into an indication.
struct LAST_SENT_OBJ {
    std::uint16_t nObjNo;  // 0: none
    std::uint32_t nTimeMs;
};

// The one-message input buffer and the busy marks. The main loop reads the clients' sockets
// and hands a message over only while the buffer is free, so a request waits in its socket
// rather than meeting another one here; a busy mark comes from ObjSrv_Write refusing.
OBJSRV_DATA m_pObjSrvInData{};
// One busy mark per connection, indexed by connection number; each entry point checks the number
// against OBJSRV_CONN_COUNT before indexing.
OBJSRV_BUSY_RESP m_pBusyResp[OBJSRV_CONN_COUNT]{};

// The single answer buffer shared by all connections; nLength 0 means free, and ObjSrv_OnInMessage
// keeps a new request waiting while it is taken.
OBJSRV_DATA m_pObjSrvOutResp{};
// The indication buffer, filled by ObjSrv_ReadInd for the connection that asks and emptied again
// in the same call.
OBJSRV_DATA m_pObjSrvOutInd{};
// Calls of ObjSrv_ReadResp by other connections while the answer buffer holds one connection's
// answer; past g_cnMaxForeignPolls the answer is dropped.
std::uint16_t m_nForeignPolls = 0;
// Cleared by ObjSrv_OnDisable; while false no message is taken, no answer or indication is read
// out, and the server counts as idle.
bool_t m_bObjSrvEnabled = true;
// False when the byte at REF_IND_SENDING reads zero or cannot be read; then no indication is built
// and pending flags are not counted as work.
bool_t m_bIndSendingEnabled = true;
// Last second count, kept 16 bits wide; KeepTime adds the difference since then to the time since
// reset.
std::uint16_t m_nLastTime = 0;
LAST_SENT_OBJ m_pLastSentObj{};

// Reads a 16-bit field stored high byte first, e.g. the bytes 0x01 0x2C give 300.
std::uint16_t Get16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }

// Writes n high byte first, the inverse of Get16.
void Put16(std::uint8_t* p, std::uint16_t n)
{
    p[0] = static_cast<std::uint8_t>(n >> 8);
    p[1] = static_cast<std::uint8_t>(n);
}

void Trace(const char* sText) { FwkTrace_Printf(stderr, "%s\n", sText); }

// ObjSrv_IsIdle uses this so the server does not report itself idle while any connection still
// owes a busy answer.
bool HasBusyResp()
{
    for (const auto& sBusy : m_pBusyResp) {
        if (sBusy.bSendBusyResp) {
            return true;
        }
    }
    return false;
}

// Records the busy answer to a refused message.
void MarkBusy(const std::uint8_t* pBuffer, std::uint16_t nLength, std::uint8_t nConnNo)
{
    OBJSRV_BUSY_RESP& sBusy = m_pBusyResp[nConnNo];
    // Bytes the message does not have are taken as 0, so a short or even empty message still gets
    // a complete busy answer.
    sBusy.nMainService = nLength > 0 ? pBuffer[0] : 0;
    sBusy.nSubService = nLength > 1 ? pBuffer[1] : 0;
    sBusy.nStartIdHiByte = nLength > 2 ? pBuffer[2] : 0;
    sBusy.nStartIdLoByte = nLength > 3 ? pBuffer[3] : 0;
    sBusy.bSendBusyResp = true;
    FwkTrace_Printf(stderr, "%s", "ObjSrv_Write: Input buffer is full\n");
}

// Run at init and after every successful SetServerItem request, so m_bIndSendingEnabled follows
// the memory byte.
void LoadIndicationSending()
{
    std::uint8_t nByte = 0;
    m_bIndSendingEnabled = KnxMem_ReadByte(REF_IND_SENDING, &nByte) && nByte != 0;
}

// The answer being built: header fields, then records from offset 6.
class Answer {
public:
    // Sub-service and connection are fixed at construction; every handler writes its records
    // through At and returns after exactly one Send or Error.
    Answer(std::uint8_t nSubService, std::uint8_t nConnNo) : m_nSubService(nSubService), m_nConnNo(nConnNo) {}

    // No bounds check here: each handler computes its room from ObjSrv_GetBufSize and its own
    // offset before writing.
    std::uint8_t* At(std::size_t nOffset) { return m_pObjSrvOutResp.pBuffer + nOffset; }

    // The header is written last, after the records are in place: bit 0x80 on the sub-service
    // marks an answer, and setting nLength makes the buffer taken so ObjSrv_ReadResp can hand it
    // to m_nConnNo.
    void Send(std::uint16_t nId, std::uint16_t nCount, std::size_t nLength)
    {
        std::uint8_t* p = m_pObjSrvOutResp.pBuffer;
        p[0] = OBJSRV_MAIN_SERVICE;
        p[1] = static_cast<std::uint8_t>(m_nSubService | 0x80);
        Put16(p + 2, nId);
        Put16(p + 4, nCount);
        m_pObjSrvOutResp.nLength = static_cast<std::uint16_t>(nLength);
        m_pObjSrvOutResp.nConnNo = m_nConnNo;
    }

    // The 7-byte form of errors and of the set services' success.
    void Error(std::uint16_t nId, std::uint8_t nCode)
    {
        // The code is the first byte after the header and the count is 0; e.g. a length error for
        // ID 5 is main service, sub-service | 0x80, 0, 5, 0, 0, code.
        m_pObjSrvOutResp.pBuffer[g_cnHeader] = nCode;
        Send(nId, 0, g_cnHeader + 1);
    }

private:
    std::uint8_t m_nSubService;
    std::uint8_t m_nConnNo;
};

// Object numbers are 1-based: 0 is never in range, while ObjSrv_GetMaxObjCount itself is.
bool_t IsObjectInRange(std::uint16_t nObjNo) { return nObjNo != 0 && nObjNo <= ObjSrv_GetMaxObjCount(); }

// Items ---------------------------------------------------------------------------------

std::uint8_t ObjSrv_Api_GetServerItem(std::uint16_t nID, std::uint8_t* pDest, std::size_t* pnLength)
{
    const std::uint16_t nIndex = nID == 0 ? OBJSRV_NO_ITEM : ObjSrv_GetItemIndex(nID);
    if (nIndex == OBJSRV_NO_ITEM) {
        if (nID == 0) {
            Trace("ObjSrv_Api_GetServerItem(): Item ID out of range");
        }
        return OBJSRV_SKIP_ITEM;
    }
    // On every failure *pnLength is left as it was, so callers read it only after OBJSRV_OK.
    const std::uint8_t nLen = ObjSrv_GetItemLength(nIndex);
    if (*pnLength < nLen) {
        Trace("ObjSrv_GetServerItem(): Buffer not sufficient for item data");
        return OBJSRV_ERR_BUFFER;
    }
    if (!ObjSrv_GetItemValue(nIndex, pDest)) {
        Trace("ObjSrv_GetServerItem(): GetItemValue failed");
        return OBJSRV_ERR_INTERNAL;
    }
    *pnLength = nLen;
    return OBJSRV_OK;
}

// Writes one item; false covers an unknown ID, a length other than the item's own, and a failed
// write alike.
bool_t ObjSrv_Api_SetServerItem(std::uint16_t nID, const std::uint8_t* pData, std::uint8_t nLength)
{
    const std::uint16_t nIndex = ObjSrv_GetItemIndex(nID);
    if (nIndex == OBJSRV_NO_ITEM || nLength != ObjSrv_GetItemLength(nIndex)) {
        Trace("Illegal item length in KnxObjSrvApi_SetDeviceItem");
        return false;
    }
    if (!ObjSrv_SetItemValue(nIndex, pData)) {
        return false;
    }
    if (nID == 37) {
        ObjSrv_SetServerItemIndicationFlagDFN();
    }
    return true;
}

// Answers with a record per existing item from the start ID: 2-byte ID, 1-byte length, value. The
// count is of IDs tried, not of records, so IDs without an item shorten the answer.
void ObjSrv_OnGetServerItem(const OBJSRV_DATA& sIn, Answer& answer)
{
    const std::uint16_t nStart = Get16(sIn.pBuffer + 2);
    const std::uint16_t nCount = Get16(sIn.pBuffer + 4);
    if (nStart == 0 || nStart > OBJSRV_MAX_ITEM_ID) {
        Trace("ObjSrv_OnGetServerItem(): Bad param: start");
        answer.Error(nStart, OBJSRV_ERR_PARAM);
        return;
    }
    const std::size_t nBufSize = ObjSrv_GetBufSize();
    std::size_t nOffset = g_cnHeader;
    std::uint16_t nPlaced = 0;
    // nStep and nID are 32 bits wide, so start plus step cannot wrap before the OBJSRV_MAX_ITEM_ID
    // check ends the loop.
    for (std::uint32_t nStep = 0; nStep < nCount; ++nStep) {
        const std::uint32_t nID = nStart + nStep;
        if (nID > OBJSRV_MAX_ITEM_ID) {
            break;
        }
        // The client's buffer size less the offset (the record head is not counted), and never
        // past the answer buffer; an offset already beyond the size leaves no room.
        const std::size_t nClientRoom = nBufSize > nOffset ? nBufSize - nOffset : 0;
        // The value goes after the 3-byte record head; e.g. with a 64-byte message buffer and
        // nOffset 6, the value may take 64 - 6 - 3 = 55 bytes.
        const std::size_t nBufferRoom = OBJSRV_MSG_SIZE > nOffset + 3 ? OBJSRV_MSG_SIZE - nOffset - 3 : 0;
        std::size_t nCapacity = nClientRoom < nBufferRoom ? nClientRoom : nBufferRoom;
        const std::uint8_t nResult =
            ObjSrv_Api_GetServerItem(static_cast<std::uint16_t>(nID), answer.At(nOffset + 3), &nCapacity);
        // A missing item gets no record and does not count toward nPlaced.
        if (nResult == OBJSRV_SKIP_ITEM) {
            continue;
        }
        if (nResult != OBJSRV_OK) {
            // The answer's ID field carries nPlaced + 1, the 1-based number of the record that
            // failed, not the item ID.
            answer.Error(static_cast<std::uint16_t>(nPlaced + 1), nResult);
            return;
        }
        // The record's length field is one byte, so a value longer than 255 bytes cannot be
        // described.
        if (nCapacity > 0xFF) {
            Trace("ObjSrv_OnGetServerItem(): length > 0xFF");
            answer.Error(static_cast<std::uint16_t>(nPlaced + 1), OBJSRV_ERR_INTERNAL);
            return;
        }
        Put16(answer.At(nOffset), static_cast<std::uint16_t>(nID));
        *answer.At(nOffset + 2) = static_cast<std::uint8_t>(nCapacity);
        nOffset += 3 + nCapacity;
        ++nPlaced;
    }
    // Every ID skipped, or a count of 0: an error is sent instead of an empty answer.
    if (nPlaced == 0) {
        answer.Error(nStart, OBJSRV_ERR_NOTHING);
        return;
    }
    answer.Send(nStart, nPlaced, nOffset);
}

// Two passes: the first checks every record (ID, writability, length, record count and total
// length) before the second writes any, so a record failing a check leaves all items unchanged.
void ObjSrv_OnSetServerItem(const OBJSRV_DATA& sIn, Answer& answer)
{
    const std::uint16_t nStart = Get16(sIn.pBuffer + 2);
    const std::uint16_t nCount = Get16(sIn.pBuffer + 4);
    // With no records, the start ID picks the code: above OBJSRV_MAX_ITEM_ID an ID error,
    // otherwise an inconsistency.
    if (nCount == 0) {
        const bool_t bBadId = nStart > OBJSRV_MAX_ITEM_ID;
        Trace(bBadId ? "ObjSrv_OnSetServerItem(): Bad Id" : "ObjSrv_OnSetServerItem(): No elements");
        answer.Error(nStart, bBadId ? OBJSRV_ERR_ID : OBJSRV_ERR_INCONSISTENT);
        return;
    }
    // Check pass: an item counts only when all of it lies inside the message.
    std::size_t nPos = g_cnHeader;
    std::uint16_t nFound = 0;
    std::uint16_t nFirstID = 0;
    std::uint16_t nID = 0;
    // E.g. a 12-byte message with one record of length 3: 6 + 3 <= 12 and 6 + 3 + 3 <= 12, so it
    // counts, nPos becomes 12 and the loop ends.
    while (nPos + 3 <= sIn.nLength && nPos + 3 + sIn.pBuffer[nPos + 2] <= sIn.nLength) {
        nID = Get16(sIn.pBuffer + nPos);
        const std::uint8_t nLen = sIn.pBuffer[nPos + 2];
        const std::uint16_t nIndex = ObjSrv_GetItemIndex(nID);
        if (nIndex == OBJSRV_NO_ITEM) {
            Trace("ObjSrv_OnSetServerItem(): bad item ID");
            answer.Error(nID, OBJSRV_ERR_ID);
            return;
        }
        if (!ObjSrv_IsItemWritable(nIndex)) {
            Trace("ObjSrv_OnSetServerItem(): Item not writable");
            answer.Error(nID, OBJSRV_ERR_NOT_WRITABLE);
            return;
        }
        if (nLen != ObjSrv_GetItemLength(nIndex)) {
            Trace("ObjSrv_OnSetServerItem(): Bad length");
            answer.Error(nID, OBJSRV_ERR_LENGTH);
            return;
        }
        // Kept for the ID field of the success answer.
        nFirstID = nFound == 0 ? nID : nFirstID;
        ++nFound;
        nPos += 3 + nLen;
    }
    // Trailing bytes after the last whole record, or a count field that differs from the records
    // found, make the message inconsistent; the ID reported is the last record's when there were
    // more records than announced, else the start.
    if (nFound != nCount || nPos != sIn.nLength) {
        Trace("ObjSrv_OnSetServerItem(): Inconsistent message");
        answer.Error(nFound > nCount ? nID : nStart, OBJSRV_ERR_INCONSISTENT);
        return;
    }
    // The writing pass walks the same records the check pass accepted, so its offsets stay inside
    // the message.
    nPos = g_cnHeader;
    for (std::uint16_t i = 0; i < nFound; ++i) {
        nID = Get16(sIn.pBuffer + nPos);
        const std::uint8_t nLen = sIn.pBuffer[nPos + 2];
        if (!ObjSrv_Api_SetServerItem(nID, sIn.pBuffer + nPos + 3, nLen)) {
            answer.Error(nID, OBJSRV_ERR_COMMAND);
            return;
        }
        nPos += 3 + nLen;
    }
    // Success uses the 7-byte error form with code OBJSRV_OK and the first record's ID.
    answer.Error(nFirstID, OBJSRV_OK);
    LoadIndicationSending();
}

// Objects -------------------------------------------------------------------------------

std::uint8_t ObjSrv_GetDatapointType(std::uint16_t nObjNo)
{
    std::uint16_t nCount = 0;
    vmmref_t nTable = 0;
    KnxMem_ReadUint16(REF_DPT_COUNT, &nCount);
    if (nObjNo == 0 || nObjNo > nCount) {
        Trace("ObjSrv_GetDatapointType(): DPT not available");
        return 0xFF;
    }
    std::uint8_t nType = 0;
    // Object 1 is the table's first byte: object n is read at the table address plus n - 1.
    if (!KnxMem_ReadVmmRef(REF_DPT_TABLE_ADDR, &nTable) || !KnxMem_ReadByte(nTable + nObjNo - 1, &nType)) {
        Trace("ObjSrv_GetDatapointType(): DPT address invalid");
        return 0xFF;
    }
    return nType;
}

// Writes three description bytes: value type, config byte and datapoint type. An object with no
// value type or with datapoint type 0 is skipped, not an error.
std::uint8_t ObjSrv_Api_GetObjDescr(std::uint16_t nObjNo, std::uint8_t* pDest, std::size_t nCapacity)
{
    // Three bytes are needed, so a capacity of 2 or less is refused.
    if (nCapacity <= 2) {
        Trace("ObjSrv_Api_GetObjDescr(): Buffer too small");
        return OBJSRV_ERR_BUFFER;
    }
    if (!IsObjectInRange(nObjNo)) {
        Trace("ObjSrv_Api_GetObjDescr(): Object ID out of range");
        return OBJSRV_SKIP_OBJECT;
    }
    const std::uint8_t nValueType = KnxTbl_GetGoValueType(nObjNo);
    if (nValueType == 0xFF) {
        Trace("ObjSrv_Api_GetObjDescr(): No GO value type from stack");
        return OBJSRV_SKIP_OBJECT;
    }
    const std::uint8_t nDpt = ObjSrv_GetDatapointType(nObjNo);
    if (nDpt == 0) {
        return OBJSRV_SKIP_OBJECT;
    }
    pDest[0] = nValueType;
    pDest[1] = KnxTbl_GetGoConfigByte(nObjNo);
    pDest[2] = nDpt;
    return OBJSRV_OK;
}

// Records are 5 bytes: the object number high byte first, then the three bytes from
// ObjSrv_Api_GetObjDescr.
void ObjSrv_OnGetObjDescr(const OBJSRV_DATA& sIn, Answer& answer)
{
    const std::uint16_t nStart = Get16(sIn.pBuffer + 2);
    const std::uint32_t nCount = Get16(sIn.pBuffer + 4);
    if (!IsObjectInRange(nStart)) {
        Trace("ObjSrv_OnGetObjDescr(): Bad parameter(s)");
        answer.Error(nStart, OBJSRV_ERR_PARAM);
        return;
    }
    // Clamped to the maximum; e.g. start 10, count 20, maximum 16 visits objects 10 to 16. A count
    // of 0 visits none.
    std::uint32_t nLast = nStart + nCount - 1;
    nLast = nLast < ObjSrv_GetMaxObjCount() ? nLast : ObjSrv_GetMaxObjCount();
    const std::size_t nBufSize = ObjSrv_GetBufSize();
    std::size_t nOffset = g_cnHeader;
    std::uint16_t nPlaced = 0;
    for (std::uint32_t nObj = nStart; nCount > 0 && nObj <= nLast; ++nObj) {
        const auto nObjNo = static_cast<std::uint16_t>(nObj);
        // Below the size, not up to it; the capacity keeps 6 bytes in hand. Both are stricter
        // than the 5-byte record needs, so it always ends inside the answer buffer.
        if (nOffset + 5 >= nBufSize) {
            Trace("ObjSrv_OnGetObjDescr(): Buffer too small");
            answer.Error(nObjNo, OBJSRV_ERR_BUFFER);
            return;
        }
        // The description goes after the 2-byte object number; a skipped object leaves nOffset
        // unchanged, so its space is reused by the next one.
        const std::uint8_t nResult = ObjSrv_Api_GetObjDescr(nObjNo, answer.At(nOffset + 2), nBufSize - nOffset - 6);
        if (nResult == OBJSRV_SKIP_OBJECT) {
            continue;
        }
        if (nResult != OBJSRV_OK) {
            answer.Error(nObjNo, nResult);
            return;
        }
        Put16(answer.At(nOffset), nObjNo);
        nOffset += 5;
        ++nPlaced;
    }
    if (nPlaced == 0) {
        answer.Error(nStart, OBJSRV_ERR_NOTHING);
        return;
    }
    answer.Send(nStart, nPlaced, nOffset);
}

// Strings sit in fixed slots of REF_DESCR_STR_LEN bytes, one per object from the block at
// REF_DESCR_STR_ADDR; e.g. with 16-byte slots object 3 starts at block + 32. The copy ends at the
// first zero byte, which is not counted, or at the slot's end.
std::uint8_t ObjSrv_Api_GetDescrStr(std::uint16_t nObjNo, std::uint8_t* pDest, std::size_t nCapacity,
                                    std::size_t* pnLength)
{
    std::uint16_t nStrLen = 0;
    if (!KnxMem_ReadUint16(REF_DESCR_STR_LEN, &nStrLen)) {
        Trace("ObjSrv_Api_GetDescrStr(): Getting string len. failed");
        return OBJSRV_ERR_INTERNAL;
    }
    // The capacity must hold a whole slot even when the string turns out shorter.
    if (nCapacity < nStrLen) {
        Trace("Buffer not sufficient for description string");
        return OBJSRV_ERR_BUFFER;
    }
    if (!IsObjectInRange(nObjNo)) {
        return OBJSRV_ERR_PARAM;
    }
    vmmref_t nBlock = 0;
    // A block address of 0 means the service is not offered.
    if (!KnxMem_ReadVmmRef(REF_DESCR_STR_ADDR, &nBlock) || nBlock == 0) {
        Trace("ObjSrv_Api_GetDescrStr(): Service not supported");
        return OBJSRV_ERR_NOT_SUPPORTED;
    }
    const vmmref_t nRef = nBlock + static_cast<vmmref_t>(nObjNo - 1) * nStrLen;
    std::size_t nLength = 0;
    for (; nLength < nStrLen; ++nLength) {
        if (!KnxMem_ReadByte(nRef + static_cast<vmmref_t>(nLength), &pDest[nLength])) {
            Trace("ERROR: ReadMem failed in GetDescrStr");
            return OBJSRV_ERR_INTERNAL;
        }
        if (pDest[nLength] == 0) {
            break;
        }
    }
    *pnLength = nLength;
    return OBJSRV_OK;
}

// Records are a 2-byte length, high byte first, followed by that many string bytes. Unlike the
// other object services, any object that fails ends the whole answer with an error, since
// ObjSrv_Api_GetDescrStr returns no skip code.
void ObjSrv_OnGetDescrStr(const OBJSRV_DATA& sIn, Answer& answer)
{
    const std::uint16_t nStart = Get16(sIn.pBuffer + 2);
    const std::uint32_t nCount = Get16(sIn.pBuffer + 4);
    if (!IsObjectInRange(nStart)) {
        Trace("ObjSrv_OnGetObjDescrStr(): Bad parameter(s)");
        answer.Error(nStart, OBJSRV_ERR_PARAM);
        return;
    }
    const std::size_t nBufSize = ObjSrv_GetBufSize();
    std::size_t nOffset = g_cnHeader;
    std::uint16_t nPlaced = 0;
    // Start plus count is summed in 32 bits, so it cannot wrap.
    for (std::uint32_t nObj = nStart; nObj < nStart + nCount; ++nObj) {
        const auto nObjNo = static_cast<std::uint16_t>(nObj);
        // As for descriptions: the string (at most the capacity) ends 4 bytes before the size.
        if (nOffset + 5 >= nBufSize) {
            Trace("ObjSrv_OnGetObjDescrStr(): Buffer too small");
            answer.Error(nObjNo, OBJSRV_ERR_BUFFER);
            return;
        }
        std::size_t nLength = 0;
        const std::uint8_t nResult =
            ObjSrv_Api_GetDescrStr(nObjNo, answer.At(nOffset + 2), nBufSize - nOffset - 6, &nLength);
        if (nResult != OBJSRV_OK) {
            answer.Error(nObjNo, nResult);
            return;
        }
        Put16(answer.At(nOffset), static_cast<std::uint16_t>(nLength));
        nOffset += 2 + nLength;
        ++nPlaced;
    }
    if (nPlaced == 0) {
        Trace("ObjSrv_OnGetObjDescr(): No elements");
        answer.Error(nStart, OBJSRV_ERR_NOTHING);
        return;
    }
    answer.Send(nStart, nPlaced, nOffset);
}

// A value record: object number, state, length, value; its size, or an error.
std::uint8_t PutValueRecord(std::uint16_t nObjNo, std::uint8_t nState, std::uint8_t* pDest, std::size_t nCapacity,
                            std::size_t* pnLength)
{
    const std::uint8_t nLen = KnxTbl_GetGoBufferLength(nObjNo);
    // The record is the 4-byte head plus the value: e.g. a 2-byte object needs 6 bytes of
    // capacity.
    if (nLen + 4u > nCapacity) {
        return OBJSRV_ERR_BUFFER;
    }
    Put16(pDest, nObjNo);
    pDest[2] = nState;
    pDest[3] = nLen;
    // On failure the head is already written, but *pnLength is not set, so the caller does not
    // count those bytes.
    if (!KnxAl_GetValue(nObjNo, pDest + 4, false)) {
        return OBJSRV_ERR_INTERNAL;
    }
    *pnLength = nLen + 4u;
    return OBJSRV_OK;
}

// Places one value record for a GetObjValue answer, applying the filter. The connection's value
// flag is read first and shows as GO_FLAG_UPDATED in the state byte; once the record is placed the
// flag is dropped, so each update is reported as updated only once per connection.
std::uint8_t ObjSrv_Api_GetObjValue(std::uint8_t nConnNo, std::uint16_t nObjNo, std::uint8_t* pDest,
                                    std::size_t nCapacity, std::uint8_t nFilter, std::size_t* pnLength)
{
    if (!IsObjectInRange(nObjNo)) {
        Trace("ObjSrv_Api_GetObjValue(): Object ID out of range");
        return OBJSRV_SKIP_OBJECT;
    }
    if (KnxTbl_GetGoConfigByte(nObjNo) == 0) {
        Trace("ObjSrv_Api_GetObjValue(): Object disabled");
        return OBJSRV_SKIP_OBJECT;
    }
    const std::uint8_t nRamFlags = KnxAl_GetRamFlags(nObjNo);
    const bool_t bIndicated = ObjSrv_GetObjValueIndicationFlag(nConnNo, nObjNo, false);
    // The filters run after the flag is read but before it is touched, so a skipped object keeps
    // its pending flag.
    if (nFilter == FILTER_VALID && (nRamFlags & GO_FLAG_VALID) == 0) {
        Trace("ObjSrv_Api_GetObjValue(): No group object");
        return OBJSRV_SKIP_OBJECT;
    }
    if (nFilter == FILTER_UPDATED && !bIndicated) {
        Trace("ObjSrv_Api_GetObjValue(): Object not updated");
        return OBJSRV_SKIP_OBJECT;
    }
    if (nFilter > FILTER_UPDATED) {
        Trace("ObjSrv_Api_GetObjValue(): Illegal filter parameter");
        return OBJSRV_ERR_PARAM;
    }
    const std::uint8_t nLen = KnxTbl_GetGoBufferLength(nObjNo);
    if (nLen == 0) {
        Trace("ObjSrv_Api_GetObjValue(): GetGoBufferLength failed");
        return OBJSRV_ERR_INTERNAL;
    }
    if (nCapacity <= nLen + 3u) {
        Trace("ObjSrv_Api_GetObjValue(): Insufficient buffer");
        return OBJSRV_ERR_BUFFER;
    }
    // The low six bits of the RAM flags are kept, and GO_FLAG_UPDATED is added when the flag was
    // pending.
    const std::uint8_t nState = static_cast<std::uint8_t>((nRamFlags & 0x3F) | (bIndicated ? GO_FLAG_UPDATED : 0));
    const std::uint8_t nResult = PutValueRecord(nObjNo, nState, pDest, nCapacity, pnLength);
    if (nResult == OBJSRV_OK) {
        ObjSrv_GetObjValueIndicationFlag(nConnNo, nObjNo, true);
    }
    return nResult;
}

// The request is exactly 7 bytes: the header plus a filter byte. Each record is written straight
// after the previous one, with no head of its own.
void ObjSrv_OnGetObjValue(const OBJSRV_DATA& sIn, Answer& answer)
{
    const std::uint16_t nStart = Get16(sIn.pBuffer + 2);
    std::uint32_t nCount = Get16(sIn.pBuffer + 4);
    const std::uint8_t nFilter = sIn.pBuffer[6];
    if (!IsObjectInRange(nStart)) {
        Trace("ObjSrv_OnGetObjValue(): Bad param: start");
        answer.Error(nStart, OBJSRV_ERR_PARAM);
        return;
    }
    const std::uint32_t nMax = ObjSrv_GetMaxObjCount();
    // Clamped so no number beyond the maximum is tried; e.g. start 14, count 10, maximum 16 gives
    // count 3.
    if (nStart + nCount - 1 > nMax) {
        nCount = nMax - nStart + 1;
    }
    if (nFilter > FILTER_UPDATED) {
        Trace("ObjSrv_OnGetObjValue(): Bad param: filter");
        answer.Error(nStart, OBJSRV_ERR_PARAM);
        return;
    }
    const std::size_t nBufSize = ObjSrv_GetBufSize();
    std::size_t nOffset = g_cnHeader;
    std::uint16_t nPlaced = 0;
    for (std::uint32_t nStep = 0; nStep < nCount; ++nStep) {
        const auto nObjNo = static_cast<std::uint16_t>(nStart + nStep);
        if (nBufSize < nOffset) {
            Trace("ObjSrv_OnGetObjValue(): Buffer too small");
            answer.Error(nObjNo, OBJSRV_ERR_BUFFER);
            return;
        }
        std::size_t nLength = 0;
        const std::uint8_t nResult =
            ObjSrv_Api_GetObjValue(sIn.nConnNo, nObjNo, answer.At(nOffset), nBufSize - nOffset, nFilter, &nLength);
        if (nResult == OBJSRV_SKIP_OBJECT) {
            continue;
        }
        if (nResult != OBJSRV_OK) {
            // As for items, the ID field carries nPlaced + 1 on failure.
            answer.Error(static_cast<std::uint16_t>(nPlaced + 1), nResult);
            return;
        }
        nOffset += nLength;
        ++nPlaced;
    }
    if (nPlaced == 0) {
        Trace("ObjSrv_OnGetObjValue(): no elements");
        answer.Error(nStart, OBJSRV_ERR_NOTHING);
        return;
    }
    answer.Send(nStart, nPlaced, nOffset);
}

// Starts the hold on the object a client just sent and marks it through
// ObjSrv_SetObjValueIndicationFlag; HasValueIndication and ObjSrv_Api_GetObjValueInd pass over it
// while the hold lasts.
void RecordSentByServer(std::uint16_t nObjNo)
{
    m_pLastSentObj = {nObjNo, FwkTm_GetTimeMs()};
    ObjSrv_SetObjValueIndicationFlag(nObjNo);
}

// Carries out one checked element: object number, command, length, value. CMD_SET writes with
// false and CMD_SET_SEND with true passed to KnxAl_SetValue, CMD_SEND requests a write of the
// current value, CMD_READ requests a read, and CMD_CLEAR clears the transmit request and drops the
// object's flag for every connection.
std::uint8_t ObjSrv_Api_SetObjValue(std::uint16_t nObjNo, const std::uint8_t* pElement)
{
    const std::uint8_t nCommand = pElement[2];
    const std::uint8_t nLen = pElement[3];
    const std::uint8_t* pValue = pElement + 4;
    const std::uint8_t nBufferLength = KnxTbl_GetGoBufferLength(nObjNo);
    switch (nCommand) {
    case CMD_NONE:
        return OBJSRV_OK;
    case CMD_SET:
        if (nLen != nBufferLength) {
            Trace("ObjSrv_Api_SetObjValue(): length");
            return OBJSRV_ERR_LENGTH;
        }
        KnxAl_SetValue(nObjNo, pValue, false);
        return OBJSRV_OK;
    case CMD_SEND:
    case CMD_SET_SEND: {
        bool_t bTaken = false;
        if (nCommand == CMD_SET_SEND) {
            if (nLen != nBufferLength) {
                Trace("ObjSrv_Api_SetObjValue(): Invalid length");
                return OBJSRV_ERR_LENGTH;
            }
            bTaken = KnxAl_SetValue(nObjNo, pValue, true);
        } else {
            bTaken = KnxAl_RequestValueWrite(nObjNo);
        }
        // A refused send or read is only traced: the element still counts as done and the answer
        // stays OBJSRV_OK.
        if (!bTaken) {
            Trace("ObjSrv_Api_SetObjValue(): RequestValueWrite");
        }
        RecordSentByServer(nObjNo);
        return OBJSRV_OK;
    }
    case CMD_READ:
        if (!KnxAl_RequestValueRead(nObjNo)) {
            Trace("ObjSrv_Api_SetObjValue(): RequestValueread");
        }
        return OBJSRV_OK;
    case CMD_CLEAR:
        KnxAl_ClearTransmitReq(nObjNo);
        for (std::uint8_t nConnNo = 0; nConnNo < OBJSRV_CONN_COUNT; ++nConnNo) {
            ObjSrv_GetObjValueIndicationFlag(nConnNo, nObjNo, true);
        }
        return OBJSRV_OK;
    default:
        Trace("ObjSrv_Api_SetObjValue(): Invalid command");
        return OBJSRV_ERR_INTERNAL;
    }
}

// The check pass over the elements of a SetObjValue request; the error, or 0 with the count.
std::uint8_t CheckSetObjValueElements(const OBJSRV_DATA& sIn, std::uint16_t* pnFound, std::uint16_t* pnObjNo,
                                      std::size_t* pnEnd)
{
    const std::uint16_t nGoCount = KnxTbl_GetGoCount();
    std::size_t nPos = g_cnHeader;
    // An element counts only when all of it, value included, lies inside the message.
    while (nPos + 4 <= sIn.nLength && nPos + 4 + sIn.pBuffer[nPos + 3] <= sIn.nLength) {
        const std::uint16_t nObjNo = Get16(sIn.pBuffer + nPos);
        const std::uint8_t nCommand = sIn.pBuffer[nPos + 2];
        const std::uint8_t nLen = sIn.pBuffer[nPos + 3];
        *pnObjNo = nObjNo;
        if (nObjNo > ObjSrv_GetMaxObjCount()) {
            Trace("ObjSrv_OnSetObjValue(): Bad object Id");
            return OBJSRV_ERR_ID;
        }
        // An object within the maximum but past the group object count ends the pass without
        // error; the caller's count check then finds fewer elements than announced.
        if (nObjNo > nGoCount) {
            break;
        }
        if ((KnxTbl_GetGoConfigByte(nObjNo) & GO_CFG_COMM) == 0) {
            Trace("ObjSrv_OnSetObjValue(): Object not valid");
            return OBJSRV_ERR_ID;
        }
        if (nCommand > CMD_CLEAR) {
            Trace("ObjSrv_OnSetObjValue(): Command not valid");
            return OBJSRV_ERR_COMMAND;
        }
        // Length 0 is allowed for the commands that carry no value; any other length must match
        // the object's buffer.
        if (nLen != 0 && nLen != KnxTbl_GetGoBufferLength(nObjNo)) {
            Trace("ObjSrv_OnSetObjValue(): Bad length");
            return OBJSRV_ERR_LENGTH;
        }
        if (nLen == 0 && (nCommand == CMD_SET || nCommand == CMD_SET_SEND)) {
            Trace("ObjSrv_OnSetObjValue(): Length = 0");
            return OBJSRV_ERR_LENGTH;
        }
        nPos += 4 + nLen;
        ++*pnFound;
    }
    *pnEnd = nPos;
    return OBJSRV_OK;
}

// Checks every element first, then carries them out in order. An element whose command fails ends
// the answer with its object number, while the earlier elements have already taken effect.
void ObjSrv_OnSetObjValue(const OBJSRV_DATA& sIn, Answer& answer)
{
    const std::uint16_t nStart = Get16(sIn.pBuffer + 2);
    const std::uint16_t nCount = Get16(sIn.pBuffer + 4);
    if (nCount == 0) {
        // With no elements, a start beyond the maximum gives an ID error, otherwise a parameter
        // error.
        const bool_t bBadId = nStart > ObjSrv_GetMaxObjCount();
        Trace(bBadId ? "ObjSrv_OnSetObjValue(): Bad Id" : "ObjSrv_OnSetObjValue(): No elements");
        answer.Error(nStart, bBadId ? OBJSRV_ERR_ID : OBJSRV_ERR_PARAM);
        return;
    }
    std::uint16_t nFound = 0;
    std::uint16_t nObjNo = nStart;
    std::size_t nEnd = g_cnHeader;
    if (const std::uint8_t nError = CheckSetObjValueElements(sIn, &nFound, &nObjNo, &nEnd)) {
        answer.Error(nObjNo, nError);
        return;
    }
    if (nFound != nCount || nEnd != sIn.nLength) {
        Trace("ObjSrv_OnSetObjValue(): Inconsistent message");
        answer.Error(nFound > nCount ? nObjNo : nStart, OBJSRV_ERR_INCONSISTENT);
        return;
    }
    std::size_t nPos = g_cnHeader;
    // The answer's ID field is the first element's object number, not the header's start field.
    const std::uint16_t nFirstObjNo = Get16(sIn.pBuffer + nPos);
    for (std::uint16_t i = 0; i < nFound; ++i) {
        nObjNo = Get16(sIn.pBuffer + nPos);
        if (const std::uint8_t nError = ObjSrv_Api_SetObjValue(nObjNo, sIn.pBuffer + nPos)) {
            answer.Error(nObjNo, nError);
            return;
        }
        // Steps by each element's own length byte, exactly as the check pass did.
        nPos += 4 + sIn.pBuffer[nPos + 3];
    }
    answer.Error(nFirstObjNo, OBJSRV_OK);
}

// Reads the 1-based parameter nIndex from the block at REF_PARAM_ADDR into one byte of pDest.
std::uint8_t ObjSrv_Api_GetParamByte(std::uint16_t nIndex, std::uint16_t nParamCount, std::uint8_t* pDest,
                                     std::size_t nCapacity)
{
    if (nIndex == 0 || nIndex > nParamCount) {
        Trace("ObjSrv_Api_GetParamByte(): Bad parameter index");
        return OBJSRV_ERR_PARAM;
    }
    if (nCapacity == 0) {
        Trace("ObjSrv_Api_GetParamByte(): Buffer too small");
        return OBJSRV_ERR_BUFFER;
    }
    vmmref_t nBlock = 0;
    if (!KnxMem_ReadVmmRef(REF_PARAM_ADDR, &nBlock)) {
        Trace("ObjSrv_Api_GetParamByte(): Parameter block start invalid");
        return OBJSRV_ERR_INTERNAL;
    }
    if (!KnxMem_ReadByte(nBlock + nIndex - 1, pDest)) {
        Trace("ObjSrv_Api_GetParamByte(): ReadByte");
        return OBJSRV_ERR_INTERNAL;
    }
    return OBJSRV_OK;
}

// Answers with the raw parameter bytes straight after the header, one per index and with no record
// head, so the answer is 6 + count bytes long.
void ObjSrv_OnGetParamByte(const OBJSRV_DATA& sIn, Answer& answer)
{
    const std::uint16_t nStart = Get16(sIn.pBuffer + 2);
    std::uint32_t nCount = Get16(sIn.pBuffer + 4);
    std::uint16_t nParamCount = 0;
    KnxMem_ReadUint16(REF_PARAM_COUNT, &nParamCount);
    if (nStart == 0 || nStart > nParamCount) {
        Trace("ObjSrv_OnGetParamByte(): Bad param: start");
        answer.Error(nStart, OBJSRV_ERR_PARAM);
        return;
    }
    // Clamped to the parameters that exist; e.g. 10 parameters, start 8, count 5 gives count 3.
    if (nParamCount < nStart + nCount) {
        nCount = nParamCount - nStart + 1u;
    }
    const std::size_t nBufSize = ObjSrv_GetBufSize();
    std::uint16_t nPlaced = 0;
    for (std::uint32_t nIndex = nStart; nIndex < nStart + nCount; ++nIndex) {
        const std::size_t nOffset = g_cnHeader + (nIndex - nStart);
        if (nOffset >= nBufSize) {
            Trace("ObjSrv_OnGetParamByte(): Buffer too small: start");
            answer.Error(static_cast<std::uint16_t>(nIndex), OBJSRV_ERR_BUFFER);
            return;
        }
        const std::uint8_t nResult = ObjSrv_Api_GetParamByte(static_cast<std::uint16_t>(nIndex), nParamCount,
                                                             answer.At(nOffset), nBufSize - nOffset);
        if (nResult != OBJSRV_OK) {
            // The ID field carries the index after the one that failed.
            answer.Error(static_cast<std::uint16_t>(nIndex + 1), nResult);
            return;
        }
        ++nPlaced;
    }
    if (nPlaced == 0) {
        Trace("ObjSrv_OnGetParamByte(): no elements");
        answer.Error(nStart, OBJSRV_ERR_NOTHING);
        return;
    }
    // The length follows from the count, because each parameter takes exactly one byte.
    answer.Send(nStart, nPlaced, g_cnHeader + nPlaced);
}

// Dispatch ------------------------------------------------------------------------------

struct SERVICE {
    void (*pfnHandler)(const OBJSRV_DATA&, Answer&);
    const char* sName;
    std::uint8_t nExactLength;  // 0: at least 6, 5 or fewer dropped
};

// Indexed by sub-service minus 1, so sub-service 1 is GetServerItem and 7 is GetParamByte; the
// order must match the sub-service numbers clients send.
const SERVICE m_pServices[] = {
    {ObjSrv_OnGetServerItem, "ObjSrv_OnGetServerItem", 6},
    {ObjSrv_OnSetServerItem, "ObjSrv_OnSetServerItem", 0},
    {ObjSrv_OnGetObjDescr, "ObjSrv_OnGetObjDescr", 6},
    {ObjSrv_OnGetDescrStr, "ObjSrv_OnGetObjDescrStr", 6},
    {ObjSrv_OnGetObjValue, "ObjSrv_OnGetObjValue", 7},
    {ObjSrv_OnSetObjValue, "ObjSrv_OnSetObjValue", 0},
    {ObjSrv_OnGetParamByte, "ObjSrv_OnGetParamByte", 6},
};

// False when the message must stay in the input buffer (the answer buffer is taken).
bool_t ObjSrv_OnInMessage(const OBJSRV_DATA& sIn)
{
    // An unknown main service or sub-service, like a wrong length, returns true: the message is
    // dropped with no answer.
    if (sIn.nLength < 2 || sIn.pBuffer[0] != OBJSRV_MAIN_SERVICE) {
        Trace("ERROR: Unknown message in ObjSrv_OnInMessage");
        return true;
    }
    const std::uint8_t nSubService = sIn.pBuffer[1];
    if (nSubService == 0 || nSubService > std::size(m_pServices)) {
        Trace("ERROR: Unknown subservice in ObjSrv_OnInMessage");
        return true;
    }
    const SERVICE& sService = m_pServices[nSubService - 1];
    // Checked before the length, so a valid request waits in the input buffer until the answer
    // buffer is free rather than overwriting an answer no one has read.
    if (m_pObjSrvOutResp.nLength != 0) {
        FwkTrace_Printf(stderr, "%s(): Out buffer not free\n", sService.sName);
        return false;
    }
    const bool_t bLengthOk =
        sService.nExactLength != 0 ? sIn.nLength == sService.nExactLength : sIn.nLength >= g_cnHeader;
    if (!bLengthOk) {
        if (sService.nExactLength != 0) {
            FwkTrace_Printf(stderr, "%s(): Wrong message length\n", sService.sName);
        }
        return true;
    }
    // The answer goes to the connection the request came from.
    Answer answer(nSubService, sIn.nConnNo);
    sService.pfnHandler(sIn, answer);
    return true;
}

// Dispatches the waiting input message; whether one was taken.
bool DispatchInput()
{
    if (m_pObjSrvInData.nLength == 0 || !ObjSrv_OnInMessage(m_pObjSrvInData)) {
        return false;
    }
    // Freeing the buffer lets ObjSrv_Write take the next request; a message ObjSrv_OnInMessage
    // held back stays and is tried again on the next dispatch.
    m_pObjSrvInData.nLength = 0;
    return true;
}

// Takes the updated group objects from the application layer into the value flags.
void ObjSrv_ProcessUpdatedCo()
{
    std::uint16_t nGoNo = 0;
    for (std::uint16_t nGuard = KnxAl_GetUpdateCount(); nGuard > 0 && KnxAl_GetUpdatedGo(&nGoNo); --nGuard) {
        // An object whose RAM flags read GO_UPD_ERROR ends the whole pass at once.
        if (KnxAl_GetRamFlags(nGoNo) == GO_UPD_ERROR) {
            return;
        }
        KnxAl_ClearUpdate(nGoNo);
        ObjSrv_SetObjValueIndicationFlag(nGoNo);
    }
}

// Adds the seconds since the last call to the time since reset and ends the hold once it has run.
void KeepTime()
{
    const auto nNow = static_cast<std::uint16_t>(FwkTm_GetTimeSec());
    // The 16-bit difference survives the wrap: with the last count 65530 and now 4, it adds 10.
    ObjSrv_AddTimeSinceReset(static_cast<std::uint16_t>(nNow - m_nLastTime));
    m_nLastTime = nNow;
    if (m_pLastSentObj.nObjNo != 0 && FwkTm_GetDelayMs(m_pLastSentObj.nTimeMs) >= g_cnLastSentHoldMs) {
        m_pLastSentObj.nObjNo = 0;
    }
}

// Indications ---------------------------------------------------------------------------

std::uint8_t ObjSrv_Api_GetObjValueInd(std::uint8_t nConnNo, std::uint16_t nObjNo, std::uint8_t* pDest,
                                       std::size_t nCapacity, std::size_t* pnLength)
{
    if (nObjNo == m_pLastSentObj.nObjNo || !ObjSrv_GetObjValueIndicationFlag(nConnNo, nObjNo, false)) {
        return OBJSRV_SKIP_NO_IND;
    }
    const std::uint8_t nRamFlags = KnxAl_GetRamFlags(nObjNo);
    if (nRamFlags == GO_UPD_ERROR || KnxTbl_GetGoBufferLength(nObjNo) == 0) {
        // Not a group object: this indication ends here. Its flag can never be served, so it is
        // dropped; otherwise every later indication would end at it too.
        Trace("ObjSrv_Api_GetObjValueInd(): No group object");
        ObjSrv_GetObjValueIndicationFlag(nConnNo, nObjNo, true);
        return OBJSRV_SKIP_OBJECT;
    }
    // Needs at least the value length plus 4 bytes; on this error the flag stays set and the build
    // loop stops, leaving the object for a later message.
    if (KnxTbl_GetGoBufferLength(nObjNo) + 3u >= nCapacity) {
        Trace("ObjSrv_Api_GetObjValueInd(): Buffer too small");
        return OBJSRV_ERR_BUFFER;
    }
    const std::uint8_t nState = static_cast<std::uint8_t>((nRamFlags & 0x3F) | GO_FLAG_UPDATED);
    const std::uint8_t nResult = PutValueRecord(nObjNo, nState, pDest, nCapacity, pnLength);
    if (nResult == OBJSRV_OK) {
        ObjSrv_GetObjValueIndicationFlag(nConnNo, nObjNo, true);
    }
    return nResult;
}

// Fills pBuffer with one value indication for the connection: a header with the fixed sub-service
// 0xC1, the first object placed as ID and the record count, then the records. Returns the length,
// or 0 when no record was placed.
std::uint16_t ObjSrv_BuildObjValueInd(std::uint8_t* pBuffer, std::uint8_t nConnNo)
{
    const std::size_t nBufSize = ObjSrv_GetBufSize();
    // nOffset counts the records only: the message is nOffset + 6 bytes long, so each record gets
    // the buffer size less that (the header is not subtracted a second time).
    std::size_t nOffset = 0;
    std::uint16_t nRecords = 0;
    std::uint16_t nFirst = 0;
    // Only objects whose flag is set are visited: most passes have nothing to indicate, and a
    // change seldom touches more than a few of the possible objects.
    for (std::uint16_t nObjNo = ObjSrv_NextObjValueIndicationFlag(nConnNo, 1);
         nObjNo != 0 && nObjNo <= ObjSrv_GetMaxObjCount() && nOffset + 5 < nBufSize;
         nObjNo = ObjSrv_NextObjValueIndicationFlag(nConnNo, nObjNo + 1u)) {
        std::size_t nLength = 0;
        // E.g. with a 64-byte size and 40 bytes of records already placed, the next record gets 64
        // - 40 - 6 = 18 bytes.
        const std::size_t nCapacity = nBufSize > nOffset + g_cnHeader ? nBufSize - nOffset - g_cnHeader : 0;
        const std::uint8_t nResult =
            ObjSrv_Api_GetObjValueInd(nConnNo, nObjNo, pBuffer + g_cnHeader + nOffset, nCapacity, &nLength);
        if (nResult == OBJSRV_SKIP_NO_IND) {
            continue;
        }
        if (nResult != OBJSRV_OK) {
            break;
        }
        // The header's ID is the first object placed, not the first flag visited.
        nFirst = nRecords == 0 ? nObjNo : nFirst;
        nOffset += nLength;
        ++nRecords;
    }
    if (nRecords == 0) {
        return 0;
    }
    pBuffer[0] = OBJSRV_MAIN_SERVICE;
    pBuffer[1] = 0xC1;
    Put16(pBuffer + 2, nFirst);
    Put16(pBuffer + 4, nRecords);
    return static_cast<std::uint16_t>(nOffset + g_cnHeader);
}

// Turns the connection's busy mark into a 7-byte answer echoing the refused request's services and
// start ID, with count 0 and OBJSRV_ERR_BUSY, and clears the mark; 0 when none waits.
std::uint16_t TakeBusyResp(std::uint8_t* pBuffer, std::uint8_t nConnNo)
{
    OBJSRV_BUSY_RESP& sBusy = m_pBusyResp[nConnNo];
    if (!sBusy.bSendBusyResp) {
        return 0;
    }
    sBusy.bSendBusyResp = false;
    const std::uint8_t pAnswer[] = {sBusy.nMainService, static_cast<std::uint8_t>(sBusy.nSubService | 0x80),
                                    sBusy.nStartIdHiByte, sBusy.nStartIdLoByte, 0, 0, OBJSRV_ERR_BUSY};
    FwkTrace_Printf(stderr, "ObjSrv: Send busy response for connection: %u\n", static_cast<unsigned>(nConnNo));
    std::memcpy(pBuffer, pAnswer, sizeof pAnswer);
    return sizeof pAnswer;
}

// The cycle up to the send step; false while the server is disabled.
bool_t ProcessWithoutSend()
{
    // Time is kept and bus events are handled even while disabled; dispatch and updates wait until
    // the server is enabled again.
    KeepTime();
    ObjSrv_UpdateBusConnEvent();
    if (!m_bObjSrvEnabled) {
        return false;
    }
    DispatchInput();
    ObjSrv_ProcessUpdatedCo();
    return true;
}

// A value indication the connection could be sent now: the object a client just wrote is held
// back for a moment, and flags past the object count are never indicated.
bool HasValueIndication(std::uint8_t nConnNo)
{
    std::uint16_t nObjNo = ObjSrv_NextObjValueIndicationFlag(nConnNo, 1);
    // Only one object is held at a time, so stepping past it once is enough.
    if (nObjNo != 0 && nObjNo == m_pLastSentObj.nObjNo) {
        nObjNo = ObjSrv_NextObjValueIndicationFlag(nConnNo, nObjNo + 1u);
    }
    return nObjNo != 0 && nObjNo <= ObjSrv_GetMaxObjCount();
}

bool HasIndication()
{
    // While indication sending is off, pending flags do not count as work.
    if (!m_bIndSendingEnabled) {
        return false;
    }
    for (std::uint8_t nConnNo = 0; nConnNo < OBJSRV_CONN_COUNT; ++nConnNo) {
        if (ObjSrv_HasServerItemIndication(nConnNo) || HasValueIndication(nConnNo)) {
            return true;
        }
    }
    return false;
}

// Registered with power management: there is work whenever the server is not idle.
bool_t HasWork() { return !ObjSrv_IsIdle(); }

// Sends every connection's answer or busy answer; whether one was sent.
bool SendAnswers()
{
    bool bSent = false;
    for (std::uint8_t nConnNo = 0; nConnNo < OBJSRV_CONN_COUNT; ++nConnNo) {
        // Every connection is asked, and the call comes before the or, so no connection is skipped
        // once one has sent.
        bSent = IpTcpObjSrvConn_SendDownFrame(nConnNo, OBJSRV_MSG_RESP) != 0 || bSent;
    }
    return bSent;
}

// The end of the hold on the value a client just wrote.
std::uint32_t MsUntilDue()
{
    // FWK_NOT_DUE when no hold runs, so this server then asks for no wake-up time.
    return m_pLastSentObj.nObjNo != 0 ? FwkTm_GetMsUntilMs(m_pLastSentObj.nTimeMs + g_cnLastSentHoldMs)
                                      : FWK_NOT_DUE;
}

}  // namespace

// Registers the work callbacks, then resets the buffers, busy marks, counters, time base and hold,
// and loads the item state and the indication switch.
bool_t ObjSrv_Init()
{
    FwkPwrMgm_RegisterWork({"the object server", HasWork, MsUntilDue});
    m_pObjSrvInData = {};
    for (auto& sBusy : m_pBusyResp) {
        sBusy = {};
    }
    m_pObjSrvOutResp = {};
    m_pObjSrvOutInd = {};
    m_nForeignPolls = 0;
    m_bObjSrvEnabled = true;
    // The time base starts at now, so the first KeepTime adds only the time since init.
    m_nLastTime = static_cast<std::uint16_t>(FwkTm_GetTimeSec());
    m_pLastSentObj = {};
    ObjSrvItem_Init();
    LoadIndicationSending();
    return true;
}

// One pass: take socket input, dispatch, send answers and one connection's indication. Returns
// true when nothing was sent, which includes every pass while disabled.
bool_t ObjSrv_Process()
{
    DpsvSock_TakeInput();
    if (!ProcessWithoutSend()) {
        return true;
    }
    // Answers leave in the pass that built them, whichever connection they are for, so the
    // answer buffer never holds up the next message; then the next waiting request, the other
    // client's first, is read and answered in this pass too.
    bool bSent = SendAnswers();
    bool bAnswered = bSent;
    // More input is read only while the previous request produced an answer, so a pass handles at
    // most g_cnMessagesPerPass requests: the first plus up to 3 more.
    for (std::uint8_t i = 1; i < g_cnMessagesPerPass && bAnswered; ++i) {
        DpsvSock_TakeMoreInput();
        bAnswered = DispatchInput() && SendAnswers();
        bSent = bAnswered || bSent;
    }
    // Indications take turns, one connection per pass.
    bSent = IpTcpObjSrvConn_SendDownFrame(ObjSrvConnEnum_GetNextConnNo(), OBJSRV_MSG_IND) != 0 || bSent;
    return !bSent;
}

bool_t ObjSrv_IsIdle()
{
    // Disabled counts as idle, whatever the buffers hold.
    if (!m_bObjSrvEnabled) {
        return true;
    }
    return m_pObjSrvInData.nLength == 0 && !HasBusyResp() && m_pObjSrvOutResp.nLength == 0 && !HasIndication();
}

bool_t ObjSrv_CanTake(std::uint8_t nConnNo)
{
    // Refuses while the input buffer is taken or the connection still has a busy answer waiting,
    // so a client receives its busy answer before its next request is taken; an out-of-range
    // number skips the busy check.
    return m_pObjSrvInData.nLength == 0 && (nConnNo >= OBJSRV_CONN_COUNT || !m_pBusyResp[nConnNo].bSendBusyResp);
}

// Forgets everything pending for the connection: its input message, busy mark, unread answer and
// both kinds of indication flags, so the next client on that number inherits none of them.
void ObjSrv_DropConnection(std::uint8_t nConnNo)
{
    if (nConnNo >= OBJSRV_CONN_COUNT) {
        return;
    }
    if (m_pObjSrvInData.nLength != 0 && m_pObjSrvInData.nConnNo == nConnNo) {
        m_pObjSrvInData.nLength = 0;
    }
    m_pBusyResp[nConnNo] = {};
    if (m_pObjSrvOutResp.nLength != 0 && m_pObjSrvOutResp.nConnNo == nConnNo) {
        m_pObjSrvOutResp.nLength = 0;
        // The foreign-poll count belonged to the dropped answer, so it restarts.
        m_nForeignPolls = 0;
    }
    ObjSrv_Api_DeleteIndicationFlags(nConnNo);
    ObjSrv_ClearServerItemIndicationFlags(nConnNo);
}

void ObjSrv_OnEnable() { m_bObjSrvEnabled = true; }
void ObjSrv_OnDisable() { m_bObjSrvEnabled = false; }

// Copies a request into the input buffer, cut to OBJSRV_MSG_SIZE. Returns false when disabled, for
// a connection number out of range, or when the buffer is taken; only the last case leaves a busy
// mark.
bool_t ObjSrv_Write(std::uint8_t* pBuffer, std::uint16_t nLength, std::uint8_t nConnNo)
{
    if (!m_bObjSrvEnabled || nConnNo >= OBJSRV_CONN_COUNT) {
        return false;
    }
    if (m_pObjSrvInData.nLength != 0) {
        MarkBusy(pBuffer, nLength, nConnNo);
        return false;
    }
    const std::uint16_t nTaken = nLength < OBJSRV_MSG_SIZE ? nLength : OBJSRV_MSG_SIZE;
    std::memcpy(m_pObjSrvInData.pBuffer, pBuffer, nTaken);
    m_pObjSrvInData.nConnNo = nConnNo;
    m_pObjSrvInData.nLength = nTaken;
    pBuffer[0] = 0;
    return true;
}

// Copies the answer out and frees the buffer when it belongs to nConnNo; otherwise counts a
// foreign poll and returns the connection's busy answer, if one waits.
std::uint16_t ObjSrv_ReadResp(std::uint8_t* pBuffer, std::uint8_t nConnNo)
{
    if (!m_bObjSrvEnabled || nConnNo >= OBJSRV_CONN_COUNT) {
        return 0;
    }
    if (m_pObjSrvOutResp.nLength != 0) {
        if (m_pObjSrvOutResp.nConnNo == nConnNo) {
            const std::uint16_t nLength = m_pObjSrvOutResp.nLength;
            std::memcpy(pBuffer, m_pObjSrvOutResp.pBuffer, nLength);
            m_pObjSrvOutResp.nLength = 0;
            m_nForeignPolls = 0;
            return nLength;
        }
        // E.g. with g_cnMaxForeignPolls at 200, the 201st call from other connections drops an
        // answer its owner never collected.
        if (++m_nForeignPolls > g_cnMaxForeignPolls) {
            Trace("ObjSrv: Delete response buffer");
            m_nForeignPolls = 0;
            m_pObjSrvOutResp.nLength = 0;
        }
    }
    return TakeBusyResp(pBuffer, nConnNo);
}

std::uint16_t ObjSrv_ReadInd(std::uint8_t* pBuffer, std::uint8_t nConnNo)
{
    // Server-item indications come before value indications; whichever is built is copied out and
    // the buffer freed in the same call, so nothing carries over to another connection.
    if (!m_bObjSrvEnabled || !m_bIndSendingEnabled || nConnNo >= OBJSRV_CONN_COUNT) {
        return 0;
    }
    if (m_pObjSrvOutInd.nLength == 0) {
        m_pObjSrvOutInd.nLength = ObjSrv_BuildServerItemInd(m_pObjSrvOutInd.pBuffer, nConnNo);
        if (m_pObjSrvOutInd.nLength == 0) {
            m_pObjSrvOutInd.nLength = ObjSrv_BuildObjValueInd(m_pObjSrvOutInd.pBuffer, nConnNo);
        }
    }
    const std::uint16_t nLength = m_pObjSrvOutInd.nLength;
    if (nLength != 0) {
        std::memcpy(pBuffer, m_pObjSrvOutInd.pBuffer, nLength);
        m_pObjSrvOutInd.nLength = 0;
    }
    return nLength;
}

// Runs the cycle without the send step, for tests.
void ObjSrv_ProcessWithoutSendForTest()
{
    ProcessWithoutSend();
}

// Hands a test the waiting input message and frees the buffer without dispatching it.
bool_t ObjSrv_TakeInMessageForTest(OBJSRV_DATA* pMessage)
{
    if (m_pObjSrvInData.nLength == 0) {
        return false;
    }
    *pMessage = m_pObjSrvInData;
    m_pObjSrvInData.nLength = 0;
    return true;
}

// Puts an answer in place for a test, as if a handler had built it for nConnNo.
void ObjSrv_PutRespForTest(const std::uint8_t* pBuffer, std::uint16_t nLength, std::uint8_t nConnNo)
{
    std::memcpy(m_pObjSrvOutResp.pBuffer, pBuffer, nLength);
    m_pObjSrvOutResp.nLength = nLength;
    m_pObjSrvOutResp.nConnNo = nConnNo;
}
