/*
 * Implements the property model on top of memory. An object index resolves to an object reference,
 * from a fixed table for the system objects or through the application header for the rest. The
 * object holds a count byte followed by fixed-size descriptors, and FillPropertyDescription copies
 * one descriptor into a TAG_PROP_REQ. The value services check type, range, access level and room
 * on that record, then move elements between memory and the request's buffers. They call the
 * KnxPropFnc handlers when the descriptor's flags ask for them. A value with a length field stores
 * a 16-bit element count in front of its elements. The ById functions give other modules direct
 * access to single elements.
 */
#include "KnxPropCore.h"

#include "FwkTrace.h"
#include "KnxMem.h"
#include "KnxPropFnc.h"
#include "KnxPropRange.h"

#include <array>

namespace {

constexpr vmmref_t REF_SYSTEM_OBJECT_REFS = 0x150;
constexpr std::uint8_t g_cnSystemObjects = 9;
// Each descriptor is 18 octets, so descriptor n of an object starts at object ref + 1 + 18 × n;
// for example, n = 3 starts at +55.
constexpr std::uint32_t g_cnDescSize = 18;
constexpr std::uint8_t g_cnNoFixedSize = 255;

// Descriptor offsets.
constexpr std::size_t DESC_PID = 0;
constexpr std::size_t DESC_TYPE = 1;
constexpr std::size_t DESC_MAX_ELEM = 2;
constexpr std::size_t DESC_ACCESS = 4;
constexpr std::size_t DESC_VALUE_REF = 5;
constexpr std::size_t DESC_FLAGS = 9;
constexpr std::size_t DESC_DPT_MAIN = 10;
constexpr std::size_t DESC_DPT_SUB = 12;
constexpr std::size_t DESC_ACC_SEC_OFF = 14;
constexpr std::size_t DESC_ACC_SEC_ON = 16;
constexpr std::uint8_t DESC_WRITE_ENABLE = 0x80;
constexpr std::uint8_t DESC_TYPE_MASK = 0x3F;

// Octets per element for each of the 64 six-bit data types; 255 marks a type with no fixed element
// size, which the value services refuse.
constexpr std::array<std::uint8_t, 64> g_pBytesOfType = [] {
    std::array<std::uint8_t, 64> p{};
    p.fill(g_cnNoFixedSize);
    const std::uint8_t pFirst[] = {1, 1, 1, 2, 2, 2, 3, 3, 4, 4, 4, 8, 10, 3, 5, 8};  // 0x00-0x0F
    for (std::size_t i = 0; i < sizeof pFirst; ++i) {
        p[i] = pFirst[i];
    }
    for (std::uint8_t nType = 0x11; nType <= 0x24; ++nType) {  // generic 01 to generic 20
        p[nType] = static_cast<std::uint8_t>(nType - 0x10);
    }
    const std::uint8_t pHigh[] = {2, 6, 1, 1, 2, 1, 1};  // 0x30-0x36
    for (std::size_t i = 0; i < sizeof pHigh; ++i) {
        p[0x30 + i] = pHigh[i];
    }
    return p;
}();
static_assert(g_pBytesOfType[0x0C] == 10 && g_pBytesOfType[0x10] == 255 && g_pBytesOfType[0x24] == 20);
static_assert(g_pBytesOfType[0x36] == 1 && g_pBytesOfType[0x3E] == 255);

std::uint16_t GetBe16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }

// A private request record for the access by id; false when the descriptor is missing.
bool_t Describe(std::uint8_t nObjectIdx, std::uint16_t nPropId, TAG_PROP_REQ* pReq)
{
    *pReq = TAG_PROP_REQ{};
    pReq->nObjectIdx = nObjectIdx;
    pReq->nPropId = nPropId;
    return KnxPropCore_FillPropertyDescription(pReq);
}

vmmref_t GetValueRef(const TAG_PROP_REQ& sReq)
{
    vmmref_t nRef = 0;
    KnxMem_ReadVmmRef(sReq.nPropRef + DESC_VALUE_REF, &nRef);
    return nRef;
}

