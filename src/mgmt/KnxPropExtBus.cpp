/*
 * Serves the extended property services that arrive over the bus: value read and write,
 * description read, and function command or state read. Each handler checks the APDU length
 * through KnxMgm. It then decodes the object type, 12-bit instance and 12-bit PID into a
 * TAG_PROP_REQ carrying the current authorization level and calls the property core. The answer is
 * built in the application layer's down buffer and handed on through KnxMgm_CompleteRespRequ. Read
 * data goes straight to its place in that answer, while the write read-back goes to a local
 * scratch array.
 */
#include "KnxPropExtBus.h"

#include "FwkTrace.h"
#include "KnxAuth.h"
#include "KnxMgm.h"
#include "KnxMsg.h"
#include "KnxPropCore.h"

#include <array>
#include <cstring>

namespace {

// APDU octets are counted from the TPCI position of the message buffer.
constexpr std::size_t Apdu(std::size_t n) { return KNXMSG_POS_TPCI + n; }

constexpr std::uint16_t APCI_EXT_VALUE_RESPONSE = 0x1CD;
constexpr std::uint16_t APCI_EXT_WRITECON = 0x1CE;
constexpr std::uint16_t APCI_EXT_WRITECON_RES = 0x1CF;
constexpr std::uint16_t APCI_EXT_DESCRIPTION_RESPONSE = 0x1D3;
constexpr std::uint16_t APCI_EXT_FUNCTION_STATE_RESPONSE = 0x1D6;
// Data room in an answer: value data starts at octet 10 and function data at octet 8, so 46 and 48
// octets both end at octet 56.
constexpr std::uint8_t g_cnValueRoom = 46;
constexpr std::uint8_t g_cnFunctionRoom = 48;

std::uint8_t MapErrorCode(std::uint8_t nCode)
{
    // Only the range code is translated, to PROP_RC_NOT_EXIST; every other code goes out as the
    // core set it.
    return nCode == PROP_RC_RANGE ? static_cast<std::uint8_t>(PROP_RC_NOT_EXIST) : nCode;
}

// Object by type and instance (octets 2-5) and the 12-bit PID (octets 5-6).
TAG_PROP_REQ AddressedRequest(std::uint8_t* pBuffer, std::uint8_t nRoom)
{
    TAG_PROP_REQ sReq{};
    const auto nType = static_cast<std::uint16_t>(pBuffer[Apdu(2)] << 8 | pBuffer[Apdu(3)]);
    // The instance spans octet 4 and the high nibble of octet 5, and the PID spans the low nibble
    // of octet 5 and octet 6: octets 0x00 0x1F 0x23 give instance 1 and PID 0xF23.
    const auto nInstance = static_cast<std::uint16_t>(pBuffer[Apdu(4)] << 4 | pBuffer[Apdu(5)] >> 4);
    sReq.nObjectIdx = KnxPropCore_GetObjectIndex(nType, nInstance);
    sReq.nPropId = static_cast<std::uint16_t>((pBuffer[Apdu(5)] & 0x0F) << 8 | pBuffer[Apdu(6)]);
    // The access level comes from the authorization state, and pFrame gives the handlers the whole
    // request.
    sReq.nCurAccess = KnxAuth_GetLevel();
    sReq.nMaxDataInResp = nRoom;
    sReq.pFrame = pBuffer;
    return sReq;
}

TAG_PROP_REQ ValueRequest(std::uint8_t* pBuffer, std::uint8_t* pOut)
{
    TAG_PROP_REQ sReq = AddressedRequest(pBuffer, g_cnValueRoom);
    // The count is the full octet 7 and the start index is a 16-bit value in octets 8-9, unlike
    // the nibble layout of cEMI.
    sReq.nNoElem = pBuffer[Apdu(7)];
    sReq.nStartIdx = static_cast<std::uint16_t>(pBuffer[Apdu(8)] << 8 | pBuffer[Apdu(9)]);
    sReq.pElementsOut = pOut;
    return sReq;
}

void OnFunction(std::uint8_t* pBuffer, bool_t bCommand)
{
    if (!KnxMgm_CheckMinApduLength(pBuffer, 6,
                        bCommand ? "KnxPropExtBus_OnPropFunctionCmd" : "KnxPropExtBus_OnPropFunctionRead")) {
        return;
    }
    std::uint8_t* pResp = KnxMgm_GetAlDownBuffer();
    TAG_PROP_REQ sReq = AddressedRequest(pBuffer, g_cnFunctionRoom);
    sReq.bWrite = bCommand;
    sReq.nStartIdx = 1;
    sReq.nNoElem = 1;
    // The data length is the APDU length less the 6 header octets; function data starts at octet
    // 7.
    sReq.nDataLengthIn = static_cast<std::uint8_t>(pBuffer[KNXMSG_POS_L] - 6);
    sReq.pElementsIn = pBuffer + Apdu(7);
    sReq.pElementsOut = pResp + Apdu(8);
    const bool_t bOk = bCommand ? KnxPropCore_OnPropertyFnctCmd(&sReq) : KnxPropCore_OnPropertyFnctRead(&sReq);
    KnxMgm_SetApci(pResp, APCI_EXT_FUNCTION_STATE_RESPONSE);
    std::memcpy(pResp + Apdu(2), pBuffer + Apdu(2), 5);
    // 0xFF stays in the return code octet when the core fails without setting a code.
    pResp[Apdu(7)] = 0xFF;
    if (bOk) {
        pResp[Apdu(7)] = sReq.nReturnCode;
        // Length 7 runs through the return code in octet 7; output data from octet 8 is added only
        // on success.
        pResp[KNXMSG_POS_L] = static_cast<std::uint8_t>(7 + sReq.nDataLengthOut);
    } else {
        if (sReq.nReturnCode != 0) {
            pResp[Apdu(7)] = MapErrorCode(sReq.nReturnCode);
        }
        pResp[KNXMSG_POS_L] = 7;
    }
    KnxMgm_CompleteRespRequ(pBuffer);
}

}  // namespace

