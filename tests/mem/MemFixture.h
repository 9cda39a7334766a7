#pragma once

#include "FwkTm.h"
#include "KnxMem.h"
#include "KnxRam.h"
#include "KnxRw.h"
#include "MemTestDir.h"
#include "PfiEeprom.h"
#include "PfiRw.h"
#include "PfiTm.h"
#include "support/TraceCapture.h"

#include <gtest/gtest.h>

// Memory started from a fresh temporary directory, with the test clock near the wrap.
class MemFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        PfiTm_UseManualClockForTest(0xFFFFFFF0u);
        FwkTm_Init();
        KnxRam_Close();
        ASSERT_TRUE(KnxMem_Init()) << m_trace.Take();
        m_trace.Take();
    }
    void TearDown() override
    {
        KnxRam_Close();
        PfiTm_UseRealClockForTest();
    }
    // Runs the main loop's write-back step once per simulated 100 ms for nMs.
    void RunMs(std::uint32_t nMs)
    {
        for (std::uint32_t t = 0; t < nMs; t += 100) {
            PfiTm_AdvanceMsForTest(100);
            KnxRw_Process();
        }
    }
    // Stops and starts memory again from the files, as a new process would.
    bool_t Restart()
    {
        KnxRam_Close();
        return KnxMem_Init();
    }
    std::uint8_t Status() { return KnxRw_GetStatus(); }

    MemTestDir m_dir;
    TraceCapture m_trace;
};
