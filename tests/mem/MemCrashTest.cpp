#include "MemTestDir.h"
#include "PfiVmm.h"
#include "VmmSeg.h"
#include "support/TraceCapture.h"

#include <gtest/gtest.h>

#include <csignal>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

// A writer killed at arbitrary moments never leaves a directory that fails to load: the old
// or the new image is always complete.
TEST(MemCrashTest, KilledWriterAlwaysLeavesALoadableImage)
{
    MemTestDir dir;
    TraceCapture trace;
    std::vector<std::uint8_t> image(VMM_RW_SIZE);
    for (int nRound = 0; nRound < 40; ++nRound) {
        int pFds[2];
        ASSERT_EQ(pipe(pFds), 0);
        const pid_t nPid = fork();
        ASSERT_GE(nPid, 0);
        if (nPid == 0) {
            close(pFds[0]);
            for (std::uint32_t i = 0;; ++i) {
                for (std::uint32_t k = 0; k < image.size(); ++k) {
                    image[k] = static_cast<std::uint8_t>(i + k);
                }
                if (!PfiVmm_WriteFile("Mem_KnxRw.json", image.data(), VMM_RW_USR_FIRST, VMM_RW_SIZE)) {
                    _exit(3);
                }
                const char c = 'w';
                if (write(pFds[1], &c, 1) != 1) {
                    _exit(4);
                }
            }
        }
        close(pFds[1]);
        // Wait for one to three complete writes, then kill the writer in the middle of the next.
        char c = 0;
        for (int n = 0; n < 1 + nRound % 3; ++n) {
            ASSERT_EQ(read(pFds[0], &c, 1), 1);
        }
        if (nRound % 2 == 1) {
            // Give the next write a head start of a varying amount of work.
            volatile std::uint32_t nSpin = 0;
            for (std::uint32_t n = 0; n < 200000u * static_cast<std::uint32_t>(nRound); ++n) {
                nSpin = nSpin + n;
            }
        }
        kill(nPid, SIGKILL);
        int nStatus = 0;
        waitpid(nPid, &nStatus, 0);
        close(pFds[0]);
        ASSERT_TRUE(WIFSIGNALED(nStatus)) << "the writer failed on its own in round " << nRound;
        EXPECT_EQ(PfiVmm_Read("Mem_KnxRw.json", image.data(), VMM_RW_SIZE), eOK)
            << "round " << nRound << ": " << trace.Take();
        // Every byte belongs to the same write.
        for (std::uint32_t k = 1; k < image.size(); ++k) {
            ASSERT_EQ(static_cast<std::uint8_t>(image[k] - image[k - 1]), 1) << "round " << nRound;
        }
    }
}

}  // namespace
