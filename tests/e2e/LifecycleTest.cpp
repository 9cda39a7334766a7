#include "Daemon.h"
#include "support/LoopbackNet.h"
#include "support/Shell.h"

#include <gmock/gmock.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <algorithm>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <regex>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

class QuitSignalTest : public ::testing::TestWithParam<int> {};

TEST_P(QuitSignalTest, EndsTheDaemonWithStatusZero)
{
    Daemon daemon;
    ASSERT_TRUE(daemon.WaitUntilSignalsHandled()) << daemon.Trace();
    daemon.Signal(GetParam());
    EXPECT_EQ(daemon.WaitExit(), 0) << daemon.Trace();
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

// A first start on a simulated stick says who the device is and where it listens, in this
// order, and an orderly stop adds nothing that reads as an error.
TEST(DaemonLifecycle, StartSummaryAndQuietStop)
{
    // Alone on its loopback: a daemon of a test running beside it must not hold port 3671.
    const int nNamespace = EnterLoopbackOnlyNamespace();
    if (nNamespace == 77) {
        GTEST_SKIP() << "no private network namespace allowed here";
    }
    ASSERT_EQ(nNamespace, 0);
    Daemon daemon;
    ASSERT_TRUE(daemon.WaitForTrace("vardod: working directory")) << daemon.Trace();
    ASSERT_TRUE(daemon.WaitUntilSignalsHandled());
    daemon.Signal(SIGINT);
    ASSERT_EQ(daemon.WaitExit(), 0) << daemon.Trace();
    const std::string sDir = std::filesystem::canonical(daemon.WorkDir()).string();
    const std::regex summary("vardod: individual address 15\\.15\\.255, serial number 00FA:00000001\n"
                             "vardod: stick simulated, USB 1209:4b52\n"
                             "vardod: KNXnet/IP 127\\.0\\.0\\.1 port 3671, interface lo\n"
                             "vardod: object server 127\\.0\\.0\\.1 port [1-9][0-9]*\n"
                             "vardod: working directory " + sDir + "\n");
    const std::string sTrace = daemon.Trace();
    EXPECT_TRUE(std::regex_search(sTrace, summary)) << sTrace;
    for (const char* sWord : {"rror", "nexpected", "ailed", "nable"}) {
        EXPECT_EQ(sTrace.find(sWord), std::string::npos) << sWord << " in\n" << sTrace;
    }
}

// Under a service manager (a notification socket of the test's own): READY=1 once the start is
// done, then WATCHDOG=1 again and again while the loop runs, and READY=1 never again.
TEST(DaemonLifecycle, TellsTheServiceManagerItIsReadyAndFeedsTheWatchdog)
{
    char sTemplate[] = "/tmp/vardo-notify-XXXXXX";
    const std::string sDir = mkdtemp(sTemplate);
    const std::string sPath = sDir + "/notify";
    const int nSocket = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un sAddr{};
    sAddr.sun_family = AF_UNIX;
    sPath.copy(sAddr.sun_path, sizeof sAddr.sun_path - 1);
    ASSERT_EQ(bind(nSocket, reinterpret_cast<sockaddr*>(&sAddr), sizeof sAddr), 0);
    setenv("NOTIFY_SOCKET", sPath.c_str(), 1);
    setenv("WATCHDOG_USEC", "200000", 1);
    Daemon daemon;
    unsetenv("NOTIFY_SOCKET");
    unsetenv("WATCHDOG_USEC");
    std::vector<std::string> messages;
    int nWatchdogs = 0;
    const auto tDeadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (nWatchdogs < 3 && std::chrono::steady_clock::now() < tDeadline) {
        pollfd p{nSocket, POLLIN, 0};
        if (poll(&p, 1, 100) == 1) {
            char aBuffer[256];
            const ssize_t n = recv(nSocket, aBuffer, sizeof aBuffer, 0);
            if (n > 0) {
                messages.emplace_back(aBuffer, static_cast<std::size_t>(n));
                nWatchdogs += messages.back() == "WATCHDOG=1" ? 1 : 0;
            }
        }
    }
    daemon.Signal(SIGTERM);
    EXPECT_EQ(daemon.WaitExit(), 0) << daemon.Trace();
    close(nSocket);
    std::filesystem::remove_all(sDir);
    ASSERT_FALSE(messages.empty()) << daemon.Trace();
    EXPECT_EQ(messages.front(), "READY=1");
    EXPECT_EQ(std::count(messages.begin(), messages.end(), "READY=1"), 1);
    EXPECT_EQ(nWatchdogs, 3) << daemon.Trace();
    EXPECT_TRUE(daemon.Trace().find("vardod: working directory") != std::string::npos);
}

// The listening TCP sockets of the namespace, as "address:port" in hexadecimal, from /proc.
std::vector<std::string> ListeningTcp()
{
    std::ifstream table("/proc/net/tcp");
    std::string sLine;
    std::vector<std::string> listening;
    std::getline(table, sLine);
    while (std::getline(table, sLine)) {
        std::istringstream fields(sLine);
        std::string sSlot, sLocal, sRemote, sState;
        fields >> sSlot >> sLocal >> sRemote >> sState;
        if (sState == "0A") {
            listening.push_back(sLocal);
        }
    }
    return listening;
}

bool InOwnNamespace()
{
    static const int s_nNamespace = EnterLoopbackOnlyNamespace();
    return s_nNamespace == 0;
}

// --help and --version answer on standard output and end at once: nothing is started and no
// image is written into the working directory.
TEST(DaemonCommandLine, HelpAndVersionStartNothing)
{
    char sTemplate[] = "/tmp/vardo-help-XXXXXX";
    const std::string sDir = mkdtemp(sTemplate);
    const std::string sRun = "cd " + sDir + " && VARDO_RFSIM=" + sDir + " " + VARDOD_PATH;
    EXPECT_EQ(Shell(sRun + " --help 2>/dev/null; echo status $?").substr(0, 14), "usage: vardod ");
    EXPECT_THAT(Shell(sRun + " --help 2>&1 >/dev/null; echo status $?"), ::testing::EndsWith("status 0\n"));
    EXPECT_THAT(Shell(sRun + " --version 2>&1; echo status $?"),
                ::testing::MatchesRegex("vardod [0-9][^ \n]*\nstatus 0\n"));
    EXPECT_TRUE(std::filesystem::is_empty(sDir));
    std::filesystem::remove_all(sDir);
}

// Mistyped keys are named, and without a usable interface key the daemon takes the default
// route's interface or lo (here, alone on loopback: lo), never every address.
TEST(DaemonCommandLine, TyposAreWarnedAndNothingListensOnAnyAddress)
{
    if (!InOwnNamespace()) {
        GTEST_SKIP() << "no private network namespace allowed here";
    }
    Daemon daemon({"interfce", "lo", "interface"});
    ASSERT_TRUE(daemon.WaitForTrace("vardod: working directory")) << daemon.Trace();
    const std::string sTrace = daemon.Trace();
    EXPECT_THAT(sTrace, ::testing::HasSubstr("Warning: ignored unknown key 'interfce'\n"));
    EXPECT_THAT(sTrace, ::testing::HasSubstr("Warning: key 'interface' without a network interface name ignored\n"));
    EXPECT_THAT(sTrace, ::testing::HasSubstr("vardod: KNXnet/IP 127.0.0.1 port 3671, interface lo\n"));
    EXPECT_THAT(sTrace, ::testing::HasSubstr("vardod: object server 127.0.0.1 port "));
    const std::vector<std::string> listening = ListeningTcp();
    EXPECT_EQ(listening.size(), 2u) << sTrace;
    for (const std::string& sLocal : listening) {
        EXPECT_EQ(sLocal.substr(0, 9), "0100007F:") << "listens beyond loopback";
    }
}

// A second daemon on the same ports, and an interface that does not exist: the summary names
// what is not served and why, and nothing claims otherwise.
TEST(DaemonCommandLine, SummaryNamesWhatIsNotServed)
{
    if (!InOwnNamespace()) {
        GTEST_SKIP() << "no private network namespace allowed here";
    }
    Daemon first;
    ASSERT_TRUE(first.WaitForTrace("vardod: working directory")) << first.Trace();
    Daemon second;
    ASSERT_TRUE(second.WaitForTrace("vardod: working directory")) << second.Trace();
    EXPECT_THAT(second.Trace(), ::testing::HasSubstr("vardod: Error: KNXnet/IP not served: port 3671: "));
    EXPECT_THAT(second.Trace(), ::testing::HasSubstr("vardod: Error: object server not served: port 12004: "));
    EXPECT_THAT(second.Trace(), ::testing::Not(::testing::HasSubstr("vardod: KNXnet/IP 127")));
    Daemon missing({"interface", "nosuch0"});
    ASSERT_TRUE(missing.WaitForTrace("vardod: working directory")) << missing.Trace();
    const std::string sTrace = missing.Trace();
    EXPECT_THAT(sTrace, ::testing::HasSubstr("Error: interface nosuch0 not found\n"));
    EXPECT_THAT(sTrace, ::testing::HasSubstr("vardod: Error: KNXnet/IP not served: interface nosuch0 not found\n"));
    EXPECT_THAT(sTrace, ::testing::HasSubstr("vardod: Error: object server not served: interface nosuch0 not found\n"));
    EXPECT_THAT(sTrace, ::testing::Not(::testing::HasSubstr("IP_MULTICAST_IF")));
}

// Without a stick the daemon ends with status 89 and says what to do.
TEST(DaemonCommandLine, NoStickSaysWhatToDo)
{
    char sTemplate[] = "/tmp/vardo-nostick-XXXXXX";
    const std::string sEmptyMedium = mkdtemp(sTemplate);
    Daemon daemon({}, nullptr, sEmptyMedium);
    EXPECT_EQ(daemon.WaitExit(std::chrono::seconds(20)), 89) << daemon.Trace();
    EXPECT_THAT(daemon.Trace(), ::testing::HasSubstr("Fatal Error: no KNX USB stick: plug in a KNX RF USB stick"));
    EXPECT_THAT(daemon.Trace(), ::testing::HasSubstr("start vardo-rfsim and name its directory in VARDO_RFSIM"));
    std::filesystem::remove_all(sEmptyMedium);
}

}  // namespace
