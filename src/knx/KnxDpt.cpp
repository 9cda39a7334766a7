/*
 * Converts group object values between their big-endian bus bytes and C++ numbers and records,
 * with one pair of functions per datapoint type. Each function first rejects a null pointer with a
 * trace line and false, then packs or unpacks fields with masks and shifts. Only the DPT 9 and DPT
 * 11 functions can fail on non-null input. The DPT 9 float forms go through int32 hundredths:
 * Float32ToDpt09 rounds and hands over to Sint32ToDpt09, and Dpt09ToFloat32 divides the result of
 * Dpt09ToSint32 by 100.
 */
#include "KnxDpt.h"

#include "FwkTrace.h"

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

namespace {

constexpr std::uint8_t g_cnF16InvalidHigh = 0x7F;
constexpr std::uint8_t g_cnF16InvalidLow = 0xFF;
// Largest positive 11-bit mantissa; a negative magnitude may reach 2048, see Sint32ToDpt09.
constexpr std::int32_t g_cnF16MaxMantissa = 2047;
// The exponent field has 4 bits, so a mantissa is scaled by at most 2^15.
constexpr std::uint32_t g_cnF16MaxExponent = 15;

// Traces which function got a null pointer and returns false, so callers can return its result
// directly.
bool_t NullArgument(const char* sFunction)
{
    FwkTrace_Printf(stderr, "%s(): Null pointer\n", sFunction);
    return false;
}

std::uint16_t GetUint16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }

void PutUint16(std::uint16_t n, std::uint8_t* p)
{
    p[0] = static_cast<std::uint8_t>(n >> 8);
    p[1] = static_cast<std::uint8_t>(n);
}

std::uint32_t GetUint32(const std::uint8_t* p)
{
    return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
           static_cast<std::uint32_t>(p[2]) << 8 | p[3];
}

void PutUint32(std::uint32_t n, std::uint8_t* p)
{
    p[0] = static_cast<std::uint8_t>(n >> 24);
    p[1] = static_cast<std::uint8_t>(n >> 16);
    p[2] = static_cast<std::uint8_t>(n >> 8);
    p[3] = static_cast<std::uint8_t>(n);
}

// Day of week in bits 7-5, hour in bits 4-0: shared by DPT 10 and DPT 19.
std::uint8_t PackDayHour(std::uint8_t nDayOfWeek, std::uint8_t nHour)
{
    return static_cast<std::uint8_t>((nDayOfWeek & 0x07) << 5 | (nHour & 0x1F));
}

// A failed encoding leaves the invalid pattern in the buffer rather than stale bytes, and still
// reports failure.
bool_t WriteF16OutOfRange(std::uint8_t* pDpt)
{
    FwkTrace_Printf(stderr, "%s", "Error: Value out of KNX float16 range\n");
    pDpt[0] = g_cnF16InvalidHigh;
    pDpt[1] = g_cnF16InvalidLow;
    return false;
}

}  // namespace

bool_t KnxDpt_Dpt07ToUint16(const std::uint8_t* pDpt, std::uint16_t* pnValue)
{
    if (pDpt == nullptr || pnValue == nullptr) {
        return NullArgument("KnxDpt_Dpt07ToUint16");
    }
    *pnValue = GetUint16(pDpt);
    return true;
}

bool_t KnxDpt_Uint16ToDpt07(std::uint16_t nValue, std::uint8_t* pDpt)
{
    if (pDpt == nullptr) {
        return NullArgument("KnxDpt_Uint16ToDpt07");
    }
    PutUint16(nValue, pDpt);
    return true;
}

bool_t KnxDpt_Dpt08ToSint16(const std::uint8_t* pDpt, std::int16_t* pnValue)
{
    if (pDpt == nullptr || pnValue == nullptr) {
        return NullArgument("KnxDpt_Dpt08ToSint16");
    }
    *pnValue = static_cast<std::int16_t>(GetUint16(pDpt));
    return true;
}

