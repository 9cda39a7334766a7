// Connectors: every link to an interface. A connector has settings (a property collection),
// an open/close life cycle, a send path, and signals through which received packets and
// events reach listeners on its own notification thread. QueueConnector adds receive and
// transmit threads and queues.
//
// Threads: callers open, close and send; "QueueConnector Rx" receives; one
// "AsyncConnectorNotificationHandler" per connector emits the signals.
#pragma once

#include "connector/Packet.h"
#include "utility/CallbackThread.h"

#include <Poco/Exception.h>
#include <boost/signals2.hpp>

#include <atomic>
#include <list>

namespace tessel::connector {

// Event codes raised by connectors and ports.
namespace event {
constexpr unsigned Error = 0;
constexpr unsigned Opening = 1;
constexpr unsigned Opened = 2;
constexpr unsigned Closing = 3;
constexpr unsigned Closed = 4;
constexpr unsigned Terminated = 5;
constexpr unsigned BusConnected = 6;
constexpr unsigned BusDisconnected = 7;
constexpr unsigned LocalDeviceReset = 8;
constexpr unsigned TelegramIndication = 9;
constexpr unsigned TelegramConfirm = 10;
constexpr unsigned TelegramConfirmTimeout = 11;
constexpr unsigned PropertyChanged = 12;
constexpr unsigned ConnectIndication = 13;
constexpr unsigned DisconnectIndication = 14;
}  // namespace event

class AsyncConnectorNotificationHandler;

class Connector {
public:
    using PacketSignal = boost::signals2::signal<void(PacketPtr)>;
    using EventSignal = boost::signals2::signal<void(unsigned)>;

    Connector();
    virtual ~Connector();
    Connector(const Connector&) = delete;
    Connector& operator=(const Connector&) = delete;

    // Properties. Setting one raises event 12 unless notification is blocked.
    void setProperty(const std::string& key, const Poco::Dynamic::Var& value);
    Poco::Dynamic::Var getProperty(const std::string& key) const;
    Poco::Dynamic::Var getProperty(const std::string& key, const Poco::Dynamic::Var& dflt) const;
    bool hasProperty(const std::string& key) const;
    void eraseProperty(const std::string& key);
    Properties getProperties() const;
    void joinProperties(const Properties& props);

    void open();
    void close();
    bool isOpen() const { return open_.load(); }
    virtual void send(PacketPtr packet);
    virtual std::string getDescription() const { return "Connector"; }

    virtual void routeRx(PacketPtr packet);
    virtual void routeTx(PacketPtr packet);
    virtual void routeEvent(unsigned code);

    // Records the failure in "last_error_code"/"last_error_message", raises event 0, rethrows.
    [[noreturn]] void raiseError(const Poco::Exception& e);
    [[noreturn]] void raiseError(const std::exception& e);

    PacketSignal& getPacketSignal() { return packetSignal_; }
    PacketSignal& getPacketSignalRx() { return packetSignalRx_; }
    PacketSignal& getPacketSignalTx() { return packetSignalTx_; }
    EventSignal& getEventSignal() { return eventSignal_; }

    // Serialises telegram transactions (request and wait for its answer). The holding thread
    // may take it again, so a transaction can send through the port's own send path.
    void waitSem();
    void setSem();

    // Waits (bounded) until every notification routed so far has been emitted.
    void flushNotifications(unsigned timeoutMs = 1000);

    void blockPropertyNotification(bool block) { propBlocked_ = block; }
    bool isPropertyNotificationBlocked() const { return propBlocked_; }

protected:
    virtual void openImpl() {}
    virtual void closeImpl() {}
    virtual void txImpl(PacketPtr) {}
    // Stops the notification thread; the most derived destructor calls it after close().
    void stopNotifications();

    mutable std::recursive_mutex connectorMutex_;

private:
    friend class AsyncConnectorNotificationHandler;
    void notify(PacketNotificationPtr n);

    mutable std::mutex propMutex_;
    Properties properties_;
    std::atomic<bool> open_{false};
    std::atomic<bool> signalsEnabled_{false};
    std::atomic<bool> propBlocked_{false};
    PacketSignal packetSignal_, packetSignalRx_, packetSignalTx_;
    EventSignal eventSignal_;
    std::mutex semMutex_;
    std::condition_variable semCond_;
    std::thread::id semOwner_;
    unsigned semDepth_ = 0;
    std::mutex notifierMutex_;
    std::unique_ptr<AsyncConnectorNotificationHandler> notifier_;
};

// Blocks property-change notification for its lifetime; raises event 12 once at its end if
// it was the one that blocked.
class PropertyModifiedSignalBlocker {
public:
    explicit PropertyModifiedSignalBlocker(Connector& c) : c_(c), wasBlocked_(c.isPropertyNotificationBlocked())
    {
        c_.blockPropertyNotification(true);
    }
    ~PropertyModifiedSignalBlocker()
    {
        if (!wasBlocked_) {
            c_.blockPropertyNotification(false);
            c_.routeEvent(event::PropertyChanged);
        }
    }

private:
    Connector& c_;
    bool wasBlocked_;
};

class QueueConnector : public Connector {
public:
    static constexpr size_t kMaxQueueLength = 255;

    QueueConnector();
    ~QueueConnector() override;

    void send(PacketPtr packet) override;
    void routeRx(PacketPtr packet) override;
    // Own receive queue for receive()/waitReceive().
    void enableRxQueue(bool on);
    PacketPtr waitReceive(unsigned timeoutMs);
    void enableTxQueue(bool on) { txQueueEnabled_ = on; }
    void clearRx() { rxQueue_->clear(); }
    void clearTx() { txQueue_->clear(); }

    void addRxQueue(const PacketNotificationQueuePtr& q);
    void removeRxQueue(const PacketNotificationQueuePtr& q);

protected:
    void startRxThread();
    void stopRxThread();
    void startTxThread();
    void stopTxThread();
    virtual void rxImpl();
    // Ends a wait inside rxImpl, so the receive thread sees its stop request.
    virtual void interruptRx() {}

private:
    PacketNotificationQueuePtr rxQueue_ = std::make_shared<PacketNotificationQueue>();
    PacketNotificationQueuePtr txQueue_ = std::make_shared<PacketNotificationQueue>();
    std::atomic<bool> rxQueueEnabled_{false};
    std::atomic<bool> txQueueEnabled_{false};
    std::mutex queueMutex_;
    std::list<PacketNotificationQueuePtr> rxQueues_;
    utility::CallbackThread rxThread_;
    utility::CallbackThread txThread_;
};

// Collects every packet received on a connector while it lives.
class ScopedQueueConnectorRxQueue {
public:
    explicit ScopedQueueConnectorRxQueue(QueueConnector& c) : c_(c) { c_.addRxQueue(queue_); }
    ~ScopedQueueConnectorRxQueue() { c_.removeRxQueue(queue_); }
    // Next received packet within the remaining time, or null.
    PacketPtr next(unsigned timeoutMs);

private:
    QueueConnector& c_;
    PacketNotificationQueuePtr queue_ = std::make_shared<PacketNotificationQueue>();
};

// Holds the connector's transaction semaphore for its lifetime.
class ScopedSemaphore {
public:
    explicit ScopedSemaphore(Connector& c) : c_(c) { c_.waitSem(); }
    ~ScopedSemaphore() { c_.setSem(); }

private:
    Connector& c_;
};

}  // namespace tessel::connector
