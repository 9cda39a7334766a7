/*
 * Keeps a connector's settings as a locked property map and runs its open/close life cycle.
 * Received packets, transmitted packets and events all become notifications. Each connector gets
 * one handler thread, created on the first notification, that delivers them in order to the boost
 * signals. Signals are live only between the start of open() and the end of close(); notifications
 * outside that span are dropped. QueueConnector adds bounded receive and transmit queues served by
 * its own threads. A per-thread re-entrant semaphore serialises transactions.
 */
#include "connector/Connector.h"

#include <Poco/Format.h>
#include <Poco/Logger.h>
#include <Poco/Timestamp.h>

namespace tessel::connector {

namespace {
Poco::Logger& log() { return Poco::Logger::get("tessel.connector.Connector"); }
}  // namespace

// Emits a connector's signals on a thread of its own, one notification after the other.
class AsyncConnectorNotificationHandler {
public:
    explicit AsyncConnectorNotificationHandler(Connector& c) : c_(c)
    {
        // Each step() call emits at most one notification, and the thread runs it. The handler's
        // fields are all initialised before this line, so the lambda sees a complete object.
        thread_.start("AsyncConnectorNotificationHandler", [this] { step(); });
    }
    ~AsyncConnectorNotificationHandler()
    {
        // wakeUpAll makes a take() waiting on an empty queue return null, so the thread is not
        // left blocked when stop() is called.
        thread_.requestStop();
        queue_.wakeUpAll();
        thread_.stop();
    }
    // The count rises before the push, so a flush() running concurrently already counts this
    // notification as outstanding.
    void push(PacketNotificationPtr n)
    {
        {
            std::lock_guard<std::mutex> g(countMutex_);
            ++pushed_;
        }
        queue_.push(std::move(n));
    }
    // Returns when emitted_ catches up with pushed_ or the time runs out, whichever comes first.
    // Example: with 5 pushed and 3 emitted, it waits for two more step() calls or timeoutMs.
    void flush(unsigned timeoutMs)
    {
        std::unique_lock<std::mutex> lock(countMutex_);
        countCond_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return emitted_ == pushed_; });
    }

private:
    void step()
    {
        // Waits without a period: a notification or the stop's wake-up ends the wait, so an idle
        // port costs no wake-ups.
        auto n = queue_.take();
        // A null here means a wake-up with an empty queue; nothing was taken, so nothing is
        // counted.
        if (!n) return;
        // A throwing listener is only logged, so one faulty slot cannot end the thread or stall
        // the queue.
        try {
            if (n->isEvent) {
                c_.eventSignal_(n->event);
            } else {
                c_.packetSignal_(n->packet);
                if (n->direction == Direction::Received) {
                    c_.packetSignalRx_(n->packet);
                } else {
                    c_.packetSignalTx_(n->packet);
                }
            }
        } catch (const std::exception& e) {
            log().error(Poco::format("Listener failed: %s", std::string(e.what())));
        } catch (...) {
            log().error("Listener failed");
        }
        // This is reached even after a listener failure, so flush() never waits on a notification
        // that has already been handled.
        std::lock_guard<std::mutex> g(countMutex_);
        ++emitted_;
        countCond_.notify_all();
    }

    Connector& c_;
    std::mutex countMutex_;
    std::condition_variable countCond_;
    uint64_t pushed_ = 0;
    uint64_t emitted_ = 0;
    PacketNotificationQueue queue_;
    utility::CallbackThread thread_;
};

// Seeds these keys so getProperty(key) without a default does not throw for them before the first
// error or port setup.
Connector::Connector()
{
    properties_["port.type"] = std::string();
    properties_["last_error_code"] = 0;
    properties_["last_error_message"] = std::string();
}

Connector::~Connector() { stopNotifications(); }

void Connector::stopNotifications()
{
    // The handler is moved out under the lock and destroyed after it is released. Its destructor
    // waits for a thread that may be inside a listener that routes an event. Routing takes
    // notifierMutex_ in notify().
    std::unique_ptr<AsyncConnectorNotificationHandler> n;
    {
        std::lock_guard<std::mutex> g(notifierMutex_);
        n = std::move(notifier_);
    }
    n.reset();
}

void Connector::flushNotifications(unsigned timeoutMs)
{
    // The raw pointer is taken under the lock, but the wait happens outside it, so notify() can
    // keep pushing while this thread waits.
    AsyncConnectorNotificationHandler* n;
    {
        std::lock_guard<std::mutex> g(notifierMutex_);
        n = notifier_.get();
    }
    if (n) n->flush(timeoutMs);
}

void Connector::setProperty(const std::string& key, const Poco::Dynamic::Var& value)
{
    {
        std::lock_guard<std::mutex> g(propMutex_);
        properties_[key] = value;
    }
    // The event is routed after propMutex_ is released. While a PropertyModifiedSignalBlocker is
    // active, no event is raised here; the blocker raises one at its end.
    if (!propBlocked_) routeEvent(event::PropertyChanged);
}

