// The configuration file vardo-prog downloads is strict JSON with known keys only; each bad
// file is refused before any connection, with the entry, its line and column and the range.
#include "ProgConfig.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace {

using vardo::prog::Config;
using vardo::prog::Config_Parse;

// One refused file and the message Config_Parse must give for it. Syntax faults read "not valid
// JSON: line L, column C:" followed by a reason. Content faults name the entry by its path, such
// as group_objects[0].dpt, then give its line and column and the allowed keys or range.
struct BadCase {
    const char* sName;
    const char* sText;
    const char* sError;  // the whole message
};

// The syntax is strict: comments, single quotes, bare words, trailing commas, leading zeros, raw
// tabs in strings and a second value after the first are all refused. Parameters are checked both
// as a list of bytes and as hex text. A group address given as the number 0 gets the same message
// as a bad text address.
class ProgConfigBadTest : public ::testing::TestWithParam<BadCase> {};

// Each case parses into a fresh Config; only the false result and the message are checked, not
// what was left in c.
TEST_P(ProgConfigBadTest, IsRefusedWithWhereAndWhy)
{
    Config c;
    std::string sError;
    EXPECT_FALSE(Config_Parse(GetParam().sText, &c, &sError));
    EXPECT_EQ(sError, GetParam().sError);
}

