// One access object per flat-interface handle, and the process-wide handle table.
#pragma once

#include "access/usb/UsbPort.h"
#include "brisk/tessel_brisk.h"

#include <map>
#include <memory>
#include <mutex>

namespace tessel::brisk {

// Owns at most one USB port at a time, replaced on each openUsb, plus the callbacks registered for
// this handle.
class BriskAccess {
public:
    // One registered telegram listener; kind picks which receive signal feeds it, and user is
    // passed back to the callback unchanged.
    struct TelegramCallback {
        int kind = 0;  // 0 plain, 1 data-secure
        void* user = nullptr;
        tessel_ap_telegram_callback callback = nullptr;
    };

    explicit BriskAccess(int32_t handle);
    ~BriskAccess();

    void openUsb(uint32_t index);
    void close();
    bool isOpen();
    // The open port, else failure 0x1002.
    std::shared_ptr<access::UsbPort> openPort() const;
    void send(const uint8_t* telegram, uint32_t length);
    uint32_t registerCallback(int kind, tessel_ap_telegram_callback cb, void* user);
    void removeCallback(uint32_t key);
    void setEventCallback(tessel_event_callback cb, void* user);
    void groupService(uint16_t apci, uint16_t group, const uint8_t* data, uint32_t length, bool compressed);
    std::vector<uint8_t> readGroupObject(uint16_t group, unsigned timeoutMs);
    void enableQueue(bool on);
    connector::PacketPtr receive(unsigned timeoutMs);
    // The packet trace: on while connected, across reopens, until disconnected.
    void connectPacketTrace();
    void disconnectPacketTrace();
    void setPacketTraceCallback(tessel_packet_trace_callback cb, void* user);

    // Public so flat-interface functions can hold it across openPort and the port call that
    // follows; recursive, so a holder can call members that lock it again.
    std::recursive_mutex portMutex;

private:
    void connectSignals();
    void disconnectSignals();
    void onTelegram(const connector::PacketPtr& p, int kind);
    void onEvent(unsigned code);
    void onTrace(const connector::PacketPtr& p, uint8_t direction);
    void connectTrace();

    int32_t handle_;
    // Guards the callback table and the event and trace callback pairs; never held while a
    // callback runs.
    mutable std::mutex callbackMutex_;
    // Null before the first open and after a failed open; kept after close.
    std::shared_ptr<access::UsbPort> port_;
    // Joined into each new port when openUsb builds it.
    connector::Properties settings_;
    std::map<uint32_t, TelegramCallback> callbacks_;
    tessel_event_callback eventCallback_ = nullptr;
    void* eventUser_ = nullptr;
    tessel_packet_trace_callback traceCallback_ = nullptr;
    void* traceUser_ = nullptr;
    // Applied to each new port on open.
    bool queueEnabled_ = false;
    // Survives close and reopen until disconnectPacketTrace clears it.
    bool traceOn_ = false;
    // Scoped connections also disconnect when the object is destroyed.
    boost::signals2::scoped_connection secConnection_, telegramConnection_, eventConnection_;
    boost::signals2::scoped_connection traceRxConnection_, traceTxConnection_;
};

class BriskAccessHolder {
public:
    static BriskAccessHolder& instance();
    int32_t create();
    bool release(int32_t handle);
    // The access object, else failure 7.
    std::shared_ptr<BriskAccess> get(int32_t handle);
    uint32_t nextKey();

private:
    // Separate from tableMutex_, because create calls nextKey while holding tableMutex_ and
    // registerCallback calls it while holding a handle's callbackMutex_.
    std::mutex counterMutex_;
    int32_t counter_ = 0;
    std::mutex tableMutex_;
    // Shared ownership, so an entry removed by release can live on in callers still using it.
    std::map<int32_t, std::shared_ptr<BriskAccess>> table_;
};

}  // namespace tessel::brisk
