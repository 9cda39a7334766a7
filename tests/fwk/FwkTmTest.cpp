/*
 * Checks the framework clock against a manual test clock. Millisecond deadlines are compared
 * across the 32-bit wrap, using several start values. Seconds are counted from a separate base,
 * ticks are 16-bit, and the test also covers the per-millisecond callback, the cycle counter and
 * the per-pass snapshot. Each test sets the clock first, then calls FwkTm_Init, and puts the real
 * clock back at its end.
 */
#include "FwkTm.h"
#include "PfiTm.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

// The parameter is the starting millisecond count. 0xFFFFFFF0 and 0xFFFFFFFF put every deadline
// below either just before the wrap or right at it.
class FwkTmTest : public ::testing::TestWithParam<std::uint32_t> {
protected:
    void SetUp() override
    {
        PfiTm_UseManualClockForTest(GetParam());
        FwkTm_Init();
    }
    // Restoring the real clock keeps later suites off the manual clock.
    void TearDown() override { PfiTm_UseRealClockForTest(); }
};

TEST_P(FwkTmTest, DeadlineExpiresExactlyWhenReached)
{
    // A deadline equal to now already counts as expired.
    EXPECT_TRUE(FwkTm_IsExpiredMs(FwkTm_GetTimeMs()));
    const std::uint32_t nDeadline = FwkTm_GetTimeMs() + 10;
    for (int i = 0; i < 10; ++i) {
        EXPECT_FALSE(FwkTm_IsExpiredMs(nDeadline)) << "after " << i << " ms";
        PfiTm_AdvanceMsForTest(1);
    }
    EXPECT_TRUE(FwkTm_IsExpiredMs(nDeadline));
    // The deadline is now 10 + 0x7FFFFFFE = 2^31 - 1 ms past. Together with
    // FarFutureDeadlineIsPending, the expired window runs from 0 to 2^31 - 1 ms past.
    PfiTm_AdvanceMsForTest(0x7FFFFFFF - 1);
    EXPECT_TRUE(FwkTm_IsExpiredMs(nDeadline)) << "2^31 - 1 ms past is still expired";
}

TEST_P(FwkTmTest, DelayCountsAcrossTheWrap)
{
    const std::uint32_t nStamp = FwkTm_GetTimeMs();
    PfiTm_AdvanceMsForTest(25);
    // The difference is unsigned. From 0xFFFFFFF0, 25 ms later the time reads 9, yet the delay is
    // still 25.
    EXPECT_EQ(FwkTm_GetDelayMs(nStamp), 25u);
    EXPECT_EQ(FwkTm_GetTimeMs(), static_cast<std::uint32_t>(GetParam() + 25));
}

TEST_P(FwkTmTest, FarFutureDeadlineIsPending)
{
    // A deadline exactly half the range ahead is treated as future, not past.
    EXPECT_FALSE(FwkTm_IsExpiredMs(FwkTm_GetTimeMs() + 0x80000000u)) << "2^31 ahead counts as pending";
    EXPECT_FALSE(FwkTm_IsExpiredMs(FwkTm_GetTimeMs() + 1));
}

TEST_P(FwkTmTest, TimeLeftUntilAMillisecondDeadline)
{
    const std::uint32_t nNow = FwkTm_GetTimeMs();
    struct Case {
        std::uint32_t nDeadline;
        std::uint32_t nLeft;
    };
    // Deadlines already past give 0. The half-range deadline gives its full 0x80000000, which
    // agrees with it being pending.
    for (const Case& c : {Case{nNow + 1000, 1000}, Case{nNow + 1, 1}, Case{nNow, 0}, Case{nNow - 1, 0},
                          Case{nNow - 0x7FFFFFFF, 0}, Case{nNow + 0x80000000u, 0x80000000u}}) {
        EXPECT_EQ(FwkTm_GetMsUntilMs(c.nDeadline), c.nLeft) << "deadline " << c.nDeadline - nNow << " ms ahead";
    }
    const std::uint32_t nDeadline = nNow + 40;
    PfiTm_AdvanceMsForTest(25);
    // With a deadline 40 ms ahead and 25 ms gone, 15 ms are left.
    EXPECT_EQ(FwkTm_GetMsUntilMs(nDeadline), 15u);
}

