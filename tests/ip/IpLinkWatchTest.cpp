// The IP stack follows its interface through the kernel's rtnetlink reports: the first read
// in the first pass, then one per reported change, and no periodic wake-up in between. The
// fallback poll (netlink unavailable) is covered with the KNXnet/IP server tests.
#include "FwkArgs.h"
#include "FwkPwrMgm.h"
#include "FwkTm.h"
#include "IpStack.h"
#include "KnxMem.h"
#include "KnxRam.h"
#include "PfiIpSock.h"
#include "PfiNetlink.h"
#include "PfiTm.h"
#include "mem/MemTestDir.h"
#include "support/IdleLoop.h"
#include "support/LoopbackNet.h"
#include "support/TraceCapture.h"

#include <gtest/gtest.h>

#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>

namespace {

constexpr std::uint32_t g_cnIdleYieldMs = 600001;

// Passes of the IP stack until fnDone holds, for at most five seconds of real time (the
// kernel's report arrives on the watch thread); the test clock does not move meanwhile.
bool PassUntil(const std::function<bool()>& fnDone)
{
    const auto tDeadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < tDeadline) {
        IpStack_Process();
        if (fnDone()) {
            return true;
        }
        poll(nullptr, 0, 1);
    }
    return false;
}

bool SetLoUp(bool bUp)
{
    const int nSocket = socket(AF_INET, SOCK_DGRAM, 0);
    ifreq sRequest{};
    std::strcpy(sRequest.ifr_name, "lo");
    bool bDone = ioctl(nSocket, SIOCGIFFLAGS, &sRequest) == 0;
    sRequest.ifr_flags = static_cast<short>(bUp ? (sRequest.ifr_flags | IFF_UP) : (sRequest.ifr_flags & ~IFF_UP));
    bDone = bDone && ioctl(nSocket, SIOCSIFFLAGS, &sRequest) == 0;
    close(nSocket);
    return bDone;
}

// In a network namespace of its own, where lo starts down: the stack sees it down at the
// start, sleeps without a poll, and sees it come up and go down again as the kernel reports
// it, with the test clock standing still. Runs in a child process; 77: not allowed here.
int FollowsLoInChild()
{
    PfiNetlink_ForgetAfterForkForTest();
    if (unshare(CLONE_NEWNET) != 0) {
        return 77;
    }
    MemTestDir dir;
    PfiTm_UseManualClockForTest(0xFFFFFFF0u);
    FwkTm_Init();
    KnxRam_Close();
    if (!KnxMem_Init()) {
        return 3;
    }
    CommandLine args{"vardod", "interface", "lo"};
    FwkArgs_Init(args.Argc(), args.Argv());
    IpStack_Init();
    if (!PfiNetlink_IsWatching()) {
        return 4;
    }
    const ConsultOnly consult{"the IP stack"};
    FwkPwrMgm_EnableYield(g_cnIdleYieldMs);
    FwkPwrMgm_TakeNextYieldMsForTest();
    IpStack_Process();  // the first read, at once
    if (IpStack_GetLinkState()) {
        return 5;
    }
    if (FwkPwrMgm_TakeNextYieldMsForTest() != g_cnIdleYieldMs) {
        return 6;  // woke for a poll
    }
    if (!SetLoUp(true)) {
        return 77;
    }
    if (!PassUntil([] { return IpStack_GetLinkState(); })) {
        return 7;
    }
    const std::uint8_t pLoopback[4] = {127, 0, 0, 1};
    std::uint8_t pAddr[4] = {};
    IpStack_GetDeviceIpAddr(pAddr);
    if (std::memcmp(pAddr, pLoopback, 4) != 0) {
        return 8;
    }
    if (!SetLoUp(false) || !PassUntil([] { return !IpStack_GetLinkState(); })) {
        return 9;
    }
    FwkPwrMgm_DisableYield();
    PfiIpSock_CloseSockets();
    PfiNetlink_Close();
    return 0;
}

TEST(IpLinkWatch, FollowsTheInterfaceAsTheKernelReportsIt)
{
    const int nStatus = RunInForkedChild(FollowsLoInChild);
    if (nStatus == 77) {
        GTEST_SKIP() << "no private network namespace allowed here";
    }
    EXPECT_EQ(nStatus, 0);
}

class IpLinkWatchTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        PfiTm_UseManualClockForTest(0xFFFFFFF0u);
        FwkTm_Init();
        KnxRam_Close();
        ASSERT_TRUE(KnxMem_Init());
        FwkArgs_Init(m_args.Argc(), m_args.Argv());
    }
    void TearDown() override
    {
        FwkPwrMgm_DisableYield();
        FwkPwrMgm_TakeNextYieldMsForTest();
        PfiIpSock_CloseSockets();
        PfiNetlink_Close();
        PfiNetlink_SetUnavailableForTest(false);
        KnxRam_Close();
        FwkArgs_Init(0, nullptr);
        PfiTm_UseRealClockForTest();
    }
    MemTestDir m_dir;
    CommandLine m_args{"vardod", "interface", "lo"};
    TraceCapture m_trace;
};

// The first pass reads the interface, so the KNXnet/IP sockets open with the start rather than
// a second later; with the watch running, an idle loop then sleeps as long as it is allowed.
TEST_F(IpLinkWatchTest, FirstPassReadsTheLinkAndTheIdleLoopThenSleeps)
{
    ASSERT_TRUE(IpStack_Init());
    if (!PfiNetlink_IsWatching()) {
        GTEST_SKIP() << "no rtnetlink socket here";
    }
    const ConsultOnly consult{"the IP stack"};
    FwkPwrMgm_EnableYield(g_cnIdleYieldMs);
    FwkPwrMgm_TakeNextYieldMsForTest();
    IpStack_Process();
    EXPECT_TRUE(IpStack_GetLinkState());
    EXPECT_EQ(FwkPwrMgm_TakeNextYieldMsForTest(), g_cnIdleYieldMs);
    PfiTm_AdvanceMsForTest(5000);
    IpStack_Process();
    EXPECT_EQ(FwkPwrMgm_TakeNextYieldMsForTest(), g_cnIdleYieldMs);
}

// Where netlink is unavailable the first pass still reads the link at once, and the loop then
// wakes for the poll a second later.
TEST_F(IpLinkWatchTest, WithoutNetlinkTheFirstPassReadsTheLinkAndThePollFollows)
{
    PfiNetlink_SetUnavailableForTest(true);
    ASSERT_TRUE(IpStack_Init());
    EXPECT_FALSE(PfiNetlink_IsWatching());
    const ConsultOnly consult{"the IP stack"};
    FwkPwrMgm_EnableYield(g_cnIdleYieldMs);
    FwkPwrMgm_TakeNextYieldMsForTest();
    IpStack_Process();
    EXPECT_TRUE(IpStack_GetLinkState());
    EXPECT_EQ(FwkPwrMgm_TakeNextYieldMsForTest(), 1000u);
}

// A reported change ends the main loop's wait and is taken exactly once.
TEST_F(IpLinkWatchTest, AChangeIsTakenOnce)
{
    ASSERT_TRUE(IpStack_Init());
    IpStack_Process();
    EXPECT_FALSE(PfiNetlink_TakeChange());
    PfiNetlink_InjectChangeForTest();
    EXPECT_TRUE(PfiNetlink_TakeChange());
    EXPECT_FALSE(PfiNetlink_TakeChange());
}

}  // namespace
