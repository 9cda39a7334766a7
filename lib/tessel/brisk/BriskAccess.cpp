/*
 * Holds one USB KNX port per handle and turns its signals into the flat interface's C callbacks.
 * openUsb builds a fresh UsbPort, wires the port's and its stack's receive signals, its event
 * signal and, while tracing is on, its transmit signal to onTelegram, onEvent and onTrace, and
 * only then opens it. close flushes pending notifications before cutting those connections. Port
 * work holds the recursive portMutex, while the callback tables sit behind callbackMutex_ and are
 * copied out before any callback runs. BriskAccessHolder maps integer handles to these objects and
 * hands out keys from one counter shared by handles and callback keys.
 */
#include "brisk/BriskAccess.h"
#include "access/core/CemiFrame.h"
#include "utility/Exception.h"

#include <Poco/Logger.h>

#include <chrono>

namespace tessel::brisk {

namespace {
// A data-secure telegram carries the secure service (APCI 0x3F1).
bool isDataSecure(const std::vector<uint8_t>& b)
{
    auto d = access::cemi::parseLData(b);
    if (!d || d->tpdu.size() < 2) return false;
    // The ten APCI bits are the low two bits of the first TPDU byte followed by the whole second
    // byte; for tpdu {0x03, 0xF1} this gives (0x03 << 8) | 0xF1 = 0x3F1, so the telegram counts as
    // data-secure. An unparsable frame or a TPDU shorter than two bytes counts as not secure.
    return (((d->tpdu[0] & 0x03) << 8) | d->tpdu[1]) == 0x3F1;
}
}  // namespace

BriskAccess::BriskAccess(int32_t handle) : handle_(handle)
{
    // A failure to load the vendor list is only logged, so construction of the handle object still
    // succeeds.
    try {
        io::usb::UsbVendors::instance().loadTarvelUsbVendors();
    } catch (const std::exception& e) {
        Poco::Logger::get("tessel.brisk.access").error(e.what());
    }
}

BriskAccess::~BriskAccess()
{
    // close may throw, and a destructor must not, so the failure is dropped and the signals are
    // still disconnected before the port is released.
    try {
        close();
    } catch (...) {
    }
    disconnectSignals();
    port_.reset();
}

void BriskAccess::connectSignals()
{
    // Old connections are dropped first so a reopen never leaves two connections delivering each
    // telegram twice. Data-secure listeners (kind 1) hang on the port's own receive signal, plain
    // listeners (kind 0) on the stack's receive signal.
    disconnectSignals();
    secConnection_ = port_->getPacketSignalRx().connect([this](connector::PacketPtr p) { onTelegram(p, 1); });
    telegramConnection_ = port_->getStack().getPacketSignalRx().connect([this](connector::PacketPtr p) { onTelegram(p, 0); });
    eventConnection_ = port_->getEventSignal().connect([this](unsigned c) { onEvent(c); });
    if (traceOn_) connectTrace();
}

void BriskAccess::connectTrace()
{
    // Both trace connections are dropped before reconnecting, so calling this while open and again
    // from connectSignals on a reopen still delivers each packet once. Direction 0 marks received
    // packets, 1 sent ones.
    traceRxConnection_.disconnect();
    traceTxConnection_.disconnect();
    traceRxConnection_ = port_->getPacketSignalRx().connect([this](connector::PacketPtr p) { onTrace(p, 0); });
    traceTxConnection_ = port_->getPacketSignalTx().connect([this](connector::PacketPtr p) { onTrace(p, 1); });
}

void BriskAccess::disconnectSignals()
{
    secConnection_.disconnect();
    telegramConnection_.disconnect();
    eventConnection_.disconnect();
    traceRxConnection_.disconnect();
    traceTxConnection_.disconnect();
}

void BriskAccess::connectPacketTrace()
{
    std::lock_guard<std::recursive_mutex> g(portMutex);
    // The flag makes every later openUsb reattach the trace through connectSignals; with no open
    // port, nothing is attached until the next open.
    traceOn_ = true;
    if (port_ && port_->isOpen()) connectTrace();
}

void BriskAccess::disconnectPacketTrace()
{
    std::lock_guard<std::recursive_mutex> g(portMutex);
    traceOn_ = false;
    traceRxConnection_.disconnect();
    traceTxConnection_.disconnect();
}

void BriskAccess::setPacketTraceCallback(tessel_packet_trace_callback cb, void* user)
{
    std::lock_guard<std::mutex> g(callbackMutex_);
    traceCallback_ = cb;
    // Clearing the user pointer together with the callback keeps no stale context once the
    // callback is removed.
    traceUser_ = cb ? user : nullptr;
}

void BriskAccess::onTrace(const connector::PacketPtr& p, uint8_t direction)
{
    // Callback and user are copied under the lock and called outside it, so a trace callback may
    // itself replace the trace callback without deadlocking.
    tessel_packet_trace_callback cb;
    void* user;
    {
        std::lock_guard<std::mutex> g(callbackMutex_);
        cb = traceCallback_;
        user = traceUser_;
    }
    const auto& b = p->getBuffer();
    if (cb) cb(handle_, direction, b.data(), static_cast<uint32_t>(b.size()), user);
}

void BriskAccess::openUsb(uint32_t index)
{
    std::lock_guard<std::recursive_mutex> g(portMutex);
    // The old port is closed and its signals dropped before the new one is built; the new port
    // takes the stored settings and the current queue flag.
    if (port_) {
        port_->close();
        disconnectSignals();
    }
    auto port = std::make_shared<access::UsbPort>();
    port->joinProperties(settings_);
    port->enableRxQueue(queueEnabled_);
    auto previous = std::move(port_);
    port_ = port;
    // Signals are connected before open so events raised while opening already reach the
    // listeners.
    connectSignals();
    try {
        port->open(index);
    } catch (...) {
        // On a failed open, connections and port_ are dropped before rethrowing, so isOpen then
        // reports false and openPort throws PortNotOpen.
        disconnectSignals();
        port_.reset();
        throw;
    }
}

void BriskAccess::close()
{
    std::lock_guard<std::recursive_mutex> g(portMutex);
    // Without a port this is a no-op. The port object is kept after closing, so a later
    // enableQueue still reaches it and a later openUsb closes it once more before replacing it.
    if (!port_) return;
    bool wasOpen = port_->isOpen();
    port_->close();
    // Let listeners see the closing events before the connections go.
    if (wasOpen) port_->flushNotifications();
    disconnectSignals();
}

bool BriskAccess::isOpen()
{
    std::lock_guard<std::recursive_mutex> g(portMutex);
    return port_ && port_->isOpen();
}

std::shared_ptr<access::UsbPort> BriskAccess::openPort() const
{
    // This takes no lock itself; callers hold portMutex. It returns a shared copy, so the port
    // stays alive for a caller that goes on after unlocking, as receive does.
    if (!port_ || !port_->isOpen()) throw access::AccessPortException(access::code::PortNotOpen, "Access Port is not open");
    return port_;
}

void BriskAccess::send(const uint8_t* telegram, uint32_t length)
{
    std::lock_guard<std::recursive_mutex> g(portMutex);
    // The port is checked before the pointer and length, so a closed port reports PortNotOpen even
    // for a null telegram. The bytes are copied into the packet, so the caller's buffer may be
    // reused after return.
    auto port = openPort();
    if (!telegram) throw access::AccessPortException(access::code::General, "Null Telegram Pointer");
    if (length == 0) throw access::AccessPortException(access::code::General, "Invalid Telegram Exception");
    port->send(std::make_shared<access::KnxPacket>(std::vector<uint8_t>(telegram, telegram + length)));
}

namespace {
// Group read and group response as values of the ten-bit APCI field, with the six low data bits
// zero.
constexpr uint16_t kGroupRead = 0x000;
constexpr uint16_t kGroupResponse = 0x040;

// Builds a cEMI L_Data.req to a group address, written high byte first after the six fixed header
// bytes. A compressed value must be one byte of at most 0x3F and lives in the APCI byte; otherwise
// up to 14 bytes follow it. Example: a write (0x080) of {0x12, 0x34} appends length 3, then 0x00,
// 0x80, 0x12, 0x34; a compressed write of 0x01 appends length 1, then 0x00, 0x81. A group read
// with no data gives an 11-byte frame with length byte 1.
std::vector<uint8_t> groupFrame(uint16_t apci, uint16_t group, const uint8_t* data, uint32_t length, bool compressed)
{
    using access::AccessPortException;
    namespace code = access::code;
    if (length > 0 && !data) throw AccessPortException(code::General, "Null data pointer");
    if (compressed && (length != 1 || data[0] > 0x3F)) throw AccessPortException(code::General, "Invalid compressed group value");
    if (!compressed && length > 14) throw AccessPortException(code::General, "Group value too long");
    std::vector<uint8_t> f{access::cemi::mc::LDataReq, 0x00, 0xBC, 0xE0, 0x00, 0x00,
                           static_cast<uint8_t>(group >> 8), static_cast<uint8_t>(group)};
    f.push_back(static_cast<uint8_t>(compressed ? 1 : length + 1));
    f.push_back(static_cast<uint8_t>((apci >> 8) & 0x03));
    f.push_back(static_cast<uint8_t>((apci & 0xC0) | (compressed ? data[0] : 0)));
    if (!compressed) f.insert(f.end(), data, data + length);
    return f;
}
}  // namespace

void BriskAccess::groupService(uint16_t apci, uint16_t group, const uint8_t* data, uint32_t length, bool compressed)
{
    // The value is checked before send looks at the port, so a bad value is reported as General
    // even on a closed port.
    auto f = groupFrame(apci, group, data, length, compressed);
    send(f.data(), static_cast<uint32_t>(f.size()));
}

std::vector<uint8_t> BriskAccess::readGroupObject(uint16_t group, unsigned timeoutMs)
{
    // portMutex is held for the whole wait, so every other call on this handle that takes it
    // blocks until the response arrives or the timeout runs out.
    std::lock_guard<std::recursive_mutex> g(portMutex);
    auto port = openPort();
    connector::ScopedSemaphore sem(*port);
    connector::ScopedQueueConnectorRxQueue q(*port);
    auto f = groupFrame(kGroupRead, group, nullptr, 0, false);
    port->send(std::make_shared<access::KnxPacket>(f));
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        auto now = std::chrono::steady_clock::now();
        if (now >= deadline) throw access::AccessPortException(access::code::TelegramTimeout, "ReadGroupObject");
        // One millisecond is added so that a remainder below 1 ms, which the cast rounds down to
        // 0, still waits 1 ms rather than 0. An empty result from the queue just loops back to the
        // deadline check, which then throws TelegramTimeout.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1;
        auto p = q.next(static_cast<unsigned>(left));
        if (!p || p->getBuffer().empty() || p->getBuffer()[0] != access::cemi::mc::LDataInd) continue;
        auto d = access::cemi::parseLData(p->getBuffer());
        if (!d || !d->isGroup() || d->dst != group || d->tpdu.size() < 2) continue;
        // Masking the second byte with 0xC0 drops the six data bits, so {0x00, 0x41} still matches
        // 0x040 and yields the compressed value 0x01; any other service, destination or message
        // code is skipped.
        if ((((d->tpdu[0] & 0x03) << 8) | (d->tpdu[1] & 0xC0)) != kGroupResponse) continue;
        if (d->tpdu.size() == 2) return {static_cast<uint8_t>(d->tpdu[1] & 0x3F)};
        return {d->tpdu.begin() + 2, d->tpdu.end()};
    }
}

