/*
 * Checks the conversion between typed text and KNX datapoint bytes in both directions.
 * DptValue_Parse turns a string into the bytes for a datapoint type and an object length, or
 * refuses it, and DptValue_Format turns bytes back into text. Table-driven suites pin each case by
 * name. A loop compares the 2-byte float encoding with the stack's KnxDpt_Float32ToDpt09, and
 * round-trip tests feed Format's output back into Parse. Further tests cover the refusal message
 * and the parsing and naming of datapoint numbers such as "9.001".
 */
#include "DptValue.h"
#include "KnxDpt.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

using vardo::dpt::Bytes;
using vardo::dpt::Dpt;
using vardo::dpt::DptValue_Format;
using vardo::dpt::DptValue_Parse;

// Takes the arguments in the client's order, text first, and passes no reason pointer, so a
// refusal shows only as an empty optional.
std::optional<Bytes> EncodeValue(const std::string& sText, Dpt dpt, std::size_t nLength)
{
    return DptValue_Parse(dpt, sText, nLength);
}

// What the command-line client sends for a value typed by the user.
struct EncodingCase {
    // Shown by PrintTo and used as the generated test's name, so it must stay unique and be made
    // of letters and digits only.
    const char* sName;
    std::string sText;
    // {9, 0} names main type 9 with no subtype, and the cases encode it as they encode its
    // subtypes.
    Dpt dpt;                           // main 0: the object has no datapoint type
    // The type's own size must match it: "TypeDoesNotFitTheObject" refuses DPT 7, two bytes, for a
    // length of 1. Untyped decimals must fit this many bytes, big-endian, so 4660 in 2 bytes is
    // 0x12 0x34.
    std::size_t nLength;               // the object's value length
    std::optional<Bytes> value;        // nothing: refused
};

// Lets gtest print a failing parameter by its name instead of dumping the struct's bytes.
void PrintTo(const EncodingCase& sCase, std::ostream* pOut) { *pOut << sCase.sName; }

// Each EncodingCase below becomes one test of this fixture, named after the case's sName.
class ValueEncodingTest : public ::testing::TestWithParam<EncodingCase> {};

TEST_P(ValueEncodingTest, Encodes)
{
    // Comparing optionals means an expected refusal, std::nullopt, matches only another refusal,
    // and a wrong byte count fails like a wrong byte.
    EXPECT_EQ(EncodeValue(GetParam().sText, GetParam().dpt, GetParam().nLength), GetParam().value);
}

