/*
 * Runs the daemon's start routine in-process, with one test hook called while the daemon is
 * starting and another called once per loop pass. Each test raises signals from these hooks and
 * counts passes in a global. It also reads the captured trace to check how the daemon handled the
 * signals. Both tests clear the hooks at the end, so a later test does not call them.
 */
#include "FwkMain.h"
#include "mem/MemTestDir.h"
#include "support/SimulatedMedium.h"
#include "support/TraceCapture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>

namespace {

// Counts loop passes through the pass hook; each test sets it back to zero before starting.
int g_nPasses = 0;
constexpr int g_cnMaxPasses = 2000;

TEST(FwkMainTest, QuitDuringStartEndsBeforeTheFirstPass)
{
    MemTestDir images;
    SimulatedMedium medium;
    TraceCapture capture;
    g_nPasses = 0;
    // SIGTERM is raised from the start hook, so a zero count shows that the loop never ran a pass.
    FwkMain_SetHooksForTest({[] { std::raise(SIGTERM); }, [] { ++g_nPasses; }});
    CommandLine args({"vardod", "interface", "lo"});
    FwkMain_Start(args.Argc(), args.Argv());
    EXPECT_EQ(g_nPasses, 0);
    FwkMain_SetHooksForTest({nullptr, nullptr});
}

TEST(FwkMainTest, RestartSignalLeadsToOneSoftStart)
{
    MemTestDir images;
    SimulatedMedium medium;
    TraceCapture capture;
    g_nPasses = 0;
    // The restart waits until the stack is idle (the stick's start-up answers may still be on
    // their way), so the loop ends a few passes after the soft start, or after many without one.
    static int s_nEndPass = 0;
    s_nEndPass = g_cnMaxPasses;
    FwkMain_SetHooksForTest({nullptr, [] {
                                 ++g_nPasses;
                                 if (g_nPasses == 2) {
                                     // Asks for a restart early, at pass 2.
                                     std::raise(SIGUSR1);
                                 } else if (s_nEndPass == g_cnMaxPasses &&
                                            TraceCapture::Peek().find("Soft Start KNX Stack") != std::string::npos) {
                                     // Ends the run four passes after the soft-start line first
                                     // shows up in the trace; for example, if the line appears at
                                     // pass 10, SIGINT is raised at pass 14.
                                     s_nEndPass = g_nPasses + 4;
                                 }
                                 if (g_nPasses == s_nEndPass) {
                                     std::raise(SIGINT);
                                 }
                             }});
    CommandLine args({"vardod", "interface", "lo"});
    FwkMain_Start(args.Argc(), args.Argv());
    const std::string sText = capture.Take();
    const std::string sLine = "KnxStack_Process(): Soft Start KNX Stack\n";
    ASSERT_NE(sText.find(sLine), std::string::npos) << sText;
    // The first and last occurrences are at the same position only if the line appears exactly
    // once.
    EXPECT_EQ(sText.find(sLine), sText.rfind(sLine)) << "only one soft start";
    // Hitting the cap would mean that SIGINT came from the fallback at pass 2000, not after a soft
    // start.
    EXPECT_LT(g_nPasses, g_cnMaxPasses);
    FwkMain_SetHooksForTest({nullptr, nullptr});
}

}  // namespace