uint32_t BriskAccess::registerCallback(int kind, tessel_ap_telegram_callback cb, void* user)
{
    std::lock_guard<std::mutex> g(callbackMutex_);
    // Keys come from the holder's shared counter, so registering the same callback twice gives two
    // keys and two calls per telegram. A null callback is stored but skipped at dispatch.
    uint32_t key = BriskAccessHolder::instance().nextKey();
    callbacks_[key] = {kind, user, cb};
    return key;
}

void BriskAccess::removeCallback(uint32_t key)
{
    std::lock_guard<std::mutex> g(callbackMutex_);
    // An unknown key is ignored without error.
    callbacks_.erase(key);
}

void BriskAccess::setEventCallback(tessel_event_callback cb, void* user)
{
    std::lock_guard<std::mutex> g(callbackMutex_);
    eventCallback_ = cb;
    eventUser_ = cb ? user : nullptr;
}

void BriskAccess::enableQueue(bool on)
{
    std::lock_guard<std::recursive_mutex> g(portMutex);
    // The flag is kept for ports built by later openUsb calls and applied to the current port at
    // once.
    queueEnabled_ = on;
    if (port_) port_->enableRxQueue(on);
}

connector::PacketPtr BriskAccess::receive(unsigned timeoutMs)
{
    std::shared_ptr<access::UsbPort> port;
    {
        // The lock is held only to fetch the port and released before the wait, so send, close and
        // other calls on this handle are not blocked while receive waits; the shared pointer keeps
        // the port alive meanwhile.
        std::lock_guard<std::recursive_mutex> g(portMutex);
        port = openPort();
    }
    return port->waitReceive(timeoutMs);
}

