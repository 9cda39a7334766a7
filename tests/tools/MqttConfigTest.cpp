/*
 * Checks two entry points: MqttConfig_ParseText reads key = value text into an MqttConfig, and
 * MqttConfig_ParseArgs reads a command line that may name such a file with --config and set the
 * same keys as --key options. One test sets every key a file can hold. A parameterised suite holds
 * each refused line to its exact message, which carries the file name and the line number. The
 * MqttArgs fixture writes a real file and checks precedence, help and version, and refusals.
 */
#include "MqttConfig.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <unistd.h>

namespace {

using vardo::mqtt::Action;
using vardo::mqtt::MqttConfig;
using vardo::mqtt::MqttConfig_ParseArgs;
using vardo::mqtt::MqttConfig_ParseText;

TEST(MqttConfig, EveryKeyOfTheFile)
{
    // The text shows the parser's rules. Comment lines and blank lines are skipped, and spaces
    // around key and value are trimmed, as in "  port=8883  ". The value starts after the first
    // '=', so the password keeps "se=cret". A dpt.N key maps object N to a type: "9.001" gives {9,
    // 1} and a bare "5" gives {5, 0}.
    const std::string sText =
        "# broker\n"
        "host = broker.local\n"
        "  port=8883  \n"
        "username = ha\n"
        "password = se=cret\n"
        "cafile = /etc/ca.pem\n"
        "certfile = /etc/c.pem\n"
        "keyfile = /etc/k.pem\n"
        "protocol = 5\n"
        "\n"
        "prefix = knx\n"
        "objsrv_host = 10.0.0.2\n"
        "objsrv_port = 12005\n"
        "discovery = off\n"
        "discovery_prefix = ha\n"
        "dpt.4 = 9.001\n"
        "dpt.1000 = 5\n";
    MqttConfig c;
    std::string sError;
    ASSERT_TRUE(MqttConfig_ParseText(sText, "mqtt.conf", &c, &sError)) << sError;
    EXPECT_EQ(c.sHost, "broker.local");
    EXPECT_EQ(c.nPort, 8883);
    EXPECT_EQ(c.sUsername, "ha");
    EXPECT_EQ(c.sPassword, "se=cret");
    EXPECT_EQ(c.sCaFile, "/etc/ca.pem");
    EXPECT_EQ(c.sCertFile, "/etc/c.pem");
    EXPECT_EQ(c.sKeyFile, "/etc/k.pem");
    EXPECT_EQ(c.nProtocol, 5);
    EXPECT_EQ(c.sPrefix, "knx");
    EXPECT_EQ(c.sObjSrvHost, "10.0.0.2");
    EXPECT_EQ(c.nObjSrvPort, 12005);
    EXPECT_FALSE(c.bDiscovery);
    EXPECT_EQ(c.sDiscoveryPrefix, "ha");
    EXPECT_EQ(c.dpts.at(4), (vardo::dpt::Dpt{9, 1}));
    EXPECT_EQ(c.dpts.at(1000), (vardo::dpt::Dpt{5, 0}));
}

struct BadLine {
    const char* sName;
    std::string sText;
    std::string sError;
};

// Lets gtest print a case by its name instead of by its bytes.
void PrintTo(const BadLine& b, std::ostream* pOut) { *pOut << b.sName; }

class MqttConfigRefusal : public ::testing::TestWithParam<BadLine> {};

// Each mistake stops the parse with the file, the line and what is wrong.
TEST_P(MqttConfigRefusal, NamesTheLine)
{
    MqttConfig c;
    std::string sError;
    EXPECT_FALSE(MqttConfig_ParseText(GetParam().sText, "mqtt.conf", &c, &sError));
    EXPECT_EQ(sError, GetParam().sError);
}

// Line numbers count blank lines, so hots on the third line reports 3, and a duplicate is reported
// at its second line. The port check refuses both ends, 0 and 65536, and quotes the value as
// given, inner space included.
INSTANTIATE_TEST_SUITE_P(
    Lines, MqttConfigRefusal,
    ::testing::Values(
        BadLine{"UnknownKey", "host = a\n\nhots = b\n", "mqtt.conf:3: unknown key 'hots'"},
        BadLine{"DuplicateKey", "port = 1\nport = 2\n", "mqtt.conf:2: 'port' is set twice"},
        BadLine{"NoEquals", "# x\nhost broker\n", "mqtt.conf:2: expected key = value"},
        BadLine{"PortZero", "port = 0\n", "mqtt.conf:1: 'port' must be a port number from 1 to 65535, not '0'"},
        BadLine{"PortTooBig", "objsrv_port = 65536\n",
                "mqtt.conf:1: 'objsrv_port' must be a port number from 1 to 65535, not '65536'"},
        BadLine{"PortNotANumber", "port = 18 83\n", "mqtt.conf:1: 'port' must be a port number from 1 to 65535, not '18 83'"},
        BadLine{"EmptyHost", "host =\n", "mqtt.conf:1: 'host' needs a value"},
        BadLine{"DiscoveryYes", "discovery = yes\n", "mqtt.conf:1: 'discovery' must be on or off, not 'yes'"},
        BadLine{"PrefixWithSlash", "prefix = a/b\n", "mqtt.conf:1: 'prefix' must be one topic level without '/', '+' or '#'"},
        BadLine{"PrefixWildcard", "discovery_prefix = #\n",
                "mqtt.conf:1: 'discovery_prefix' must be one topic level without '/', '+' or '#'"},
        BadLine{"Protocol4", "protocol = 4\n", "mqtt.conf:1: 'protocol' must be 3.1.1 or 5, not '4'"},
        BadLine{"DptObjectZero", "dpt.0 = 9.001\n", "mqtt.conf:1: 'dpt.0': the object number must be 1 to 1000"},
        BadLine{"DptObjectTooBig", "dpt.1001 = 9.001\n", "mqtt.conf:1: 'dpt.1001': the object number must be 1 to 1000"},
        BadLine{"DptNotAType", "dpt.4 = warm\n", "mqtt.conf:1: 'dpt.4' must be a datapoint type such as 9.001"}),
    [](const auto& info) { return std::string(info.param.sName); });

class MqttArgs : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The process id in the name keeps concurrent runs of the test binary from sharing one
        // file.
        m_sFile = std::filesystem::temp_directory_path() / ("vardo-mqtt-conf-" + std::to_string(getpid()));
        std::ofstream(m_sFile) << "host = from-file\nport = 1000\n";
    }
    void TearDown() override { std::filesystem::remove(m_sFile); }
    bool Parse(std::vector<std::string> args)
    {
        // m_c is reset so each Parse starts from a freshly constructed MqttConfig.
        m_c = MqttConfig{};
        return MqttConfig_ParseArgs(args, &m_c, &m_action, &m_sError);
    }
    std::string m_sFile;
    MqttConfig m_c;
    Action m_action = Action::Run;
    std::string m_sError;
};

