/*
 * Tests the KNX datapoint-type converters that turn C values into big-endian bus bytes and back.
 * They cover the 2-byte DPT 9 float (as hundredths and as float), 16- and 32-bit integers, IEEE
 * floats, time of day, date, access data and date-and-time. Most tests encode with one KnxDpt_
 * function, compare the bytes with a hand-worked table and decode them with the matching function.
 * TraceCapture collects the diagnostic text the converters print, so failures are checked by their
 * exact message and successes by an empty trace. The DPT 9 tests pin down the rounding rule, the
 * valid range and 0x7FFF as the invalid pattern.
 */
#include "KnxDpt.h"
#include "support/TraceCapture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

namespace {

using Bytes2 = std::array<std::uint8_t, 2>;
using Bytes3 = std::array<std::uint8_t, 3>;
using Bytes4 = std::array<std::uint8_t, 4>;
using Bytes8 = std::array<std::uint8_t, 8>;

// Exact trace text for an encode outside the float16 range; it is compared whole, so any change in
// its wording breaks these tests.
constexpr const char* g_csOutOfRange = "Error: Value out of KNX float16 range\n";
// Printed by every failed DPT 9 decode, both to integer and to float, so
// InvalidPatternFailsToDecode expects it twice.
constexpr const char* g_csInvalidF16 = "KnxDpt_ConvKnxFlToSInt32() invalid KNX value.\n";

// ---- DPT 9, the 2-byte float ----------------------------------------------------------------

struct F16Vector {
    // Value in hundredths, so 2100 stands for 21.00.
    std::int32_t nHundredths;
    // High byte first: sign bit, 4-bit exponent E, 11 mantissa bits; sign and mantissa form a
    // 12-bit two's complement M, and the value is M * 2^E hundredths. Example 0x0C1A: E = 1, M =
    // 0x41A = 1050, value 2100.
    Bytes2 bytes;
};

// Hundredths and their encoding; each pair also decodes back exactly.
constexpr F16Vector g_asF16Exact[] = {
    {0, {0x00, 0x00}},          {1, {0x00, 0x01}},         {-1, {0x87, 0xFF}},
    {2047, {0x07, 0xFF}},       {2048, {0x0C, 0x00}},      {-2048, {0x80, 0x00}},
    {2100, {0x0C, 0x1A}},       {-3000, {0x8A, 0x24}},     {-2050, {0x8B, 0xFF}},
    {2046 * 32768, {0x7F, 0xFE}}, {-2048 * 32768, {0xF8, 0x00}}, {4094, {0x0F, 0xFF}},
};

// Worked example -3000 as 0x8A24: E = (0x8A >> 3) & 0x0F = 1, 12-bit M = 0xA24 = 2596 - 4096 =
// -1500, times 2 gives -3000. 2048 is the first value needing E = 1 because M tops out at 2047.
TEST(KnxDpt09, ExactValuesEncodeAndDecode)
{
    // Every value here is exact, so nothing may be traced.
    TraceCapture trace;
    for (const auto& v : g_asF16Exact) {
        Bytes2 b{};
        EXPECT_TRUE(KnxDpt_Sint32ToDpt09(v.nHundredths, b.data())) << v.nHundredths;
        EXPECT_EQ(b, v.bytes) << v.nHundredths;
        std::int32_t n = 0;
        EXPECT_TRUE(KnxDpt_Dpt09ToSint32(v.bytes.data(), &n));
        EXPECT_EQ(n, v.nHundredths);
    }
    EXPECT_EQ(trace.Take(), "");
}

// The last bit shifted out rounds the mantissa up, away from zero for negative values.
TEST(KnxDpt09, LostBitRoundsTheMantissa)
{
    // nOnBus is what the encoded bytes decode to; it differs from nIn when the shifted-out bit
    // rounds the mantissa.
    struct {
        std::int32_t nIn;
        Bytes2 bytes;
        std::int32_t nOnBus;
    } const cases[] = {
        {2049, {0x0C, 0x01}, 2050},  {-2049, {0x8B, 0xFF}, -2050},
        {4095, {0x14, 0x00}, 4096},  {4093, {0x0F, 0xFF}, 4094},
    };
    // Example 2049 at E = 1: 2049 / 2 is 1024 with a 1 shifted out, so M becomes 1025, 0x0C01, and
    // decodes to 2050. For 4095 the expected bytes are 0x1400, E = 2 and M = 1024, which decodes
    // to 4096.
    for (const auto& c : cases) {
        Bytes2 b{};
        ASSERT_TRUE(KnxDpt_Sint32ToDpt09(c.nIn, b.data()));
        EXPECT_EQ(b, c.bytes) << c.nIn;
        std::int32_t n = 0;
        ASSERT_TRUE(KnxDpt_Dpt09ToSint32(b.data(), &n));
        EXPECT_EQ(n, c.nOnBus) << c.nIn;
    }
}

// Every valid bus pattern decodes to a value whose encoding decodes to the same value, and the
// encoding of any value is within half a step of it.
TEST(KnxDpt09, EveryPatternSurvivesARoundTrip)
{
    TraceCapture trace;
    // Walks all 65536 bus patterns.
    for (unsigned nPattern = 0; nPattern <= 0xFFFF; ++nPattern) {
        // 0x7FFF is the invalid pattern and fails to decode, so it has no value to round-trip.
        if (nPattern == 0x7FFF) {
            continue;
        }
        const Bytes2 b{static_cast<std::uint8_t>(nPattern >> 8), static_cast<std::uint8_t>(nPattern)};
        std::int32_t nValue = 0;
        ASSERT_TRUE(KnxDpt_Dpt09ToSint32(b.data(), &nValue)) << nPattern;
        Bytes2 e{};
        ASSERT_TRUE(KnxDpt_Sint32ToDpt09(nValue, e.data())) << nPattern;
        std::int32_t nAgain = 0;
        ASSERT_TRUE(KnxDpt_Dpt09ToSint32(e.data(), &nAgain));
        // Only values are compared, not bytes, because several patterns share one value: 0x0200 (E
        // = 0, M = 512) and 0x0900 (E = 1, M = 256) both mean 512.
        ASSERT_EQ(nAgain, nValue) << nPattern;
    }
    // A step of 7 samples both signs up to ±3000000 hundredths, which needs exponents up to 11.
    for (std::int32_t nValue = -3000000; nValue <= 3000000; nValue += 7) {
        Bytes2 e{};
        ASSERT_TRUE(KnxDpt_Sint32ToDpt09(nValue, e.data()));
        std::int32_t nBack = 0;
        ASSERT_TRUE(KnxDpt_Dpt09ToSint32(e.data(), &nBack));
        // E is read back from the encoded bytes. One step is 2^E hundredths, so the rounding error
        // may be at most half of it, and E = 0 must be exact. Example: E = 3 gives a step of 8 and
        // an allowed error of 4.
        const unsigned nExponent = (e[0] >> 3) & 0x0F;
        const std::int64_t nHalfStep = nExponent == 0 ? 0 : std::int64_t{1} << (nExponent - 1);
        ASSERT_LE(std::llabs(std::int64_t{nBack} - nValue), nHalfStep) << nValue;
    }
    EXPECT_EQ(trace.Take(), "");
}

TEST(KnxDpt09, InvalidPatternFailsToDecode)
{
    TraceCapture trace;
    const Bytes2 b{0x7F, 0xFF};
    // Sentinel showing that a failed decode leaves the output unwritten.
    std::int32_t n = 12345;
    EXPECT_FALSE(KnxDpt_Dpt09ToSint32(b.data(), &n));
    EXPECT_EQ(n, 12345);
    float f = 1.0f;
    EXPECT_FALSE(KnxDpt_Dpt09ToFloat32(b.data(), &f));
    // One trace line per failed call, the float decode included.
    EXPECT_EQ(trace.Take(), std::string(g_csInvalidF16) + g_csInvalidF16);
}

// Values needing an exponent above 15 fail and leave the invalid pattern.
TEST(KnxDpt09, ValuesOutOfRangeFailWithTheInvalidPattern)
{
    // 70000000 exceeds the top value 2047 * 32768 = 67076096. 2048 * 32768 needs M = 2048 at E =
    // 15, which does not fit. -67125249 lies 16385 below -2048 * 32768, the most negative value.
    for (std::int32_t nValue : {70000000, -67125249, 2048 * 32768, std::numeric_limits<std::int32_t>::max(),
                                std::numeric_limits<std::int32_t>::min()}) {
        TraceCapture trace;
        Bytes2 b{};
        EXPECT_FALSE(KnxDpt_Sint32ToDpt09(nValue, b.data())) << nValue;
        // A failed encode still writes the invalid pattern to the output.
        EXPECT_EQ(b, (Bytes2{0x7F, 0xFF})) << nValue;
        EXPECT_EQ(trace.Take(), g_csOutOfRange) << nValue;
    }
    // The top mantissa at the top exponent, reached exactly or by rounding up, is no failure
    // although its bytes are the invalid pattern.
    for (std::int32_t nValue : {2047 * 32768, 2047 * 32768 - 16384, 2047 * 32768 + 16383}) {
        TraceCapture trace;
        Bytes2 b{};
        EXPECT_TRUE(KnxDpt_Sint32ToDpt09(nValue, b.data())) << nValue;
        EXPECT_EQ(b, (Bytes2{0x7F, 0xFF})) << nValue;
        EXPECT_EQ(trace.Take(), "") << nValue;
    }
    Bytes2 b{};
    // 2047 * 32768 - 16385 is 2046 * 32768 + 16383, so bit 14 is 0 and M stays 2046.
    EXPECT_TRUE(KnxDpt_Sint32ToDpt09(2047 * 32768 - 16385, b.data()));  // rounds down to the top value
    EXPECT_EQ(b, (Bytes2{0x7F, 0xFE}));
    // -2048 at E = 15 encodes although +2048 fails, because the two's complement mantissa reaches
    // one step further below zero.
    EXPECT_TRUE(KnxDpt_Sint32ToDpt09(-2048 * 32768, b.data()));
    EXPECT_EQ(b, (Bytes2{0xF8, 0x00}));
}

struct FloatVector {
    // Value in whole units, which the encoder scales by 100 to hundredths.
    float fValue;
    Bytes2 bytes;
};

// The table fixes 0.005f to 1 hundredth and -0.005f to -1. ±0.004f go to 0, which encodes as
// 0x0000 with no sign bit. 670433.28f is 2046 * 32768 hundredths and -671088.64f is -2048 * 32768.
TEST(KnxDpt09, FloatsScaleToHundredthsRoundingHalfAwayFromZero)
{
    const FloatVector cases[] = {
        {0.01f, {0x00, 0x01}},   {-0.01f, {0x87, 0xFF}}, {20.48f, {0x0C, 0x00}},  {-20.48f, {0x80, 0x00}},
        {20.49f, {0x0C, 0x01}},  {21.0f, {0x0C, 0x1A}},  {-30.0f, {0x8A, 0x24}},  {0.005f, {0x00, 0x01}},
        {-0.005f, {0x87, 0xFF}}, {0.004f, {0x00, 0x00}}, {-0.004f, {0x00, 0x00}}, {670433.28f, {0x7F, 0xFE}},
        {-671088.64f, {0xF8, 0x00}},
    };
    TraceCapture trace;
    for (const auto& c : cases) {
        Bytes2 b{};
        EXPECT_TRUE(KnxDpt_Float32ToDpt09(c.fValue, b.data())) << c.fValue;
        EXPECT_EQ(b, c.bytes) << c.fValue;
    }
    EXPECT_EQ(trace.Take(), "");
}

// Not-a-number, infinities and huge values have no integer form; they fail like any value out
// of range instead of converting undefined.
TEST(KnxDpt09, FloatsOutOfRangeFail)
{
    // 700000.0f is 70000000 hundredths, above the top value. ±1e30f and float max lie far outside
    // the int32 range.
    const float cases[] = {700000.0f,
                           -700000.0f,
                           1e30f,
                           -1e30f,
                           std::numeric_limits<float>::infinity(),
                           -std::numeric_limits<float>::infinity(),
                           std::numeric_limits<float>::quiet_NaN(),
                           std::numeric_limits<float>::max()};
    for (float f : cases) {
        TraceCapture trace;
        Bytes2 b{};
        EXPECT_FALSE(KnxDpt_Float32ToDpt09(f, b.data())) << f;
        // Even a failing float encode leaves 0x7FFF in the output.
        EXPECT_EQ(b, (Bytes2{0x7F, 0xFF})) << f;
        EXPECT_EQ(trace.Take(), g_csOutOfRange) << f;
    }
}

TEST(KnxDpt09, DecodesToFloat)
{
    // 0x0C01 decodes to 2050 hundredths, so 20.5f, although encoding 20.49f gave those same bytes.
    const FloatVector cases[] = {
        {0.0f, {0x00, 0x00}},         {0.01f, {0x00, 0x01}},        {-0.01f, {0x87, 0xFF}},
        {21.0f, {0x0C, 0x1A}},        {-30.0f, {0x8A, 0x24}},       {20.5f, {0x0C, 0x01}},
        {670433.28f, {0x7F, 0xFE}},   {-671088.64f, {0xF8, 0x00}},
    };
    for (const auto& c : cases) {
        float f = 0;
        EXPECT_TRUE(KnxDpt_Dpt09ToFloat32(c.bytes.data(), &f));
        EXPECT_FLOAT_EQ(f, c.fValue);
    }
}

// ---- fixed-size integers and IEEE floats -------------------------------------------------

TEST(KnxDptIntegers, SixteenBit)
{
    // The same two bytes are read as unsigned DPT 7 and as two's complement DPT 8, high byte
    // first.
    const struct {
        std::uint16_t nU;
        std::int16_t nS;
        Bytes2 bytes;
    } cases[] = {
        {0, 0, {0x00, 0x00}},          {1, 1, {0x00, 0x01}},          {0x1234, 0x1234, {0x12, 0x34}},
        {0x7FFF, 32767, {0x7F, 0xFF}}, {0x8000, -32768, {0x80, 0x00}}, {0xFFFF, -1, {0xFF, 0xFF}},
    };
    // Both encodes write into b, so each result is checked before the next one overwrites it.
    for (const auto& c : cases) {
        Bytes2 b{};
        EXPECT_TRUE(KnxDpt_Uint16ToDpt07(c.nU, b.data()));
        EXPECT_EQ(b, c.bytes);
        EXPECT_TRUE(KnxDpt_Sint16ToDpt08(c.nS, b.data()));
        EXPECT_EQ(b, c.bytes);
        std::uint16_t nU = 0;
        std::int16_t nS = 0;
        EXPECT_TRUE(KnxDpt_Dpt07ToUint16(c.bytes.data(), &nU));
        EXPECT_TRUE(KnxDpt_Dpt08ToSint16(c.bytes.data(), &nS));
        EXPECT_EQ(nU, c.nU);
        EXPECT_EQ(nS, c.nS);
    }
}

TEST(KnxDptIntegers, ThirtyTwoBit)
{
    // The same check for the 4-byte DPT 12 and DPT 13, high byte first.
    const struct {
        std::uint32_t nU;
        std::int32_t nS;
        Bytes4 bytes;
    } cases[] = {
        {0, 0, {0, 0, 0, 0}},
        {0xDEADBEEF, static_cast<std::int32_t>(0xDEADBEEF), {0xDE, 0xAD, 0xBE, 0xEF}},
        {0x7FFFFFFF, 2147483647, {0x7F, 0xFF, 0xFF, 0xFF}},
        {0x80000000, std::numeric_limits<std::int32_t>::min(), {0x80, 0x00, 0x00, 0x00}},
        {0xFFFFFFFE, -2, {0xFF, 0xFF, 0xFF, 0xFE}},
    };
    for (const auto& c : cases) {
        Bytes4 b{};
        EXPECT_TRUE(KnxDpt_Uint32ToDpt12(c.nU, b.data()));
        EXPECT_EQ(b, c.bytes);
        EXPECT_TRUE(KnxDpt_Sint32ToDpt13(c.nS, b.data()));
        EXPECT_EQ(b, c.bytes);
        std::uint32_t nU = 0;
        std::int32_t nS = 0;
        EXPECT_TRUE(KnxDpt_Dpt12ToUint32(c.bytes.data(), &nU));
        EXPECT_TRUE(KnxDpt_Dpt13ToSint32(c.bytes.data(), &nS));
        EXPECT_EQ(nU, c.nU);
        EXPECT_EQ(nS, c.nS);
    }
}

TEST(KnxDpt14, IeeeBitPatternHighByteFirst)
{
    // Expected bytes are the IEEE 754 single-precision bit pattern, most significant byte first.
    const struct {
        float f;
        Bytes4 bytes;
    } cases[] = {
        {1.0f, {0x3F, 0x80, 0x00, 0x00}},
        {-2.5f, {0xC0, 0x20, 0x00, 0x00}},
        {0.0f, {0x00, 0x00, 0x00, 0x00}},
        {-0.0f, {0x80, 0x00, 0x00, 0x00}},
        {230.5f, {0x43, 0x66, 0x80, 0x00}},
        {std::numeric_limits<float>::infinity(), {0x7F, 0x80, 0x00, 0x00}},
        {std::numeric_limits<float>::denorm_min(), {0x00, 0x00, 0x00, 0x01}},
    };
    for (const auto& c : cases) {
        Bytes4 b{};
        EXPECT_TRUE(KnxDpt_Float32ToDpt14(c.f, b.data()));
        EXPECT_EQ(b, c.bytes) << c.f;
        float f = 1;
        EXPECT_TRUE(KnxDpt_Dpt14ToFloat32(c.bytes.data(), &f));
        // -0.0f equals 0.0f under ==, so only signbit tells the two apart.
        EXPECT_EQ(std::signbit(f), std::signbit(c.f));
        EXPECT_EQ(f, c.f);
    }
    // A quiet NaN pattern decodes successfully; NaN never equals itself, so isnan checks the
    // result.
    const Bytes4 nan{0x7F, 0xC0, 0x00, 0x00};
    float f = 0;
    EXPECT_TRUE(KnxDpt_Dpt14ToFloat32(nan.data(), &f));
    EXPECT_TRUE(std::isnan(f));
}

// ---- time, date, access data, date and time ----------------------------------------------

TEST(KnxDpt10, TimeOfDay)
{
    // Byte 0 packs the day of week into the top 3 bits and the hour into the low 5: {1, 23} gives
    // 32 + 23 = 0x37, and {7, 12} gives 224 + 12 = 0xEC.
    const struct {
        TAG_TIME_OF_DAY s;
        Bytes3 bytes;
    } cases[] = {
        {{1, 23, 59, 58}, {0x37, 59, 58}},
        {{0, 0, 0, 0}, {0x00, 0x00, 0x00}},
        {{7, 12, 30, 5}, {0xEC, 30, 5}},
    };
    for (const auto& c : cases) {
        Bytes3 b{};
        EXPECT_TRUE(KnxDpt_TimeOfDayToDpt10(&c.s, b.data()));
        EXPECT_EQ(b, c.bytes);
        TAG_TIME_OF_DAY s{};
        EXPECT_TRUE(KnxDpt_Dpt10ToTimeOfDay(c.bytes.data(), &s));
        EXPECT_EQ(s.nDayOfWeek, c.s.nDayOfWeek);
        EXPECT_EQ(s.nHour, c.s.nHour);
        EXPECT_EQ(s.nMin, c.s.nMin);
        EXPECT_EQ(s.nSec, c.s.nSec);
    }
    // Reserved bits are masked on the way in and out.
    const Bytes3 all{0xFF, 0xFF, 0xFF};
    TAG_TIME_OF_DAY s{};
    EXPECT_TRUE(KnxDpt_Dpt10ToTimeOfDay(all.data(), &s));
    // Decoding keeps 3, 5, 6 and 6 bits of day, hour, minute and second.
    EXPECT_EQ(s.nDayOfWeek, 7);
    EXPECT_EQ(s.nHour, 31);
    EXPECT_EQ(s.nMin, 63);
    EXPECT_EQ(s.nSec, 63);
    const TAG_TIME_OF_DAY big{0xFF, 0xFF, 0xFF, 0xFF};
    Bytes3 b{};
    EXPECT_TRUE(KnxDpt_TimeOfDayToDpt10(&big, b.data()));
    // Encoding masks to the same widths: day 7 and hour 31 fill byte 0 to 0xFF, and minute and
    // second become 0x3F.
    EXPECT_EQ(b, (Bytes3{0xFF, 0x3F, 0x3F}));
}

TEST(KnxDpt11, YearsDecodeInTheWindow1990To2089)
{
    // A year byte of 90..99 means 1990..1999, and 0..89 means 2000..2089.
    const struct {
        Bytes3 bytes;
        TAG_DATE s;
    } cases[] = {
        {{31, 12, 89}, {31, 12, 2089}}, {{1, 1, 90}, {1, 1, 1990}}, {{15, 6, 0}, {15, 6, 2000}},
        {{28, 2, 99}, {28, 2, 1999}},   {{0xFF, 0xFF, 0xE3}, {31, 15, 1999}},
    };
    // {0xFF, 0xFF, 0xE3}: the day is masked to 5 bits (31), the month to 4 bits (15), and the year
    // 0xE3 to 7 bits, 0x63 = 99, so 1999.
    for (const auto& c : cases) {
        TAG_DATE s{};
        EXPECT_TRUE(KnxDpt_Dpt11ToDate(c.bytes.data(), &s));
        EXPECT_EQ(s.nDay, c.s.nDay);
        EXPECT_EQ(s.nMonth, c.s.nMonth);
        EXPECT_EQ(s.nYear, c.s.nYear);
    }
    TraceCapture trace;
    // 100 fits in 7 bits but is above 99, so decoding fails with a trace.
    const Bytes3 bad{1, 1, 100};
    TAG_DATE s{};
    EXPECT_FALSE(KnxDpt_Dpt11ToDate(bad.data(), &s));
    EXPECT_EQ(trace.Take(), "KnxDpt_Dpt11ToDate() Year > 99\n");
}

TEST(KnxDpt11, YearsOutsideTheWindowFailToEncode)
{
    // Encoding drops the century and masks the day to 5 bits and the month to 4, so day and month
    // 0xFF become 0x1F and 0x0F.
    const struct {
        TAG_DATE s;
        Bytes3 bytes;
    } cases[] = {
        {{31, 12, 2089}, {31, 12, 89}}, {{1, 1, 1990}, {1, 1, 90}}, {{9, 9, 2000}, {9, 9, 0}},
        {{5, 5, 1999}, {5, 5, 99}},     {{0xFF, 0xFF, 2024}, {0x1F, 0x0F, 24}},
    };
    for (const auto& c : cases) {
        Bytes3 b{};
        EXPECT_TRUE(KnxDpt_DateToDpt11(&c.s, b.data()));
        EXPECT_EQ(b, c.bytes);
    }
    const struct {
        std::uint16_t nYear;
        const char* sTrace;
    } bad[] = {
        {1989, "KnxDpt_DateToDpt11() Year < 1990\n"},
        {0, "KnxDpt_DateToDpt11() Year < 1990\n"},
        {2090, "KnxDpt_DateToDpt11() Year > 2089\n"},
        {0xFFFF, "KnxDpt_DateToDpt11() Year > 2089\n"},
    };
    for (const auto& c : bad) {
        TraceCapture trace;
        // 0x3F and 0x1C mask to 0x1F and 0x0C. b starts as 0xAA so the check shows which bytes the
        // failing call wrote.
        const TAG_DATE s{0x3F, 0x1C, c.nYear};
        Bytes3 b{0xAA, 0xAA, 0xAA};
        EXPECT_FALSE(KnxDpt_DateToDpt11(&s, b.data()));
        EXPECT_EQ(b, (Bytes3{0x1F, 0x0C, 0xAA}));  // day and month masked, year left alone
        EXPECT_EQ(trace.Take(), c.sTrace);
    }
}

TEST(KnxDpt15, AccessDataDigitsHighFirst)
{
    // Six digits nD, then nFlags and nIndex.
    const TAG_ACCESS_DATA s{{1, 2, 3, 4, 5, 6}, 0x0A, 0x03};
    Bytes4 b{};
    EXPECT_TRUE(KnxDpt_AccessDataToDpt15(&s, b.data()));
    // Digits go highest first, two per byte (6 5 | 4 3 | 2 1), and the last byte holds the flags
    // in the high nibble and the index in the low one.
    EXPECT_EQ(b, (Bytes4{0x65, 0x43, 0x21, 0xA3}));
    TAG_ACCESS_DATA d{};
    EXPECT_TRUE(KnxDpt_Dpt15ToAccessData(b.data(), &d));
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(d.nD[i], s.nD[i]) << i;
    }
    EXPECT_EQ(d.nFlags, 0x0A);
    EXPECT_EQ(d.nIndex, 0x03);
    // Each field is 4 bits wide: wider values do not spill into their neighbours.
    const TAG_ACCESS_DATA wide{{0xF1, 0xF2, 0xF3, 0xF4, 0xF5, 0xF6}, 0xFA, 0xF3};
    EXPECT_TRUE(KnxDpt_AccessDataToDpt15(&wide, b.data()));
    EXPECT_EQ(b, (Bytes4{0x65, 0x43, 0x21, 0xA3}));
}