void BriskAccess::onTelegram(const connector::PacketPtr& p, int kind)
{
    // Only KNX packets are passed on, and secure listeners only get telegrams whose APCI is 0x3F1.
    if (!std::dynamic_pointer_cast<access::KnxPacket>(p)) return;
    if (kind == 1 && !isDataSecure(p->getBuffer())) return;
    std::map<uint32_t, TelegramCallback> table;
    {
        std::lock_guard<std::mutex> g(callbackMutex_);
        // The table is copied under the lock and the callbacks run outside it, so a callback may
        // register or remove callbacks without deadlock; such changes take effect from the next
        // telegram. Calls go in ascending key order.
        table = callbacks_;
    }
    const auto& b = p->getBuffer();
    for (const auto& [key, rec] : table) {
        if (rec.kind == kind && rec.callback) rec.callback(b.data(), static_cast<uint32_t>(b.size()), rec.user);
    }
}

void BriskAccess::onEvent(unsigned code)
{
    tessel_event_callback cb;
    void* user;
    {
        std::lock_guard<std::mutex> g(callbackMutex_);
        cb = eventCallback_;
        user = eventUser_;
    }
    if (cb) cb(handle_, code, user);
}

BriskAccessHolder& BriskAccessHolder::instance()
{
    static BriskAccessHolder h;
    return h;
}