bool_t KnxDpt_Sint16ToDpt08(std::int16_t nValue, std::uint8_t* pDpt)
{
    if (pDpt == nullptr) {
        return NullArgument("KnxDpt_Sint16ToDpt08");
    }
    PutUint16(static_cast<std::uint16_t>(nValue), pDpt);
    return true;
}

bool_t KnxDpt_Dpt09ToSint32(const std::uint8_t* pDpt, std::int32_t* pnValue)
{
    if (pDpt == nullptr || pnValue == nullptr) {
        return NullArgument("KnxDpt_Dpt09ToSint32");
    }
    // The invalid pattern is refused before decoding; its fields would otherwise give 2047 * 2^15
    // hundredths.
    if (pDpt[0] == g_cnF16InvalidHigh && pDpt[1] == g_cnF16InvalidLow) {
        FwkTrace_Printf(stderr, "%s", "KnxDpt_ConvKnxFlToSInt32() invalid KNX value.\n");
        return false;
    }
    // Byte 0 holds the sign in bit 7, the exponent in bits 6-3 and the top 3 mantissa bits; with
    // the sign set the 12-bit mantissa is two's complement, hence the 2048 subtracted. Example:
    // 0x0C 0x1A gives exponent 1 and mantissa 4*256+26 = 1050, so 2100 hundredths, i.e. 21.00.
    std::int32_t nMantissa = (pDpt[0] & 0x07) << 8 | pDpt[1];
    if ((pDpt[0] & 0x80) != 0) {
        nMantissa -= 2048;
    }
    const unsigned nExponent = (pDpt[0] >> 3) & 0x0F;
    *pnValue = nMantissa * (std::int32_t{1} << nExponent);
    return true;
}

bool_t KnxDpt_Sint32ToDpt09(std::int32_t nValue, std::uint8_t* pDpt)
{
    if (pDpt == nullptr) {
        return NullArgument("KnxDpt_Sint32ToDpt09");
    }
    const bool bNegative = nValue < 0;
    // Magnitude in 32 unsigned bits, so that the most negative value needs no special case.
    std::uint32_t nM = bNegative ? 0u - static_cast<std::uint32_t>(nValue) : static_cast<std::uint32_t>(nValue);
    // A negative mantissa reaches -2048, one step further than the positive 2047.
    const std::uint32_t nLimit = static_cast<std::uint32_t>(g_cnF16MaxMantissa) + (bNegative ? 1 : 0);
    std::uint32_t nExponent = 0;
    std::uint32_t nLost = 0;
    // The last bit shifted out rounds the mantissa up.
    while (nM + nLost > nLimit) {
        // Each pass halves the magnitude and doubles the scale. Example 4095: the first pass
        // leaves nM 2047 with lost 1, and 2048 still exceeds the limit; the second leaves nM 1023
        // with lost 1, so the mantissa becomes 1024 at exponent 2, encoding 4096.
        ++nExponent;
        nLost = nM & 1;
        nM >>= 1;
    }
    // Only an exponent beyond 4 bits fails; a value whose encoding is the top mantissa at the
    // top exponent comes out as 0x7F 0xFF, the pattern receivers read as "invalid".
    if (nExponent > g_cnF16MaxExponent) {
        return WriteF16OutOfRange(pDpt);
    }
    std::uint32_t nMantissa = 0;
    std::uint8_t nSign = 0;
    if (bNegative) {
        // The mantissa stored under the sign bit is 2048 minus the rounded magnitude, the inverse
        // of the decode. Example -2100: one shift gives nM 1050 and mantissa 998, so the bytes are
        // 0x8B 0xE6, which decode to (998 - 2048) * 2 = -2100.
        nMantissa = 2048 - nM - nLost;
        nSign = 0x80;
    } else {
        nMantissa = nM + nLost;
    }
    // nMantissa is at most 2047 in both branches, so nMantissa >> 8 fits in the three low bits.
    pDpt[0] = static_cast<std::uint8_t>(nSign | nExponent << 3 | nMantissa >> 8);
    pDpt[1] = static_cast<std::uint8_t>(nMantissa & 0xFF);
    return true;
}

