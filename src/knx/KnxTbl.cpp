/*
 * Answers the look-ups in the loaded group address, association and group object tables: counts,
 * descriptor fields, value sizes, value references and the connection number of a group address.
 * Init refuses tables that are not loaded or too large, then has KnxTblAdv check or build its
 * derived tables. The send look-up, the receive iteration and the value references read those
 * derived tables. Every value size comes from the per-type APDU length table below.
 */
#include "KnxTbl.h"

#include "FwkTrace.h"
#include "KnxMem.h"
#include "KnxRun.h"
#include "KnxTblAdv.h"

#include <array>

namespace {

// APDU length per value type; the APDU counts the APCI byte, so k value bytes give k + 1.
constexpr std::array<std::uint8_t, KNXTBL_MAX_VALUE_TYPE + 1> m_pApduLengthOfType = [] {
    std::array<std::uint8_t, KNXTBL_MAX_VALUE_TYPE + 1> p{};
    constexpr std::uint8_t pFirst[] = {1, 1, 1, 1, 1, 1, 2, 2, 3, 4, 5, 7, 9, 11, 15, 6, 8, 10, 12, 13, 14};
    for (std::size_t n = 0; n < p.size(); ++n) {
        // Types 0 to 20 come from the list; from 21 on the length is the type less 5, so 21 gives
        // 16 and 60 gives 55.
        p[n] = n < sizeof pFirst ? pFirst[n] : static_cast<std::uint8_t>(n - 5);
    }
    return p;
}();
static_assert(m_pApduLengthOfType[21] == 16 && m_pApduLengthOfType[60] == 55);
// The largest type's value bytes, 55 - 1 = 54, must equal the maximum value size.
static_assert(m_pApduLengthOfType[60] - 1 == KNXTBL_MAX_VALUE_SIZE);

std::uint16_t KnxTbl_ReadCount(vmmref_t nRef)
{
    std::uint16_t nCount = 0;
    return KnxMem_ReadUint16(nRef, &nCount) ? nCount : 0;
}

// 1 <= nGoNo <= G, and never past the room of the table.
bool_t KnxTbl_IsGoNoInTable(std::uint16_t nGoNo)
{
    return nGoNo != 0 && nGoNo <= KNXTBL_MAX_GO && nGoNo <= KnxTbl_GetGoCount();
}

}  // namespace

bool_t KnxTbl_Init()
{
    if (!KnxRun_CheckLoadStates()) {
        return false;
    }
    // The derived tables have room for 2000 objects and the value area for 14000 bytes, so larger
    // tables fail here before any build.
    if (KnxTbl_GetGoCount() > KNXTBL_MAX_GO || KnxTbl_GetGoRamSize() > KNXTBL_MAX_GO_RAM) {
        FwkTrace_Printf(stderr, "%s", "KnxTbl_Init(): Out of GO RAM\n");
        return false;
    }
    return KnxTblAdv_Init();
}

std::uint16_t KnxTbl_GetGoCount()
{
    return KnxTbl_ReadCount(REF_GO_TABLE);
}

std::uint16_t KnxTbl_GetAddrCount()
{
    return KnxTbl_ReadCount(REF_ADDR_TABLE);
}

std::uint16_t KnxTbl_GetGoRamSize()
{
    const std::uint16_t nGoCount = KnxTbl_GetGoCount();
    std::uint32_t nSum = 0;
    for (std::uint16_t nGoNo = 1; nGoNo <= nGoCount && nGoNo <= KNXTBL_MAX_GO; ++nGoNo) {
        nSum += KnxTbl_GetGoBufferLength(nGoNo);
    }
    // Saturates rather than wraps: 2000 objects of 54 bytes need 108000, and a wrapped sum could
    // pass the 14000 check in Init.
    return nSum > 0xFFFF ? 0xFFFF : static_cast<std::uint16_t>(nSum);
}