void Trace(const char* sText) { FwkTrace_Printf(stderr, "%s", sText); }

// The current element count of the request's property; false when the stored count is unreadable.
bool_t GetActualLength(const TAG_PROP_REQ& sReq, std::uint16_t* pnLength)
{
    // Without a length field, every element up to the maximum counts as present.
    if ((sReq.nFlags & PROP_FLAG_LENGTH_FIELD) == 0) {
        *pnLength = sReq.nMaxElem;
        return true;
    }
    std::uint16_t nLength = 0;
    if (!KnxMem_ReadUint16(GetValueRef(sReq), &nLength)) {
        return false;
    }
    // A stored count above the maximum is clamped, so readers never go past the descriptor's
    // maximum.
    if (nLength > sReq.nMaxElem) {
        Trace("Error: Prop. act. length exceeds max length\n");
        nLength = sReq.nMaxElem;
    }
    *pnLength = nLength;
    return true;
}

// The element's reference; false (code in the record) when the value is not in memory or the
// element lies outside the maximum.
bool_t GetElementRef(TAG_PROP_REQ* pReq, std::uint16_t nElement, vmmref_t* pnRef)
{
    if ((pReq->nFlags & PROP_FLAG_IN_MEMORY) == 0) {
        FwkTrace_Printf(stderr, "%s", "Error: No property array ref\n");
        pReq->nReturnCode = PROP_RC_NOT_EXIST;
        return false;
    }
    const std::uint8_t nSize = KnxPropCore_GetBytesOfType(pReq->nDataType);
    if (nSize == g_cnNoFixedSize) {
        pReq->nReturnCode = PROP_RC_TYPE_CONFLICT;
        return false;
    }
    if (nElement == 0 || nElement > pReq->nMaxElem) {
        pReq->nReturnCode = PROP_RC_RANGE;
        return false;
    }
    // The two octets of a length field come before element 1. For example, size 2, element 3 and a
    // length field give value ref + 2 + 4.
    const vmmref_t nStart = GetValueRef(*pReq) + ((pReq->nFlags & PROP_FLAG_LENGTH_FIELD) != 0 ? 2 : 0);
    *pnRef = nStart + static_cast<vmmref_t>(nElement - 1) * nSize;
    return true;
}

}  // namespace

// Only the six type bits index the table; bit 7, the write-enable flag, is masked off.
std::uint8_t KnxPropCore_GetBytesOfType(std::uint8_t nDataType) { return g_pBytesOfType[nDataType & DESC_TYPE_MASK]; }

bool_t KnxPropCore_GetObjectRef(std::uint8_t nObjectIdx, vmmref_t* pnObjectRef)
{
    // The first nine objects have fixed 4-octet reference slots; higher indices go through the
    // application header's extension list, up to 9 + its object count.
    if (nObjectIdx < g_cnSystemObjects) {
        return KnxMem_ReadVmmRef(REF_SYSTEM_OBJECT_REFS + 4u * nObjectIdx, pnObjectRef);
    }
    TAG_APP_HEADER_T sHeader{};
    if (!KnxMem_GetAppHeader(&sHeader)) {
        return false;
    }
    if (nObjectIdx >= g_cnSystemObjects + sHeader.nObjCountExt) {
        FwkTrace_Printf(stderr, "%s", "Object index APP out of range!\n");
        return false;
    }
    if (!KnxMem_ReadVmmRef(sHeader.nRefObjRefListExt + 4u * (nObjectIdx - g_cnSystemObjects), pnObjectRef)) {
        FwkTrace_Printf(stderr, "%s", "KnxPropCore_GetObjectRef() Can not read object ref\n");
        return false;
    }
    return true;
}

