/*
 * Serves cEMI property requests from the host. The dispatcher picks a handler by message code, and
 * each handler builds a TAG_PROP_REQ from the request frame, passes it to the property core and
 * writes the confirmation into the single module buffer m_pBufferEmiOut. Read data from the core
 * lands directly at its place in that confirmation. An answer waits there until
 * KnxPropEmi_GetPropertyResInd copies it out, and the next request clears it first, so at most one
 * answer is kept. A zero length octet in that buffer means no answer waits.
 */
#include "KnxPropEmi.h"

#include "FwkTrace.h"
#include "KnxMsg.h"
#include "KnxPropCore.h"

#include <array>
#include <cstring>

namespace {

// Octet n of the cEMI frame in a message buffer: octet 1 (the message code) follows the length.
constexpr std::size_t Cemi(std::size_t n) { return n; }

// Room for element data in a confirmation: value data starts at octet 8 and function data at octet
// 7, so with 48 and 49 octets both end at octet 56 of the buffer.
constexpr std::uint8_t g_cnValueRoom = 48;
constexpr std::uint8_t g_cnFunctionRoom = 49;
// The host side is given access level 0, the highest level the request record knows.
constexpr std::uint8_t g_cnLevelHost = 0;

// Holds the single pending confirmation, with its length in octet 0; every handler writes here,
// and a zero length means nothing waits.
std::array<std::uint8_t, KNXMSG_SIZE> m_pBufferEmiOut{};

void Trace(const char* sText) { FwkTrace_Printf(stderr, "%s", sText); }

// Only the codes cEMI defines (0x00 to 0x0A) go out; what has none is unspecified.
std::uint8_t MapErrorCode(std::uint8_t nCode)
{
    switch (nCode) {
    case 0x00: return 0x00;
    case PROP_RC_RANGE: return 0x09;
    case PROP_RC_MEMORY: return 0x04;
    case PROP_RC_ILLEGAL_COMMAND: return 0x06;
    case PROP_RC_BELOW_MIN: return 0x03;
    case PROP_RC_ABOVE_MAX: return 0x02;
    case PROP_RC_OUT_OF_RANGE: return 0x01;
    case PROP_RC_TEMP_NOT_WRITABLE: return 0x0A;
    case PROP_RC_READ_ONLY: return 0x05;
    case PROP_RC_ACCESS_DENIED: return 0x00;
    case PROP_RC_NOT_EXIST: return 0x07;
    case PROP_RC_TYPE_CONFLICT: return 0x08;
    case PROP_RC_UNSPECIFIED: return 0x00;
    // Codes without a cEMI counterpart, such as PROP_RC_UNSUPPORTED or PROP_RC_NO_ROOM, are traced
    // and sent as 0x00.
    default:
        Trace("KnxPropEmi_MapErrorCode: mapped to UNSPECIFIED!\n");
        return 0x00;
    }
}

// Object by interface object type and instance (octets 2-4), PID octet 5.
TAG_PROP_REQ AddressedRequest(const std::uint8_t* pBuffer, std::uint8_t nRoom)
{
    TAG_PROP_REQ sReq{};
    // The interface object type is big-endian in octets 2-3 and octet 4 is the instance; an
    // unknown pair yields PROP_NO_OBJECT from the core.
    const auto nType = static_cast<std::uint16_t>(pBuffer[Cemi(2)] << 8 | pBuffer[Cemi(3)]);
    sReq.nObjectIdx = KnxPropCore_GetObjectIndex(nType, pBuffer[Cemi(4)]);
    sReq.nPropId = pBuffer[Cemi(5)];
    sReq.nCurAccess = g_cnLevelHost;
    sReq.nMaxDataInResp = nRoom;
    return sReq;
}

TAG_PROP_REQ ValueRequest(const std::uint8_t* pBuffer)
{
    TAG_PROP_REQ sReq = AddressedRequest(pBuffer, g_cnValueRoom);
    // The count is the high nibble of octet 6, and the start index is its low nibble with octet 7:
    // octets 0x10 0x01 give one element from index 1, and 0x00 0x00 addresses the element count.
    sReq.nNoElem = pBuffer[Cemi(6)] >> 4;
    sReq.nStartIdx = static_cast<std::uint16_t>((pBuffer[Cemi(6)] & 0x0F) << 8 | pBuffer[Cemi(7)]);
    // Read data is written straight to its confirmation position, octet 8.
    sReq.pElementsOut = m_pBufferEmiOut.data() + Cemi(8);
    return sReq;
}

// Octets 2-7 of the request into the confirmation; count nibble and length by the outcome.
void AnswerValue(const std::uint8_t* pBuffer, std::uint8_t nCode, const TAG_PROP_REQ& sReq, bool_t bOk,
                 bool_t bWithData)
{
    std::uint8_t* pOut = m_pBufferEmiOut.data();
    pOut[Cemi(1)] = nCode;
    // Echoes type, instance, PID and the count/start octets 2-7; the count nibble is cleared so
    // that a failed answer carries count 0.
    std::memcpy(pOut + Cemi(2), pBuffer + Cemi(2), 6);
    pOut[Cemi(6)] &= 0x0F;
    if (bOk) {
        pOut[Cemi(6)] = static_cast<std::uint8_t>(pOut[Cemi(6)] | (sReq.nNoElem & 0x0F) << 4);
        // Length 7 covers the echoed header through octet 7; read data follows it, while write
        // confirmations carry none.
        pOut[0] = static_cast<std::uint8_t>(7 + (bWithData ? sReq.nDataLengthOut : 0));
    } else {
        // On failure, the mapped error code goes in octet 8 after the zero count, making the frame
        // 8 octets long.
        pOut[Cemi(8)] = MapErrorCode(sReq.nReturnCode);
        pOut[0] = 8;
    }
}

bool_t OnPropertyValueRead(const std::uint8_t* pBuffer)
{
    // A read request is exactly 7 octets long; with any other length no confirmation waits,
    // because the dispatcher cleared the buffer.
    if (pBuffer[0] != 7) {
        Trace("KnxPropEmi_OnPropertyValueRead(): Illegal length\n");
        return false;
    }
    TAG_PROP_REQ sReq = ValueRequest(pBuffer);
    const bool_t bOk = KnxPropCore_OnPropertyValueRead(&sReq);
    AnswerValue(pBuffer, MC_M_PROPREAD_CON, sReq, bOk, true);
    return true;
}

bool_t OnPropertyValueWrite(const std::uint8_t* pBuffer)
{
    // Data follows octet 7, so a length of 9 carries 2 octets of element data starting at octet 8.
    if (pBuffer[0] < 7) {
        Trace("KnxPropEmi_OnPropertyValueWrite(): Illegal length\n");
        return false;
    }
    // The read-back is not part of the confirmation.
    std::array<std::uint8_t, g_cnValueRoom> pReadBack{};
    TAG_PROP_REQ sReq = ValueRequest(pBuffer);
    sReq.pElementsOut = pReadBack.data();
    sReq.bWrite = true;
    sReq.nDataLengthIn = static_cast<std::uint8_t>(pBuffer[0] - 7);
    sReq.pElementsIn = pBuffer + Cemi(8);
    const bool_t bOk = KnxPropCore_OnPropertyValueWrite(&sReq);
    AnswerValue(pBuffer, MC_M_PROPWRITE_CON, sReq, bOk, false);
    return true;
}

// Function requests carry no element count: they address element 1 of the property like the
// bus services do, so that handlers act on them instead of taking them for a count request.
bool_t OnPropertyFunction(const std::uint8_t* pBuffer, bool_t bCommand)
{
    // Five octets hold the message code, type, instance and PID; anything beyond them is function
    // data starting at octet 6.
    if (pBuffer[0] < 5) {
        Trace(bCommand ? "KnxPropEmi_OnPropertyFnctCmd(): Illegal length\n"
                       : "KnxPropEmi_OnPropertyFunctionRead(): Illegal length\n");
        return false;
    }
    std::uint8_t* pOut = m_pBufferEmiOut.data();
    TAG_PROP_REQ sReq = AddressedRequest(pBuffer, g_cnFunctionRoom);
    sReq.bWrite = bCommand;
    sReq.nNoElem = 1;
    sReq.nStartIdx = 1;
    sReq.nDataLengthIn = static_cast<std::uint8_t>(pBuffer[0] - 5);
    sReq.pElementsIn = pBuffer + Cemi(6);
    // The return code goes in octet 6, and function output follows from octet 7.
    sReq.pElementsOut = pOut + Cemi(7);
    const bool_t bOk = bCommand ? KnxPropCore_OnPropertyFnctCmd(&sReq) : KnxPropCore_OnPropertyFnctRead(&sReq);
    // A type conflict gets no confirmation; the buffer was cleared by the dispatcher, so nothing
    // waits.
    if (!bOk && sReq.nReturnCode == PROP_RC_TYPE_CONFLICT) {
        return false;
    }
    pOut[Cemi(1)] = MC_M_FUNCPROPCOMMAND_CON;
    std::memcpy(pOut + Cemi(2), pBuffer + Cemi(2), 4);
    pOut[Cemi(6)] = sReq.nReturnCode;
    // Length 6 covers octets 1-6 through the return code; output data is counted only on success.
    pOut[0] = static_cast<std::uint8_t>(6 + (bOk ? sReq.nDataLengthOut : 0));
    return true;
}

}  // namespace

