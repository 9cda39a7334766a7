#include "KnxDpt.h"
#include "ObjSrvClient.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

using vardo::objsrv::Bytes;
using vardo::objsrv::EncodeValue;

// What the command-line client sends for a value typed by the user.
struct EncodingCase {
    const char* sName;
    std::string sText;
    std::optional<std::uint8_t> nDpt;  // nothing: the object has no datapoint type
    std::size_t nLength;               // the object's value length
    std::optional<Bytes> value;        // nothing: refused
};

void PrintTo(const EncodingCase& sCase, std::ostream* pOut) { *pOut << sCase.sName; }

class ValueEncodingTest : public ::testing::TestWithParam<EncodingCase> {};

TEST_P(ValueEncodingTest, Encodes)
{
    EXPECT_EQ(EncodeValue(GetParam().sText, GetParam().nDpt, GetParam().nLength), GetParam().value);
}

INSTANTIATE_TEST_SUITE_P(
    Values, ValueEncodingTest,
    ::testing::Values(
        EncodingCase{"HexWhateverTheType", "0x0C1A", 9, 2, Bytes{0x0C, 0x1A}},
        EncodingCase{"HexUpperPrefix", "0XfF", 5, 1, Bytes{0xFF}},
        EncodingCase{"HexOddDigits", "0x123", 7, 2, std::nullopt},
        EncodingCase{"HexNotDigits", "0x1G", 5, 1, std::nullopt},
        EncodingCase{"HexWrongLength", "0x0102", 5, 1, std::nullopt},
        EncodingCase{"SwitchOn", "on", 1, 1, Bytes{0x01}},
        EncodingCase{"SwitchOff", "OFF", 1, 1, Bytes{0x00}},
        EncodingCase{"SwitchTrue", "true", 1, 1, Bytes{0x01}},
        EncodingCase{"SwitchFalse", "false", 1, 1, Bytes{0x00}},
        EncodingCase{"SwitchOne", "1", 1, 1, Bytes{0x01}},
        EncodingCase{"SwitchZero", "0", 1, 1, Bytes{0x00}},
        EncodingCase{"SwitchOther", "2", 1, 1, std::nullopt},
        EncodingCase{"Unsigned8", "255", 5, 1, Bytes{0xFF}},
        EncodingCase{"Unsigned8TooBig", "256", 5, 1, std::nullopt},
        EncodingCase{"Unsigned8Negative", "-1", 5, 1, std::nullopt},
        EncodingCase{"Signed8Lowest", "-128", 6, 1, Bytes{0x80}},
        EncodingCase{"Signed8TooLow", "-129", 6, 1, std::nullopt},
        EncodingCase{"Unsigned16", "4660", 7, 2, Bytes{0x12, 0x34}},
        EncodingCase{"Unsigned16TooBig", "65536", 7, 2, std::nullopt},
        EncodingCase{"Signed16", "-2", 8, 2, Bytes{0xFF, 0xFE}},
        EncodingCase{"Signed16Highest", "32767", 8, 2, Bytes{0x7F, 0xFF}},
        EncodingCase{"Signed16TooBig", "32768", 8, 2, std::nullopt},
        EncodingCase{"Unsigned32", "4294967295", 12, 4, Bytes{0xFF, 0xFF, 0xFF, 0xFF}},
        EncodingCase{"Signed32Lowest", "-2147483648", 13, 4, Bytes{0x80, 0x00, 0x00, 0x00}},
        EncodingCase{"IntegerNotANumber", "12a", 7, 2, std::nullopt},
        EncodingCase{"IntegerWithFraction", "1.5", 5, 1, std::nullopt},
        EncodingCase{"Float16Zero", "0", 9, 2, Bytes{0x00, 0x00}},
        EncodingCase{"Float16Small", "0.01", 9, 2, Bytes{0x00, 0x01}},
        EncodingCase{"Float16Room", "21.5", 9, 2, Bytes{0x0C, 0x33}},
        EncodingCase{"Float16Negative", "-0.01", 9, 2, Bytes{0x87, 0xFF}},
        EncodingCase{"Float16Lowest", "-671088.64", 9, 2, Bytes{0xF8, 0x00}},
        EncodingCase{"Float16Highest", "670760.96", 9, 2, std::nullopt},  // would be the "invalid" pattern
        EncodingCase{"Float16BelowHighest", "670433.28", 9, 2, Bytes{0x7F, 0xFE}},
        EncodingCase{"Float16OutOfRange", "700000", 9, 2, std::nullopt},
        EncodingCase{"Float16NotANumber", "warm", 9, 2, std::nullopt},
        EncodingCase{"Float16Infinity", "inf", 9, 2, std::nullopt},
        EncodingCase{"Float32", "1.5", 14, 4, Bytes{0x3F, 0xC0, 0x00, 0x00}},
        EncodingCase{"Float32Negative", "-2", 14, 4, Bytes{0xC0, 0x00, 0x00, 0x00}},
        EncodingCase{"Float32TooBig", "1e39", 14, 4, std::nullopt},
        EncodingCase{"Text", "Hi", 16, 14, Bytes{'H', 'i', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        EncodingCase{"TextFull", "KNX RF Vardo 1", 16, 14, Bytes{'K', 'N', 'X', ' ', 'R', 'F', ' ', 'V', 'a', 'r', 'd',
                                                               'o', ' ', '1'}},
        EncodingCase{"TextTooLong", "fifteen chars!!", 16, 14, std::nullopt},
        EncodingCase{"TypeDoesNotFitTheObject", "4660", 7, 1, std::nullopt},
        EncodingCase{"UntypedDecimalSized", "4660", std::nullopt, 2, Bytes{0x12, 0x34}},
        EncodingCase{"UntypedDecimalTooBig", "256", std::nullopt, 1, std::nullopt},
        EncodingCase{"UnknownTypeDecimalSized", "7", 10, 3, Bytes{0x00, 0x00, 0x07}},
        EncodingCase{"UntypedTextRefused", "on", std::nullopt, 1, std::nullopt}),
    [](const auto& info) { return std::string(info.param.sName); });

// The client's 2-byte float agrees with the stack's own conversion.
TEST(ValueEncoding, Float16AgreesWithTheStack)
{
    for (const char* sValue : {"0", "1", "-1", "0.5", "20.48", "21.5", "-30", "100.25", "1000", "-1000", "12345.6",
                               "-54321", "300000", "-671088.64", "0.07", "-0.07"}) {
        std::uint8_t pStack[2];
        ASSERT_TRUE(KnxDpt_Float32ToDpt09(std::stof(sValue), pStack)) << sValue;
        EXPECT_EQ(EncodeValue(sValue, 9, 2), (Bytes{pStack[0], pStack[1]})) << sValue;
    }
}

}  // namespace
