/*
 * Checks the accessors that read and write typed values through a TAG_PAR_DESC_T descriptor. A
 * descriptor names a container of one to four bytes at a memory reference, stored high byte first,
 * and picks a field in it by a bit offset and a mask given in container bit positions. Each test
 * plants bytes at g_cnRef with KnxMem_WriteArea, calls the accessors, then reads the bytes back
 * with KnxMem_ReadArea or compares the captured trace. Integer, float, time, date, IPv4, colour
 * and array accessors are covered. So are the failures for bad sizes, null pointers, wrong types
 * and memory that cannot be reached.
 */
#include "KnxMem.h"
#include "KnxPrt.h"
#include "KnxRam.h"
#include "support/TraceCapture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

namespace {

// Parameters planted in the RAM segment, which needs no image files.
constexpr vmmref_t g_cnRef = 0x34E00;

// Fixture that gives each test an initialised RAM segment, plus helpers to plant, read back and
// describe a parameter at g_cnRef.
class KnxPrtTest : public ::testing::Test {
protected:
    // Runs before every test so that writes to g_cnRef have a segment to land in; a failed init
    // stops the test before any access.
    void SetUp() override { ASSERT_TRUE(KnxRam_Init()); }

    // ASSERT_TRUE inside a void helper returns only from this helper, so the calling test keeps
    // running after a failed plant.
    static void Plant(const std::vector<std::uint8_t>& bytes)
    {
        ASSERT_TRUE(KnxMem_WriteArea(g_cnRef, bytes.data(), static_cast<std::uint32_t>(bytes.size())));
    }
    static std::vector<std::uint8_t> Memory(std::size_t nSize)
    {
        std::vector<std::uint8_t> v(nSize);
        // A failed read is reported, but the zero-filled vector is still returned, so the
        // comparison that follows fails as well.
        EXPECT_TRUE(KnxMem_ReadArea(g_cnRef, v.data(), static_cast<std::uint32_t>(nSize)));
        return v;
    }
    // Arguments follow the descriptor's field order: reference, container size, bit offset, mask,
    // type. The type defaults to PRT_UINT32 for the integer cases.
    static TAG_PAR_DESC_T Desc(std::uint32_t nSize, std::uint8_t nOffset, std::uint32_t nMask,
                               prt_type_t nType = PRT_UINT32)
    {
        return TAG_PAR_DESC_T{g_cnRef, nSize, nOffset, nMask, nType};
    }
};

// One read case: the container bytes high byte first, the field's offset and mask, and the value
// each accessor width should give.
struct FieldCase {
    std::vector<std::uint8_t> container;
    std::uint8_t nOffset;
    // The mask is applied at container bit positions; the masked value is then shifted down by
    // nOffset.
    std::uint32_t nMask;
    std::uint32_t nU32;  // as unsigned 32 bit
    std::int32_t nS8;    // as signed 8 bit
    std::int32_t nS16;   // as signed 16 bit
    std::int32_t nS32;   // as signed 32 bit
};

// Trace of the first row: 0xDF is 1101 1111, mask 0x70 keeps bits 6-4, and shifting down by 4
// gives 101 = 5 unsigned, or -3 as a 3-bit field. Signed results are sign-extended from the field
// width and then cut to the target width. So {0x12, 0x34} reads as Sint8 0x34, not a sign-extended
// 16-bit value, and {0x80, 0x00} reads as 0 for Sint8 but -32768 for Sint16.
const FieldCase g_asFields[] = {
    {{0xDF}, 4, 0x70, 5, -3, -3, -3},  // 3-bit field 101
    {{0x8F}, 4, 0x70, 0, 0, 0, 0},
    {{0xCF}, 4, 0x70, 4, -4, -4, -4},  // 3-bit field 100
    {{0x0F}, 0, 0x0F, 15, -1, -1, -1},
    {{0x07}, 0, 0x0F, 7, 7, 7, 7},
    {{0x08}, 0, 0x0F, 8, -8, -8, -8},
    {{0xFF}, 0, 0xFF, 255, -1, -1, -1},  // the whole byte: plain two's complement for 8 bits
    {{0xF0}, 4, 0xF0, 15, -1, -1, -1},
    {{0x01, 0xF0}, 4, 0x1F0, 31, -1, -1, -1},  // a 5-bit field above a nibble
    {{0x12, 0x34}, 0, 0xFFFF, 0x1234, 0x34, 0x1234, 0x1234},
    {{0x80, 0x00}, 0, 0xFFFF, 0x8000, 0, -32768, -32768},
    {{0x0F, 0xFF}, 0, 0x0FFF, 0x0FFF, -1, -1, -1},
    {{0x12, 0x34, 0x56}, 8, 0xFFFF00, 0x1234, 0x34, 0x1234, 0x1234},
    {{0x00, 0x80, 0x00, 0x00}, 0, 0x00FFFFFF, 0x800000, 0, 0, -8388608},
    {{0xDE, 0xAD, 0xBE, 0xEF}, 0, 0xFFFFFFFF, 0xDEADBEEF, static_cast<std::int8_t>(0xEF),
     static_cast<std::int16_t>(0xBEEF), static_cast<std::int32_t>(0xDEADBEEF)},
    {{0x80, 0x00, 0x00, 0x00}, 0, 0xFFFFFFFF, 0x80000000, 0, 0, std::numeric_limits<std::int32_t>::min()},
    {{0xFF, 0xFF, 0xFF, 0xFF}, 31, 0x80000000, 1, -1, -1, -1},
    {{0xFF, 0xFF, 0xFF, 0xFF}, 32, 0xFFFFFFFF, 0, 0, 0, 0},  // offsets beyond the container give 0
    {{0xFF}, 0, 0, 0, 0, 0, 0},
};

// Every accessor width reads the same descriptor; the unsigned expectations are nU32 cut to 16 and
// 8 bits.
TEST_F(KnxPrtTest, FieldsReadAsUnsignedAndSigned)
{
    // Valid reads must produce no trace output; the capture is checked once, after all cases.
    TraceCapture trace;
    for (const auto& c : g_asFields) {
        Plant(c.container);
        const TAG_PAR_DESC_T d = Desc(static_cast<std::uint32_t>(c.container.size()), c.nOffset, c.nMask);
        // Labels each failure with the container and mask, because all cases share one test.
        const std::string sCase = ::testing::PrintToString(c.container) + " mask " + std::to_string(c.nMask);
        std::uint8_t n8 = 0;
        std::uint16_t n16 = 0;
        std::uint32_t n32 = 0;
        std::int8_t s8 = 0;
        std::int16_t s16 = 0;
        std::int32_t s32 = 0;
        // ASSERT so that a failed read ends the loop instead of comparing stale zeros.
        ASSERT_TRUE(KnxPrt_ReadUint8(&d, &n8));
        ASSERT_TRUE(KnxPrt_ReadUint16(&d, &n16));
        ASSERT_TRUE(KnxPrt_ReadUint32(&d, &n32));
        ASSERT_TRUE(KnxPrt_ReadSint8(&d, &s8));
        ASSERT_TRUE(KnxPrt_ReadSint16(&d, &s16));
        ASSERT_TRUE(KnxPrt_ReadSint32(&d, &s32));
        EXPECT_EQ(n32, c.nU32) << sCase;
        EXPECT_EQ(n16, static_cast<std::uint16_t>(c.nU32)) << sCase;
        EXPECT_EQ(n8, static_cast<std::uint8_t>(c.nU32)) << sCase;
        EXPECT_EQ(s8, c.nS8) << sCase;
        EXPECT_EQ(s16, c.nS16) << sCase;
        EXPECT_EQ(s32, c.nS32) << sCase;
    }
    EXPECT_EQ(trace.Take(), "");
}

// A write clears the mask bits in the container, then ORs in the value shifted up by the offset
// and cut to the mask; all other bits survive. Example: {0xAA, 0xBB, 0xCC} is 0xAABBCC, and
// clearing mask 0x0FFF0 leaves 0xAA000C. Then 0x123 << 4 = 0x1230, which gives 0xAA123C. In the
// second row 0xFD << 4 = 0xFD0 is masked to 0x50, so 0x8F becomes 0xDF.
TEST_F(KnxPrtTest, WritesReplaceOnlyTheField)
{
    const struct {
        std::vector<std::uint8_t> before;
        std::uint8_t nOffset;
        std::uint32_t nMask;
        std::uint32_t nValue;
        std::vector<std::uint8_t> after;
    } cases[] = {
        {{0x8F}, 4, 0x70, 5, {0xDF}},
        {{0x8F}, 4, 0x70, 0xFD, {0xDF}},  // bits beyond the field are dropped
        {{0xAA, 0xBB, 0xCC}, 4, 0x0FFF0, 0x123, {0xAA, 0x12, 0x3C}},
        {{0x11, 0x22, 0x33, 0x44}, 0, 0xFFFFFFFF, 0xCAFEBABE, {0xCA, 0xFE, 0xBA, 0xBE}},
        {{0x11, 0x22, 0x33, 0x44}, 8, 0x00FFFF00, 0xBEEF, {0x11, 0xBE, 0xEF, 0x44}},
        {{0x00, 0x00}, 15, 0x8000, 1, {0x80, 0x00}},
    };
    for (const auto& c : cases) {
        Plant(c.before);
        const TAG_PAR_DESC_T d = Desc(static_cast<std::uint32_t>(c.before.size()), c.nOffset, c.nMask);
        ASSERT_TRUE(KnxPrt_WriteUint32(&d, c.nValue));
        EXPECT_EQ(Memory(c.before.size()), c.after) << c.nValue;
    }
    // A signed -1 written into a 4-bit field fills only the low nibble, so 0xA0 becomes 0xAF; the
    // next unsigned write keeps the high nibble as well.
    Plant({0xA0});
    TAG_PAR_DESC_T d = Desc(1, 0, 0x0F);
    ASSERT_TRUE(KnxPrt_WriteSint8(&d, -1));
    EXPECT_EQ(Memory(1), (std::vector<std::uint8_t>{0xAF}));
    ASSERT_TRUE(KnxPrt_WriteUint8(&d, 0x03));
    EXPECT_EQ(Memory(1), (std::vector<std::uint8_t>{0xA3}));
    Plant({0x00, 0x00});
    d = Desc(2, 0, 0xFFFF);
    // -2 in a 16-bit container is 0xFFFE, stored high byte first.
    ASSERT_TRUE(KnxPrt_WriteSint16(&d, -2));
    EXPECT_EQ(Memory(2), (std::vector<std::uint8_t>{0xFF, 0xFE}));
    ASSERT_TRUE(KnxPrt_WriteUint16(&d, 0x1234));
    EXPECT_EQ(Memory(2), (std::vector<std::uint8_t>{0x12, 0x34}));
    Plant({0, 0, 0, 0});
    d = Desc(4, 0, 0xFFFFFFFF);
    ASSERT_TRUE(KnxPrt_WriteSint32(&d, -3));
    EXPECT_EQ(Memory(4), (std::vector<std::uint8_t>{0xFF, 0xFF, 0xFF, 0xFD}));
}

// Sizes 0 and 5 lie outside one to four, and 0xFFFFFFFF checks that the largest size is refused as
// well.
TEST_F(KnxPrtTest, ContainerSizesOtherThanOneToFourFail)
{
    Plant({0x11, 0x22, 0x33, 0x44, 0x55});
    for (std::uint32_t nSize : {0u, 5u, 0xFFFFFFFFu}) {
        // A fresh capture for each size, so each iteration's failures are counted on their own.
        TraceCapture trace;
        const TAG_PAR_DESC_T d = Desc(nSize, 0, 0xFF);
        std::uint8_t n8 = 0;
        std::int16_t s16 = 0;
        std::uint32_t n32 = 0;
        TAG_TIME_OF_DAY t{};
        TAG_DATE dt{};
        EXPECT_FALSE(KnxPrt_ReadUint8(&d, &n8));
        EXPECT_FALSE(KnxPrt_ReadSint16(&d, &s16));
        EXPECT_FALSE(KnxPrt_ReadUint32(&d, &n32));
        EXPECT_FALSE(KnxPrt_ReadTimeOfDay(&d, &t));
        EXPECT_FALSE(KnxPrt_ReadDate(&d, &dt));
        EXPECT_FALSE(KnxPrt_WriteUint8(&d, 1));
        EXPECT_FALSE(KnxPrt_WriteSint32(&d, 1));
        std::string sExpected;
        // Seven calls above, the time-of-day and date calls included, each refused with one trace
        // line.
        for (int i = 0; i < 7; ++i) {
            sExpected += "Error: invalid union size\n";
        }
        EXPECT_EQ(trace.Take(), sExpected);
        // No write reached memory: the five planted bytes are unchanged.
        EXPECT_EQ(Memory(5), (std::vector<std::uint8_t>{0x11, 0x22, 0x33, 0x44, 0x55}));
    }
}

// A reference with no memory behind it makes every access fail; only the presence of a trace is
// checked, not its text.
TEST_F(KnxPrtTest, FailedMemoryAccessFails)
{
    TraceCapture trace;
    const TAG_PAR_DESC_T d{0x0, 1, 0, 0xFF, PRT_UINT8};  // no segment there
    std::uint8_t n = 0x55;
    EXPECT_FALSE(KnxPrt_ReadUint8(&d, &n));
    // A failed read leaves the output untouched, so the caller keeps its previous value.
    EXPECT_EQ(n, 0x55);
    EXPECT_FALSE(KnxPrt_WriteUint8(&d, 1));
    TAG_IPv4 ip{};
    EXPECT_FALSE(KnxPrt_ReadIpv4(&d, &ip));
    EXPECT_FALSE(KnxPrt_WriteIpv4(&d, &ip));
    EXPECT_NE(trace.Take(), "");
}

TEST_F(KnxPrtTest, FloatsInMemory)
{
    Plant({0, 0, 0, 0});
    const TAG_PAR_DESC_T ieee = Desc(4, 0, 0, PRT_FLOAT_IEEE_754);
    ASSERT_TRUE(KnxPrt_WriteFloatIEEE(&ieee, 1.5f));
    // 1.5 in IEEE 754 single precision is 0x3FC00000, stored high byte first like the integer
    // containers.
    EXPECT_EQ(Memory(4), (std::vector<std::uint8_t>{0x3F, 0xC0, 0x00, 0x00}));
    float f = 0;
    ASSERT_TRUE(KnxPrt_ReadFloatIEEE(&ieee, &f));
    EXPECT_EQ(f, 1.5f);

    const TAG_PAR_DESC_T dpt9 = Desc(2, 0, 0, PRT_FLOAT_DPT_9_000);
    ASSERT_TRUE(KnxPrt_WriteFloatDPT9(&dpt9, 21.0f));
    // DPT 9 stores 0.01 × M × 2^E, with a positive mantissa of at most 2047. 21.0 is 2100
    // hundredths, too large for M, so E = 1 and M = 1050 = 0x41A. That gives (1 << 11) | 0x41A =
    // 0x0C1A.
    EXPECT_EQ(Memory(2), (std::vector<std::uint8_t>{0x0C, 0x1A}));
    ASSERT_TRUE(KnxPrt_ReadFloatDPT9(&dpt9, &f));
    EXPECT_FLOAT_EQ(f, 21.0f);

    TraceCapture trace;
    // 700000 lies above the largest DPT 9 value, 0.01 × 2047 × 2^15 = 670760.96, so the write is
    // refused before memory is touched.
    EXPECT_FALSE(KnxPrt_WriteFloatDPT9(&dpt9, 700000.0f));
    EXPECT_EQ(Memory(2), (std::vector<std::uint8_t>{0x0C, 0x1A}));  // left as it was
    EXPECT_EQ(trace.Take(), "Error: Value out of KNX float16 range\n");
    // 0x7FFF is the DPT 9 code for invalid data, so reading it fails with the conversion's trace.
    Plant({0x7F, 0xFF});
    EXPECT_FALSE(KnxPrt_ReadFloatDPT9(&dpt9, &f));
    EXPECT_EQ(trace.Take(), "KnxDpt_ConvKnxFlToSInt32() invalid KNX value.\n");

    // The 2-byte float needs a 2-byte container; a longer one would overrun the value.
    const TAG_PAR_DESC_T wrong = Desc(4, 0, 0, PRT_FLOAT_DPT_9_000);
    EXPECT_FALSE(KnxPrt_ReadFloatDPT9(&wrong, &f));
    EXPECT_FALSE(KnxPrt_WriteFloatDPT9(&wrong, 1.0f));
    EXPECT_EQ(trace.Take(), "KnxPrt_ReadFloatDPT9(): Invalid size\nKnxPrt_WriteFloatDPT9(): Invalid size\n");
}

// Arrays move the descriptor's full size, 30 bytes, in either direction; the caller's length only
// bounds the buffer.
TEST_F(KnxPrtTest, ArraysAreCopiedUnchangedWithinTheCallersBuffer)
{
    const TAG_PAR_DESC_T text = Desc(30, 0, 0, PRT_TEXT);
    std::vector<std::uint8_t> in(30);
    for (std::size_t i = 0; i < in.size(); ++i) {
        in[i] = static_cast<std::uint8_t>('A' + i);
    }
    ASSERT_TRUE(KnxPrt_WriteArray(&text, in.data(), 30));
    // One spare byte preset to 0xEE shows that the read stops at the container size, even with a
    // larger buffer.
    std::vector<std::uint8_t> out(31, 0xEE);
    ASSERT_TRUE(KnxPrt_ReadArray(&text, out.data(), 31));
    EXPECT_EQ(std::vector<std::uint8_t>(out.begin(), out.begin() + 30), in);
    EXPECT_EQ(out[30], 0xEE);

    TraceCapture trace;
    // A length one short of the size fails in both directions, each with its own message.
    EXPECT_FALSE(KnxPrt_ReadArray(&text, out.data(), 29));
    EXPECT_FALSE(KnxPrt_WriteArray(&text, in.data(), 29));
    EXPECT_EQ(trace.Take(), "KnxPrt_ReadArray(): Buffer too small\nKnxPrt_WriteArray(): Data too short\n");
}

TEST_F(KnxPrtTest, TimeOfDayFieldHoldsByteZeroLowest)
{
    Plant({0, 0, 0, 0xAA});
    // Offset 8 with mask 0xFFFFFF00 puts the 3-byte time into the top three container bytes. The
    // lowest byte, 0xAA, lies outside the mask and must survive.
    const TAG_PAR_DESC_T d = Desc(4, 8, 0xFFFFFF00, PRT_TIME_DPT_10_001);
    // Day 1 and hour 23 share the first DPT 10 byte as (1 << 5) | 23 = 0x37.
    const TAG_TIME_OF_DAY t{1, 23, 59, 58};
    ASSERT_TRUE(KnxPrt_WriteTimeOfDay(&d, &t));
    // DPT 10 bytes 0x37 59 58, byte 0 in the field's bits 7-0, in a container written high byte first.
    EXPECT_EQ(Memory(4), (std::vector<std::uint8_t>{58, 59, 0x37, 0xAA}));
    TAG_TIME_OF_DAY r{};
    ASSERT_TRUE(KnxPrt_ReadTimeOfDay(&d, &r));
    EXPECT_EQ(r.nDayOfWeek, 1);
    EXPECT_EQ(r.nHour, 23);
    EXPECT_EQ(r.nMin, 59);
    EXPECT_EQ(r.nSec, 58);
}

TEST_F(KnxPrtTest, DateFieldHoldsByteZeroHighest)
{
    Plant({0, 0, 0});
    // Here the field fills all three bytes, with the day in the top byte: the reverse of the
    // time-of-day field's order.
    const TAG_PAR_DESC_T d = Desc(3, 0, 0xFFFFFF, PRT_DATE_DPT_11_001);
    const TAG_DATE dt{31, 12, 2089};
    ASSERT_TRUE(KnxPrt_WriteDate(&d, &dt));
    // The year is stored as two digits: 2089 becomes 89.
    EXPECT_EQ(Memory(3), (std::vector<std::uint8_t>{31, 12, 89}));
    TAG_DATE r{};
    ASSERT_TRUE(KnxPrt_ReadDate(&d, &r));
    EXPECT_EQ(r.nDay, 31);
    EXPECT_EQ(r.nMonth, 12);
    EXPECT_EQ(r.nYear, 2089);

    TraceCapture trace;
    // Writing a year before 1990 is refused and leaves memory as it was; a stored year byte above
    // 99 fails on read.
    const TAG_DATE old{1, 1, 1989};
    EXPECT_FALSE(KnxPrt_WriteDate(&d, &old));
    EXPECT_EQ(Memory(3), (std::vector<std::uint8_t>{31, 12, 89}));
    Plant({1, 1, 100});
    EXPECT_FALSE(KnxPrt_ReadDate(&d, &r));
    EXPECT_EQ(trace.Take(), "KnxDpt_DateToDpt11() Year < 1990\nKnxDpt_Dpt11ToDate() Year > 99\n");
}

TEST_F(KnxPrtTest, Ipv4AddressFirstByteFirst)
{
    // The four octets go into memory in address order.
    const TAG_PAR_DESC_T d = Desc(4, 0, 0, PRT_IPV4);
    const TAG_IPv4 ip{192, 168, 1, 20};
    ASSERT_TRUE(KnxPrt_WriteIpv4(&d, &ip));
    EXPECT_EQ(Memory(4), (std::vector<std::uint8_t>{192, 168, 1, 20}));
    TAG_IPv4 r{};
    ASSERT_TRUE(KnxPrt_ReadIpv4(&d, &r));
    EXPECT_EQ(r.nIp1, 192);
    EXPECT_EQ(r.nIp4, 20);
}

TEST_F(KnxPrtTest, ColoursOnlyForTheirOwnType)
{
    // Both descriptors cover the same three bytes, so a value written as one colour reads back
    // unchanged as the other.
    const TAG_PAR_DESC_T rgb = Desc(3, 0, 0, PRT_RGB_COLOR);
    const TAG_PAR_DESC_T hsv = Desc(3, 0, 0, PRT_HSV_COLOR);
    const TAG_RGB c{10, 20, 30};
    ASSERT_TRUE(KnxPrt_WriteRGB(&rgb, &c));
    EXPECT_EQ(Memory(3), (std::vector<std::uint8_t>{10, 20, 30}));
    TAG_HSV h{};
    ASSERT_TRUE(KnxPrt_ReadHSV(&hsv, &h));
    EXPECT_EQ(h.H, 10);
    EXPECT_EQ(h.V, 30);
    const TAG_HSV h2{40, 50, 60};
    ASSERT_TRUE(KnxPrt_WriteHSV(&hsv, &h2));
    TAG_RGB r{};
    ASSERT_TRUE(KnxPrt_ReadRGB(&rgb, &r));
    EXPECT_EQ(r.R, 40);
    EXPECT_EQ(r.B, 60);

    TraceCapture trace;
    // Each colour accessor checks the descriptor's type. All four mismatches fail and leave the
    // bytes from the HSV write untouched.
    EXPECT_FALSE(KnxPrt_ReadRGB(&hsv, &r));
    EXPECT_FALSE(KnxPrt_ReadHSV(&rgb, &h));
    EXPECT_FALSE(KnxPrt_WriteRGB(&hsv, &c));
    EXPECT_FALSE(KnxPrt_WriteHSV(&rgb, &h2));
    EXPECT_EQ(trace.Take(),
              "KnxPrt_ReadRGB: trying to read non RGB color type as RGB color"
              "KnxPrt_ReadHSV: trying to read non HSV color type as HSV color"
              "KnxPrt_WriteRGB: trying to write RGB to non RGB color param type"
              "KnxPrt_WriteRGB: trying to write HSV to non HSV color param type");
    EXPECT_EQ(Memory(3), (std::vector<std::uint8_t>{40, 50, 60}));
}

// A null descriptor, null output or null input each fails; only the first trace line is fixed.
TEST_F(KnxPrtTest, NullPointersFail)
{
    TraceCapture trace;
    const TAG_PAR_DESC_T d = Desc(1, 0, 0xFF);
    std::uint8_t n = 0;
    EXPECT_FALSE(KnxPrt_ReadUint8(nullptr, &n));
    EXPECT_FALSE(KnxPrt_ReadUint8(&d, nullptr));
    EXPECT_FALSE(KnxPrt_WriteSint8(nullptr, 1));
    EXPECT_FALSE(KnxPrt_ReadArray(&d, nullptr, 1));
    EXPECT_FALSE(KnxPrt_WriteRGB(&d, nullptr));
    EXPECT_THAT(trace.Take(), ::testing::StartsWith("KnxPrt_ReadUint8(): Null pointer\n"));
}

}  // namespace
