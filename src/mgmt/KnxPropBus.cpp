/*
 * Serves the bus property services that address an object by index. Each front end decodes the
 * request's APDU into a TAG_PROP_REQ, points its output at the management AL buffer, and calls the
 * matching KnxPropCore service. It then writes the response APCI, the echoed header and L, and
 * finishes the frame with KnxMgm_CompleteRespRequ. Read data goes straight into its place in the
 * response, so only the header and L remain to be written afterward. The caller's access level
 * comes from KnxAuth_GetLevel.
 */
#include "KnxPropBus.h"

#include "FwkTrace.h"
#include "KnxAuth.h"
#include "KnxMgm.h"
#include "KnxMsg.h"
#include "KnxPropCore.h"

#include <cstring>

namespace {

// APDU octet n of a message: octet 0 is the TPCI/APCI octet.
constexpr std::size_t Apdu(std::size_t n) { return KNXMSG_POS_TPCI + n; }

constexpr std::uint16_t APCI_PROP_VALUE_RESPONSE = 0x3D6;
constexpr std::uint16_t APCI_PROP_DESCRIPTION_RESPONSE = 0x3D9;
constexpr std::uint16_t APCI_FUNCTION_STATE_RESPONSE = 0x2C9;
// Data octets that fit behind each response header; the core refuses larger reads with
// PROP_RC_NO_ROOM.
constexpr std::uint8_t g_cnValueRoom = 50;
constexpr std::uint8_t g_cnFunctionRoom = 51;

void AnswerValue(const std::uint8_t* pBuffer, TAG_PROP_REQ* pReq, bool_t bOk)
{
    std::uint8_t* pResp = KnxMgm_GetAlDownBuffer();
    KnxMgm_SetApci(pResp, APCI_PROP_VALUE_RESPONSE);
    // Echoes object index, PID and the count/start octets, then clears the count nibble. A
    // successful answer puts back the count the core used, which is 1 when start 0 asked for the
    // element count.
    std::memcpy(pResp + Apdu(2), pBuffer + Apdu(2), 4);
    pResp[Apdu(4)] &= 0x0F;
    if (bOk) {
        pResp[Apdu(4)] = static_cast<std::uint8_t>(pResp[Apdu(4)] | (pReq->nNoElem & 0x0F) << 4);
        // L covers the 5 header octets plus the data; for example, two 2-octet elements give L =
        // 9. A failed request is answered with count 0 and no data.
        pResp[KNXMSG_POS_L] = static_cast<std::uint8_t>(5 + pReq->nDataLengthOut);
    } else {
        pResp[KNXMSG_POS_L] = 5;
    }
    KnxMgm_CompleteRespRequ(pBuffer);
}

TAG_PROP_REQ ValueRequest(std::uint8_t* pBuffer)
{
    TAG_PROP_REQ sReq{};
    sReq.nObjectIdx = pBuffer[Apdu(2)];
    sReq.nPropId = pBuffer[Apdu(3)];
    // Octet 4 holds the element count in its high nibble and the top of a 12-bit start index in
    // its low nibble; octet 5 holds the rest. For example, 0x21 0x05 gives count 2 and start
    // 0x105.
    sReq.nNoElem = pBuffer[Apdu(4)] >> 4;
    sReq.nStartIdx = static_cast<std::uint16_t>((pBuffer[Apdu(4)] & 0x0F) << 8 | pBuffer[Apdu(5)]);
    // The core writes the read elements here, directly behind the six header octets of the
    // response.
    sReq.pElementsOut = KnxMgm_GetAlDownBuffer() + Apdu(6);
    sReq.nCurAccess = KnxAuth_GetLevel();
    sReq.nMaxDataInResp = g_cnValueRoom;
    sReq.pFrame = pBuffer;
    return sReq;
}

void OnFunction(std::uint8_t* pBuffer, bool_t bCommand)
{
    if (!KnxMgm_CheckMinApduLength(pBuffer, 3, bCommand ? "KnxPropBus_OnPropFunctionCmd" : "KnxPropBus_OnPropFunctionRead")) {
        return;
    }
    std::uint8_t* pResp = KnxMgm_GetAlDownBuffer();
    TAG_PROP_REQ sReq{};
    sReq.nObjectIdx = pBuffer[Apdu(2)];
    sReq.nPropId = pBuffer[Apdu(3)];
    sReq.bWrite = bCommand;
    // Start 1 and count 1 let the core's element-count check pass for a function property.
    sReq.nStartIdx = 1;
    sReq.nNoElem = 1;
    // L counts the APCI octet, the object index and the PID, so the input octets are L - 3,
    // starting at octet 4; for example, L = 5 gives 2 input octets.
    sReq.nDataLengthIn = static_cast<std::uint8_t>(pBuffer[KNXMSG_POS_L] - 3);
    sReq.pElementsIn = pBuffer + Apdu(4);
    sReq.pElementsOut = pResp + Apdu(5);
    sReq.nCurAccess = KnxAuth_GetLevel();
    sReq.nMaxDataInResp = g_cnFunctionRoom;
    sReq.pFrame = pBuffer;
    const bool_t bOk = bCommand ? KnxPropCore_OnPropertyFnctCmd(&sReq) : KnxPropCore_OnPropertyFnctRead(&sReq);
    KnxMgm_SetApci(pResp, APCI_FUNCTION_STATE_RESPONSE);
    pResp[Apdu(2)] = pBuffer[Apdu(2)];
    pResp[Apdu(3)] = pBuffer[Apdu(3)];
    if (bOk) {
        pResp[Apdu(4)] = sReq.nReturnCode;
        pResp[KNXMSG_POS_L] = static_cast<std::uint8_t>(4 + sReq.nDataLengthOut);
    } else if (sReq.nReturnCode == PROP_RC_TYPE_CONFLICT) {
        pResp[KNXMSG_POS_L] = 3;
    } else {
        pResp[Apdu(4)] = sReq.nReturnCode;
        pResp[KNXMSG_POS_L] = 4;
    }
    KnxMgm_CompleteRespRequ(pBuffer);
}

}  // namespace

