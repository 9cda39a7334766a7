/*
 * Serves the application's property requests: the device description text and a production-mode
 * switch. A request's object index times 256 plus its property id selects the handler. The
 * description is read from parameter memory into a 30-byte buffer and then answered or patched
 * element by element. A write stores the whole buffer back, updates the checksum and completes the
 * write. Start index 0 addresses the current length as a two-byte big-endian value, and indices
 * from 1 address single bytes. A failure puts the property return code into the request and
 * answers 1.
 */
#include "AppProp.h"

#include "FwkApi.h"
#include "FwkTrace.h"
#include "KnxMem.h"
#include "KnxPrt.h"
#include "KnxProd.h"
#include "KnxPropCore.h"

#include <cstring>

namespace {

constexpr std::uint8_t g_cnDescriptionSize = 30;
constexpr TAG_PAR_DESC_T g_csDescription{0x13EE1, g_cnDescriptionSize, 0, 0, PRT_TEXT};
constexpr std::uint8_t g_cnAppObjectIdx = 4;
constexpr std::uint16_t g_cnDescriptionProp = 0x0015;  // object index x 256 + PID
// Device-object properties whose write switches production mode.
constexpr std::uint16_t g_cpProdModeProps[] = {0x000B, 0x000C, 0x000F, 0x0013, 0x004E, 0x00FC};

constexpr std::uint8_t APPPROP_OK = 0;
constexpr std::uint8_t APPPROP_FAILED = 1;

// Whether production mode was last enabled here; each switching write flips it.
bool_t m_bUnlocked = false;

using Text = std::uint8_t[g_cnDescriptionSize];

void Trace(const char* sText) { FwkTrace_Printf(stderr, "%s", sText); }

std::uint8_t Fail(TAG_PROP_REQ* pPropReq, std::uint8_t nReturnCode)
{
    pPropReq->nReturnCode = nReturnCode;
    return APPPROP_FAILED;
}

bool_t ReadText(Text pText)
{
    if (!KnxPrt_ReadArray(&g_csDescription, pText, g_cnDescriptionSize)) {
        Trace("Error: Description not copied to buffer\n");
        return false;
    }
    return true;
}

// The length runs up to the first zero byte, or all 30 bytes when there is none; "Hall" followed
// by zeros gives 4.
std::uint16_t TextLength(const Text pText)
{
    const auto* pZero = static_cast<const std::uint8_t*>(std::memchr(pText, 0, g_cnDescriptionSize));
    return pZero == nullptr ? g_cnDescriptionSize : static_cast<std::uint16_t>(pZero - pText);
}

void PutLength(TAG_PROP_REQ* pPropReq, std::uint16_t nLength)
{
    // High byte first: length 4 becomes 0x00 0x04.
    pPropReq->pElementsOut[0] = static_cast<std::uint8_t>(nLength >> 8);
    pPropReq->pElementsOut[1] = static_cast<std::uint8_t>(nLength);
    pPropReq->nDataLengthOut = 2;
}

std::uint8_t ReadDescription(TAG_PROP_REQ* pPropReq)
{
    Text pText;
    if (!ReadText(pText)) {
        return Fail(pPropReq, PROP_RC_MEMORY);
    }
    const std::uint16_t nLength = TextLength(pText);
    // Example with "Hall": start 0 answers 0x00 0x04; start 2 with 3 elements passes 2 + 3 − 1 = 4
    // ≤ 4 and returns "all".
    if (pPropReq->nStartIdx == 0) {
        PutLength(pPropReq, nLength);
        return APPPROP_OK;
    }
    // Checked against the current text length, not the buffer size, so bytes after the terminator
    // cannot be read.
    if (pPropReq->nStartIdx + pPropReq->nNoElem - 1 > nLength) {
        Trace("Error: Requested elements not in range\n");
        return Fail(pPropReq, PROP_RC_RANGE);
    }
    std::memcpy(pPropReq->pElementsOut, pText + pPropReq->nStartIdx - 1, pPropReq->nNoElem);
    pPropReq->nDataLengthOut = pPropReq->nNoElem;
    return APPPROP_OK;
}

std::uint8_t WriteDescription(TAG_PROP_REQ* pPropReq)
{
    Text pText;
    if (!ReadText(pText)) {
        return Fail(pPropReq, PROP_RC_MEMORY);
    }
    // The current text was loaded first, so an element write changes only the addressed bytes and
    // keeps the rest.
    if (pPropReq->nStartIdx != 0) {
        // Bounded by the 30-byte buffer: start 29 with 3 elements reaches 31 and is refused; the
        // input must also carry every element.
        if (pPropReq->nStartIdx + pPropReq->nNoElem - 1 > g_cnDescriptionSize ||
            pPropReq->nDataLengthIn < pPropReq->nNoElem) {
            Trace("Error: Received elements not in range\n");
            return Fail(pPropReq, PROP_RC_RANGE);
        }
        std::memcpy(pText + pPropReq->nStartIdx - 1, pPropReq->pElementsIn, pPropReq->nNoElem);
        // The written elements are echoed back as the response.
        std::memcpy(pPropReq->pElementsOut, pPropReq->pElementsIn, pPropReq->nNoElem);
        pPropReq->nDataLengthOut = pPropReq->nNoElem;
    } else {
        if (pPropReq->nDataLengthIn < 2) {
            return Fail(pPropReq, PROP_RC_TYPE_CONFLICT);
        }
        std::uint16_t nNewLength =
            static_cast<std::uint16_t>((pPropReq->pElementsIn[0] << 8) | pPropReq->pElementsIn[1]);
        const std::uint16_t nLength = TextLength(pText);
        // A length write can only shrink the text: asking for 10 on "Hall" keeps 4, while asking
        // for 2 leaves "Ha".
        if (nNewLength > nLength) {
            Trace("Error: Set new length equal actual length\n");
            nNewLength = nLength;
        }
        // Zeroing from the new length makes TextLength report that length on the next read.
        std::memset(pText + nNewLength, 0, g_cnDescriptionSize - nNewLength);
        PutLength(pPropReq, nNewLength);
    }
    if (!KnxMem_WriteArea(g_csDescription.nRef, pText, g_cnDescriptionSize)) {
        return Fail(pPropReq, PROP_RC_MEMORY);
    }
    // The application object's checksum is refreshed after the area write and before
    // KnxMem_WriteComplete.
    KnxMem_SetChecksum(g_cnAppObjectIdx);
    KnxMem_WriteComplete();
    return APPPROP_OK;
}

std::uint8_t SwitchProdMode(const TAG_PROP_REQ* pPropReq)
{
    // Only a write starting at element 1 toggles; other start indices succeed without any change.
    if (pPropReq->nStartIdx != 1) {
        return APPPROP_OK;
    }
    if (m_bUnlocked) {
        KnxProd_DisableProdMode();
        m_bUnlocked = false;
    } else {
        KnxProd_EnableProdMode(0, 0xFFFFFFFF);
        m_bUnlocked = true;
    }
    return APPPROP_OK;
}

void TraceUnknown(const char* sText, std::uint16_t nPropId)
{
    Trace(sText);
    FwkTrace_Printf(stderr, "%u\n", static_cast<unsigned>(nPropId));
}

}  // namespace