bool_t KnxPropCore_GetPropertyRef(std::uint8_t nObjectIdx, std::uint16_t nPropId, vmmref_t* pnPropRef)
{
    vmmref_t nObjectRef = 0;
    std::uint8_t nCount = 0;
    // PIDs above 255 cannot match a one-octet descriptor PID, so they are reported as not found.
    if (nPropId <= 0xFF && KnxPropCore_GetObjectRef(nObjectIdx, &nObjectRef) && KnxMem_ReadByte(nObjectRef, &nCount)) {
        for (std::uint8_t n = 0; n < nCount; ++n) {
            const vmmref_t nRef = nObjectRef + 1 + n * g_cnDescSize;
            std::uint8_t nPid = 0;
            if (!KnxMem_ReadByte(nRef + DESC_PID, &nPid)) {
                // A descriptor that cannot be read ends the search as not found.
                break;
            }
            if (nPid == nPropId) {
                *pnPropRef = nRef;
                return true;
            }
        }
    }
    FwkTrace_Printf(stderr, "Error: Property id: %u  in object %u  not found\n", static_cast<unsigned>(nPropId),
                    static_cast<unsigned>(nObjectIdx));
    return false;
}

bool_t KnxPropCore_FillPropertyDescription(TAG_PROP_REQ* pPropReq)
{
    vmmref_t nRef = 0;
    if (!KnxPropCore_GetPropertyRef(pPropReq->nObjectIdx, pPropReq->nPropId, &nRef)) {
        pPropReq->nReturnCode = PROP_RC_NOT_EXIST;
        return false;
    }
    std::uint8_t p[g_cnDescSize];
    if (!KnxMem_ReadArea(nRef, p, g_cnDescSize)) {
        FwkTrace_Printf(stderr, "%s", "Error: Unable to read prop. descr. data\n");
        pPropReq->nReturnCode = PROP_RC_MEMORY;
        return false;
    }
    // nPropRef stays in the record: later value access reads the value reference at nPropRef + 5.
    pPropReq->nPropRef = nRef;
    pPropReq->bWriteEn = (p[DESC_TYPE] & DESC_WRITE_ENABLE) != 0;
    pPropReq->nDataType = p[DESC_TYPE] & DESC_TYPE_MASK;
    pPropReq->nMaxElem = GetBe16(p + DESC_MAX_ELEM);
    pPropReq->nAccess = p[DESC_ACCESS];
    pPropReq->nFlags = p[DESC_FLAGS];
    pPropReq->nDptMain = GetBe16(p + DESC_DPT_MAIN);
    pPropReq->nDptSub = GetBe16(p + DESC_DPT_SUB);
    pPropReq->nAccSecOff = GetBe16(p + DESC_ACC_SEC_OFF);
    pPropReq->nAccSecOn = GetBe16(p + DESC_ACC_SEC_ON);
    return true;
}

bool_t KnxPropCore_GetPropertyValueRefById(std::uint8_t nObjectIdx, std::uint16_t nPropId, std::uint16_t nElement,
                                           vmmref_t* pnValueRef)
{
    TAG_PROP_REQ sReq;
    return Describe(nObjectIdx, nPropId, &sReq) && GetElementRef(&sReq, nElement, pnValueRef);
}

bool_t KnxPropCore_GetPropertyValueById(std::uint8_t nObjectIdx, std::uint16_t nPropId, std::uint16_t nElement,
                                        std::uint8_t* pBuffer)
{
    TAG_PROP_REQ sReq;
    vmmref_t nRef = 0;
    return Describe(nObjectIdx, nPropId, &sReq) && GetElementRef(&sReq, nElement, &nRef) &&
           KnxMem_ReadArea(nRef, pBuffer, KnxPropCore_GetBytesOfType(sReq.nDataType));
}

bool_t KnxPropCore_SetPropertyValueById(std::uint8_t nObjectIdx, std::uint16_t nPropId, std::uint16_t nElement,
                                        const std::uint8_t* pBuffer)
{
    TAG_PROP_REQ sReq;
    vmmref_t nRef = 0;
    return Describe(nObjectIdx, nPropId, &sReq) && GetElementRef(&sReq, nElement, &nRef) &&
           KnxMem_WriteArea(nRef, pBuffer, KnxPropCore_GetBytesOfType(sReq.nDataType));
}