std::uint16_t KnxTbl_GetConnNo(std::uint16_t nGrAddr)
{
    if (!KnxRun_CheckLoadStatesFast()) {
        return 0;
    }
    const std::uint16_t nCount = KnxTbl_GetAddrCount();
    if (nCount == 0) {
        return 0;
    }
    if (nCount > KNXTBL_MAX_ADDR) {
        FwkTrace_Printf(stderr, "%s", "KnxTbl_GetConnNo(): Address count out of range\n");
        return 0;
    }
    std::uint16_t nLeft = 1;
    std::uint16_t nRight = nCount;
    std::uint16_t nEntry = 0;
    // Lower-bound search over positions 1 to N (position 0 is the count), with the addresses
    // stored ascending; it ends at the first address not below nGrAddr, or at N. Example with
    // 0x0901, 0x0A02, 0x0A05 and nGrAddr 0x0A02: mid 2 sets right to 2, mid 1 sets left to 2, and
    // position 2 matches.
    while (nLeft < nRight) {
        const std::uint16_t nMid = static_cast<std::uint16_t>((nLeft + nRight) / 2);
        if (!KnxMem_ReadUint16(REF_ADDR_TABLE + 2u * nMid, &nEntry)) {
            return 0;
        }
        if (nEntry < nGrAddr) {
            nLeft = static_cast<std::uint16_t>(nMid + 1);
        } else {
            nRight = nMid;
        }
    }
    if (!KnxMem_ReadUint16(REF_ADDR_TABLE + 2u * nLeft, &nEntry)) {
        return 0;
    }
    return nEntry == nGrAddr ? nLeft : 0;
}

std::uint16_t KnxTbl_GetSendConnNo(std::uint16_t nGoNo)
{
    if (!KnxTbl_IsGoNoInTable(nGoNo)) {
        return 0;
    }
    return KnxTblAdv_GetSendConnNoAdv(nGoNo);
}

std::uint16_t KnxTbl_GetNextRcvGo(std::uint16_t nConnNoRcv, std::uint16_t* pnIndex)
{
    return KnxTblAdv_GetNextRcvGoAdv(nConnNoRcv, pnIndex);
}

vmmref_t KnxTbl_GetGoValueRef(std::uint16_t nGoNo)
{
    if (!KnxTbl_IsGoNoInTable(nGoNo)) {
        FwkTrace_Printf(stderr, "%s", "nGoNo out of range!\n");
        return 0;
    }
    return KnxTblAdv_GetGoValueRefAdv(nGoNo);
}

vmmref_t KnxTbl_GetGoDescRef(std::uint16_t nGoNo)
{
    if (!KnxTbl_IsGoNoInTable(nGoNo)) {
        FwkTrace_Printf(stderr, "KnxTbl_GetGoDescRef: GO no. out of range: %u\n", static_cast<unsigned>(nGoNo));
        return 0;
    }
    // The count takes the first two bytes, so object n's descriptor (config byte, then value type)
    // starts at 2n.
    return REF_GO_TABLE + 2u * nGoNo;
}

std::uint8_t KnxTbl_GetGoConfigByte(std::uint16_t nGoNo)
{
    std::uint8_t nConfig = 0;
    const vmmref_t nRef = KnxTbl_GetGoDescRef(nGoNo);
    return nRef != 0 && KnxMem_ReadByte(nRef, &nConfig) ? nConfig : 0;
}

std::uint8_t KnxTbl_GetGoValueType(std::uint16_t nGoNo)
{
    std::uint8_t nType = 0;
    const vmmref_t nRef = KnxTbl_GetGoDescRef(nGoNo);
    // 255 lies above every type, so an invalid object also gets APDU length 0.
    return nRef != 0 && KnxMem_ReadByte(nRef + 1, &nType) ? nType : 255;
}

std::uint8_t KnxTbl_GetApduLengthOfType(std::uint8_t nValueType)
{
    if (nValueType > KNXTBL_MAX_VALUE_TYPE) {
        FwkTrace_Printf(stderr, "%s", "KnxTbl_GetGoApduLength() Unknown value type\n");
        return 0;
    }
    return m_pApduLengthOfType[nValueType];
}

std::uint8_t KnxTbl_GetGoApduLength(std::uint16_t nGoNo)
{
    if (!KnxTbl_IsGoNoInTable(nGoNo)) {
        FwkTrace_Printf(stderr, "KnxTbl_GetGoDescRef: GO no. out of range: %u\n", static_cast<unsigned>(nGoNo));
        return 0;
    }
    return KnxTbl_GetApduLengthOfType(KnxTbl_GetGoValueType(nGoNo));
}

std::uint8_t KnxTbl_GetGoBufferLength(std::uint16_t nGoNo)
{
    const std::uint8_t nApduLength = KnxTbl_GetGoApduLength(nGoNo);
    // An APDU of 1 keeps its value inside the APCI byte yet still takes one RAM byte; longer ones
    // lose the APCI byte, so type 9 with APDU 4 takes 3.
    return nApduLength > 1 ? static_cast<std::uint8_t>(nApduLength - 1) : nApduLength;
}