void KnxPropExtBus_OnPropValueRead(std::uint8_t* pBuffer)
{
    // A value read is exactly 9 octets long; the answer's element data goes to octet 10.
    if (!KnxMgm_CheckApduLength(pBuffer, 9)) {
        return;
    }
    std::uint8_t* pResp = KnxMgm_GetAlDownBuffer();
    TAG_PROP_REQ sReq = ValueRequest(pBuffer, pResp + Apdu(10));
    const bool_t bOk = KnxPropCore_OnPropertyValueRead(&sReq);
    KnxMgm_SetApci(pResp, APCI_EXT_VALUE_RESPONSE);
    // Echoes type, instance, PID, count and start in octets 2-9; on success the count becomes the
    // number of elements served.
    std::memcpy(pResp + Apdu(2), pBuffer + Apdu(2), 8);
    if (bOk) {
        pResp[Apdu(7)] = sReq.nNoElem;
        pResp[KNXMSG_POS_L] = static_cast<std::uint8_t>(9 + sReq.nDataLengthOut);
    } else {
        pResp[Apdu(7)] = 0;
        // A failure is answered with count 0 and the mapped error code in octet 10.
        pResp[Apdu(10)] = MapErrorCode(sReq.nReturnCode);
        pResp[KNXMSG_POS_L] = 10;
    }
    KnxMgm_CompleteRespRequ(pBuffer);
}

void KnxPropExtBus_OnPropValueWrite(std::uint8_t* pBuffer)
{
    if (!KnxMgm_CheckMinApduLength(pBuffer, 9, "KnxPropExtBus_OnPropValueWrite")) {
        return;
    }
    // The read-back has no place in the answer; it goes to a scratch buffer of the answer's room.
    std::array<std::uint8_t, g_cnValueRoom> pReadBack{};
    TAG_PROP_REQ sReq = ValueRequest(pBuffer, pReadBack.data());
    sReq.bWrite = true;
    // Element data follows the 9 header octets from octet 10, so an APDU length of 11 carries 2
    // data octets.
    sReq.nDataLengthIn = static_cast<std::uint8_t>(pBuffer[KNXMSG_POS_L] - 9);
    sReq.pElementsIn = pBuffer + Apdu(10);
    const bool_t bOk = KnxPropCore_OnPropertyValueWrite(&sReq);
    // Only the confirmed write gets an answer; under any other APCI the write is applied without
    // one.
    if (KnxMgm_GetApci(pBuffer) != APCI_EXT_WRITECON) {
        return;
    }
    std::uint8_t* pResp = KnxMgm_GetAlDownBuffer();
    KnxMgm_SetApci(pResp, APCI_EXT_WRITECON_RES);
    std::memcpy(pResp + Apdu(2), pBuffer + Apdu(2), 8);
    if (!bOk) {
        pResp[Apdu(7)] = 0;
    }
    // Octet 10 holds 0 on success or the mapped error code on failure; the echoed count stays on
    // success and is cleared on failure.
    pResp[Apdu(10)] = bOk ? 0 : MapErrorCode(sReq.nReturnCode);
    pResp[KNXMSG_POS_L] = 10;
    KnxMgm_CompleteRespRequ(pBuffer);
}

