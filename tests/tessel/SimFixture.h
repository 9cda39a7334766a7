// A simulated medium with sticks in a temporary directory, found by the library through
// VARDO_RFSIM; real hiddev files are looked for in an empty directory.
#pragma once

#include "RfSim.h"
#include "io/usbhid/UsbDriver.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace tessel_test {

class TempDir {
public:
    TempDir()
    {
        char tmpl[] = "/tmp/vardo-tessel-XXXXXX";
        // mkdtemp replaces the XXXXXX in place with a unique suffix and creates the directory.
        path_ = ::mkdtemp(tmpl);
    }
    ~TempDir()
    {
        // The error_code overload keeps the destructor from throwing.
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

class SimFixture : public ::testing::Test {
protected:
    // Number of simulated sticks the simulator creates in the directory.
    explicit SimFixture(size_t sticks = 1) : sticks_(sticks) {}

    void SetUp() override
    {
        ::setenv("VARDO_RFSIM", dir_.path().c_str(), 1);
        // Set, like VARDO_RFSIM, before the simulator starts, so every enumeration in the test
        // searches this test's directory.
        tessel::io::usb::UsbDriverEnumerator::instance().setHiddevPattern(dir_.path() + "/hiddev*");
        sim_ = std::make_unique<rfsim::Simulator>(dir_.path(), sticks_);
        ASSERT_TRUE(sim_->start());
    }
    void TearDown() override { sim_->stop(); }

    rfsim::Simulator& sim() { return *sim_; }

    // Declared before sim_, so the directory outlives the simulator during destruction.
    TempDir dir_;
    size_t sticks_;
    std::unique_ptr<rfsim::Simulator> sim_;
};

// Collects values delivered on another thread; waits for them with a bound.
template <typename T>
class Collector {
public:
    void add(const T& v)
    {
        std::lock_guard<std::mutex> g(mutex_);
        items_.push_back(v);
        cond_.notify_all();
    }
    // pred runs with the mutex held, so it must not call items or clear. The result is pred's
    // value when the wait ends, which is false on timeout unless pred holds by then.
    template <typename Pred>
    bool waitFor(Pred pred, unsigned timeoutMs = 3000)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        return cond_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return pred(items_); });
    }
    std::vector<T> items() const
    {
        std::lock_guard<std::mutex> g(mutex_);
        return items_;
    }
    void clear()
    {
        std::lock_guard<std::mutex> g(mutex_);
        items_.clear();
    }

private:
    // mutable so that the const items can lock it.
    mutable std::mutex mutex_;
    std::condition_variable cond_;
    std::vector<T> items_;
};

}  // namespace tessel_test
