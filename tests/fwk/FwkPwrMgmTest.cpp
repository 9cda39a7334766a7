#include "FwkPwrMgm.h"
#include "FwkTm.h"
#include "KnxPrg.h"
#include "PfiPwrMgm.h"
#include "PfiSignal.h"
#include "PfiTm.h"
#include "KnxRfLl.h"
#include "support/HandOverModel.h"
#include "support/IdleLoop.h"
#include "support/SimulatedMedium.h"
#include "support/TraceCapture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <mutex>
#include <thread>
#include <unistd.h>

namespace {

using ::testing::HasSubstr;

// The model's queues: items a registered work test sees, and items only the end of the yield
// announces (an application's hand-over); each item is its producer and number.
std::mutex m_mutexModel;
std::vector<std::pair<int, int>> m_pModelQueued[2];

bool_t ModelHasWork()
{
    std::lock_guard lock(m_mutexModel);
    return !m_pModelQueued[0].empty();
}

class FwkPwrMgmTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        PfiTm_UseManualClockForTest(0xFFFFFFF0);
        FwkTm_Init();
        FwkPwrMgm_Init();
        KnxPrg_Init();
    }
    void TearDown() override { PfiTm_UseRealClockForTest(); }
};

TEST_F(FwkPwrMgmTest, WakeUpFromAnotherThreadEndsTheWait)
{
    FwkPwrMgm_EnableYield(600000);
    FwkPwrMgm_Yield();  // loads the default; the first yield after start does not wait
    std::thread waker([] {
        while (!PfiPwrMgm_IsWaitingForTest()) {
            std::this_thread::yield();
        }
        FwkPwrMgm_EndYield();
    });
    FwkPwrMgm_Yield();
    waker.join();
    EXPECT_EQ(PfiPwrMgm_GetResumeReason(), PFI_WAKEUP_SIGNALLED);
}

// A signal handler ends a long idle wait at once, so a quit never waits for a time-out.
TEST_F(FwkPwrMgmTest, SignalEndsALongWait)
{
    PfiSignal_Init();
    std::thread sender([] {
        while (!PfiPwrMgm_IsWaitingForTest()) {
            std::this_thread::yield();
        }
        ::kill(::getpid(), SIGUSR1);
    });
    PfiPwrMgm_Yield(120000);
    sender.join();
    EXPECT_EQ(PfiPwrMgm_GetResumeReason(), PFI_WAKEUP_SIGNALLED);
    EXPECT_TRUE(PfiSignal_TakeRestartRequest());
}

TEST_F(FwkPwrMgmTest, WakeUpBeforeTheWaitIsKept)
{
    FwkPwrMgm_EnableYield(600000);
    FwkPwrMgm_Yield();
    PfiPwrMgm_EndYield();  // input queued while the loop was busy
    FwkPwrMgm_Yield();
    EXPECT_EQ(PfiPwrMgm_GetResumeReason(), PFI_WAKEUP_SIGNALLED);
}

TEST_F(FwkPwrMgmTest, WaitTimesOut)
{
    FwkPwrMgm_EnableYield(1);
    FwkPwrMgm_Yield();
    FwkPwrMgm_Yield();
    EXPECT_EQ(PfiPwrMgm_GetResumeReason(), PFI_WAKEUP_TIMEOUT);
}

TEST_F(FwkPwrMgmTest, LimitToZeroSkipsOnlyTheNextWait)
{
    FwkPwrMgm_EnableYield(25);
    FwkPwrMgm_Yield();
    EXPECT_EQ(FwkPwrMgm_GetNextYieldMsForTest(), 25u);
    FwkPwrMgm_LimitNextYieldMs(30);
    EXPECT_EQ(FwkPwrMgm_GetNextYieldMsForTest(), 25u) << "a limit above the wait changes nothing";
    FwkPwrMgm_LimitNextYieldMs(0);
    EXPECT_EQ(FwkPwrMgm_GetNextYieldMsForTest(), 0u);
    FwkPwrMgm_Yield();  // returns at once
    EXPECT_EQ(FwkPwrMgm_GetNextYieldMsForTest(), 25u);
}

TEST_F(FwkPwrMgmTest, PropertyTimeHoldsAgainstTheApplicationUntilDue)
{
    TraceCapture capture;
    FwkPwrMgm_SetTimeToSuspendMsByProp(5000);
    EXPECT_FALSE(FwkPwrMgm_SetTimeToSuspendMs(100));
    EXPECT_THAT(capture.Take(), HasSubstr("FwkPwrMgm_SetTimeToSuspendMs() Already set by prop\n"));
    PfiTm_AdvanceMsForTest(4999);
    FwkPwrMgm_Process();
    EXPECT_EQ(FwkPwrMgm_GetSuspendStateForTest(), 1u);
    EXPECT_EQ(FwkPwrMgm_GetTimeToSuspendMs(), 1u);
    PfiTm_AdvanceMsForTest(1);
    FwkPwrMgm_Process();
    EXPECT_EQ(FwkPwrMgm_GetSuspendStateForTest(), 2u);
    EXPECT_EQ(FwkPwrMgm_GetTimeToSuspendMs(), 0u);
    EXPECT_TRUE(FwkPwrMgm_SetTimeToSuspendMs(0xFFFFFFFF)) << "priority ends when the suspend is due";
    EXPECT_EQ(FwkPwrMgm_GetTimeToSuspendMs(), 0xFFFFFFFFu);
}

