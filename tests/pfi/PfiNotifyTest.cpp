// Readiness and watchdog notifications against a notification socket the test owns, with the
// test clock: READY=1 once, WATCHDOG=1 every half interval while the loop runs, nothing while
// it does not.
#include "FwkPwrMgm.h"
#include "FwkTm.h"
#include "PfiNotify.h"
#include "PfiTm.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace {

// Binds a datagram socket in a fresh temporary directory and points NOTIFY_SOCKET at it, so
// whatever PfiNotify sends arrives here for Received to drain. The manual clock and the yield
// hooks let each test step time and read the idle loop's next wait.
class PfiNotifyTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Without the library PfiNotify has nothing to send, so every test here is skipped.
        if (!PfiNotify_IsBuiltIn()) {
            GTEST_SKIP() << "built without libsystemd";
        }
        char sTemplate[] = "/tmp/vardo-notify-XXXXXX";
        m_sDir = mkdtemp(sTemplate);
        m_sPath = m_sDir + "/notify";
        m_nSocket = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un sAddr{};
        sAddr.sun_family = AF_UNIX;
        // Copies at most one byte less than sun_path holds, so the zeroed struct keeps a
        // terminator.
        m_sPath.copy(sAddr.sun_path, sizeof sAddr.sun_path - 1);
        ASSERT_EQ(bind(m_nSocket, reinterpret_cast<sockaddr*>(&sAddr), sizeof sAddr), 0);
        setenv("NOTIFY_SOCKET", m_sPath.c_str(), 1);
        // libsystemd takes WATCHDOG_USEC only when WATCHDOG_PID is unset or names this process, so
        // a leftover value could turn the watchdog off.
        unsetenv("WATCHDOG_PID");
        // The start lies 16 below the 32-bit wrap, so the advances in the tests carry the clock
        // across it.
        PfiTm_UseManualClockForTest(0xFFFFFFF0u);
        FwkTm_Init();
        PfiNotify_ResetForTest();
        FwkPwrMgm_EnableYield(g_cnIdleYieldMs);
        // Discards the wait that enabling the yield left, so the first check sees only what the
        // notifier asks for.
        FwkPwrMgm_TakeNextYieldMsForTest();
    }
    void TearDown() override
    {
        FwkPwrMgm_DisableYield();
        FwkPwrMgm_TakeNextYieldMsForTest();
        unsetenv("NOTIFY_SOCKET");
        unsetenv("WATCHDOG_USEC");
        PfiNotify_ResetForTest();
        PfiTm_UseRealClockForTest();
        // SetUp may stop before the socket exists; in that case there is nothing to close or
        // remove.
        if (m_nSocket >= 0) {
            close(m_nSocket);
            unlink(m_sPath.c_str());
            rmdir(m_sDir.c_str());
        }
    }
    // Every notification sent so far; the sender's sendmsg has queued them by the time it returns.
    std::vector<std::string> Received()
    {
        std::vector<std::string> out;
        char aBuffer[256];
        ssize_t n = 0;
        // MSG_DONTWAIT ends the loop at the first empty read instead of blocking; each datagram
        // becomes one string.
        while ((n = recv(m_nSocket, aBuffer, sizeof aBuffer, MSG_DONTWAIT)) > 0) {
            out.emplace_back(aBuffer, static_cast<std::size_t>(n));
        }
        return out;
    }
    // None of the tests' half intervals equals this value, so reading it back means no watchdog
    // wake was asked for.
    static constexpr std::uint32_t g_cnIdleYieldMs = 600001;
    std::string m_sDir;
    std::string m_sPath;
    int m_nSocket = -1;
};

using Lines = std::vector<std::string>;

TEST_F(PfiNotifyTest, ReadyOnceThenWatchdogEveryHalfIntervalWhileTheLoopRuns)
{
    // 1000000 µs is a 1 s watchdog, so a ping is due every 500 ms.
    setenv("WATCHDOG_USEC", "1000000", 1);
    PfiNotify_Watchdog();
    EXPECT_EQ(Received(), Lines{}) << "nothing before the start is done";
    PfiNotify_Ready();
    // A second readiness call sends nothing more.
    PfiNotify_Ready();
    EXPECT_EQ(Received(), Lines{"READY=1"});
    PfiNotify_Watchdog();
    EXPECT_EQ(Received(), Lines{});
    // With readiness sent and a watchdog set, the pass asks the idle loop to wake again after half
    // the interval.
    EXPECT_EQ(FwkPwrMgm_TakeNextYieldMsForTest(), 500u) << "the idle loop wakes for the next one";
    // 499 ms is one short of the half interval, and the 1 ms that follows reaches it.
    PfiTm_AdvanceMsForTest(499);
    PfiNotify_Watchdog();
    EXPECT_EQ(Received(), Lines{});
    PfiTm_AdvanceMsForTest(1);
    PfiNotify_Watchdog();
    EXPECT_EQ(Received(), Lines{"WATCHDOG=1"});
    // A stuck loop makes no passes: however long, nothing is sent; the next pass sends one.
    PfiTm_AdvanceMsForTest(10000);
    EXPECT_EQ(Received(), Lines{});
    PfiNotify_Watchdog();
    PfiNotify_Watchdog();
    EXPECT_EQ(Received(), Lines{"WATCHDOG=1"});
    PfiNotify_Stopping();
    EXPECT_EQ(Received(), Lines{"STOPPING=1"});
}

TEST_F(PfiNotifyTest, WithoutAWatchdogOnlyReadinessIsSentAndTheLoopSleeps)
{
    unsetenv("WATCHDOG_USEC");
    PfiNotify_Ready();
    for (int i = 0; i < 3; ++i) {
        PfiTm_AdvanceMsForTest(100000);
        PfiNotify_Watchdog();
    }
    EXPECT_EQ(Received(), Lines{"READY=1"});
    // Without WATCHDOG_USEC the idle wait stays as enabled in SetUp.
    EXPECT_EQ(FwkPwrMgm_TakeNextYieldMsForTest(), g_cnIdleYieldMs);
}

}  // namespace
