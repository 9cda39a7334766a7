/*
 * Checks command-line lookup against a table of cases: each case builds a command line,
 * initialises FwkArgs with it, and compares what FwkArgs_GetKey and FwkArgs_GetValue return for
 * one key, with null mapped to nullopt. The cases cover skipping position 0, case-sensitive
 * matching, the first occurrence winning, a key in last place having no value, and the value being
 * the next word even when that word equals the key.
 */
#include "FwkArgs.h"
#include "support/TraceCapture.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

struct LookupCase {
    std::vector<const char*> words;
    const char* sKey;
    std::optional<std::string> key;    // what FwkArgs_GetKey finds
    std::optional<std::string> value;  // what FwkArgs_GetValue finds
};

class FwkArgsTest : public ::testing::TestWithParam<LookupCase> {
protected:
    // Resets FwkArgs to an empty command line, so no case's words are still visible to the next
    // case.
    void TearDown() override { FwkArgs_Init(0, nullptr); }
};

// Maps a null result to nullopt, so that "not found" and a found string can be compared with the
// expected optional.
std::optional<std::string> Found(const char* s)
{
    return s != nullptr ? std::optional<std::string>(s) : std::nullopt;
}

TEST_P(FwkArgsTest, Lookup)
{
    CommandLine args(GetParam().words);
    FwkArgs_Init(args.Argc(), args.Argv());
    EXPECT_EQ(Found(FwkArgs_GetKey(GetParam().sKey)), GetParam().key);
    EXPECT_EQ(Found(FwkArgs_GetValue(GetParam().sKey)), GetParam().value);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FwkArgsTest,
    ::testing::Values(
        LookupCase{{"time"}, "time", std::nullopt, std::nullopt},  // position 0 is the program name
        LookupCase{{"vardod", "time"}, "time", "time", std::nullopt},
        LookupCase{{"vardod", "Time"}, "time", std::nullopt, std::nullopt},
        LookupCase{{"vardod", "interface", "lo"}, "interface", "interface", "lo"},
        LookupCase{{"vardod", "time", "interface"}, "interface", "interface", std::nullopt},
        LookupCase{{"vardod", "interface", "eth0", "interface", "lo"}, "interface", "interface", "eth0"},
        LookupCase{{"vardod", "interface", "interface", "lo"}, "interface", "interface", "interface"},
        LookupCase{{}, "time", std::nullopt, std::nullopt}),
    [](const auto& info) { return "Case" + std::to_string(info.index); });

}  // namespace
