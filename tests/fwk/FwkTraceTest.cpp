#include "FwkArgs.h"
#include "FwkTrace.h"
#include "PfiTm.h"
#include "support/TraceCapture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>
#include <ctime>
#include <thread>
#include <vector>

namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;

class FwkTraceTest : public ::testing::Test {
protected:
    void Configure(std::initializer_list<const char*> words)
    {
        m_args = std::make_unique<CommandLine>(words);
        FwkArgs_Init(m_args->Argc(), m_args->Argv());
        FwkTrace_Init();
    }
    void SetUp() override { PfiTm_UseManualClockForTest(0); }
    void TearDown() override
    {
        FwkArgs_Init(0, nullptr);
        FwkTrace_Init();
        PfiTm_UseRealClockForTest();
    }

    std::unique_ptr<CommandLine> m_args;
    TraceCapture m_capture;
};

TEST_F(FwkTraceTest, MessageInTwoCallsGetsOnePrefix)
{
    Configure({"vardod", "time"});
    FwkTrace_Printf(stderr, "%s", "\tnStart = 0x");
    FwkTrace_Printf(stderr, "%08X\n", 0x1234u);
    FwkTrace_Printf(stderr, "%s", "next\n");
    EXPECT_THAT(m_capture.Take(),
                MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\\.000 0: \tnStart = 0x00001234\n"
                             "[0-9-]{10} [0-9:]{8}\\.000 0: next\n"));
}

TEST_F(FwkTraceTest, LineEndComesFromTheFormattedText)
{
    Configure({"vardod", "time"});
    FwkTrace_Printf(stderr, "%s", "one\n");    // the argument ends the line
    FwkTrace_Printf(stderr, "%c", '\n');       // so does a newline character
    FwkTrace_Printf(stderr, "%s", "");         // an empty message never does
    FwkTrace_Printf(stderr, "%s", "two\n");
    const std::string sText = m_capture.Take();
    EXPECT_THAT(sText, MatchesRegex("[^\n]* 0: one\n[^\n]* 0: \n[^\n]* 0: two\n"));
}