TEST_F(MqttArgs, CommandLineKeysWinOverTheFile)
{
    // --port comes before --config yet still beats port = 1000 in the file, while host, set only
    // in the file, is taken from it.
    ASSERT_TRUE(Parse({"--port", "2000", "--config", m_sFile, "--prefix", "knx"})) << m_sError;
    EXPECT_EQ(m_action, Action::Run);
    EXPECT_EQ(m_c.sHost, "from-file");
    EXPECT_EQ(m_c.nPort, 2000);
    EXPECT_EQ(m_c.sPrefix, "knx");
}

TEST_F(MqttArgs, HelpAndVersionBeforeAnythingElse)
{
    // --help after a --config naming a missing file still succeeds, so help is found before the
    // file is read.
    ASSERT_TRUE(Parse({"--config", "/nonexistent", "--help"}));
    EXPECT_EQ(m_action, Action::Help);
    ASSERT_TRUE(Parse({"--version"}));
    EXPECT_EQ(m_action, Action::Version);
}

TEST_F(MqttArgs, Refusals)
{
    // A file that can't be read is reported without a line number, and an unknown option is
    // reported under its own name. An option with no value and a bare word each get their own
    // message.
    EXPECT_FALSE(Parse({"--config", "/nonexistent/mqtt.conf"}));
    EXPECT_EQ(m_sError, "cannot read /nonexistent/mqtt.conf");
    EXPECT_FALSE(Parse({"--config", m_sFile, "--hots", "x"}));
    EXPECT_EQ(m_sError, "--hots: unknown key 'hots'");
    EXPECT_FALSE(Parse({"--config", m_sFile, "--port"}));
    EXPECT_EQ(m_sError, "'--port' needs a value");
    EXPECT_FALSE(Parse({"broker"}));
    EXPECT_EQ(m_sError, "unexpected argument 'broker'");
}

}  // namespace