bool_t KnxPropEmi_Init()
{
    m_pBufferEmiOut.fill(0);
    return true;
}

void KnxPropEmi_OnPropertyReq(std::uint8_t* pBuffer)
{
    // Clearing first drops any answer not yet taken and leaves none when the request is rejected
    // or unknown.
    m_pBufferEmiOut.fill(0);
    switch (pBuffer[Cemi(1)]) {
    case MC_M_PROPREAD_REQ: OnPropertyValueRead(pBuffer); break;
    case MC_M_PROPWRITE_REQ: OnPropertyValueWrite(pBuffer); break;
    case MC_M_FUNCPROPCOMMAND_REQ: OnPropertyFunction(pBuffer, true); break;
    case MC_M_FUNCPROPSTATEREAD_REQ: OnPropertyFunction(pBuffer, false); break;
    default: Trace("Error: Ill. serv. code in KnxPropEmi_OnPropertyReq "); break;
    }
    // Zeroing the length octet marks the request buffer as consumed.
    pBuffer[0] = 0;
}

bool_t KnxPropEmi_HasResponse() { return m_pBufferEmiOut[0] != 0; }

bool_t KnxPropEmi_GetPropertyResInd(std::uint8_t* pBuffer)
{
    if (m_pBufferEmiOut[0] == 0) {
        return false;
    }
    // Copies the length octet plus that many frame octets, then clears the buffer so each answer
    // is delivered once.
    std::memcpy(pBuffer, m_pBufferEmiOut.data(), static_cast<std::size_t>(m_pBufferEmiOut[0]) + 1);
    m_pBufferEmiOut.fill(0);
    return true;
}