bool_t KnxDpt_Dpt09ToFloat32(const std::uint8_t* pDpt, float* pfValue)
{
    if (pDpt == nullptr || pfValue == nullptr) {
        return NullArgument("KnxDpt_Dpt09ToFloat32");
    }
    std::int32_t nHundredths = 0;
    // On the invalid pattern *pfValue is left untouched.
    if (!KnxDpt_Dpt09ToSint32(pDpt, &nHundredths)) {
        return false;
    }
    *pfValue = static_cast<float>(nHundredths) / 100.0f;
    return true;
}

bool_t KnxDpt_Float32ToDpt09(float fValue, std::uint8_t* pDpt)
{
    if (pDpt == nullptr) {
        return NullArgument("KnxDpt_Float32ToDpt09");
    }
    const float fHundredths = fValue * 100.0f;
    // Half away from zero; done in double so the half is added exactly.
    const double dRounded =
        std::trunc(fHundredths >= 0 ? static_cast<double>(fHundredths) + 0.5 : static_cast<double>(fHundredths) - 0.5);
    // Not a number, infinities and values beyond 32 bits cannot be converted to an integer;
    // all of them are far outside the 2-byte float's range anyway.
    if (!(std::fabs(dRounded) <= 2147483647.0)) {
        return WriteF16OutOfRange(pDpt);
    }
    // Example: -0.125 gives -12.5 hundredths, rounded to -13 above; Sint32ToDpt09 then checks the
    // range of the 2-byte float.
    return KnxDpt_Sint32ToDpt09(static_cast<std::int32_t>(dRounded), pDpt);
}

bool_t KnxDpt_Dpt10ToTimeOfDay(const std::uint8_t* pDpt, TAG_TIME_OF_DAY* psValue)
{
    if (pDpt == nullptr || psValue == nullptr) {
        return NullArgument("KnxDpt_Dpt10ToTimeOfDay");
    }
    // No field is range-checked: the masks only drop bits, so an hour byte of 31 passes through.
    psValue->nDayOfWeek = static_cast<std::uint8_t>(pDpt[0] >> 5);
    psValue->nHour = static_cast<std::uint8_t>(pDpt[0] & 0x1F);
    psValue->nMin = static_cast<std::uint8_t>(pDpt[1] & 0x3F);
    psValue->nSec = static_cast<std::uint8_t>(pDpt[2] & 0x3F);
    return true;
}

bool_t KnxDpt_TimeOfDayToDpt10(const TAG_TIME_OF_DAY* psValue, std::uint8_t* pDpt)
{
    if (pDpt == nullptr || psValue == nullptr) {
        return NullArgument("KnxDpt_TimeOfDayToDpt10");
    }
    // Fields that are too large are cut to their widths, not rejected; an hour of 33 is written as
    // 1.
    pDpt[0] = PackDayHour(psValue->nDayOfWeek, psValue->nHour);
    pDpt[1] = static_cast<std::uint8_t>(psValue->nMin & 0x3F);
    pDpt[2] = static_cast<std::uint8_t>(psValue->nSec & 0x3F);
    return true;
}

bool_t KnxDpt_Dpt11ToDate(const std::uint8_t* pDpt, TAG_DATE* psValue)
{
    if (pDpt == nullptr || psValue == nullptr) {
        return NullArgument("KnxDpt_Dpt11ToDate");
    }
    psValue->nDay = static_cast<std::uint8_t>(pDpt[0] & 0x1F);
    psValue->nMonth = static_cast<std::uint8_t>(pDpt[1] & 0x0F);
    // Only 7 bits carry the year: 90-99 are read as 1990-1999 and 0-89 as 2000-2089.
    const std::uint8_t nYear = pDpt[2] & 0x7F;
    // Here day and month are already stored but nYear is not.
    if (nYear >= 100) {
        FwkTrace_Printf(stderr, "%s", "KnxDpt_Dpt11ToDate() Year > 99\n");
        return false;
    }
    psValue->nYear = static_cast<std::uint16_t>(nYear >= 90 ? 1900 + nYear : 2000 + nYear);
    return true;
}