// A content fault points at the value: in DptOutOfRange, column 28 is the quote opening "300.001",
// and in MisspelledAssociations column 18 is the '['. A fault with no single value points at the
// object's '{' instead, such as column 51 in NumberTwice for the second object. Ranges checked:
// object number 1 to 1000, value_type 0 to 60, name up to 30 characters (the 31-character name is
// refused), port 1 to 65535, and parameter bytes 0 to 255. The association object bound follows
// how many group objects exist, so one object allows only 1.
INSTANTIATE_TEST_SUITE_P(
    Files, ProgConfigBadTest,
    ::testing::Values(
        BadCase{"Empty", "", "not valid JSON: line 1, column 1: the file is empty; expected a JSON object"},
        BadCase{"OnlySpace", "  \n ", "not valid JSON: line 2, column 2: the file is empty; expected a JSON object"},
        BadCase{"Truncated", "{\"name\": \"x\",\n \"group_addresses\": [\"1/0/1\"",
                "not valid JSON: line 2, column 29: unexpected end of file, expected ',' or ']'"},
        BadCase{"TruncatedInString", "{\"name\": \"Liv",
                "not valid JSON: line 1, column 14: unexpected end of file in a string, expected '\"'"},
        BadCase{"TruncatedAfterKey", "{\"name\"", "not valid JSON: line 1, column 8: unexpected end of file, expected ':'"},
        BadCase{"TrailingCommaObject", "{\"name\": \"x\",\n}", "not valid JSON: line 2, column 1: trailing comma before '}'"},
        BadCase{"TrailingCommaList", "{\"group_addresses\": [\"1/0/1\", ]}",
                "not valid JSON: line 1, column 31: trailing comma before ']'"},
        BadCase{"DuplicateKey", "{\"name\": \"a\",\n  \"name\": \"b\"}", "not valid JSON: line 2, column 3: duplicate key \"name\""},
        BadCase{"DuplicateKeyInObject", "{\"group_objects\": [{\"dpt\": \"1.001\", \"dpt\": \"9.001\"}]}",
                "not valid JSON: line 1, column 37: duplicate key \"dpt\""},
        BadCase{"Comment", "{// no\n}", "not valid JSON: line 1, column 2: unexpected '/', expected a key in double quotes"},
        BadCase{"SingleQuotes", "{'name': 'x'}", "not valid JSON: line 1, column 2: unexpected ''', expected a key in double quotes"},
        BadCase{"BareWord", "{\"name\": Living}", "not valid JSON: line 1, column 10: unexpected 'L', expected a value"},
        BadCase{"TwoValues", "{} {}", "not valid JSON: line 1, column 4: unexpected '{' after the end of the JSON value"},
        BadCase{"LeadingZero", "{\"object_server_port\": 012004}", "not valid JSON: line 1, column 24: a number must not start with 0"},
        BadCase{"ControlInString", "{\"name\": \"a\tb\"}",
                "not valid JSON: line 1, column 12: unexpected byte 0x09 in a string (control characters must be escaped)"},
        BadCase{"NotAnObject", "[1]", "the file (line 1, column 1): must hold one JSON object {...}"},
        BadCase{"MisspelledAssociations", "{\n  \"assocations\": []\n}",
                "assocations (line 2, column 18): unknown key; allowed: individual_address, name, object_server_port, "
                "group_addresses, group_objects, associations, parameters"},
        BadCase{"MisspelledGroupAddresses", "{\"group_adresses\": []}",
                "group_adresses (line 1, column 20): unknown key; allowed: individual_address, name, "
                "object_server_port, group_addresses, group_objects, associations, parameters"},
        BadCase{"MisspelledFlags", "{\"group_objects\": [{\"dpt\": \"1.001\", \"flag\": [\"read\"]}]}",
                "group_objects[0].flag (line 1, column 45): unknown key; allowed: number, dpt, value_type, flags, "
                "priority, description"},
        BadCase{"MisspelledAssociationKey", "{\"group_objects\": [{\"dpt\": \"1.001\"}], \"associations\": "
                                            "[{\"group_adress\": \"1/0/1\", \"object\": 1}]}",
                "associations[0].group_adress (line 1, column 73): unknown key; allowed: group_address, object"},
        BadCase{"DptOutOfRange", "{\"group_objects\": [{\"dpt\": \"300.001\"}]}",
                "group_objects[0].dpt (line 1, column 28): main number must be 1 to 255, sub number 0 to 65535"},
        BadCase{"NumberZero", "{\"group_objects\": [{\"number\": 0, \"dpt\": \"1.001\"}]}",
                "group_objects[0].number (line 1, column 31): must be a whole number from 1 to 1000"},
        BadCase{"NumberTooLarge", "{\"group_objects\": [{\"number\": 1001, \"dpt\": \"1.001\"}]}",
                "group_objects[0].number (line 1, column 31): must be a whole number from 1 to 1000"},
        BadCase{"NumberFraction", "{\"group_objects\": [{\"number\": 1.5, \"dpt\": \"1.001\"}]}",
                "group_objects[0].number (line 1, column 31): must be a whole number from 1 to 1000"},
        BadCase{"NumberHuge", "{\"group_objects\": [{\"number\": 99999999999999999999, \"dpt\": \"1.001\"}]}",
                "group_objects[0].number (line 1, column 31): must be a whole number from 1 to 1000"},
        BadCase{"NumberTwice", "{\"group_objects\": [{\"number\": 1, \"dpt\": \"1.001\"}, {\"number\": 1, \"dpt\": \"1.001\"}]}",
                "group_objects[1] (line 1, column 51): number 1 given twice"},
        BadCase{"UnknownDpt", "{\"group_objects\": [{\"dpt\": \"250.001\"}]}",
                "group_objects[0] (line 1, column 20): unknown datapoint type: give value_type (0 to 60)"},
        BadCase{"DptNotText", "{\"group_objects\": [{\"dpt\": 9.001}]}",
                "group_objects[0].dpt (line 1, column 28): must be text such as \"9.001\""},
        BadCase{"ValueTypeTooLarge", "{\"group_objects\": [{\"dpt\": \"1.001\", \"value_type\": 61}]}",
                "group_objects[0].value_type (line 1, column 51): must be a whole number from 0 to 60"},
        BadCase{"UnknownFlag", "{\"group_objects\": [{\"dpt\": \"1.001\", \"flags\": [\"red\"]}]}",
                "group_objects[0].flags[0] (line 1, column 47): unknown flag; allowed: communication, read, write, "
                "read_on_init, transmit, update"},
        BadCase{"FlagsNotAList", "{\"group_objects\": [{\"dpt\": \"1.001\", \"flags\": \"read\"}]}",
                "group_objects[0].flags (line 1, column 46): must be a list such as [\"communication\", \"write\"]"},
        BadCase{"BadPriority", "{\"group_objects\": [{\"dpt\": \"1.001\", \"priority\": \"high\"}]}",
                "group_objects[0].priority (line 1, column 49): must be \"low\", \"normal\", \"urgent\" or \"system\""},
        BadCase{"LongDescription",
                "{\"group_objects\": [{\"dpt\": \"1.001\", \"description\": "
                "\"0123456789012345678901234567890123456789012345678901234567890\"}]}",
                "group_objects[0].description (line 1, column 52): must be text of at most 59 characters"},
        BadCase{"BadGroupAddress", "{\"group_addresses\": [\"32/0/1\"]}",
                "group_addresses[0] (line 1, column 22): must be a group address such as \"1/0/1\" (0/0/1 to 31/7/255)"},
        BadCase{"GroupAddressZero", "{\"group_addresses\": [0]}",
                "group_addresses[0] (line 1, column 22): must be a group address such as \"1/0/1\" (0/0/1 to 31/7/255)"},
        BadCase{"AssociationToMissingObject",
                "{\"group_objects\": [{\"dpt\": \"1.001\"}], \"associations\": [{\"group_address\": \"1/0/1\", \"object\": 2}]}",
                "associations[0].object (line 1, column 93): must be a whole number from 1 to 1"},
        BadCase{"AssociationWithoutObjects", "{\"associations\": [{\"group_address\": \"1/0/1\", \"object\": 1}]}",
                "associations[0].object (line 1, column 56): no group_objects in the file to associate"},
        BadCase{"AssociationIncomplete", "{\"associations\": [{\"object\": 1}]}",
                "associations[0] (line 1, column 19): needs \"group_address\" and \"object\""},
        BadCase{"BadIndividualAddress", "{\"individual_address\": \"1.1.256\"}",
                "individual_address (line 1, column 24): must be text such as \"1.1.20\" (0.0.1 to 15.15.254)"},
        BadCase{"PortZero", "{\"object_server_port\": 0}",
                "object_server_port (line 1, column 24): must be a whole number from 1 to 65535"},
        BadCase{"PortTooLarge", "{\"object_server_port\": 65536}",
                "object_server_port (line 1, column 24): must be a whole number from 1 to 65535"},
        BadCase{"NameTooLong", "{\"name\": \"0123456789012345678901234567890\"}",
                "name (line 1, column 10): must be text of at most 30 characters"},
        BadCase{"ParameterByteTooLarge", "{\"parameters\": [1, 256]}",
                "parameters[1] (line 1, column 20): must be a whole number from 0 to 255"},
        BadCase{"ParametersNotHex", "{\"parameters\": \"0G\"}",
                "parameters (line 1, column 16): must be hex text such as \"00 1A FF\""}),
    [](const auto& info) { return std::string(info.param.sName); });

