#include "KnxPropCore.h"

#include "FwkTrace.h"
#include "KnxMem.h"

#include <array>

namespace {

constexpr vmmref_t REF_SYSTEM_OBJECT_REFS = 0x150;
constexpr std::uint8_t g_cnSystemObjects = 9;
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
    const vmmref_t nStart = GetValueRef(*pReq) + ((pReq->nFlags & PROP_FLAG_LENGTH_FIELD) != 0 ? 2 : 0);
    *pnRef = nStart + static_cast<vmmref_t>(nElement - 1) * nSize;
    return true;
}

}  // namespace

std::uint8_t KnxPropCore_GetBytesOfType(std::uint8_t nDataType) { return g_pBytesOfType[nDataType & DESC_TYPE_MASK]; }

bool_t KnxPropCore_GetObjectRef(std::uint8_t nObjectIdx, vmmref_t* pnObjectRef)
{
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
    if (nPropId <= 0xFF && KnxPropCore_GetObjectRef(nObjectIdx, &nObjectRef) && KnxMem_ReadByte(nObjectRef, &nCount)) {
        for (std::uint8_t n = 0; n < nCount; ++n) {
            const vmmref_t nRef = nObjectRef + 1 + n * g_cnDescSize;
            std::uint8_t nPid = 0;
            if (!KnxMem_ReadByte(nRef + DESC_PID, &nPid)) {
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
    if (!Describe(nObjectIdx, nPropId, &sReq)) {
        return false;
    }
    if ((sReq.nFlags & PROP_FLAG_LENGTH_FIELD) == 0) {
        *pnLength = sReq.nMaxElem;
        return true;
    }
    std::uint16_t nLength = 0;
    if (!KnxMem_ReadUint16(GetValueRef(sReq), &nLength)) {
        return false;
    }
    if (nLength > sReq.nMaxElem) {
        FwkTrace_Printf(stderr, "%s", "Error: Prop. act. length exceeds max length\n");
        nLength = sReq.nMaxElem;
    }
    *pnLength = nLength;
    return true;
}

bool_t KnxPropCore_SetPropertyActualLengthById(std::uint8_t nObjectIdx, std::uint16_t nPropId, std::uint16_t nLength)
{
    TAG_PROP_REQ sReq;
    if (!Describe(nObjectIdx, nPropId, &sReq)) {
        return false;
    }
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

// The request services and the lookups by type are being built; until then they refuse.
bool_t KnxPropCore_OnPropertyValueRead(TAG_PROP_REQ* pPropReq)
{
    pPropReq->nReturnCode = PROP_RC_NOT_EXIST;
    return false;
}
bool_t KnxPropCore_OnPropertyValueWrite(TAG_PROP_REQ* pPropReq)
{
    pPropReq->nReturnCode = PROP_RC_NOT_EXIST;
    return false;
}
bool_t KnxPropCore_OnPropertyFnctCmd(TAG_PROP_REQ* pPropReq)
{
    pPropReq->nReturnCode = PROP_RC_NOT_EXIST;
    return false;
}
bool_t KnxPropCore_OnPropertyFnctRead(TAG_PROP_REQ* pPropReq)
{
    pPropReq->nReturnCode = PROP_RC_NOT_EXIST;
    return false;
}
std::uint8_t KnxPropCore_GetObjectIndex(std::uint16_t, std::uint16_t) { return PROP_NO_OBJECT; }
std::uint8_t KnxPropCore_GetPropertyIndex(std::uint8_t, std::uint16_t) { return 255; }
std::uint8_t KnxPropCore_GetPropertyId(std::uint8_t, std::uint8_t) { return 0; }