bool_t KnxPropCore_GetPropertyValueLengthById(std::uint8_t nObjectIdx, std::uint16_t nPropId, std::uint8_t* pnLength)
{
    TAG_PROP_REQ sReq;
    if (!Describe(nObjectIdx, nPropId, &sReq)) {
        return false;
    }
    *pnLength = KnxPropCore_GetBytesOfType(sReq.nDataType);
    return true;
}

bool_t KnxPropCore_GetPropertyMaxLengthById(std::uint8_t nObjectIdx, std::uint16_t nPropId, std::uint16_t* pnMaxElem)
{
    TAG_PROP_REQ sReq;
    if (!Describe(nObjectIdx, nPropId, &sReq)) {
        return false;
    }
    *pnMaxElem = sReq.nMaxElem;
    return true;
}

bool_t KnxPropCore_GetPropertyActualLengthById(std::uint8_t nObjectIdx, std::uint16_t nPropId, std::uint16_t* pnLength)
{
    TAG_PROP_REQ sReq;
    return Describe(nObjectIdx, nPropId, &sReq) && GetActualLength(sReq, pnLength);
}

bool_t KnxPropCore_SetPropertyActualLengthById(std::uint8_t nObjectIdx, std::uint16_t nPropId, std::uint16_t nLength)
{
    TAG_PROP_REQ sReq;
    if (!Describe(nObjectIdx, nPropId, &sReq)) {
        return false;
    }
    // Only a property with a length field has a stored count, and a count above the maximum is
    // refused.
    if ((sReq.nFlags & PROP_FLAG_LENGTH_FIELD) == 0) {
        FwkTrace_Printf(stderr, "%s", "Error: No length field\n");
        return false;
    }
    if (nLength > sReq.nMaxElem) {
        FwkTrace_Printf(stderr, "%s", "Error: Actual length out of range\n");
        return false;
    }
    return KnxMem_WriteUint16(GetValueRef(sReq), nLength);
}

