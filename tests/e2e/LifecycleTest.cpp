#include "Daemon.h"

#include <gtest/gtest.h>

#include <csignal>
#include <regex>

namespace {

class QuitSignalTest : public ::testing::TestWithParam<int> {};

TEST_P(QuitSignalTest, EndsTheDaemonWithStatusZero)
{
    Daemon daemon;
    ASSERT_TRUE(daemon.WaitUntilSignalsHandled()) << daemon.Trace();
    daemon.Signal(GetParam());
    EXPECT_EQ(daemon.WaitExit(std::chrono::seconds(1)), 0) << daemon.Trace();
}

INSTANTIATE_TEST_SUITE_P(Signals, QuitSignalTest, ::testing::Values(SIGHUP, SIGINT, SIGQUIT, SIGABRT, SIGTERM),
                         [](const auto& info) { return std::string(sigabbrev_np(info.param)); });

TEST(DaemonLifecycle, RestartSignalSoftStartsOnceAndKeepsRunning)
{
    Daemon daemon;
    ASSERT_TRUE(daemon.WaitUntilSignalsHandled());
    daemon.Signal(SIGUSR1);
    const std::string sLine = "KnxStack_Process(): Soft Start KNX Stack\n";
    ASSERT_TRUE(daemon.WaitForTrace(sLine)) << daemon.Trace();
    EXPECT_TRUE(daemon.IsRunning());
    daemon.Signal(SIGTERM);
    EXPECT_EQ(daemon.WaitExit(), 0);
    const std::string sTrace = daemon.Trace();
    EXPECT_EQ(sTrace.find(sLine), sTrace.rfind(sLine)) << sTrace;
}

TEST(DaemonLifecycle, TimeOptionPrefixesEveryLine)
{
    Daemon daemon({"time"});
    ASSERT_TRUE(daemon.WaitUntilSignalsHandled());
    daemon.Signal(SIGUSR1);
    ASSERT_TRUE(daemon.WaitForTrace("Soft Start KNX Stack\n")) << daemon.Trace();
    daemon.Signal(SIGTERM);
    ASSERT_EQ(daemon.WaitExit(), 0);
    const std::regex prefix(R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3} -?\d+: )");
    std::istringstream lines(daemon.Trace());
    std::string sLine;
    int nLines = 0;
    while (std::getline(lines, sLine)) {
        ++nLines;
        EXPECT_TRUE(std::regex_search(sLine, prefix)) << sLine;
        EXPECT_EQ(sLine.find('\033'), std::string::npos);
    }
    EXPECT_GT(nLines, 0);
}

}  // namespace