// Float16Room: 21.5 is 2150 hundredths, but the 11-bit mantissa holds at most 2047, so exponent 1
// halves it to 1075 = 0x433, and 1 << 11 gives 0x0C33. Float16Negative: mantissa -1 is 0x7FF plus
// the sign bit, giving 0x87FF. Float16Highest: 2047 * 2^15 * 0.01 = 670760.96 would be 0x7FFF,
// while 2046 gives 670433.28 = 0x7FFE. Percent: 50 * 2.55 = 127.5 rounds to 0x80. Time: day 1
// fills the top three bits, 0x20 | 7 = 0x27. DateTime: 2026 - 1900 = 126, and 7 << 5 | 14 = 0xEE.
INSTANTIATE_TEST_SUITE_P(
    Values, ValueEncodingTest,
    ::testing::Values(
        EncodingCase{"HexWhateverTheType", "0x0C1A", {9, 0}, 2, Bytes{0x0C, 0x1A}},
        EncodingCase{"HexUpperPrefix", "0XfF", {5, 0}, 1, Bytes{0xFF}},
        EncodingCase{"HexOddDigits", "0x123", {7, 0}, 2, std::nullopt},
        EncodingCase{"HexNotDigits", "0x1G", {5, 0}, 1, std::nullopt},
        EncodingCase{"HexWrongLength", "0x0102", {5, 0}, 1, std::nullopt},
        EncodingCase{"SwitchOn", "on", {1, 0}, 1, Bytes{0x01}},
        EncodingCase{"SwitchOff", "OFF", {1, 0}, 1, Bytes{0x00}},
        EncodingCase{"SwitchTrue", "true", {1, 0}, 1, Bytes{0x01}},
        EncodingCase{"SwitchFalse", "false", {1, 0}, 1, Bytes{0x00}},
        EncodingCase{"SwitchOne", "1", {1, 0}, 1, Bytes{0x01}},
        EncodingCase{"SwitchZero", "0", {1, 0}, 1, Bytes{0x00}},
        EncodingCase{"SwitchOther", "2", {1, 0}, 1, std::nullopt},
        EncodingCase{"Unsigned8", "255", {5, 10}, 1, Bytes{0xFF}},
        EncodingCase{"Unsigned8TooBig", "256", {5, 10}, 1, std::nullopt},
        EncodingCase{"Unsigned8Negative", "-1", {5, 10}, 1, std::nullopt},
        EncodingCase{"Signed8Lowest", "-128", {6, 0}, 1, Bytes{0x80}},
        EncodingCase{"Signed8TooLow", "-129", {6, 0}, 1, std::nullopt},
        EncodingCase{"Unsigned16", "4660", {7, 0}, 2, Bytes{0x12, 0x34}},
        EncodingCase{"Unsigned16TooBig", "65536", {7, 0}, 2, std::nullopt},
        EncodingCase{"Signed16", "-2", {8, 0}, 2, Bytes{0xFF, 0xFE}},
        EncodingCase{"Signed16Highest", "32767", {8, 0}, 2, Bytes{0x7F, 0xFF}},
        EncodingCase{"Signed16TooBig", "32768", {8, 0}, 2, std::nullopt},
        EncodingCase{"Unsigned32", "4294967295", {12, 0}, 4, Bytes{0xFF, 0xFF, 0xFF, 0xFF}},
        EncodingCase{"Signed32Lowest", "-2147483648", {13, 0}, 4, Bytes{0x80, 0x00, 0x00, 0x00}},
        EncodingCase{"IntegerNotANumber", "12a", {7, 0}, 2, std::nullopt},
        EncodingCase{"IntegerWithFraction", "1.5", {5, 10}, 1, std::nullopt},
        EncodingCase{"Float16Zero", "0", {9, 0}, 2, Bytes{0x00, 0x00}},
        EncodingCase{"Float16Small", "0.01", {9, 0}, 2, Bytes{0x00, 0x01}},
        EncodingCase{"Float16Room", "21.5", {9, 0}, 2, Bytes{0x0C, 0x33}},
        EncodingCase{"Float16Negative", "-0.01", {9, 0}, 2, Bytes{0x87, 0xFF}},
        EncodingCase{"Float16Lowest", "-671088.64", {9, 0}, 2, Bytes{0xF8, 0x00}},
        EncodingCase{"Float16Highest", "670760.96", {9, 0}, 2, std::nullopt},  // would be the "invalid" pattern
        EncodingCase{"Float16BelowHighest", "670433.28", {9, 0}, 2, Bytes{0x7F, 0xFE}},
        EncodingCase{"Float16OutOfRange", "700000", {9, 0}, 2, std::nullopt},
        EncodingCase{"Float16NotANumber", "warm", {9, 0}, 2, std::nullopt},
        EncodingCase{"Float16Infinity", "inf", {9, 0}, 2, std::nullopt},
        EncodingCase{"Float32", "1.5", {14, 0}, 4, Bytes{0x3F, 0xC0, 0x00, 0x00}},
        EncodingCase{"Float32Negative", "-2", {14, 0}, 4, Bytes{0xC0, 0x00, 0x00, 0x00}},
        EncodingCase{"Float32TooBig", "1e39", {14, 0}, 4, std::nullopt},
        EncodingCase{"Text", "Hi", {16, 0}, 14, Bytes{'H', 'i', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        EncodingCase{"TextFull", "KNX RF Vardo 1", {16, 0}, 14, Bytes{'K', 'N', 'X', ' ', 'R', 'F', ' ', 'V', 'a', 'r', 'd',
                                                               'o', ' ', '1'}},
        EncodingCase{"TextTooLong", "fifteen chars!!", {16, 0}, 14, std::nullopt},
        EncodingCase{"TypeDoesNotFitTheObject", "4660", {7, 0}, 1, std::nullopt},
        EncodingCase{"UntypedDecimalSized", "4660", {}, 2, Bytes{0x12, 0x34}},
        EncodingCase{"UntypedDecimalTooBig", "256", {}, 1, std::nullopt},
        EncodingCase{"UnknownTypeDecimalSized", "7", {232, 600}, 3, Bytes{0x00, 0x00, 0x07}},
        EncodingCase{"UntypedTextRefused", "on", {}, 1, std::nullopt},
        EncodingCase{"PercentHalf", "50", {5, 1}, 1, Bytes{0x80}},
        EncodingCase{"PercentFull", "100", {5, 1}, 1, Bytes{0xFF}},
        EncodingCase{"PercentFraction", "0.4", {5, 1}, 1, Bytes{0x01}},
        EncodingCase{"PercentOfMainNumberAlone", "50", {5, 0}, 1, Bytes{0x80}},
        EncodingCase{"PercentAbove", "100.1", {5, 1}, 1, std::nullopt},
        EncodingCase{"PercentNegative", "-1", {5, 1}, 1, std::nullopt},
        EncodingCase{"Temperature", "-5.5", {9, 1}, 2, Bytes{0x85, 0xDA}},
        EncodingCase{"TextLatin1", "Gr\xC3\xBC\xC3\x9F" "e", {16, 1}, 14, Bytes{'G', 'r', 0xFC, 0xDF, 'e', 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        EncodingCase{"TextOutsideLatin1", "\xE2\x82\xAC", {16, 1}, 14, std::nullopt},
        EncodingCase{"TextControl", "a\tb", {16, 0}, 14, std::nullopt},
        EncodingCase{"TimeOfDay", R"({"day":1,"hour":7,"minute":30,"second":5})", {10, 1}, 3, Bytes{0x27, 30, 5}},
        EncodingCase{"TimeWithoutDay", R"({"hour":23,"minute":59,"second":59})", {10, 1}, 3, Bytes{23, 59, 59}},
        EncodingCase{"TimeHourTooBig", R"({"hour":24,"minute":0,"second":0})", {10, 1}, 3, std::nullopt},
        EncodingCase{"TimeUnknownMember", R"({"hour":1,"minute":0,"second":0,"ms":1})", {10, 1}, 3, std::nullopt},
        EncodingCase{"TimeMissingMember", R"({"hour":1,"minute":0})", {10, 1}, 3, std::nullopt},
        EncodingCase{"TimeDuplicateMember", R"({"hour":1,"hour":2,"minute":0,"second":0})", {10, 1}, 3, std::nullopt},
        EncodingCase{"TimeNotJson", "07:30", {10, 1}, 3, std::nullopt},
        EncodingCase{"Date", R"({"year":2026,"month":12,"day":13})", {11, 1}, 3, Bytes{13, 12, 26}},
        EncodingCase{"DateLastCentury", R"({"year":1990,"month":1,"day":1})", {11, 1}, 3, Bytes{1, 1, 90}},
        EncodingCase{"DateYearTooEarly", R"({"year":1989,"month":1,"day":1})", {11, 1}, 3, std::nullopt},
        EncodingCase{"DateMonthZero", R"({"year":2000,"month":0,"day":1})", {11, 1}, 3, std::nullopt},
        EncodingCase{"DateTime",
                     R"({"year":2026,"month":12,"day":13,"day_of_week":7,"hour":14,"minute":29,"second":34,"flags":0})",
                     {19, 1}, 8, Bytes{126, 12, 13, 0xEE, 29, 34, 0, 0}},
        EncodingCase{"DateTimeNumberAsText", R"({"year":"2026","month":12,"day":13,"hour":1,"minute":0,"second":0})",
                     {19, 1}, 8, std::nullopt}),
    [](const auto& info) { return std::string(info.param.sName); });

// The client's 2-byte float agrees with the stack's own conversion.
TEST(ValueEncoding, Float16AgreesWithTheStack)
{
    // The values span small to largest exponents, both signs, fractions that need rounding such as
    // 0.07, and the lowest value. Any difference in exponent choice or rounding between the two
    // encoders therefore shows.
    for (const char* sValue : {"0", "1", "-1", "0.5", "20.48", "21.5", "-30", "100.25", "1000", "-1000", "12345.6",
                               "-54321", "300000", "-671088.64", "0.07", "-0.07"}) {
        // Filled by the stack's converter; two bytes is the DPT 9 size.
        std::uint8_t pStack[2];
        // The stack gets a float from std::stof while the client encodes the text itself, so
        // agreement is checked on the resulting bytes. A failed stack conversion ends the test,
        // since there is nothing to compare.
        ASSERT_TRUE(KnxDpt_Float32ToDpt09(std::stof(sValue), pStack)) << sValue;
        // The extra parentheses keep the comma inside the braced Bytes from splitting the macro's
        // arguments.
        EXPECT_EQ(EncodeValue(sValue, {9, 0}, 2), (Bytes{pStack[0], pStack[1]})) << sValue;
    }
}

// What the tools print for a value of each type.
struct FormatCase {
    const char* sName;
    // Main 5 with sub 0 prints as a percentage just as 5.001 does, while 5.010 prints the raw
    // count, as PercentFull and Counter show.
    Dpt dpt;
    // Bytes as on the bus; a length that does not suit the type is printed as hex, as WrongLength
    // shows.
    Bytes value;
    std::string sText;
};

void PrintTo(const FormatCase& sCase, std::ostream* pOut) { *pOut << sCase.sName; }

class ValueFormatTest : public ::testing::TestWithParam<FormatCase> {};

// Each case expects a string. Bytes the type cannot show as a value are printed as 0x followed by
// every byte in upper-case hex: DPT 9's 0x7FFF, a float NaN, a year byte of 100, a wrong length or
// no type.
TEST_P(ValueFormatTest, Formats) { EXPECT_EQ(DptValue_Format(GetParam().dpt, GetParam().value), GetParam().sText); }

// PercentHalf: 0x80 is 128 * 100 / 255 = 50.196, printed with one decimal as 50.2. Float32Tenth:
// 0x3DCCCCCD is the float nearest 0.1 and prints as 0.1, not with all its digits. Text stops at
// the first zero byte, so the 'x' after it is dropped. The Latin-1 bytes 0xFC and 0xDF come out as
// two-byte UTF-8 sequences, and the control byte 0x07 as '?'. DateTime flags 0x80 0x01 print as
// 32769.
INSTANTIATE_TEST_SUITE_P(
    Values, ValueFormatTest,
    ::testing::Values(FormatCase{"SwitchOn", {1, 1}, {0x01}, "ON"}, FormatCase{"SwitchOff", {1, 0}, {0x00}, "OFF"},
                      FormatCase{"PercentHalf", {5, 1}, {0x80}, "50.2"},
                      FormatCase{"PercentFull", {5, 0}, {0xFF}, "100"},
                      FormatCase{"Counter", {5, 10}, {0xFF}, "255"}, FormatCase{"Signed8", {6, 0}, {0x80}, "-128"},
                      FormatCase{"Unsigned16", {7, 1}, {0x12, 0x34}, "4660"},
                      FormatCase{"Signed16", {8, 0}, {0xFF, 0xFE}, "-2"},
                      FormatCase{"Temperature", {9, 1}, {0x0C, 0x33}, "21.5"},
                      FormatCase{"Float16Negative", {9, 0}, {0x87, 0xFF}, "-0.01"},
                      FormatCase{"Float16Highest", {9, 0}, {0x7F, 0xFE}, "670433.28"},
                      FormatCase{"Float16Invalid", {9, 1}, {0x7F, 0xFF}, "0x7FFF"},
                      FormatCase{"Unsigned32", {12, 0}, {0xFF, 0xFF, 0xFF, 0xFF}, "4294967295"},
                      FormatCase{"Signed32", {13, 0}, {0x80, 0, 0, 0}, "-2147483648"},
                      FormatCase{"Float32", {14, 56}, {0x3F, 0xC0, 0, 0}, "1.5"},
                      FormatCase{"Float32Tenth", {14, 0}, {0x3D, 0xCC, 0xCC, 0xCD}, "0.1"},
                      FormatCase{"Float32NotANumber", {14, 0}, {0x7F, 0xC0, 0, 0}, "0x7FC00000"},
                      FormatCase{"Text", {16, 0}, {'H', 'i', 0, 'x', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, "Hi"},
                      FormatCase{"TextLatin1", {16, 1}, {'G', 'r', 0xFC, 0xDF, 'e', 0x07, 0, 0, 0, 0, 0, 0, 0, 0},
                                 "Gr\xC3\xBC\xC3\x9F" "e?"},
                      FormatCase{"Time", {10, 1}, {0x27, 30, 5}, R"({"day":1,"hour":7,"minute":30,"second":5})"},
                      FormatCase{"Date", {11, 1}, {13, 12, 26}, R"({"year":2026,"month":12,"day":13})"},
                      FormatCase{"DateBadYear", {11, 1}, {13, 12, 100}, "0x0D0C64"},
                      FormatCase{"DateTime", {19, 1}, {126, 12, 13, 0xEE, 29, 34, 0x80, 0x01},
                                 R"({"year":2026,"month":12,"day":13,"day_of_week":7,"hour":14,"minute":29,)"
                                 R"("second":34,"flags":32769})"},
                      FormatCase{"WrongLength", {9, 1}, {0x0C}, "0x0C"},
                      FormatCase{"Untyped", {}, {0x12, 0x34}, "0x1234"}),
    [](const auto& info) { return std::string(info.param.sName); });

// Every bus value of the one- and two-byte types comes back unchanged through its text.
TEST(ValueRoundTrip, EveryByteValue)
{
    // Four one-byte types: each byte value is formatted, parsed back with length 1, and must
    // return unchanged.
    for (const Dpt dpt : {Dpt{1, 1}, Dpt{5, 1}, Dpt{5, 10}, Dpt{6, 10}}) {
        for (unsigned n = 0; n < 256; ++n) {
            // A switch takes only 0 and 1, so n & 1 feeds it both alternately; the other types
            // take every byte.
            const Bytes value{static_cast<std::uint8_t>(dpt.nMain == 1 ? n & 1 : n)};
            // For 5.001, 0x80 prints as 50.2, and 50.2 * 2.55 = 128.01 rounds back to 0x80, so one
            // decimal keeps all 256 bytes apart.
            EXPECT_EQ(DptValue_Parse(dpt, DptValue_Format(dpt, value), 1), value) << dpt.nMain << " " << n;
        }
    }
}

TEST(ValueRoundTrip, EveryFloat16AndSomeFloat32)
{
    // Walks all 65536 two-byte patterns, split big-endian into the two bus bytes.
    for (unsigned n = 0; n < 0x10000; ++n) {
        const Bytes value{static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
        if (n == 0x7FFF) {
            continue;
        }
        // Several bit patterns mean the same number (an even mantissa with a smaller exponent):
        // the text comes back as the same number.
        const std::string sText = DptValue_Format({9, 1}, value);
        const auto again = DptValue_Parse({9, 1}, sText, 2);
        // The ASSERT leaves the test at the first refused text, so one fault does not add
        // thousands of further failures.
        ASSERT_TRUE(again) << sText;
        EXPECT_EQ(DptValue_Format({9, 1}, *again), sText);
    }
    // std::to_string prints six decimals, so 1e-30f becomes 0.000000 and 3.14159274f becomes
    // 3.141593. The check is therefore on the bytes that text parses to, not on f itself.
    for (const float f : {0.0f, 1.0f, -1.5f, 3.14159274f, 1e-30f, 3.4e38f, -123456.789f}) {
        const auto value = DptValue_Parse({14, 0}, std::to_string(f), 4);
        ASSERT_TRUE(value);
        // Format then Parse must give the same four bytes, so the printed text keeps every bit of
        // the float.
        EXPECT_EQ(DptValue_Parse({14, 0}, DptValue_Format({14, 0}, *value), 4), value) << f;
    }
}

// A refusal says what the type takes.
TEST(ValueRefusal, SaysWhatIsExpected)
{
    // Reused by all three calls; each expectation reads it straight after its own refused call.
    std::string sWhy;
    EXPECT_FALSE(DptValue_Parse({5, 1}, "half", 1, &sWhy));
    // The message names the accepted form, the type as main.sub with a three-digit sub, and the
    // object length.
    EXPECT_EQ(sWhy, "expected a percentage from 0 to 100 for DPT 5.001, 1 byte");
    EXPECT_FALSE(DptValue_Parse({1, 1}, "maybe", 1, &sWhy));
    EXPECT_EQ(sWhy, "expected ON or OFF for DPT 1.001, 1 byte");
    // The refusal comes from the length, even though 21.5 is a valid DPT 9 value; the message then
    // names the type by its main number alone.
    EXPECT_FALSE(DptValue_Parse({9, 0}, "21.5", 1, &sWhy));
    EXPECT_EQ(sWhy, "expected a value the object's length fits for DPT 9, 1 byte");
}

TEST(DptName, ParsesAndNames)
{
    // A written sub-number has three digits: "9.001" parses to {9, 1}, and {9, 4} is named
    // "9.004".
    EXPECT_EQ(vardo::dpt::DptValue_ParseDpt("9.001"), (Dpt{9, 1}));
    EXPECT_EQ(vardo::dpt::DptValue_ParseDpt("5"), (Dpt{5, 0}));
    // Refused: empty text, main 0, main 256, a dot with no digits on one side, a second dot, a
    // comma, a leading space and a letter.
    for (const char* sBad : {"", "0", "256", "9.", ".1", "9.1.1", "9,001", " 9", "x"}) {
        EXPECT_FALSE(vardo::dpt::DptValue_ParseDpt(sBad)) << sBad;
    }
    EXPECT_EQ(vardo::dpt::DptValue_DptName({9, 4}), "9.004");
    // Sub 0 is named by the main number alone, matching the input "5" that parses to {5, 0}.
    EXPECT_EQ(vardo::dpt::DptValue_DptName({16, 0}), "16");
}

}  // namespace
