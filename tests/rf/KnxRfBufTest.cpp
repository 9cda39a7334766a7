// The RF receive ring: capacity, refused overrun and underrun, order across the wrap, the
// look-back to recent frames, the wake-up of the main loop, and a hand-over between threads.
#include "FwkPwrMgm.h"
#include "KnxMsg.h"
#include "KnxRfBuf.h"
#include "KnxRfLl.h"
#include "support/TraceCapture.h"

#include <gtest/gtest.h>

#include <sched.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

namespace {

constexpr std::size_t g_cnSlot = KNXMSG_SIZE;

class KnxRfBufTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(KnxRfBuf_Init());
        m_pBase = KnxRfBuf_GetInQBegin();
        m_trace.Take();
    }
    void TearDown() override { KnxRfBuf_Init(); }

    // Writes a frame whose bytes all derive from nTag into the write slot and commits it, as
    // the receive handler does.
    static void Commit(std::uint8_t nTag)
    {
        std::uint8_t* pSlot = KnxRfBuf_GetInQEnd();
        pSlot[0] = static_cast<std::uint8_t>(10 + nTag % 60);
        for (std::size_t i = 1; i < g_cnSlot; ++i) {
            pSlot[i] = static_cast<std::uint8_t>(nTag + i);
        }
        KnxRfBuf_IncInQueue();
    }
    static bool IsFrame(const std::uint8_t* pMsg, std::uint8_t nTag)
    {
        if (pMsg[0] != 10 + nTag % 60) {
            return false;
        }
        for (std::size_t i = 1; i < g_cnSlot; ++i) {
            if (pMsg[i] != static_cast<std::uint8_t>(nTag + i)) {
                return false;
            }
        }
        return true;
    }
    std::uint8_t* Slot(std::size_t nIndex) const { return m_pBase + nIndex * g_cnSlot; }

    std::uint8_t* m_pBase = nullptr;
    TraceCapture m_trace;
};

TEST_F(KnxRfBufTest, StartsEmptyAndConsistent)
{
    EXPECT_TRUE(KnxRfBuf_HaveFreeIn());
    EXPECT_FALSE(KnxRfBuf_HaveInTel());
    EXPECT_EQ(KnxRfBuf_GetInQCount(), 0);
    EXPECT_EQ(KnxRfBuf_GetInQEnd(), KnxRfBuf_GetInQBegin());
    EXPECT_TRUE(KnxRfBuf_CheckBuffer());
    EXPECT_EQ(m_trace.Take(), "");
}

TEST_F(KnxRfBufTest, ThreeCommitsFillTheRing)
{
    for (std::uint8_t n = 1; n <= 3; ++n) {
        EXPECT_TRUE(KnxRfBuf_HaveFreeIn()) << "before commit " << int(n);
        Commit(n);
        EXPECT_TRUE(KnxRfBuf_HaveInTel());
        EXPECT_EQ(KnxRfBuf_GetInQCount(), n);
    }
    EXPECT_FALSE(KnxRfBuf_HaveFreeIn());
    EXPECT_EQ(KnxRfBuf_GetInQEnd(), KnxRfBuf_GetInQBegin());
    EXPECT_EQ(KnxRfBuf_GetInQBegin(), Slot(0));
    EXPECT_EQ(m_trace.Take(), "");
    EXPECT_TRUE(KnxRfBuf_CheckBuffer());
    EXPECT_EQ(m_trace.Take(), "KnxRfBuf_CheckBuffer(): In buffer full\n");
}

TEST_F(KnxRfBufTest, OverrunAndUnderrunAreRefused)
{
    // Underrun on the empty ring: reported, nothing moves.
    KnxRfBuf_DecInQueue();
    EXPECT_EQ(m_trace.Take(), "Fatal Error: In buffer underrun!\n");
    EXPECT_EQ(KnxRfBuf_GetInQCount(), 0);
    EXPECT_EQ(KnxRfBuf_GetInQBegin(), Slot(0));
    EXPECT_EQ(KnxRfBuf_GetInQEnd(), Slot(0));

    // Overrun on the full ring: reported with the check's verdict, nothing moves or is lost.
    Commit(1);
    Commit(2);
    Commit(3);
    KnxRfBuf_IncInQueue();
    EXPECT_EQ(m_trace.Take(), "Fatal Error: In buffer overrun!\nKnxRfBuf_CheckBuffer(): In buffer full\n");
    EXPECT_EQ(KnxRfBuf_GetInQCount(), 3);
    EXPECT_EQ(KnxRfBuf_GetInQBegin(), Slot(0));
    EXPECT_EQ(KnxRfBuf_GetInQEnd(), Slot(0));
    std::array<std::uint8_t, g_cnSlot> pMsg{};
    for (std::uint8_t n = 1; n <= 3; ++n) {
        ASSERT_TRUE(KnxRfLl_Read(pMsg.data()));
        EXPECT_TRUE(IsFrame(pMsg.data(), n)) << "frame " << int(n);
    }
    EXPECT_FALSE(KnxRfLl_Read(pMsg.data()));
    EXPECT_EQ(m_trace.Take(), "");
}

