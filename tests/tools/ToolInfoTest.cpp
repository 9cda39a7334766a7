// Every program answers --help on standard output and --version with the build's version,
// both with status 0.
#include "support/Shell.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

class ToolInfoTest : public ::testing::TestWithParam<const char*> {};

TEST_P(ToolInfoTest, HelpAndVersion)
{
    const std::string sPath = GetParam();
    // The name is what follows the last slash; a path without a slash gives npos, and npos + 1
    // wraps to 0, so the whole path is used as the name.
    const std::string sName = sPath.substr(sPath.rfind('/') + 1);
    // Standard error is discarded, and the status is echoed after the output, so EndsWith checks
    // the exit status of --help.
    EXPECT_THAT(Shell(sPath + " --help 2>/dev/null; echo status $?"),
                ::testing::AllOf(::testing::ContainsRegex("^[Uu]sage: " + sName), ::testing::EndsWith("status 0\n")));
    // With standard error merged, the whole output must be one line of the name and a version that
    // starts with a digit, followed by the status line.
    EXPECT_THAT(Shell(sPath + " --version 2>&1; echo status $?"),
                ::testing::MatchesRegex(sName + " [0-9][^ \n]*\nstatus 0\n"));
}

INSTANTIATE_TEST_SUITE_P(Programs, ToolInfoTest,
                         ::testing::Values(VARDO_PROG_PATH, VARDO_RFSIM_PATH, VARDO_IMAGE_PATH, VARDOD_PATH, VARDO_OBJ_PATH,
                                           VARDO_MQTT_PATH),
                         [](const auto& info) { return "Program" + std::to_string(info.index); });

}  // namespace
