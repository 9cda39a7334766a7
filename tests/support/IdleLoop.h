#pragma once

#include "FwkPwrMgm.h"
#include "PfiTm.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>

// While it lives, the loop asks only the named modules before a wait: a test that drives a few
// modules is not held awake by others that earlier tests in the process left with work.
class ConsultOnly {
public:
    ConsultOnly(std::initializer_list<const char*> names) { FwkPwrMgm_ConsultOnlyForTest(names); }
    ~ConsultOnly() { FwkPwrMgm_ConsultOnlyForTest({}); }
    ConsultOnly(const ConsultOnly&) = delete;
    ConsultOnly& operator=(const ConsultOnly&) = delete;
};

// Runs a main-loop step as an idle daemon does: after each pass the test clock moves on by
// exactly the yield that pass asked for. The idle yield is far longer than any time-out, so a
// module that does not register its deadline is seen running late. Returns the simulated
// milliseconds until fnDone held, or the first value past nLimitMs.
inline std::uint32_t RunIdleUntil(const std::function<void()>& fnPass, const std::function<bool()>& fnDone,
                                  std::uint32_t nLimitMs)
{
    constexpr std::uint32_t cnIdleYieldMs = 600001;
    constexpr int cnMaxBusyPasses = 100000;
    FwkPwrMgm_EnableYield(cnIdleYieldMs);
    FwkPwrMgm_TakeNextYieldMsForTest();
    std::uint32_t nElapsed = 0;
    int nBusyPasses = 0;
    bool bDone = false;
    while (!bDone && nElapsed <= nLimitMs && nBusyPasses < cnMaxBusyPasses) {
        fnPass();
        bDone = fnDone();
        const std::uint32_t nSleep = FwkPwrMgm_TakeNextYieldMsForTest();
        if (!bDone) {
            nBusyPasses = nSleep == 0 ? nBusyPasses + 1 : 0;
            PfiTm_AdvanceMsForTest(nSleep);
            nElapsed += nSleep;
        }
    }
    if (nBusyPasses >= cnMaxBusyPasses) {
        ADD_FAILURE() << "the loop never sleeps: " << (FwkPwrMgm_FindWorkForTest() ? FwkPwrMgm_FindWorkForTest() : "?")
                      << " reports work after every pass";
    }
    // Later real yields of the test process must not wait the long idle yield.
    FwkPwrMgm_DisableYield();
    FwkPwrMgm_TakeNextYieldMsForTest();
    return bDone ? nElapsed : (nElapsed > nLimitMs ? nElapsed : nLimitMs + 1);
}