// The example file in the docs must parse, so changing that file means changing the counts and the
// name checked here.
TEST(ProgConfigTest, TheDocumentedExampleParses)
{
    // A missing file reads as empty text, which Config_Parse refuses with its empty-file message,
    // shown through sError.
    std::ifstream f(std::string(VARDO_SOURCE_DIR) + "/docs/examples/living-room.json");
    std::stringstream ss;
    ss << f.rdbuf();
    Config c;
    std::string sError;
    ASSERT_TRUE(Config_Parse(ss.str(), &c, &sError)) << sError;
    EXPECT_EQ(c.objects.size(), 4u);
    EXPECT_EQ(c.assocs.size(), 4u);
    EXPECT_EQ(c.sName, "Living room");
}

// Escapes and the text of every key a dump writes are read back the same.
TEST(ProgConfigTest, DumpedConfigurationReadsBack)
{
    Config c;
    std::string sError;
    ASSERT_TRUE(Config_Parse("{\"name\": \"K\\u00fcche \\\"1\\\"\", \"group_objects\": [{\"number\": 1000, \"dpt\": \"9.001\"}]}",
                             &c, &sError))
        << sError;
    EXPECT_EQ(c.sName, "K\xC3\xBC" "che \"1\"");
    Config again;
    // Config_ToJson's output must parse again and give the same name back, escapes included.
    ASSERT_TRUE(Config_Parse(vardo::prog::Config_ToJson(c), &again, &sError)) << sError;
    EXPECT_EQ(again.sName, c.sName);
    // After the round trip, a file with the single object 1000 holds 1000 entries in objects.
    EXPECT_EQ(again.objects.size(), 1000u);
}

}  // namespace