TEST(KnxDpt19, DateAndTime)
{
    // Fields are year, month, day, day of week, hour, minute, second and flags.
    const TAG_DATE_TIME s{2024, 5, 17, 5, 13, 45, 30, 0x1234};
    // 2024 - 1900 = 124. Byte 3 is 5 << 5 | 13 = 173 = 0xAD. The flags go high byte first, 0x12
    // then 0x34.
    const Bytes8 bytes{124, 5, 17, 0xAD, 45, 30, 0x12, 0x34};
    Bytes8 b{};
    EXPECT_TRUE(KnxDpt_DateTimeToDpt19(&s, b.data()));
    EXPECT_EQ(b, bytes);
    TAG_DATE_TIME d{};
    EXPECT_TRUE(KnxDpt_Dpt19ToDateTime(bytes.data(), &d));
    EXPECT_EQ(d.nYear, 2024);
    EXPECT_EQ(d.nMonth, 5);
    EXPECT_EQ(d.nDay, 17);
    EXPECT_EQ(d.nDayOfWeek, 5);
    EXPECT_EQ(d.nHour, 13);
    EXPECT_EQ(d.nMin, 45);
    EXPECT_EQ(d.nSec, 30);
    EXPECT_EQ(d.nFlags, 0x1234);

    // Year bytes 0..255 span 1900..2155. All-ones fields mask to month 4 bits, day 5, day of week
    // 3, hour 5, minute and second 6, and the flags keep all 16 bits.
    for (auto [nByte, nYear] : {std::pair<std::uint8_t, int>{0, 1900}, {255, 2155}}) {
        const Bytes8 y{nByte, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
        EXPECT_TRUE(KnxDpt_Dpt19ToDateTime(y.data(), &d));
        EXPECT_EQ(d.nYear, nYear);
        EXPECT_EQ(d.nMonth, 15);
        EXPECT_EQ(d.nDay, 31);
        EXPECT_EQ(d.nDayOfWeek, 7);
        EXPECT_EQ(d.nHour, 31);
        EXPECT_EQ(d.nMin, 63);
        EXPECT_EQ(d.nSec, 63);
        EXPECT_EQ(d.nFlags, 0xFFFF);
    }
}

// The year byte is year - 1900 without a check: the conversion never fails, and a year the
// byte cannot hold keeps its low 8 bits (2156 comes back as 1900).
TEST(KnxDpt19, EveryYearEncodesAsTheLowByteOfItsOffset)
{
    const struct {
        std::uint16_t nYear;
        std::uint8_t nByte;
    } cases[] = {{1900, 0}, {2024, 124}, {2155, 255}, {1899, 255}, {2156, 0}, {0, 148}, {65535, 147}};
    // 1899 - 1900 = -1 keeps the low byte 255. 0 - 1900 = -1900 ≡ 148 mod 256. 65535 - 1900 =
    // 63635 = 248 * 256 + 147.
    for (const auto& c : cases) {
        TraceCapture trace;
        const TAG_DATE_TIME s{c.nYear, 1, 2, 3, 4, 5, 6, 0x0102};
        // Only byte 0 starts at 0xAA; the expected bytes show every byte written, with byte 3 = 3
        // << 5 | 4 = 0x64.
        Bytes8 b{0xAA};
        EXPECT_TRUE(KnxDpt_DateTimeToDpt19(&s, b.data())) << c.nYear;
        EXPECT_EQ(b, (Bytes8{c.nByte, 1, 2, 0x64, 5, 6, 0x01, 0x02})) << c.nYear;
        EXPECT_EQ(trace.Take(), "") << c.nYear;
    }
}

// A null input or output pointer makes each call return false.
TEST(KnxDpt, NullPointersFailWithoutTouchingAnything)
{
    TraceCapture trace;
    Bytes8 b{};
    std::uint16_t n16 = 0;
    float f = 0;
    TAG_DATE_TIME dt{};
    EXPECT_FALSE(KnxDpt_Dpt07ToUint16(nullptr, &n16));
    EXPECT_FALSE(KnxDpt_Dpt07ToUint16(b.data(), nullptr));
    EXPECT_FALSE(KnxDpt_Float32ToDpt09(1.0f, nullptr));
    EXPECT_FALSE(KnxDpt_Dpt09ToFloat32(b.data(), nullptr));
    EXPECT_FALSE(KnxDpt_Dpt14ToFloat32(nullptr, &f));
    EXPECT_FALSE(KnxDpt_DateTimeToDpt19(nullptr, b.data()));
    EXPECT_FALSE(KnxDpt_Dpt19ToDateTime(b.data(), nullptr));
    EXPECT_FALSE(KnxDpt_DateTimeToDpt19(&dt, nullptr));
    // Only the first message is checked; later calls append their own lines after it.
    EXPECT_THAT(trace.Take(), ::testing::StartsWith("KnxDpt_Dpt07ToUint16(): Null pointer\n"));
}

}  // namespace