INSTANTIATE_TEST_SUITE_P(Starts, FwkTmTest, ::testing::Values(0u, 1000u, 0xFFFFFFF0u, 0xFFFFFFFFu));

TEST(FwkTmSeconds, AdvanceOncePerThousandCountedMilliseconds)
{
    // The second argument is the seconds base, so with 0 ms counted the seconds read 1000.
    PfiTm_UseManualClockForTest(0, 1000);
    FwkTm_Init();
    const std::uint32_t nStart = FwkTm_GetTimeSec();
    EXPECT_EQ(nStart, 1000u);
    PfiTm_AdvanceMsForTest(999);
    EXPECT_EQ(FwkTm_GetDelaySec(nStart), 0u);
    PfiTm_AdvanceMsForTest(1501);
    // After 999 + 1501 = 2500 ms, only the two whole seconds count.
    EXPECT_EQ(FwkTm_GetDelaySec(nStart), 2u);
    EXPECT_TRUE(FwkTm_IsExpiredSec(nStart + 2));
    EXPECT_FALSE(FwkTm_IsExpiredSec(nStart + 3));
    PfiTm_UseRealClockForTest();
}

// The loop sleeps exactly until a seconds deadline: the part of the current second counts.
TEST(FwkTmSeconds, TimeLeftUntilASecondsDeadline)
{
    struct Case {
        std::uint32_t nStartMs;
        std::uint32_t nAdvanceMs;
        std::uint32_t nSecondsAhead;  // of the seconds counter at start (0xFFFFFFF0 is 280 ms into one)
        std::uint32_t nLeft;
    };
    // For example, with start 0xFFFFFFF0 and one second ahead, 1000 - 280 = 720 ms are left. After
    // 20 ms of advance, 700 are left.
    for (const Case& c : {Case{0, 0, 3, 3000}, Case{0, 250, 3, 2750}, Case{0, 999, 1, 1}, Case{0, 1000, 1, 0},
                          Case{0, 5000, 3, 0}, Case{0xFFFFFFF0u, 0, 1, 720}, Case{0xFFFFFFF0u, 20, 1, 700}}) {
        PfiTm_UseManualClockForTest(c.nStartMs, 1000);
        FwkTm_Init();
        const std::uint32_t nDeadline = FwkTm_GetTimeSec() + c.nSecondsAhead;
        PfiTm_AdvanceMsForTest(c.nAdvanceMs);
        EXPECT_EQ(FwkTm_GetMsUntilSec(nDeadline), c.nLeft) << "start " << c.nStartMs << ", after " << c.nAdvanceMs;
        // Sleeping exactly the returned time must reach expiry, so the result never falls short of
        // the deadline.
        PfiTm_AdvanceMsForTest(FwkTm_GetMsUntilSec(nDeadline));
        EXPECT_TRUE(FwkTm_IsExpiredSec(nDeadline)) << "reached after sleeping the time left";
    }
    PfiTm_UseRealClockForTest();
}

TEST(FwkTmTicks, ExpiryWindowIsOneTo5535TicksPast)
{
    PfiTm_UseManualClockForTest(0);
    FwkTm_Init();
    // Ticks are truncated to 16 bits. On the manual clock each microsecond of advance moves them
    // by one.
    const std::uint16_t nDeadline = static_cast<std::uint16_t>(FwkTm_GetTimeTicks() + 100);
    PfiTm_AdvanceUsForTest(100);
    EXPECT_FALSE(FwkTm_IsExpiredTicks(nDeadline)) << "now equals the deadline";
    PfiTm_AdvanceUsForTest(1);
    EXPECT_TRUE(FwkTm_IsExpiredTicks(nDeadline));
    PfiTm_AdvanceUsForTest(5534);
    EXPECT_TRUE(FwkTm_IsExpiredTicks(nDeadline)) << "5535 past";
    PfiTm_AdvanceUsForTest(1);
    // At 5536 past, the wrapped difference makes the deadline read as pending again, while
    // GetDelayTicks still reports the full 5536.
    EXPECT_FALSE(FwkTm_IsExpiredTicks(nDeadline)) << "5536 past";
    EXPECT_EQ(FwkTm_GetDelayTicks(nDeadline), 5536u);
    PfiTm_UseRealClockForTest();
}