bool_t KnxDpt_DateToDpt11(const TAG_DATE* psValue, std::uint8_t* pDpt)
{
    if (pDpt == nullptr || psValue == nullptr) {
        return NullArgument("KnxDpt_DateToDpt11");
    }
    // Day and month are written before the year check, so a rejected year still changes bytes 0
    // and 1 and leaves byte 2 as it was.
    pDpt[0] = static_cast<std::uint8_t>(psValue->nDay & 0x1F);
    pDpt[1] = static_cast<std::uint8_t>(psValue->nMonth & 0x0F);
    const std::uint16_t nYear = psValue->nYear;
    if (nYear < 1990) {
        FwkTrace_Printf(stderr, "%s", "KnxDpt_DateToDpt11() Year < 1990\n");
        return false;
    }
    if (nYear > 2089) {
        FwkTrace_Printf(stderr, "%s", "KnxDpt_DateToDpt11() Year > 2089\n");
        return false;
    }
    pDpt[2] = static_cast<std::uint8_t>(nYear < 2000 ? nYear - 1900 : nYear - 2000);
    return true;
}

bool_t KnxDpt_Dpt12ToUint32(const std::uint8_t* pDpt, std::uint32_t* pnValue)
{
    if (pDpt == nullptr || pnValue == nullptr) {
        return NullArgument("KnxDpt_Dpt12ToUint32");
    }
    *pnValue = GetUint32(pDpt);
    return true;
}

bool_t KnxDpt_Uint32ToDpt12(std::uint32_t nValue, std::uint8_t* pDpt)
{
    if (pDpt == nullptr) {
        return NullArgument("KnxDpt_Uint32ToDpt12");
    }
    PutUint32(nValue, pDpt);
    return true;
}

bool_t KnxDpt_Dpt13ToSint32(const std::uint8_t* pDpt, std::int32_t* pnValue)
{
    if (pDpt == nullptr || pnValue == nullptr) {
        return NullArgument("KnxDpt_Dpt13ToSint32");
    }
    *pnValue = static_cast<std::int32_t>(GetUint32(pDpt));
    return true;
}

bool_t KnxDpt_Sint32ToDpt13(std::int32_t nValue, std::uint8_t* pDpt)
{
    if (pDpt == nullptr) {
        return NullArgument("KnxDpt_Sint32ToDpt13");
    }
    PutUint32(static_cast<std::uint32_t>(nValue), pDpt);
    return true;
}

bool_t KnxDpt_Dpt14ToFloat32(const std::uint8_t* pDpt, float* pfValue)
{
    if (pDpt == nullptr || pfValue == nullptr) {
        return NullArgument("KnxDpt_Dpt14ToFloat32");
    }
    // The bus carries IEEE 754 single-precision bits, so the bit copy is exact only when float has
    // that format; the assert stops the build otherwise.
    static_assert(sizeof(float) == sizeof(std::uint32_t) && std::numeric_limits<float>::is_iec559);
    *pfValue = std::bit_cast<float>(GetUint32(pDpt));
    return true;
}

bool_t KnxDpt_Float32ToDpt14(float fValue, std::uint8_t* pDpt)
{
    if (pDpt == nullptr) {
        return NullArgument("KnxDpt_Float32ToDpt14");
    }
    // NaN and infinities go out as their bit patterns; nothing is range-checked.
    PutUint32(std::bit_cast<std::uint32_t>(fValue), pDpt);
    return true;
}

