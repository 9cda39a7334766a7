#include "Daemon.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <regex>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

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

// The machine identity is a named pipe, so the daemon's start blocks where it derives the image
// key until the test opens the pipe's other end: the signal provably arrives during the start.
TEST(DaemonLifecycle, QuitSignalDuringStartIsHonouredBeforeTheFirstPass)
{
    std::string sPipe;
    Daemon daemon({}, [&](const std::string&, const std::string& sMachineIdFile) {
        sPipe = sMachineIdFile;
        std::remove(sMachineIdFile.c_str());
        ASSERT_EQ(mkfifo(sMachineIdFile.c_str(), 0600), 0);
    });
    ASSERT_TRUE(daemon.WaitUntilSignalsHandled()) << daemon.Trace();
    // Opening the writing end succeeds only once the daemon has the pipe open for reading.
    int nWriter = -1;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while ((nWriter = open(sPipe.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) < 0 && errno == ENXIO &&
           std::chrono::steady_clock::now() < deadline && daemon.IsRunning()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_GE(nWriter, 0) << "the start never read the machine identity\n" << daemon.Trace();
    daemon.Signal(SIGTERM);
    // End of file: the start goes on (with the built-in key) and finds the quit request.
    close(nWriter);
    EXPECT_EQ(daemon.WaitExit(std::chrono::seconds(10)), 0) << daemon.Trace();
}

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