TEST_F(FwkTraceTest, EleventhThreadIsNumberedMinusOne)
{
    Configure({"vardod", "time"});
    // All threads stay alive until every one has traced, so no thread id is reused.
    std::atomic<int> nTurn{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 11; ++i) {
        threads.emplace_back([i, &nTurn] {
            while (nTurn.load() != i) {
                std::this_thread::yield();
            }
            FwkTrace_Printf(stderr, "t%d\n", i);
            ++nTurn;
            while (nTurn.load() != 11) {
                std::this_thread::yield();
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    const std::string sText = m_capture.Take();
    for (int i = 0; i < 10; ++i) {
        char sExpected[32];
        std::snprintf(sExpected, sizeof sExpected, " %d: t%d\n", i, i);
        EXPECT_THAT(sText, HasSubstr(sExpected));
    }
    EXPECT_THAT(sText, HasSubstr(" -1: t10\n"));
}

TEST_F(FwkTraceTest, TimeStringShowsTheTimeBase)
{
    Configure({"vardod"});
    PfiTm_UseManualClockForTest(1234, 86400 * 365);
    const std::time_t nSec = 86400 * 365;
    std::tm sLocal{};
    localtime_r(&nSec, &sLocal);
    char sExpected[32];
    std::strftime(sExpected, sizeof sExpected, "%Y-%m-%d %H:%M:%S.234", &sLocal);
    EXPECT_STREQ(FwkTrace_TimeString(), sExpected);
}

struct ColourCase {
    std::vector<const char*> words;
    bool bEscapes;
};

class FwkTraceColourTest : public FwkTraceTest, public ::testing::WithParamInterface<ColourCase> {};

TEST_P(FwkTraceColourTest, EscapesOnlyWithColor)
{
    m_args = std::make_unique<CommandLine>(GetParam().words);
    FwkArgs_Init(m_args->Argc(), m_args->Argv());
    FwkTrace_Init();
    FwkTrace_Printf(stderr, "%s", "error\n");
    FwkTrace_Printf(stdout, "%s", "info\n");
    const std::string sText = m_capture.Take();
    if (GetParam().bEscapes) {
        EXPECT_THAT(sText, HasSubstr("\033[31merror\033[0m\n"));
        EXPECT_THAT(sText, HasSubstr("\033[0minfo\033[0m\n"));
    } else {
        EXPECT_THAT(sText, Not(HasSubstr("\033")));
    }
}

INSTANTIATE_TEST_SUITE_P(Options, FwkTraceColourTest,
                         ::testing::Values(ColourCase{{"vardod"}, false}, ColourCase{{"vardod", "time"}, false},
                                           ColourCase{{"vardod", "color"}, true},
                                           ColourCase{{"vardod", "time", "color"}, true},
                                           ColourCase{{"color"}, false}),
                         [](const auto& info) { return "Case" + std::to_string(info.index); });

// Repeat limiting, on the test clock: each step traces lines or lets time pass, and the
// trace shows the exact texts that came out.
struct RepeatStep {
    std::uint32_t nAdvanceMs;
    std::vector<const char*> lines;  // traced in this order after the advance
    const char* sShown;
};
struct RepeatCase {
    const char* sName;
    std::vector<RepeatStep> steps;
};

class FwkTraceRepeatTest : public FwkTraceTest, public ::testing::WithParamInterface<RepeatCase> {
protected:
    void SetUp() override
    {
        FwkTraceTest::SetUp();
        PfiTrace_SetRepeatLimitForTest(true);
    }
};

TEST_P(FwkTraceRepeatTest, RepeatsAreHeldBackAndSummarisedOnce)
{
    Configure({"vardod"});
    int nStep = 0;
    for (const RepeatStep& step : GetParam().steps) {
        PfiTm_AdvanceMsForTest(step.nAdvanceMs);
        for (const char* sLine : step.lines) {
            if (sLine == nullptr) {
                FwkTrace_Flush();
            } else {
                FwkTrace_Printf(stderr, "%s", sLine);
            }
        }
        EXPECT_EQ(m_capture.Take(), step.sShown) << "step " << nStep;
        ++nStep;
    }
}

const std::vector<const char*> g_cTenBad(10, "bad\n");

INSTANTIATE_TEST_SUITE_P(
    Cases, FwkTraceRepeatTest,
    ::testing::Values(
        RepeatCase{"FloodThenQuiet",
                   {{0, g_cTenBad, "bad\nbad\nbad\n"},
                    {999, {"bad\n"}, ""},
                    // The second is over: the next line of any text brings the summary first.
                    {1, {"other\n"}, "bad\nlast message repeated 7 times\nother\n"},
                    {0, {"bad\n"}, "bad\n"}}},
        RepeatCase{"OneHeldBackIsShownWithoutCount",
                   {{0, {"x\n", "x\n", "x\n", "x\n"}, "x\nx\nx\n"}, {1000, {"y\n"}, "x\ny\n"}}},
        RepeatCase{"InterleavedLinesCountedApart",
                   {{0, {"a\n", "b\n", "a\n", "b\n", "a\n", "b\n", "a\n", "b\n", "a\n"}, "a\nb\na\nb\na\nb\n"},
                    {1000, {"c\n"}, "a\nlast message repeated 1 times\nb\nc\n"}}},
        RepeatCase{"SlowRepeatsAllShown",
                   {{0, {"s\n"}, "s\n"}, {400, {"s\n"}, "s\n"}, {400, {"s\n"}, "s\n"}, {400, {"s\n"}, "s\n"},
                    {400, {"s\n"}, "s\n"}, {400, {"s\n"}, "s\n"}}},
        RepeatCase{"PiecesOfALineAreNeverHeldBack",
                   {{0, {" nRef = 0x", " nSize = ", " nRef = 0x", " nSize = ", " nRef = 0x", " nSize = ", " nRef = 0x",
                         " nSize = \n"},
                     " nRef = 0x nSize =  nRef = 0x nSize =  nRef = 0x nSize =  nRef = 0x nSize = \n"}}},
        RepeatCase{"EndFlushesTheSummary", {{0, g_cTenBad, "bad\nbad\nbad\n"},
                                            {10, {nullptr}, "bad\nlast message repeated 6 times\n"}}},
        // Near the wrap of the millisecond counter the second is still a second.
        RepeatCase{"AcrossTheClockWrap", {{0xFFFFFE00u, g_cTenBad, "bad\nbad\nbad\n"},
                                          {600, {"bad\n"}, ""},
                                          {400, {"z\n"}, "bad\nlast message repeated 7 times\nz\n"}}}),
    [](const auto& info) { return std::string(info.param.sName); });

TEST_F(FwkTraceTest, SummaryLinesGetTheTimePrefix)
{
    PfiTrace_SetRepeatLimitForTest(true);
    Configure({"vardod", "time"});
    for (int i = 0; i < 5; ++i) {
        FwkTrace_Printf(stderr, "%s", "again\n");
    }
    PfiTm_AdvanceMsForTest(1000);
    FwkTrace_Printf(stderr, "%s", "next\n");
    EXPECT_THAT(m_capture.Take(), MatchesRegex("([^\n]* 0: again\n){3}[^\n]*\\.000 0: again\n"
                                               "[^\n]* 0: last message repeated 1 times\n[^\n]* 0: next\n"));
}

// Under the journal (JOURNAL_STREAM names standard error) each line starts with its syslog
// priority, taken from the words of its text; elsewhere the texts are unchanged.
TEST_F(FwkTraceTest, JournalLinesCarryTheirPriority)
{
    struct stat sStat {};
    ASSERT_EQ(fstat(STDERR_FILENO, &sStat), 0);
    const std::string sOwn = std::to_string(sStat.st_dev) + ":" + std::to_string(sStat.st_ino);
    const struct {
        const char* sStream;
        const char* sShown;
    } cases[] = {
        {sOwn.c_str(), "<3>X(): Error: a\n<3>Fatal Error: b\n<4>Y(): Warning: c\n<6>plain\n<6>in two pieces\n"},
        {"1:1", "X(): Error: a\nFatal Error: b\nY(): Warning: c\nplain\nin two pieces\n"},
    };
    for (const auto& c : cases) {
        setenv("JOURNAL_STREAM", c.sStream, 1);
        Configure({"vardod"});
        unsetenv("JOURNAL_STREAM");
        for (const char* sLine : {"X(): Error: a\n", "Fatal Error: b\n", "Y(): Warning: c\n", "plain\n", "in two"}) {
            FwkTrace_Printf(stderr, "%s", sLine);
        }
        FwkTrace_Printf(stderr, "%s", " pieces\n");
        EXPECT_EQ(m_capture.Take(), c.sShown) << c.sStream;
    }
}

// The overall bound, on a clock that stands still: texts that differ (object numbers cycling
// over 64 values) pass the repeat limiter but not the bucket; the excess is summarised once
// a second, and a text not seen before still shows during the flood.
TEST_F(FwkTraceTest, ManyDifferentTextsAreBoundedAndSummarised)
{
    PfiTrace_SetRepeatLimitForTest(true);
    Configure({"vardod"});
    for (int i = 0; i < 1000; ++i) {
        FwkTrace_Printf(stderr, "Error: bad request for object %d\n", i % 64);
    }
    FwkTrace_Printf(stderr, "%s", "Error: a new problem\n");
    const std::string sShown = m_capture.Take();
    // At most the burst, and what the repeat limiter shows of its own.
    EXPECT_LE(std::count(sShown.begin(), sShown.end(), '\n'), 300) << sShown;
    EXPECT_THAT(sShown, HasSubstr("Error: a new problem\n"));
    EXPECT_THAT(sShown, Not(HasSubstr("suppressed")));
    PfiTm_AdvanceMsForTest(1000);
    FwkTrace_Printf(stderr, "%s", "Error: bad request for object 5\n");
    EXPECT_THAT(m_capture.Take(), MatchesRegex("(.*\n)*Warning: [1-9][0-9]* lines suppressed\n(.*\n)*"));
}

// Texts that never repeat are bounded too: one burst, one overdraw, then nothing until the
// bucket refills; the end of the daemon tells the count.
TEST_F(FwkTraceTest, NeverRepeatingTextsAreBoundedToo)
{
    PfiTrace_SetRepeatLimitForTest(true);
    Configure({"vardod"});
    for (int i = 0; i < 10000; ++i) {
        FwkTrace_Printf(stderr, "line %d\n", i);
    }
    const std::string sShown = m_capture.Take();
    EXPECT_EQ(std::count(sShown.begin(), sShown.end(), '\n'), 400);
    FwkTrace_Flush();
    EXPECT_EQ(m_capture.Take(), "Warning: 9600 lines suppressed\n");
}

}  // namespace