TEST_F(KnxRfBufTest, FramesAreReadInCommitOrderAcrossTheWrap)
{
    // Commits and reads interleaved so that both positions pass slot 2 -> 0 twice; each step
    // names the slot the frame must occupy.
    struct Step {
        bool bCommit;
        std::uint8_t nTag;
        std::size_t nSlot;
    };
    const Step steps[] = {
        {true, 1, 0},  {true, 2, 1},  {false, 1, 0}, {true, 3, 2},  {true, 4, 0},  {false, 2, 1},
        {false, 3, 2}, {true, 5, 1},  {false, 4, 0}, {true, 6, 2},  {true, 7, 0},  {false, 5, 1},
        {false, 6, 2}, {false, 7, 0},
    };
    std::array<std::uint8_t, g_cnSlot> pMsg{};
    for (const Step& s : steps) {
        if (s.bCommit) {
            ASSERT_EQ(KnxRfBuf_GetInQEnd(), Slot(s.nSlot)) << "commit " << int(s.nTag);
            Commit(s.nTag);
        } else {
            ASSERT_EQ(KnxRfBuf_GetInQBegin(), Slot(s.nSlot)) << "read " << int(s.nTag);
            ASSERT_TRUE(KnxRfLl_Read(pMsg.data()));
            EXPECT_TRUE(IsFrame(pMsg.data(), s.nTag)) << "read " << int(s.nTag);
        }
        EXPECT_TRUE(KnxRfBuf_CheckBuffer());
        EXPECT_EQ(m_trace.Take(), KnxRfBuf_GetInQCount() == 3 ? "KnxRfBuf_CheckBuffer(): In buffer full\n" : "");
    }
    EXPECT_FALSE(KnxRfBuf_HaveInTel());
    EXPECT_TRUE(KnxRfLl_IsIdle());
}

TEST_F(KnxRfBufTest, LastReceivedStepsBackFromTheWritePosition)
{
    Commit(1);
    EXPECT_EQ(KnxRfBuf_GetLastReceived(1), Slot(0));
    EXPECT_EQ(KnxRfBuf_GetLastReceived(2), Slot(2)) << "steps back over the wrap";
    Commit(2);
    Commit(3);
    const std::pair<std::uint8_t, std::size_t> cases[] = {{1, 2}, {2, 1}, {3, 0}, {4, 2}, {0, 0}};
    for (const auto& [nCount, nSlot] : cases) {
        EXPECT_EQ(KnxRfBuf_GetLastReceived(nCount), Slot(nSlot)) << "count " << int(nCount);
    }
    EXPECT_TRUE(IsFrame(KnxRfBuf_GetLastReceived(1), 3));
}

TEST_F(KnxRfBufTest, CommitEndsTheMainLoopsYield)
{
    ASSERT_TRUE(FwkPwrMgm_Init());
    FwkPwrMgm_EnableYield(25);
    FwkPwrMgm_Yield();  // no wait pending yet; arms the next one at 25 ms
    ASSERT_EQ(FwkPwrMgm_GetNextYieldMsForTest(), 25u);
    Commit(1);
    EXPECT_EQ(FwkPwrMgm_GetNextYieldMsForTest(), 0u);
    FwkPwrMgm_DisableYield();
}

TEST_F(KnxRfBufTest, InitEmptiesAFilledRing)
{
    Commit(1);
    Commit(2);
    ASSERT_TRUE(KnxRfBuf_Init());
    EXPECT_EQ(KnxRfBuf_GetInQCount(), 0);
    EXPECT_EQ(KnxRfBuf_GetInQBegin(), Slot(0));
    EXPECT_EQ(KnxRfBuf_GetInQEnd(), Slot(0));
    EXPECT_TRUE(KnxRfBuf_CheckBuffer());
}

// A writer thread that waits for room as the receive handler does, and the main thread
// reading: every frame arrives once, whole and in order.
TEST_F(KnxRfBufTest, HandsFramesOverBetweenThreadsIntact)
{
    constexpr int g_cnFrames = 2000;
    std::atomic<bool> bWanted{true};
    std::thread producer([&bWanted] {
        for (int n = 0; n < g_cnFrames && KnxRfBuf_WaitForFreeIn(bWanted); ++n) {
            Commit(static_cast<std::uint8_t>(n));
        }
    });
    std::array<std::uint8_t, g_cnSlot> pMsg{};
    int nReceived = 0;
    bool bIntact = true;
    const auto tDeadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (nReceived < g_cnFrames && std::chrono::steady_clock::now() < tDeadline) {
        if (!KnxRfLl_Read(pMsg.data())) {
            sched_yield();
            continue;
        }
        bIntact = bIntact && IsFrame(pMsg.data(), static_cast<std::uint8_t>(nReceived));
        ++nReceived;
    }
    bWanted = false;
    KnxRfBuf_WakeWaiters();
    producer.join();
    EXPECT_EQ(nReceived, g_cnFrames);
    EXPECT_TRUE(bIntact);
    EXPECT_FALSE(KnxRfBuf_HaveInTel());
    EXPECT_TRUE(KnxRfBuf_CheckBuffer());
}

}  // namespace