uint32_t BriskAccessHolder::nextKey()
{
    std::lock_guard<std::mutex> g(counterMutex_);
    // The counter runs 1, 2, … 2147483647 and then wraps to 1, so a key is never 0 or negative.
    counter_ = counter_ == 2147483647 ? 1 : counter_ + 1;
    return static_cast<uint32_t>(counter_);
}

int32_t BriskAccessHolder::create()
{
    int32_t key = 0;
    {
        // After the counter wrapped, a key still in use is passed over.
        std::lock_guard<std::mutex> g(tableMutex_);
        // After a wrap, keys still in the table are skipped, so a live handle is never reissued.
        do {
            key = static_cast<int32_t>(nextKey());
        } while (table_.count(key) != 0);
    }
    // The table lock is dropped while the object is built, since its constructor loads the vendor
    // list, and taken again for the insert.
    auto access = std::make_shared<BriskAccess>(key);
    std::lock_guard<std::mutex> g(tableMutex_);
    table_[key] = std::move(access);
    return key;
}

bool BriskAccessHolder::release(int32_t handle)
{
    std::shared_ptr<BriskAccess> a;
    {
        std::lock_guard<std::mutex> g(tableMutex_);
        auto it = table_.find(handle);
        // An unknown handle gives false without throwing. The entry is removed first and closed
        // outside the lock, so a slow close does not block lookups of other handles; callers still
        // holding the object keep it alive.
        if (it == table_.end()) return false;
        a = it->second;
        table_.erase(it);
    }
    a->close();
    return true;
}

std::shared_ptr<BriskAccess> BriskAccessHolder::get(int32_t handle)
{
    std::lock_guard<std::mutex> g(tableMutex_);
    auto it = table_.find(handle);
    // Unknown handles are reported as UnknownHandle.
    if (it == table_.end()) throw access::AccessPortException(access::code::UnknownHandle);
    return it->second;
}

}  // namespace tessel::brisk
