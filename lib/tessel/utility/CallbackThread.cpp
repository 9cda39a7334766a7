/*
 * Runs a caller-supplied function over and over on its own named std::thread until a stop is
 * requested or the function throws. start() first stops any earlier loop, gives the thread a
 * process-wide id, and then blocks for up to one second until run() reports that it is running.
 * requestStop() and the optional sleep between calls share one mutex and condition variable, so a
 * stop request cuts a sleep short. stop() joins the thread unless it is called from that same
 * thread.
 */
#include "utility/CallbackThread.h"

#include <Poco/Exception.h>
#include <Poco/Logger.h>
#include <Poco/Format.h>

#include <pthread.h>

#include <chrono>

namespace tessel::utility {

namespace {
// Guards g_nextId so that concurrent start() calls still get unique ids, counting from 1.
std::mutex g_idMutex;
int g_nextId = 0;

Poco::Logger& log() { return Poco::Logger::get("tessel.utility.CallbackThread"); }
}  // namespace

void CallbackThread::start(const std::string& name, std::function<void()> fn, unsigned sleepMs)
{
    stop();
    {
        std::lock_guard<std::mutex> g(g_idMutex);
        id_ = ++g_nextId;
    }
    fn_ = std::move(fn);
    name_ = name;
    sleepMs_ = sleepMs;
    // Held while the thread is created, so run() cannot set running_ before the reset below;
    // wait_for releases it.
    std::unique_lock<std::mutex> lock(mutex_);
    stop_ = false;
    running_ = false;
    thread_ = std::thread([this] { run(); });
    // A timeout is only logged; start() returns while the loop may still be starting.
    if (!cond_.wait_for(lock, std::chrono::milliseconds(1000), [this] { return running_; })) {
        log().warning(Poco::format("Callback thread timeout start sync [id %d, name %s]", id_, name_));
    }
}

void CallbackThread::requestStop()
{
    std::lock_guard<std::mutex> g(mutex_);
    stop_ = true;
    cond_.notify_all();
}

bool CallbackThread::stopRequested() const
{
    std::lock_guard<std::mutex> g(mutex_);
    return stop_;
}

bool CallbackThread::running() const
{
    std::lock_guard<std::mutex> g(mutex_);
    return running_;
}

void CallbackThread::stop()
{
    if (!thread_.joinable()) return;
    requestStop();
    // A thread cannot join itself, so a stop called from inside fn_ detaches and returns; the loop
    // ends once the current call returns.
    if (thread_.get_id() == std::this_thread::get_id()) {
        thread_.detach();
        return;
    }
    thread_.join();
}

void CallbackThread::run()
{
    // Linux thread names hold at most 15 characters plus the terminator, and longer names make the
    // call fail.
    pthread_setname_np(pthread_self(), name_.substr(0, 15).c_str());
    {
        std::lock_guard<std::mutex> g(mutex_);
        running_ = true;
        cond_.notify_all();
    }
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(mutex_);
            // Checked before each call, so a stop requested between calls skips the next one.
            if (stop_) break;
        }
        // Any exception ends the loop after it is logged; running_ still drops to false below.
        try {
            fn_();
        } catch (const Poco::Exception& e) {
            log().error(Poco::format("Callback thread terminated by unhandled Poco exception [id %d]: %s", id_, e.displayText()));
            break;
        } catch (const std::exception& e) {
            log().error(Poco::format("Callback thread terminated by unhandled std::exception [id %d]: %s", id_, std::string(e.what())));
            break;
        } catch (...) {
            log().error(Poco::format("Callback thread terminated by unhandled exception [id %d]", id_));
            break;
        }
        std::unique_lock<std::mutex> lock(mutex_);
        if (sleepMs_ > 0) {
            // Returns early once stop_ is set, so with sleepMs 500 a stop waits only for the
            // current call, not the full 500 ms.
            cond_.wait_for(lock, std::chrono::milliseconds(sleepMs_), [this] { return stop_; });
        } else if (!stop_) {
            // With no sleep, the lock is released before yielding so requestStop() is not blocked;
            // the loop then runs back to back.
            lock.unlock();
            std::this_thread::yield();
        }
    }
    std::lock_guard<std::mutex> g(mutex_);
    running_ = false;
    cond_.notify_all();
}

}  // namespace tessel::utility
