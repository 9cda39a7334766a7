#pragma once

#include "FwkPwrMgm.h"
#include "PfiPwrMgm.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <random>
#include <thread>
#include <vector>

// A model of threads that hand work to the main loop. Each of nProducers threads hands over
// nItems items (fnHandOver(producer, item, random)), pausing only by giving up the CPU a
// random number of times; the loop takes what arrived (fnTakeAll gives the count), runs
// fnPass, and yields with a long idle wait, as the daemon does. A hand-over that does not end
// the wait it meets leaves the wait to its time-out: a lost wake-up, reported as a failure.
// The random choices follow the seed, so a failing seed can be run again.
struct HandOverModel {
    unsigned nSeed = 1;
    int nProducers = 3;
    int nItems = 2000;
    std::function<void(int, int, std::mt19937&)> fnHandOver;
    std::function<int()> fnTakeAll;
    std::function<void(std::mt19937&)> fnPass = [](std::mt19937&) {};
};

inline void RunHandOverModel(const HandOverModel& m)
{
    // Long enough that a lost wake-up shows as a time-out, short enough that it fails soon.
    constexpr std::uint32_t cnIdleWaitMs = 5000;
    FwkPwrMgm_Init();
    FwkPwrMgm_EnableYield(cnIdleWaitMs);
    FwkPwrMgm_Yield();
    std::vector<std::thread> producers;
    for (int p = 0; p < m.nProducers; ++p) {
        producers.emplace_back([&m, p] {
            std::mt19937 random(m.nSeed * 977 + static_cast<unsigned>(p));
            for (int i = 0; i < m.nItems; ++i) {
                for (unsigned n = random() % 4; n > 0; --n) {
                    std::this_thread::yield();
                }
                m.fnHandOver(p, i, random);
            }
        });
    }
    std::mt19937 random(m.nSeed);
    const int nTotal = m.nProducers * m.nItems;
    int nTaken = 0;
    int nWaits = 0;
    while (nTaken < nTotal) {
        nTaken += m.fnTakeAll();
        m.fnPass(random);
        if (nTaken == nTotal) {
            break;
        }
        FwkPwrMgm_Yield();
        ++nWaits;
        if (PfiPwrMgm_GetResumeReason() == PFI_WAKEUP_TIMEOUT) {
            ADD_FAILURE() << "seed " << m.nSeed << ": a hand-over did not end the wait (" << nTaken << " of " << nTotal
                          << " taken)";
            // The producers are let finish, so they can be joined.
            while (nTaken < nTotal) {
                nTaken += m.fnTakeAll();
            }
        }
    }
    for (auto& t : producers) {
        t.join();
    }
    // Later yields of the test process must not wait the idle wait.
    FwkPwrMgm_DisableYield();
    FwkPwrMgm_TakeNextYieldMsForTest();
    EXPECT_GT(nWaits, 0);
}