namespace {

bool_t Fail(TAG_PROP_REQ* pReq, std::uint8_t nCode, const char* sTrace)
{
    if (sTrace != nullptr) {
        Trace(sTrace);
    }
    pReq->nReturnCode = nCode;
    return false;
}

// Octets a request reads or writes. Computed in 32 bits: an 8-bit product of element size and
// count wraps (4 x 65 = 260 becomes 4) and would let a request copy past its response.
std::uint32_t GetDataLength(TAG_PROP_REQ* pReq, std::uint8_t nSize)
{
    // Every fixed element size in the table is 20 or below, so this catches the 255 marker. The
    // return of 0 tells callers that the code is already set.
    if (nSize >= 21) {
        Trace("Error: Property without value length\n");
        pReq->nReturnCode = PROP_RC_TYPE_CONFLICT;
        return 0;
    }
    // Start index 0 addresses the element count: one 2-octet value, whatever the type.
    if (pReq->nStartIdx == 0) {
        pReq->nNoElem = 1;
        return 2;
    }
    return static_cast<std::uint32_t>(nSize) * pReq->nNoElem;
}

vmmref_t GetFirstElementRef(const TAG_PROP_REQ& sReq)
{
    return GetValueRef(sReq) + ((sReq.nFlags & PROP_FLAG_LENGTH_FIELD) != 0 ? 2 : 0);
}

void PutCount(TAG_PROP_REQ* pReq, std::uint16_t nCount)
{
    pReq->pElementsOut[0] = static_cast<std::uint8_t>(nCount >> 8);
    pReq->pElementsOut[1] = static_cast<std::uint8_t>(nCount);
    pReq->nDataLengthOut = 2;
}

// Elements start ... start + count - 1 from memory into the output.
bool_t ReadElements(TAG_PROP_REQ* pReq, std::uint8_t nSize)
{
    const vmmref_t nFirst = GetFirstElementRef(*pReq);
    for (std::uint32_t n = 0; n < pReq->nNoElem; ++n) {
        const vmmref_t nRef = nFirst + (pReq->nStartIdx - 1u + n) * nSize;
        if (!KnxMem_ReadArea(nRef, pReq->pElementsOut + n * nSize, nSize)) {
            pReq->nDataLengthOut = 0;
            return Fail(pReq, PROP_RC_MEMORY, "Error: Prop. value not readable\n");
        }
    }
    // Fits in eight bits because the callers have capped the data length at nMaxDataInResp.
    pReq->nDataLengthOut = static_cast<std::uint8_t>(nSize * pReq->nNoElem);
    return true;
}

// A write to element 0: the new current element count.
bool_t WriteActualLength(TAG_PROP_REQ* pReq)
{
    if (pReq->nNoElem != 1) {
        return Fail(pReq, PROP_RC_RANGE, "Error: Prop. write length failed #1\n");
    }
    std::uint16_t nPresent = 0;
    if (!GetActualLength(*pReq, &nPresent)) {
        return Fail(pReq, PROP_RC_MEMORY, nullptr);
    }
    const auto nNew = static_cast<std::uint16_t>(pReq->pElementsIn[0] << 8 | pReq->pElementsIn[1]);
    // A growing count is only traced; the write still goes through when it stays within the
    // maximum.
    if (nNew > nPresent) {
        Trace("Error: Prop. write length failed #2\n");
    }
    // A count above the maximum is never stored. The request still reports success, carrying this
    // return code.
    if (nNew > pReq->nMaxElem) {
        Trace("Error: Actual length out of range\n");
        pReq->nReturnCode = PROP_RC_LENGTH_ABOVE_MAX;
        return true;
    }
    if (!KnxMem_WriteUint16(GetValueRef(*pReq), nNew)) {
        return Fail(pReq, PROP_RC_MEMORY, nullptr);
    }
    return true;
}

// Elements start ... start + count - 1 from the input into memory; the count follows the last one.
bool_t WriteElements(TAG_PROP_REQ* pReq, std::uint8_t nSize)
{
    const vmmref_t nFirst = GetFirstElementRef(*pReq);
    for (std::uint32_t n = 0; n < pReq->nNoElem; ++n) {
        const vmmref_t nRef = nFirst + (pReq->nStartIdx - 1u + n) * nSize;
        if (!KnxMem_WriteArea(nRef, pReq->pElementsIn + n * nSize, nSize)) {
            return Fail(pReq, PROP_RC_MEMORY, "Error: Prop. value not writable\n");
        }
    }
    if ((pReq->nFlags & PROP_FLAG_LENGTH_FIELD) != 0) {
        std::uint16_t nPresent = 0;
        // The stored count is raised to cover the last element written. For example, a count of 3
        // and a write of elements 4 and 5 store 5; it never shrinks here.
        const auto nLast = static_cast<std::uint16_t>(pReq->nStartIdx + pReq->nNoElem - 1);
        if (!GetActualLength(*pReq, &nPresent) ||
            (nPresent < nLast && !KnxMem_WriteUint16(GetValueRef(*pReq), nLast))) {
            return Fail(pReq, PROP_RC_MEMORY, nullptr);
        }
    }
    // The written elements are read back, so the response shows what memory now holds.
    return ReadElements(pReq, nSize);
}

// Function properties have data type 0x3E or 0x00.
bool_t IsFunction(const TAG_PROP_REQ& sReq) { return sReq.nDataType == 0x3E || sReq.nDataType == 0x00; }
// The access byte keeps the read level in the high nibble and the write level in the low nibble. A
// request passes when its level is not above the nibble: with 0x32 and current level 3, reads pass
// and writes are denied.
std::uint8_t ReadLevel(const TAG_PROP_REQ& sReq) { return sReq.nAccess >> 4; }
std::uint8_t WriteLevel(const TAG_PROP_REQ& sReq) { return sReq.nAccess & 0x0F; }

// Descriptor, type and access checks shared by the two function services.
bool_t CheckFunction(TAG_PROP_REQ* pReq, bool_t bCommand)
{
    pReq->nDataLengthOut = 0;
    if (!KnxPropCore_FillPropertyDescription(pReq)) {
        // A missing property is answered as "not a function", the one code the front ends
        // answer without a result octet.
        pReq->nReturnCode = PROP_RC_TYPE_CONFLICT;
        return false;
    }
    if (!IsFunction(*pReq)) {
        return Fail(pReq, PROP_RC_TYPE_CONFLICT,
                    bCommand ? "KnxPropCore_OnPropertyFnctCmd: Prop. not a function\n"
                             : "KnxPropCore_OnPropertyFnctRead: Prop. not a function\n");
    }
    if (pReq->nNoElem == 0) {
        return Fail(pReq, PROP_RC_NOT_EXIST, "Error: Prop. number of elements = 0\n");
    }
    if (bCommand && WriteLevel(*pReq) < pReq->nCurAccess) {
        return Fail(pReq, PROP_RC_ACCESS_DENIED, "Error: Prop. func. command access denied\n");
    }
    if (!bCommand && ReadLevel(*pReq) < pReq->nCurAccess) {
        return Fail(pReq, PROP_RC_ACCESS_DENIED, "Error: Prop. func. read access denied\n");
    }
    return true;
}

}  // namespace