TEST_F(FwkPwrMgmTest, SuspendTracesAndReturnsToNoSuspend)
{
    SimulatedMedium medium;  // the resume opens the RF link again
    TraceCapture capture;
    ASSERT_TRUE(FwkPwrMgm_SetTimeToSuspendMs(0));
    FwkPwrMgm_Process();  // deadline reached: due
    FwkPwrMgm_Process();  // stack idle: suspend and resume
    EXPECT_EQ(capture.Take(),
              "FwkPwrMgm_Suspend..\nPfiPwrMgm_Suspend() not available under OS control.\n..FwkPwrMgm_Resume\n");
    EXPECT_EQ(FwkPwrMgm_GetSuspendStateForTest(), 0u);
    EXPECT_TRUE(KnxRfLl_IsOpen()) << "resumed";
    KnxRfLl_Close();
}

TEST_F(FwkPwrMgmTest, ProgrammingModeExtendsTheRemainingTime)
{
    KnxPrg_SetProgMode(true);
    PfiTm_AdvanceMsForTest(60000);
    ASSERT_TRUE(FwkPwrMgm_SetTimeToSuspendMs(1000));
    EXPECT_EQ(FwkPwrMgm_GetTimeToSuspendMs(), 180000u);
    KnxPrg_SetProgMode(false);
    EXPECT_EQ(FwkPwrMgm_GetTimeToSuspendMs(), 1000u);
}

TEST_F(FwkPwrMgmTest, RetriggerRestartsAPlannedDeadline)
{
    FwkPwrMgm_SetTimeToSuspendMsByProp(1000);
    PfiTm_AdvanceMsForTest(600);
    FwkPwrMgm_RetriggerSuspendTimer();
    EXPECT_EQ(FwkPwrMgm_GetTimeToSuspendMs(), 1000u);
    FwkPwrMgm_SetTimeToSuspendMsByProp(0xFFFFFFFF);
    FwkPwrMgm_RetriggerSuspendTimer();
    EXPECT_EQ(FwkPwrMgm_GetSuspendStateForTest(), 0u) << "nothing to retrigger once cancelled";
}

// Threads hand work over while the loop runs its passes and now and then lowers its next wait
// (as an application does): every hand-over ends the wait it meets, whether a registered work
// test sees it or not, and every item arrives once.
TEST_F(FwkPwrMgmTest, EveryHandOverEndsTheWaitItMeets)
{
    ConsultOnly only({"hand-over model"});
    FwkPwrMgm_RegisterWork({"hand-over model", ModelHasWork, nullptr});
    for (const unsigned nSeed : {1u, 7u, 42u, 2024u}) {
        HandOverModel m;
        m.nSeed = nSeed;
        std::vector<std::vector<int>> pSeen(static_cast<std::size_t>(m.nProducers),
                                            std::vector<int>(static_cast<std::size_t>(m.nItems), 0));
        m.fnHandOver = [](int p, int i, std::mt19937& random) {
            {
                std::lock_guard lock(m_mutexModel);
                m_pModelQueued[random() % 2].emplace_back(p, i);
            }
            FwkPwrMgm_EndYield();
        };
        m.fnTakeAll = [&pSeen] {
            std::vector<std::pair<int, int>> taken[2];
            {
                std::lock_guard lock(m_mutexModel);
                taken[0].swap(m_pModelQueued[0]);
                taken[1].swap(m_pModelQueued[1]);
            }
            int nCount = 0;
            for (auto& q : taken) {
                for (const auto& [p, i] : q) {
                    EXPECT_EQ(++pSeen[static_cast<std::size_t>(p)][static_cast<std::size_t>(i)], 1) << "an item came twice";
                    ++nCount;
                }
            }
            return nCount;
        };
        m.fnPass = [](std::mt19937& random) {
            if (random() % 3 == 0) {
                FwkPwrMgm_LimitNextYieldMs(2000 + random() % 2000);
            }
        };
        RunHandOverModel(m);
        for (const auto& seen : pSeen) {
            EXPECT_EQ(std::count(seen.begin(), seen.end(), 1), m.nItems) << "seed " << nSeed;
        }
    }
}

}  // namespace
