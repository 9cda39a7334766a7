// Packets and the notification queues through which they travel between the library's
// threads. Packets are shared: each holder keeps a reference.
#pragma once

#include <Poco/Dynamic/Var.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace tessel::connector {

using Properties = std::map<std::string, Poco::Dynamic::Var>;

class Packet {
public:
    Packet() = default;
    explicit Packet(std::vector<uint8_t> bytes) : buffer_(std::move(bytes)) {}
    virtual ~Packet() = default;
    std::vector<uint8_t>& getBuffer() { return buffer_; }
    const std::vector<uint8_t>& getBuffer() const { return buffer_; }
    Properties& properties() { return properties_; }
    const Properties& properties() const { return properties_; }

private:
    std::vector<uint8_t> buffer_;
    Properties properties_;
};

using PacketPtr = std::shared_ptr<Packet>;

enum class Direction { Received, Transmitted };

// Either an event (code) or a packet with its direction.
struct PacketNotification {
    bool isEvent = false;
    unsigned event = 0;
    PacketPtr packet;
    Direction direction = Direction::Received;
};

using PacketNotificationPtr = std::shared_ptr<PacketNotification>;

class PacketNotificationQueue {
public:
    void push(PacketNotificationPtr n)
    {
        std::lock_guard<std::mutex> g(mutex_);
        queue_.push_back(std::move(n));
        cond_.notify_all();
    }
    // Pushes only while fewer than max notifications wait; false when dropped.
    bool pushBounded(PacketNotificationPtr n, size_t max)
    {
        std::lock_guard<std::mutex> g(mutex_);
        if (queue_.size() >= max) return false;
        queue_.push_back(std::move(n));
        cond_.notify_all();
        return true;
    }
    PacketNotificationPtr front() const
    {
        std::lock_guard<std::mutex> g(mutex_);
        return queue_.empty() ? nullptr : queue_.front();
    }
    void pop()
    {
        std::lock_guard<std::mutex> g(mutex_);
        if (!queue_.empty()) queue_.pop_front();
    }
    // Takes the front notification, waiting as long as it takes; null after a wake-up.
    PacketNotificationPtr take()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        cond_.wait(lock, [this] { return !queue_.empty() || wake_; });
        return takeLocked();
    }
    // Takes the front notification, waiting up to timeoutMs; null when none came.
    PacketNotificationPtr take(unsigned timeoutMs)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        cond_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return !queue_.empty() || wake_; });
        return takeLocked();
    }
    bool wait(unsigned timeoutMs)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        return cond_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return !queue_.empty(); });
    }
    size_t size() const
    {
        std::lock_guard<std::mutex> g(mutex_);
        return queue_.size();
    }
    bool empty() const { return size() == 0; }
    void clear()
    {
        std::lock_guard<std::mutex> g(mutex_);
        queue_.clear();
    }
    void wakeUpAll()
    {
        std::lock_guard<std::mutex> g(mutex_);
        wake_ = true;
        cond_.notify_all();
    }

private:
    // The front notification after a wait, under the lock; consumes a wake-up.
    PacketNotificationPtr takeLocked()
    {
        wake_ = false;
        if (queue_.empty()) return nullptr;
        auto n = queue_.front();
        queue_.pop_front();
        return n;
    }
    mutable std::mutex mutex_;
    std::condition_variable cond_;
    std::deque<PacketNotificationPtr> queue_;
    bool wake_ = false;
};

using PacketNotificationQueuePtr = std::shared_ptr<PacketNotificationQueue>;

}  // namespace tessel::connector