bool_t KnxDpt_Dpt15ToAccessData(const std::uint8_t* pDpt, TAG_ACCESS_DATA* psValue)
{
    if (pDpt == nullptr || psValue == nullptr) {
        return NullArgument("KnxDpt_Dpt15ToAccessData");
    }
    // Digits 5 and 4 in byte 0, 3 and 2 in byte 1, 1 and 0 in byte 2, high nibble first.
    for (unsigned i = 0; i < 3; ++i) {
        // Example: digits 1 to 6, with nD[5] = 1 and nD[0] = 6, sit in the bytes 0x12 0x34 0x56.
        psValue->nD[5 - 2 * i] = static_cast<std::uint8_t>(pDpt[i] >> 4);
        psValue->nD[4 - 2 * i] = static_cast<std::uint8_t>(pDpt[i] & 0x0F);
    }
    psValue->nFlags = static_cast<std::uint8_t>(pDpt[3] >> 4);
    psValue->nIndex = static_cast<std::uint8_t>(pDpt[3] & 0x0F);
    return true;
}

bool_t KnxDpt_AccessDataToDpt15(const TAG_ACCESS_DATA* psValue, std::uint8_t* pDpt)
{
    if (pDpt == nullptr || psValue == nullptr) {
        return NullArgument("KnxDpt_AccessDataToDpt15");
    }
    for (unsigned i = 0; i < 3; ++i) {
        // Each digit keeps only its low 4 bits; values 10-15 are stored as they are.
        pDpt[i] = static_cast<std::uint8_t>((psValue->nD[5 - 2 * i] & 0x0F) << 4 | (psValue->nD[4 - 2 * i] & 0x0F));
    }
    pDpt[3] = static_cast<std::uint8_t>((psValue->nFlags & 0x0F) << 4 | (psValue->nIndex & 0x0F));
    return true;
}

bool_t KnxDpt_Dpt19ToDateTime(const std::uint8_t* pDpt, TAG_DATE_TIME* psValue)
{
    if (pDpt == nullptr || psValue == nullptr) {
        return NullArgument("KnxDpt_Dpt19ToDateTime");
    }
    // The year byte counts from 1900, so 0-255 gives 1900-2155; the other fields use the same
    // masks as DPT 10 and 11.
    psValue->nYear = static_cast<std::uint16_t>(1900 + pDpt[0]);
    psValue->nMonth = static_cast<std::uint8_t>(pDpt[1] & 0x0F);
    psValue->nDay = static_cast<std::uint8_t>(pDpt[2] & 0x1F);
    psValue->nDayOfWeek = static_cast<std::uint8_t>(pDpt[3] >> 5);
    psValue->nHour = static_cast<std::uint8_t>(pDpt[3] & 0x1F);
    psValue->nMin = static_cast<std::uint8_t>(pDpt[4] & 0x3F);
    psValue->nSec = static_cast<std::uint8_t>(pDpt[5] & 0x3F);
    psValue->nFlags = GetUint16(pDpt + 6);
    return true;
}

bool_t KnxDpt_DateTimeToDpt19(const TAG_DATE_TIME* psValue, std::uint8_t* pDpt)
{
    if (pDpt == nullptr || psValue == nullptr) {
        return NullArgument("KnxDpt_DateTimeToDpt19");
    }
    pDpt[1] = static_cast<std::uint8_t>(psValue->nMonth & 0x0F);
    pDpt[2] = static_cast<std::uint8_t>(psValue->nDay & 0x1F);
    // Byte 3 is packed exactly like byte 0 of DPT 10.
    pDpt[3] = PackDayHour(psValue->nDayOfWeek, psValue->nHour);
    pDpt[4] = static_cast<std::uint8_t>(psValue->nMin & 0x3F);
    pDpt[5] = static_cast<std::uint8_t>(psValue->nSec & 0x3F);
    PutUint16(psValue->nFlags, pDpt + 6);
    // The year byte counts from 1900 and is not checked: this conversion never fails, so a year
    // outside 1900-2155 keeps only its low 8 bits.
    pDpt[0] = static_cast<std::uint8_t>(psValue->nYear - 1900);
    return true;
}
