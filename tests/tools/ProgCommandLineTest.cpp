// vardo-prog reads its whole command line, and the configuration file of a download, before it
// connects: wrong words, bad files and refused options answer at once, without a device.
#include "support/LoopbackNet.h"
#include "support/Shell.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

namespace {

using ::testing::HasSubstr;

// A loopback port nobody listens on: the port of a socket the test bound and closed again.
std::string UnusedPort()
{
    std::uint16_t nPort = 0;
    close(BindLoopbackUdp(&nPort));
    return std::to_string(nPort);
}

std::string Prog(const std::string& sArgs)
{
    return Shell(std::string(VARDO_PROG_PATH) + " --port " + UnusedPort() + " " + sArgs + " 2>&1; echo status $?");
}

struct CommandCase {
    const char* sArgs;
    const char* sFirstLine;
    int nStatus;
};

class ProgCommandLineTest : public ::testing::TestWithParam<CommandCase> {};

TEST_P(ProgCommandLineTest, AnswersWithoutADevice)
{
    const std::string sOut = Prog(GetParam().sArgs);
    EXPECT_EQ(sOut.substr(0, sOut.find('\n')), GetParam().sFirstLine) << sOut;
    EXPECT_THAT(sOut, ::testing::EndsWith("status " + std::to_string(GetParam().nStatus) + "\n"));
}

INSTANTIATE_TEST_SUITE_P(
    Words, ProgCommandLineTest,
    ::testing::Values(CommandCase{"infoo", "vardo-prog: unknown command infoo", 2},
                      CommandCase{"info extra", "vardo-prog: wrong arguments for info", 2},
                      CommandCase{"prop get 0", "vardo-prog: wrong arguments for prop", 2},
                      CommandCase{"prop set 0 54 zz", "vardo-prog: wrong arguments for prop", 2},
                      CommandCase{"mem read 0x10000", "vardo-prog: wrong arguments for mem", 2},
                      CommandCase{"address 1.1.300", "vardo-prog: wrong arguments for address", 2},
                      CommandCase{"--bogus info", "vardo-prog: unknown option --bogus", 2},
                      CommandCase{"--port 0 info", "vardo-prog: --port 0 refused: a UDP or TCP port is 1 to 65535", 2},
                      CommandCase{"download /nonexistent.json", "vardo-prog: cannot read /nonexistent.json", 1},
                      CommandCase{"--help", "usage: vardo-prog [--host HOST] [--port PORT] [--tcp] [--yes] COMMAND", 0}),
    [](const auto& info) { return "Case" + std::to_string(info.index); });


// A bad file is refused before the connection: no device is needed to see the message.
TEST(ProgCommandLine, BadConfigurationIsRefusedBeforeConnecting)
{
    char sTemplate[] = "/tmp/vardo-prog-config-XXXXXX";
    const int nFd = mkstemp(sTemplate);
    ASSERT_GE(nFd, 0);
    close(nFd);
    std::ofstream(sTemplate) << "{\n  \"assocations\": []\n}\n";
    EXPECT_EQ(Prog(std::string("download ") + sTemplate),
              std::string("vardo-prog: ") + sTemplate +
                  ": assocations (line 2, column 18): unknown key; allowed: individual_address, name, "
                  "object_server_port, group_addresses, group_objects, associations, parameters\nstatus 1\n");
    std::remove(sTemplate);
}

// Nothing answers: the tool gives up within its bound and says where it looked.
TEST(ProgCommandLine, NoDaemonIsNamedWithAHint)
{
    for (const char* sTransport : {"", "--tcp "}) {
        const std::string sOut = Prog(std::string(sTransport) + "info");
        EXPECT_THAT(sOut, HasSubstr("is vardod running")) << sOut;
        EXPECT_THAT(sOut, HasSubstr("127.0.0.1 port ")) << sOut;
        EXPECT_THAT(sOut, ::testing::EndsWith("status 1\n"));
    }
}

}  // namespace