std::uint8_t AppProp_PropValRead(TAG_PROP_REQ* pPropReq)
{
    if (pPropReq == nullptr) {
        return CB_NOT_HANDLED;
    }
    // Example: object 0 with PID 0x15 gives 0x0015, the description; the same PID in another
    // object does not match.
    if (pPropReq->nObjectIdx * 256 + pPropReq->nPropId == g_cnDescriptionProp) {
        return ReadDescription(pPropReq);
    }
    TraceUnknown("AppProp_PropValRead: Unknown prop. ID", pPropReq->nPropId);
    return CB_NOT_HANDLED;
}

std::uint8_t AppProp_PropValWrite(TAG_PROP_REQ* pPropReq)
{
    if (pPropReq == nullptr) {
        return CB_NOT_HANDLED;
    }
    const unsigned nSelector = pPropReq->nObjectIdx * 256u + pPropReq->nPropId;
    if (nSelector == g_cnDescriptionProp) {
        return WriteDescription(pPropReq);
    }
    // Each listed selector, such as object 0 PID 0x0B, toggles production mode on a write.
    for (const std::uint16_t nProp : g_cpProdModeProps) {
        if (nSelector == nProp) {
            return SwitchProdMode(pPropReq);
        }
    }
    TraceUnknown("AppProp_PropValWrite: Unknown prop. ID", pPropReq->nPropId);
    return CB_NOT_HANDLED;
}

std::uint8_t AppProp_PropFuncCmd(TAG_PROP_REQ*)
{
    Trace("No prop function cmd in APP\n");
    return CB_NOT_HANDLED;
}

std::uint8_t AppProp_PropFuncRead(TAG_PROP_REQ*)
{
    Trace("No prop function read in APP\n");
    return CB_NOT_HANDLED;
}