bool_t KnxPropCore_OnPropertyValueRead(TAG_PROP_REQ* pPropReq)
{
    pPropReq->nDataLengthOut = 0;
    if (!KnxPropCore_FillPropertyDescription(pPropReq)) {
        return false;
    }
    const std::uint8_t nSize = KnxPropCore_GetBytesOfType(pPropReq->nDataType);
    if (nSize == g_cnNoFixedSize) {
        return Fail(pPropReq, PROP_RC_TYPE_CONFLICT, "Error: Invalid data type for property value read\n");
    }
    if (pPropReq->nNoElem == 0) {
        return Fail(pPropReq, PROP_RC_NOT_EXIST, "Error: Prop. number of elements = 0\n");
    }
    std::uint16_t nActual = 0;
    if (!GetActualLength(*pPropReq, &nActual)) {
        return Fail(pPropReq, PROP_RC_MEMORY, "Error: Unable to read prop. descr. data\n");
    }
    // Computed in 32 bits so a large start index cannot wrap. For example, a count of 4 allows
    // start 3 with 2 elements, as 3 + 2 - 1 = 4, but not 3 elements.
    if (nActual < static_cast<std::uint32_t>(pPropReq->nStartIdx) + pPropReq->nNoElem - 1) {
        return Fail(pPropReq, PROP_RC_RANGE, "Error: Prop. read out of act. range\n");
    }
    if (ReadLevel(*pPropReq) < pPropReq->nCurAccess) {
        return Fail(pPropReq, PROP_RC_ACCESS_DENIED, "Error: Prop. read access denied\n");
    }
    const std::uint32_t nDataLength = GetDataLength(pPropReq, nSize);
    // Only the size check yields 0, because the count is non-zero by now and no table entry is 0;
    // its return code is already set.
    if (nDataLength == 0) {
        return false;
    }
    if (nDataLength > pPropReq->nMaxDataInResp) {
        return Fail(pPropReq, PROP_RC_NO_ROOM, "Error: Ill. count of bytes to read\n");
    }
    bool_t bOk = true;
    if (pPropReq->nStartIdx == 0) {
        PutCount(pPropReq, nActual);
    } else if ((pPropReq->nFlags & PROP_FLAG_IN_MEMORY) != 0) {
        bOk = ReadElements(pPropReq, nSize);
    }
    // The read handler runs only after a successful fetch, and its failure turns the whole read
    // into a failure.
    if ((pPropReq->nFlags & PROP_FLAG_READ_HANDLER) != 0) {
        const bool_t bHandler = bOk && KnxPropFnc_OnPropertyValueRead(pPropReq);
        bOk = bOk && bHandler;
    }
    return bOk;
}

