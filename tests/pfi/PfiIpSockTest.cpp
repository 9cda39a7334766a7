/*
 * Checks how the "interface" command-line key becomes a network interface name.
 * PfiIpSock_GetInterfaceKey copies the key's value into a PFI_IFNAME_SIZE buffer, or refuses it
 * with an error trace and leaves an empty name. PfiIpSock_GetInterfaceKeyOrLo puts lo in place of
 * a refused name. Each test installs its arguments with FwkArgs_Init and clears them again at its
 * end.
 */
#include "FwkArgs.h"
#include "PfiIpSock.h"
#include "support/TraceCapture.h"

#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

struct InterfaceCase {
    const char* sValue;
    // Whether the name is taken. The cases put the limit between 15 characters, taken, and 16,
    // refused; an empty value is refused too.
    bool bTaken;
};

class PfiIpSockInterfaceTest : public ::testing::TestWithParam<InterfaceCase> {};

TEST_P(PfiIpSockInterfaceTest, NameMustFitTheBuffer)
{
    // The value follows its key as the next argument.
    CommandLine args({"vardod", "interface", GetParam().sValue});
    FwkArgs_Init(args.Argc(), args.Argv());
    TraceCapture capture;
    // Guard bytes behind the buffer show any write past its end.
    struct {
        char sName[PFI_IFNAME_SIZE];
        char sGuard[8];
    } sBuffer;
    // Filling both name and guard with 'G' makes a missing terminator show as leftover G bytes,
    // and an overlong copy show as overwritten guard bytes.
    std::memset(&sBuffer, 'G', sizeof sBuffer);
    EXPECT_EQ(PfiIpSock_GetInterfaceKey(sBuffer.sName), GetParam().bTaken);
    EXPECT_EQ(std::string(sBuffer.sGuard, 8), std::string(8, 'G'));
    if (GetParam().bTaken) {
        EXPECT_STREQ(sBuffer.sName, GetParam().sValue);
        EXPECT_EQ(capture.Take(), "");
    } else {
        EXPECT_STREQ(sBuffer.sName, "");
        EXPECT_THAT(capture.Take(), ::testing::HasSubstr("Error: interface name"));
    }
    // Clears the arguments so that later tests do not see this key.
    FwkArgs_Init(0, nullptr);
}

INSTANTIATE_TEST_SUITE_P(Names, PfiIpSockInterfaceTest,
                         ::testing::Values(InterfaceCase{"lo", true}, InterfaceCase{"abcdefghijklmno", true},
                                           InterfaceCase{"abcdefghijklmnop", false}, InterfaceCase{"", false},
                                           InterfaceCase{"a-very-long-interface-name-indeed", false}),
                         [](const auto& info) { return "Case" + std::to_string(info.index); });

// The interface chosen from the key, as the KNXnet/IP sockets and the object server take it:
// a refused name falls back to loopback, never to the interface of the default route.
struct ChoiceCase {
    std::vector<const char*> args;
    // True whenever the key has a value, even a refused one; a bare key with nothing after it
    // counts as not given.
    bool bKeyGiven;
    const char* sChosen;
    bool bRefused;
};

class PfiIpSockChoiceTest : public ::testing::TestWithParam<ChoiceCase> {};

TEST_P(PfiIpSockChoiceTest, RefusedNameGivesLoopback)
{
    CommandLine args(GetParam().args);
    FwkArgs_Init(args.Argc(), args.Argv());
    TraceCapture capture;
    char sName[PFI_IFNAME_SIZE];
    std::memset(sName, 'G', sizeof sName);
    // A refused name still reports the key as given, while the name becomes "lo" together with a
    // warning trace.
    EXPECT_EQ(PfiIpSock_GetInterfaceKeyOrLo(sName), GetParam().bKeyGiven);
    EXPECT_STREQ(sName, GetParam().sChosen);
    const std::string sTrace = capture.Take();
    if (GetParam().bRefused) {
        EXPECT_THAT(sTrace, ::testing::HasSubstr("Error: interface name"));
        EXPECT_THAT(sTrace, ::testing::HasSubstr("Warning: interface name refused, using lo\n"));
    } else {
        EXPECT_EQ(sTrace, "");
    }
    FwkArgs_Init(0, nullptr);
}

// The last case puts another word after the overlong value, and the value is still refused.
INSTANTIATE_TEST_SUITE_P(
    Keys, PfiIpSockChoiceTest,
    ::testing::Values(ChoiceCase{{"vardod"}, false, "", false}, ChoiceCase{{"vardod", "interface"}, false, "", false},
                      ChoiceCase{{"vardod", "interface", "lo"}, true, "lo", false},
                      ChoiceCase{{"vardod", "interface", "abcdefghijklmno"}, true, "abcdefghijklmno", false},
                      ChoiceCase{{"vardod", "interface", "abcdefghijklmnop"}, true, "lo", true},
                      ChoiceCase{{"vardod", "interface", "a-very-long-interface-name-indeed", "time"}, true, "lo",
                                 true}),
    [](const auto& info) { return "Case" + std::to_string(info.index); });

}  // namespace