void KnxPropBus_OnPropValueRead(std::uint8_t* pBuffer)
{
    if (!KnxMgm_CheckApduLength(pBuffer, 5)) {
        return;
    }
    TAG_PROP_REQ sReq = ValueRequest(pBuffer);
    const bool_t bOk = KnxPropCore_OnPropertyValueRead(&sReq);
    AnswerValue(pBuffer, &sReq, bOk);
}

void KnxPropBus_OnPropValueWrite(std::uint8_t* pBuffer)
{
    if (!KnxMgm_CheckMinApduLength(pBuffer, 5, "KnxPropBus_OnPropValueWrite")) {
        return;
    }
    TAG_PROP_REQ sReq = ValueRequest(pBuffer);
    sReq.bWrite = true;
    sReq.nDataLengthIn = static_cast<std::uint8_t>(pBuffer[KNXMSG_POS_L] - 5);
    sReq.pElementsIn = pBuffer + Apdu(6);
    const bool_t bOk = KnxPropCore_OnPropertyValueWrite(&sReq);
    AnswerValue(pBuffer, &sReq, bOk);
}

void KnxPropBus_OnPropDescriptionRead(std::uint8_t* pBuffer)
{
    if (!KnxMgm_CheckApduLength(pBuffer, 4)) {
        return;
    }
    std::uint8_t* pResp = KnxMgm_GetAlDownBuffer();
    KnxMgm_SetApci(pResp, APCI_PROP_DESCRIPTION_RESPONSE);
    // Octets 2 to 8 are cleared first, so a property that is not found is answered with zero type,
    // size and access.
    std::memset(pResp + Apdu(2), 0, 7);
    std::memcpy(pResp + Apdu(2), pBuffer + Apdu(2), 3);
    TAG_PROP_REQ sReq{};
    sReq.nObjectIdx = pBuffer[Apdu(2)];
    sReq.nPropId = pBuffer[Apdu(3)];
    // A tool finds an object's last property by asking one past it: answered empty, no error.
    if (sReq.nPropId == 0 && pBuffer[Apdu(4)] < KnxPropCore_GetPropertyCount(sReq.nObjectIdx)) {
        sReq.nPropId = KnxPropCore_GetPropertyId(sReq.nObjectIdx, pBuffer[Apdu(4)]);
    }
    if (sReq.nPropId != 0 && KnxPropCore_FillPropertyDescription(&sReq)) {
        pResp[Apdu(3)] = static_cast<std::uint8_t>(sReq.nPropId);
        pResp[Apdu(4)] = KnxPropCore_GetPropertyIndex(sReq.nObjectIdx, sReq.nPropId);
        // Octet 5 holds the data type, with the write-enable flag in bit 7; octets 6 and 7 hold
        // the big-endian maximum element count; octet 8 holds the access byte.
        pResp[Apdu(5)] = static_cast<std::uint8_t>(sReq.nDataType | (sReq.bWriteEn ? 0x80 : 0x00));
        pResp[Apdu(6)] = static_cast<std::uint8_t>(sReq.nMaxElem >> 8);
        pResp[Apdu(7)] = static_cast<std::uint8_t>(sReq.nMaxElem);
        pResp[Apdu(8)] = sReq.nAccess;
    }
    pResp[KNXMSG_POS_L] = 8;
    KnxMgm_CompleteRespRequ(pBuffer);
}

void KnxPropBus_OnPropFunctionCmd(std::uint8_t* pBuffer) { OnFunction(pBuffer, true); }
void KnxPropBus_OnPropFunctionRead(std::uint8_t* pBuffer) { OnFunction(pBuffer, false); }
