#include "FwkArgs.h"
#include "FwkTrace.h"
#include "PfiTm.h"
#include "support/TraceCapture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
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
        EXPECT_THAT(sText, HasSubstr(" " + std::to_string(i) + ": t" + std::to_string(i) + "\n"));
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
        EXPECT_THAT(sText, HasSubstr("\033[31merror\n"));
        EXPECT_THAT(sText, HasSubstr("\033[0minfo\n"));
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

}  // namespace