Poco::Dynamic::Var Connector::getProperty(const std::string& key) const
{
    std::lock_guard<std::mutex> g(propMutex_);
    auto it = properties_.find(key);
    if (it == properties_.end()) throw Poco::NotFoundException("Property not found", key);
    return it->second;
}

Poco::Dynamic::Var Connector::getProperty(const std::string& key, const Poco::Dynamic::Var& dflt) const
{
    std::lock_guard<std::mutex> g(propMutex_);
    auto it = properties_.find(key);
    // An entry holding an empty Var counts as missing here and yields dflt. getProperty(key)
    // returns it as it is.
    return it == properties_.end() || it->second.isEmpty() ? dflt : it->second;
}

bool Connector::hasProperty(const std::string& key) const
{
    std::lock_guard<std::mutex> g(propMutex_);
    auto it = properties_.find(key);
    return it != properties_.end() && !it->second.isEmpty();
}

void Connector::eraseProperty(const std::string& key)
{
    std::lock_guard<std::mutex> g(propMutex_);
    // Unlike setProperty, erasing raises no PropertyChanged event. A missing key is ignored.
    properties_.erase(key);
}

Properties Connector::getProperties() const
{
    std::lock_guard<std::mutex> g(propMutex_);
    return properties_;
}

void Connector::joinProperties(const Properties& props)
{
    std::lock_guard<std::mutex> g(propMutex_);
    // Existing keys are overwritten and no event is raised, whatever the block state.
    for (const auto& [k, v] : props) properties_[k] = v;
}

void Connector::open()
{
    // connectorMutex_ is recursive, so an openImpl that calls back into a method taking it on the
    // same thread does not deadlock. A second open() is a no-op.
    std::lock_guard<std::recursive_mutex> g(connectorMutex_);
    if (open_) return;
    // Signals are enabled before Opening is routed; otherwise notify() would drop that event.
    signalsEnabled_ = true;
    routeEvent(event::Opening);
    try {
        openImpl();
    } catch (const Poco::Exception& e) {
        log().error(Poco::format("Open failed: %s", e.displayText()));
        // raiseError always throws, so on failure open_ stays false and Opened is not raised.
        raiseError(e);
    } catch (const std::exception& e) {
        log().error(Poco::format("Open failed: %s", std::string(e.what())));
        raiseError(e);
    }
    open_ = true;
    routeEvent(event::Opened);
}

void Connector::close()
{
    std::lock_guard<std::recursive_mutex> g(connectorMutex_);
    if (!open_) return;
    routeEvent(event::Closing);
    try {
        closeImpl();
    } catch (const Poco::Exception& e) {
        // Close errors are only logged. The connector still ends closed and Closed is raised.
        log().error(Poco::format("error close %s", e.displayText()));
    } catch (const std::exception& e) {
        log().error(Poco::format("error close %s", std::string(e.what())));
    }
    open_ = false;
    routeEvent(event::Closed);
    // Disabled only after Closed has been queued, so Closed still reaches listeners. Packets
    // routed after this point are dropped.
    signalsEnabled_ = false;
}

void Connector::send(PacketPtr packet) { txImpl(std::move(packet)); }

void Connector::notify(PacketNotificationPtr n)
{
    if (!signalsEnabled_) return;
    std::lock_guard<std::mutex> g(notifierMutex_);
    if (!notifier_) notifier_ = std::make_unique<AsyncConnectorNotificationHandler>(*this);
    notifier_->push(std::move(n));
}

void Connector::routeRx(PacketPtr packet)
{
    // The stamp is written into the shared packet itself, so every holder of the packet sees the
    // time (microseconds since the epoch) and the connector description.
    packet->properties()["timestamp"] = Poco::Timestamp().epochMicroseconds();
    packet->properties()["connector"] = getDescription();
    auto n = std::make_shared<PacketNotification>();
    n->packet = std::move(packet);
    n->direction = Direction::Received;
    notify(std::move(n));
}

void Connector::routeTx(PacketPtr packet)
{
    packet->properties()["timestamp"] = Poco::Timestamp().epochMicroseconds();
    packet->properties()["connector"] = getDescription();
    auto n = std::make_shared<PacketNotification>();
    n->packet = std::move(packet);
    n->direction = Direction::Transmitted;
    notify(std::move(n));
}

void Connector::routeEvent(unsigned code)
{
    auto n = std::make_shared<PacketNotification>();
    n->isEvent = true;
    n->event = code;
    notify(std::move(n));
}

// With raiseError, the queue order is up to two PropertyChanged events (unless blocked), then
// Error.
void Connector::raiseError(const Poco::Exception& e)
{
    // A Poco code of 0 is stored as 1, so a recorded failure never leaves last_error_code at the 0
    // the constructor seeds.
    setProperty("last_error_code", e.code() != 0 ? e.code() : 1);
    setProperty("last_error_message", e.displayText());
    routeEvent(event::Error);
    // rethrow() throws the exception with its dynamic Poco type, so callers can still catch the
    // specific subclass.
    e.rethrow();
    throw Poco::Exception(e.displayText(), e.code());  // not reached: rethrow throws
}

