// A named thread that calls one function in a loop until it is asked to stop; every
// thread of the library is one of these.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace tessel::utility {

class CallbackThread {
public:
    CallbackThread() = default;
    ~CallbackThread() { stop(); }
    CallbackThread(const CallbackThread&) = delete;
    CallbackThread& operator=(const CallbackThread&) = delete;

    // Starts the loop; sleepMs is the wait for a stop request between two calls (0: none).
    void start(const std::string& name, std::function<void()> fn, unsigned sleepMs = 0);
    // Requests the stop, waits for the loop to end and joins. Safe to call from the thread
    // itself (then it only requests the stop and detaches nothing: the owner joins later).
    void stop();
    void requestStop();
    bool stopRequested() const;
    bool running() const;
    int id() const { return id_; }

private:
    void run();

    std::function<void()> fn_;
    std::string name_;
    unsigned sleepMs_ = 0;
    int id_ = 0;
    mutable std::mutex mutex_;
    std::condition_variable cond_;
    bool stop_ = false;
    bool running_ = false;
    std::thread thread_;
};

}  // namespace tessel::utility