bool_t KnxPropCore_OnPropertyValueWrite(TAG_PROP_REQ* pPropReq)
{
    pPropReq->nDataLengthOut = 0;
    if (!KnxPropCore_FillPropertyDescription(pPropReq)) {
        return false;
    }
    const std::uint8_t nSize = KnxPropCore_GetBytesOfType(pPropReq->nDataType);
    if (nSize == g_cnNoFixedSize) {
        return Fail(pPropReq, PROP_RC_TYPE_CONFLICT, "Error: Invalid data type for property value write\n");
    }
    if (pPropReq->nNoElem == 0) {
        return Fail(pPropReq, PROP_RC_NOT_EXIST, "Error: Prop. number of elements = 0\n");
    }
    // Writes are bounded by the maximum, not the current count, so they may extend a property with
    // a length field.
    if (pPropReq->nMaxElem < static_cast<std::uint32_t>(pPropReq->nStartIdx) + pPropReq->nNoElem - 1) {
        return Fail(pPropReq, PROP_RC_RANGE, "Error: Prop. item out of max range\n");
    }
    if (WriteLevel(*pPropReq) < pPropReq->nCurAccess) {
        return Fail(pPropReq, PROP_RC_ACCESS_DENIED, "Error: Prop. write access denied\n");
    }
    if (!pPropReq->bWriteEn) {
        return Fail(pPropReq, PROP_RC_READ_ONLY, "Error: Prop. not write enabled\n");
    }
    const std::uint32_t nDataLength = GetDataLength(pPropReq, nSize);
    if (pPropReq->nDataType != 0x00 && pPropReq->nDataLengthIn != nDataLength) {
        // A code already set here came from GetDataLength's size check and is kept.
        if (pPropReq->nReturnCode == 0) {
            Trace("Error: Ill. count of bytes to r/w\n");
            pPropReq->nReturnCode = PROP_RC_TYPE_CONFLICT;
        }
        return false;
    }
    // A control property skips the length check; whatever is taken from the input must still be
    // there (descriptors of application objects come from a download).
    if (pPropReq->nDataLengthIn < nDataLength &&
        (pPropReq->nFlags & (PROP_FLAG_IN_MEMORY | PROP_FLAG_LENGTH_FIELD)) != 0) {
        return Fail(pPropReq, PROP_RC_TYPE_CONFLICT, "Error: Ill. count of bytes to r/w\n");
    }
    // The written elements are read back into the response: they must fit there.
    const bool_t bInMemory = (pPropReq->nFlags & PROP_FLAG_IN_MEMORY) != 0;
    if (bInMemory && nDataLength > pPropReq->nMaxDataInResp) {
        return Fail(pPropReq, PROP_RC_NO_ROOM, "Error: Ill. count of bytes to read\n");
    }
    // KnxPropRange_Check validates the incoming values before any handler runs or memory changes.
    if (!KnxPropRange_Check(pPropReq)) {
        return false;
    }
    // A before-handler can veto the write before any memory changes.
    if ((pPropReq->nFlags & PROP_FLAG_WRITE_HANDLER_BEFORE) != 0 && !KnxPropFnc_OnPropertyValueWrite(pPropReq)) {
        return false;
    }
    if (pPropReq->nStartIdx == 0) {
        // A write to start 0 sets the count where a length field exists; either way, the answer
        // carries the count now stored.
        if ((pPropReq->nFlags & PROP_FLAG_LENGTH_FIELD) != 0 && !WriteActualLength(pPropReq)) {
            return false;
        }
        std::uint16_t nActual = 0;
        if (!GetActualLength(*pPropReq, &nActual)) {
            return Fail(pPropReq, PROP_RC_MEMORY, nullptr);
        }
        PutCount(pPropReq, nActual);
    } else if (bInMemory && !WriteElements(pPropReq, nSize)) {
        return false;
    }
    // An after-handler sees the written state, and its result becomes the request's result.
    if ((pPropReq->nFlags & PROP_FLAG_WRITE_HANDLER_AFTER) != 0) {
        return KnxPropFnc_OnPropertyValueWrite(pPropReq);
    }
    return true;
}

