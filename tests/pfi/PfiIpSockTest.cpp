#include "FwkArgs.h"
#include "PfiIpSock.h"
#include "support/TraceCapture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

struct InterfaceCase {
    const char* sValue;
    bool bTaken;
};

class PfiIpSockInterfaceTest : public ::testing::TestWithParam<InterfaceCase> {};

TEST_P(PfiIpSockInterfaceTest, NameMustFitTheBuffer)
{
    CommandLine args({"vardod", "interface", GetParam().sValue});
    FwkArgs_Init(args.Argc(), args.Argv());
    TraceCapture capture;
    // Guard bytes behind the buffer show any write past its end.
    struct {
        char sName[PFI_IFNAME_SIZE];
        char sGuard[8];
    } sBuffer;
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
    FwkArgs_Init(0, nullptr);
}

INSTANTIATE_TEST_SUITE_P(Names, PfiIpSockInterfaceTest,
                         ::testing::Values(InterfaceCase{"lo", true}, InterfaceCase{"abcdefghijklmno", true},
                                           InterfaceCase{"abcdefghijklmnop", false}, InterfaceCase{"", false},
                                           InterfaceCase{"a-very-long-interface-name-indeed", false}),
                         [](const auto& info) { return "Case" + std::to_string(info.index); });

}  // namespace
