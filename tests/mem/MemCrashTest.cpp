#include "FwkTm.h"
#include "KnxMem.h"
#include "KnxRam.h"
#include "MemTestDir.h"
#include "PfiVmm.h"
#include "VmmSeg.h"
#include "support/TraceCapture.h"

#include <gtest/gtest.h>

#include <csignal>
#include <sys/wait.h>
#include <unistd.h>
#include <string>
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

// A daemon killed at any moment after a change, with the change written back or not, starts
// again on its complete images: never a master reset, and the byte holds a value once written.
TEST(MemCrashTest, KillAfterChangesNeverResetsTheMemory)
{
    MemTestDir dir;
    TraceCapture trace;
    FwkTm_Init();
    KnxRam_Close();
    ASSERT_TRUE(KnxMem_Init());
    ASSERT_TRUE(KnxMem_WriteByte(0x23500, 0xA0));
    ASSERT_TRUE(KnxMem_Flush());
    KnxRam_Close();
    int nUnsaved = 0;
    for (int nRound = 0; nRound < 24; ++nRound) {
        int pFds[2];
        ASSERT_EQ(pipe(pFds), 0);
        const pid_t nPid = fork();
        ASSERT_GE(nPid, 0);
        if (nPid == 0) {
            close(pFds[0]);
            if (!KnxMem_Init()) {
                _exit(3);
            }
            // Values 0xA0..0xAF; every third one written back at once, as after a quiet spell.
            for (std::uint32_t i = 0;; ++i) {
                KnxMem_WriteByte(0x23500, static_cast<std::uint8_t>(0xA0 + i % 16));
                if (i % 3 == 2) {
                    KnxMem_Flush();
                }
                const char c = 'w';
                if (write(pFds[1], &c, 1) != 1) {
                    _exit(4);
                }
            }
        }
        close(pFds[1]);
        char c = 0;
        for (int n = 0; n < 1 + nRound % 5; ++n) {
            ASSERT_EQ(read(pFds[0], &c, 1), 1);
        }
        kill(nPid, SIGKILL);
        int nStatus = 0;
        waitpid(nPid, &nStatus, 0);
        close(pFds[0]);
        ASSERT_TRUE(WIFSIGNALED(nStatus)) << "the child failed on its own in round " << nRound;
        trace.Take();
        ASSERT_TRUE(KnxMem_Init()) << "round " << nRound << ": " << trace.Take();
        const std::string sTrace = trace.Take();
        EXPECT_EQ(sTrace.find("MasterReset"), std::string::npos) << "round " << nRound << ": " << sTrace;
        nUnsaved += sTrace.find("changes of the last seconds may be lost") != std::string::npos;
        EXPECT_EQ(KnxMem_GetByte(0x23500) & 0xF0, 0xA0) << "round " << nRound;
        KnxRam_Close();
    }
    EXPECT_GT(nUnsaved, 0) << "some kills came before the write-back";
}

}  // namespace