void Connector::raiseError(const std::exception& e)
{
    setProperty("last_error_code", 1);
    setProperty("last_error_message", std::string(e.what()));
    routeEvent(event::Error);
    // The original exception type is not kept; callers see a std::runtime_error with the same
    // message.
    throw std::runtime_error(e.what());
}

void Connector::waitSem()
{
    std::unique_lock<std::mutex> lock(semMutex_);
    auto self = std::this_thread::get_id();
    // The owning thread passes straight through. Example: thread A calls waitSem twice (depth 2),
    // and thread B waits until A has called setSem twice.
    semCond_.wait(lock, [&] { return semDepth_ == 0 || semOwner_ == self; });
    semOwner_ = self;
    ++semDepth_;
}

void Connector::setSem()
{
    std::lock_guard<std::mutex> g(semMutex_);
    // A setSem without a matching waitSem (depth 0) does nothing. When the depth reaches 0,
    // ownership is cleared and one waiter is woken to take it.
    if (semDepth_ > 0 && --semDepth_ == 0) {
        semOwner_ = {};
        semCond_.notify_one();
    }
}

QueueConnector::QueueConnector() = default;

QueueConnector::~QueueConnector()
{
    // The receive thread is stopped first, so no new packets are routed into queues while the
    // transmit side shuts down.
    stopRxThread();
    stopTxThread();
}

void QueueConnector::send(PacketPtr packet)
{
    if (txQueueEnabled_) {
        auto n = std::make_shared<PacketNotification>();
        n->packet = std::move(packet);
        n->direction = Direction::Transmitted;
        // With 255 (kMaxQueueLength) packets already waiting, this packet is dropped; the result
        // of pushBounded is not checked.
        txQueue_->pushBounded(std::move(n), kMaxQueueLength);
        return;
    }
    txImpl(std::move(packet));
}

void QueueConnector::routeRx(PacketPtr packet)
{
    {
        std::lock_guard<std::mutex> g(queueMutex_);
        // Each registered queue gets its own notification wrapping the same packet; direction
        // keeps its Received default. queueMutex_ keeps addRxQueue/removeRxQueue from changing the
        // list mid-loop.
        for (const auto& q : rxQueues_) {
            auto n = std::make_shared<PacketNotification>();
            n->packet = packet;
            q->pushBounded(std::move(n), kMaxQueueLength);
        }
        if (rxQueueEnabled_) {
            auto n = std::make_shared<PacketNotification>();
            n->packet = packet;
            rxQueue_->pushBounded(std::move(n), kMaxQueueLength);
        }
    }
    Connector::routeRx(std::move(packet));
}

void QueueConnector::enableRxQueue(bool on)
{
    rxQueueEnabled_ = on;
    // Clearing on disable means that re-enabling does not deliver packets left over from earlier.
    if (!on) rxQueue_->clear();
}

PacketPtr QueueConnector::waitReceive(unsigned timeoutMs)
{
    auto n = rxQueue_->take(timeoutMs);
    // Returns null both on timeout and after a wakeUpAll on an empty queue.
    return n ? n->packet : nullptr;
}

void QueueConnector::addRxQueue(const PacketNotificationQueuePtr& q)
{
    std::lock_guard<std::mutex> g(queueMutex_);
    rxQueues_.push_back(q);
}

void QueueConnector::removeRxQueue(const PacketNotificationQueuePtr& q)
{
    std::lock_guard<std::mutex> g(queueMutex_);
    rxQueues_.remove(q);
}

void QueueConnector::startRxThread()
{
    rxThread_.start("QueueConnector Rx", [this] { rxImpl(); });
}

void QueueConnector::stopRxThread()
{
    rxThread_.requestStop();
    // interruptRx must end any blocking wait in rxImpl; otherwise stop() would wait on a thread
    // that never returns.
    interruptRx();
    rxThread_.stop();
}

void QueueConnector::startTxThread()
{
    txThread_.start("QueueConnector Tx", [this] {
        // The take is bounded to 100 ms, so each call returns within that time even without a
        // packet or a wake-up. Notifications without a packet are skipped.
        auto n = txQueue_->take(100);
        if (n && n->packet) txImpl(n->packet);
    });
}

void QueueConnector::stopTxThread()
{
    txQueue_->wakeUpAll();
    txThread_.stop();
}

void QueueConnector::rxImpl()
{
    Poco::Logger::get("tessel.connector.QueueConnector").warning("rxImpl default implementation, packet not received");
    // Each call sleeps 1000 ms, so calls of this default come at most once a second on one thread.
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
}

PacketPtr ScopedQueueConnectorRxQueue::next(unsigned timeoutMs)
{
    auto n = queue_->take(timeoutMs);
    return n ? n->packet : nullptr;
}

}  // namespace tessel::connector