bool_t KnxPropCore_OnPropertyFnctCmd(TAG_PROP_REQ* pPropReq)
{
    return CheckFunction(pPropReq, true) && KnxPropFnc_OnPropertyFnctCmd(pPropReq);
}

bool_t KnxPropCore_OnPropertyFnctRead(TAG_PROP_REQ* pPropReq)
{
    return CheckFunction(pPropReq, false) && KnxPropFnc_OnPropertyFnctRead(pPropReq);
}

// Instances count from 1 in index order. For example, with the type at indices 2 and 5, instance 2
// gives index 5. Each object's type is its property 1, element 1, read as two big-endian octets.
std::uint8_t KnxPropCore_GetObjectIndex(std::uint16_t nObjectType, std::uint16_t nInstance)
{
    if (nInstance == 0) {
        Trace("Error: Ill. interface object instance\n");
        return PROP_NO_OBJECT;
    }
    unsigned nEnd = g_cnSystemObjects;
    TAG_APP_HEADER_T sHeader{};
    // Without a readable application header, only the system objects are searched.
    if (KnxMem_GetAppHeader(&sHeader)) {
        nEnd += sHeader.nObjCountExt;
    }
    std::uint16_t nFound = 0;
    for (unsigned nIdx = 0; nIdx < nEnd && nIdx < PROP_NO_OBJECT; ++nIdx) {
        std::uint8_t pType[2] = {};
        if (!KnxPropCore_GetPropertyValueById(static_cast<std::uint8_t>(nIdx), 1, 1, pType)) {
            // The first object whose type cannot be read ends the search.
            break;
        }
        if (GetBe16(pType) == nObjectType && ++nFound == nInstance) {
            return static_cast<std::uint8_t>(nIdx);
        }
    }
    return PROP_NO_OBJECT;
}

// Returns the position of the PID among the object's descriptors, or 255 when it cannot be found.
std::uint8_t KnxPropCore_GetPropertyIndex(std::uint8_t nObjectIdx, std::uint16_t nPropId)
{
    vmmref_t nObjectRef = 0;
    std::uint8_t nCount = 0;
    if (nPropId > 0xFF || !KnxPropCore_GetObjectRef(nObjectIdx, &nObjectRef) || !KnxMem_ReadByte(nObjectRef, &nCount)) {
        return 255;
    }
    for (std::uint8_t n = 0; n < nCount; ++n) {
        std::uint8_t nPid = 0;
        if (!KnxMem_ReadByte(nObjectRef + 1 + n * g_cnDescSize + DESC_PID, &nPid)) {
            break;
        }
        if (nPid == nPropId) {
            return n;
        }
    }
    return 255;
}

std::uint8_t KnxPropCore_GetPropertyCount(std::uint8_t nObjectIdx)
{
    vmmref_t nObjectRef = 0;
    std::uint8_t nCount = 0;
    return KnxPropCore_GetObjectRef(nObjectIdx, &nObjectRef) && KnxMem_ReadByte(nObjectRef, &nCount) ? nCount : 0;
}

// Returns 0 both for an index outside the object and for an unreadable descriptor; a caller cannot
// tell a real PID 0 from these failures.
std::uint8_t KnxPropCore_GetPropertyId(std::uint8_t nObjectIdx, std::uint8_t nPropIndex)
{
    vmmref_t nObjectRef = 0;
    std::uint8_t nCount = 0;
    std::uint8_t nPid = 0;
    if (!KnxPropCore_GetObjectRef(nObjectIdx, &nObjectRef) || !KnxMem_ReadByte(nObjectRef, &nCount)) {
        return 0;
    }
    if (nPropIndex >= nCount) {
        Trace("Error: Property index out of range\n");
        return 0;
    }
    return KnxMem_ReadByte(nObjectRef + 1 + nPropIndex * g_cnDescSize + DESC_PID, &nPid) ? nPid : 0;
}