void KnxPropExtBus_OnPropDescriptionRead(std::uint8_t* pBuffer)
{
    if (!KnxMgm_CheckApduLength(pBuffer, 8)) {
        return;
    }
    std::uint8_t* pResp = KnxMgm_GetAlDownBuffer();
    KnxMgm_SetApci(pResp, APCI_EXT_DESCRIPTION_RESPONSE);
    // The whole description area, octets 2-16, starts zeroed, so an unanswered description is all
    // zeros after the echo.
    std::memset(pResp + Apdu(2), 0, 15);
    std::memcpy(pResp + Apdu(2), pBuffer + Apdu(2), 7);
    // Only the 12-bit property index survives in octets 7-8; the high nibble of octet 7 is
    // cleared.
    pResp[Apdu(7)] &= 0x0F;
    // Room 0, because a description carries no element data.
    TAG_PROP_REQ sReq = AddressedRequest(pBuffer, 0);
    const auto nPropIndex = static_cast<std::uint16_t>((pBuffer[Apdu(7)] & 0x0F) << 8 | pBuffer[Apdu(8)]);
    // A tool finds an object's last property by asking one past it: answered empty, no error.
    if (sReq.nPropId == 0 && sReq.nObjectIdx != PROP_NO_OBJECT && nPropIndex < KnxPropCore_GetPropertyCount(sReq.nObjectIdx)) {
        sReq.nPropId = KnxPropCore_GetPropertyId(sReq.nObjectIdx, static_cast<std::uint8_t>(nPropIndex));
    }
    // A PID given directly is looked up as it is; a PID 0 whose index has no property leaves the
    // answer empty.
    if (sReq.nPropId != 0 && KnxPropCore_FillPropertyDescription(&sReq)) {
        // The found PID replaces the low nibble of octet 5 and keeps the instance's low nibble
        // above it.
        pResp[Apdu(5)] = static_cast<std::uint8_t>((pResp[Apdu(5)] & 0xF0) | (sReq.nPropId >> 8 & 0x0F));
        pResp[Apdu(6)] = static_cast<std::uint8_t>(sReq.nPropId);
        pResp[Apdu(7)] = 0;
        pResp[Apdu(8)] = KnxPropCore_GetPropertyIndex(sReq.nObjectIdx, sReq.nPropId);
        pResp[Apdu(9)] = static_cast<std::uint8_t>(sReq.nDptMain >> 8);
        pResp[Apdu(10)] = static_cast<std::uint8_t>(sReq.nDptMain);
        pResp[Apdu(11)] = static_cast<std::uint8_t>(sReq.nDptSub >> 8);
        pResp[Apdu(12)] = static_cast<std::uint8_t>(sReq.nDptSub);
        // The data type sits in the low bits, with 0x80 set when the property is write-enabled.
        pResp[Apdu(13)] = static_cast<std::uint8_t>(sReq.nDataType | (sReq.bWriteEn ? 0x80 : 0x00));
        pResp[Apdu(14)] = static_cast<std::uint8_t>(sReq.nMaxElem >> 8);
        pResp[Apdu(15)] = static_cast<std::uint8_t>(sReq.nMaxElem);
        pResp[Apdu(16)] = sReq.nAccess;
    }
    // The length is 16 in every case, whether or not the property was found.
    pResp[KNXMSG_POS_L] = 16;
    KnxMgm_CompleteRespRequ(pBuffer);
}

void KnxPropExtBus_OnPropFunctionCmd(std::uint8_t* pBuffer) { OnFunction(pBuffer, true); }
void KnxPropExtBus_OnPropFunctionRead(std::uint8_t* pBuffer) { OnFunction(pBuffer, false); }

void KnxPropExtBus_OnPropValueInfoReport(std::uint8_t*)
{
    // Value info reports are not expected here; they are traced and get no answer.
    FwkTrace_Printf(stderr, "%s", "KnxPropExtBus_OnPropValueInfoReport: unexpected frame!\n");
}