std::uint32_t g_nCallbacks = 0;
std::uint32_t g_nLastCallbackMs = 0;
// Counts the calls and keeps the last millisecond value passed in.
void CountMs(std::uint32_t nMs)
{
    ++g_nCallbacks;
    g_nLastCallbackMs = nMs;
}
void OtherCallback(std::uint32_t) {}

TEST(PfiTmAux0, CallbackRunsOncePerCountedMillisecondAndCannotBeReplaced)
{
    // Three advances from 0xFFFFFFFE reach 0xFFFFFFFF, 0 and 1. The callback sees the new count
    // each time, so the last one is 1.
    PfiTm_UseManualClockForTest(0xFFFFFFFE);
    FwkTm_Init();
    g_nCallbacks = 0;
    ASSERT_TRUE(PfiTm_SetFncMsAux0Timer(CountMs));
    EXPECT_TRUE(PfiTm_SetFncMsAux0Timer(CountMs)) << "the same callback again is fine";
    PfiTm_AdvanceMsForTest(3);
    EXPECT_EQ(g_nCallbacks, 3u) << "merged expiries are made up";
    EXPECT_EQ(g_nLastCallbackMs, 1u);
    // Once a callback is set, a different one or nullptr is refused.
    EXPECT_FALSE(PfiTm_SetFncMsAux0Timer(OtherCallback));
    EXPECT_FALSE(PfiTm_SetFncMsAux0Timer(nullptr));
    PfiTm_UseRealClockForTest();
}

TEST(FwkTmCycle, CountWrapsAt16BitsAndMeasuresCycleTime)
{
    PfiTm_UseManualClockForTest(0);
    FwkTm_Init();
    // Every update happens at time 0, so the cycle time measured at the next update is the 7 ms
    // advanced.
    for (int i = 0; i < 65535; ++i) {
        FwkTm_UpdateCycle();
    }
    EXPECT_EQ(FwkTm_GetCycleCount(), 65535u);
    PfiTm_AdvanceMsForTest(7);
    FwkTm_UpdateCycle();
    // The 65536th update wraps the 16-bit count to 0.
    EXPECT_EQ(FwkTm_GetCycleCount(), 0u);
    EXPECT_EQ(FwkTm_GetCycleTimeMs(), 7u);
    PfiTm_UseRealClockForTest();
}

// On the real clock, a stack pass's time queries share the read at its start, on the main
// thread only, and only for the pass: the test waits for the clock itself to move on.
TEST(FwkTmPass, QueriesInAPassShareItsStartTimeOnItsOwnThread)
{
    PfiTm_UseRealClockForTest();
    FwkTm_Init();
    std::uint32_t nPassTime = 0;
    {
        // The snapshot holds only while sPass is in scope.
        const FwkTm_Pass sPass;
        nPassTime = FwkTm_GetTimeMs();
        const std::uint32_t nSecond = FwkTm_GetTimeSec();
        // FwkTm_ReadTimeMs reads the clock itself, not the snapshot, so this spins until 3 ms of
        // real time have passed.
        while (FwkTm_ReadTimeMs() - nPassTime < 3) {
        }
        EXPECT_EQ(FwkTm_GetTimeMs(), nPassTime);
        EXPECT_EQ(FwkTm_GetDelayMs(nPassTime), 0u);
        EXPECT_FALSE(FwkTm_IsExpiredMs(nPassTime + 1));
        EXPECT_EQ(FwkTm_GetTimeSec(), nSecond);
        std::uint32_t nOtherThread = 0;
        // The join makes sure nOtherThread is written before it is compared.
        std::thread([&nOtherThread] { nOtherThread = FwkTm_GetTimeMs(); }).join();
        EXPECT_GE(nOtherThread - nPassTime, 3u) << "another thread reads the clock";
    }
    EXPECT_GE(FwkTm_GetDelayMs(nPassTime), 3u) << "after the pass the clock is read again";
}

}  // namespace
