// Simulated KNX RF medium with simulated KNX RF USB sticks on it.
//
// Each stick listens on a Unix seqpacket socket DIR/stickN. A client (the library's
// simulated-device driver) that connects is greeted with the stick's USB vendor and
// product id (4 bytes, high byte first) and then exchanges 64-byte HID reports with it
// (a stick serves one client; further ones are closed without a greeting),
// as with a real stick: KNX USB transfer protocol, device-feature service, cEMI local
// device management, L_Data.req answered by L_Data.con. Frames a stick sends go onto the
// medium as L_Data.ind with an RF medium information block and reach the other sticks
// (point-to-point frames only at the addressed individual address, group and broadcast
// frames only at sticks of the same domain address, system broadcasts everywhere).
//
// DIR/medium is the medium itself: every frame on it is sent to each connected client (a
// bus monitor) and every message a client sends is put on it (a foreign device).
// DIR/control takes text commands (see Simulator::command).
//
// One thread serves all sockets; the public operations may be called from any thread.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace rfsim {

struct Faults {
    bool noConfirm = false;          // L_Data.req is sent on air, but never confirmed
    unsigned confirmDelayMs = 0;     // confirmation comes this late
    bool negativeConfirm = false;    // confirmation with the error flag, nothing on air
    bool noManagementAnswer = false; // local device management requests are not answered
    bool propWriteAnswersRead = false;  // M_PropWrite.req answered with M_PropRead.con
};

struct StickState {
    unsigned vendor = 0x1209;
    unsigned product = 0x4B52;
    std::array<uint8_t, 6> serial{};
    uint16_t individualAddress = 0xFFFF;
    std::array<uint8_t, 6> domainAddress{};
    uint16_t manufacturer = 0x00FA;
    uint16_t maskVersion = 0x2311;
    uint16_t mediaTypes = 0x0010;
    uint16_t maxApdu = 55;
    uint16_t supportedLayers = 0x0003;  // link layer, bus monitor
    uint16_t supportedEmi = 0x0004;     // cEMI
    uint8_t activeEmi = 0x00;
    uint8_t commMode = 0xFF;
    uint8_t errorFlags = 0;
    bool busConnected = true;
    Faults faults;
};

// One frame seen on the medium, with the stick index that sent it (-1: a foreign device).
struct MediumFrame {
    std::chrono::system_clock::time_point time;
    int origin = -1;
    std::vector<uint8_t> frame;  // cEMI L_Data.ind with the RF medium information block
};

class Simulator {
public:
    Simulator(std::string dir, size_t sticks);
    ~Simulator();
    Simulator(const Simulator&) = delete;
    Simulator& operator=(const Simulator&) = delete;

    // Binds the sockets and starts the thread; false (with a message on stderr) on failure.
    bool start();
    void stop();
    const std::string& directory() const { return dir_; }
    std::string stickPath(size_t i) const;
    std::string mediumPath() const { return dir_ + "/medium"; }
    size_t stickCount() const { return sticks_.size(); }

    StickState state(size_t i) const;
    void setFaults(size_t i, const Faults& f);
    bool clientConnected(size_t i) const;
    // Drops the stick's connection, as pulling it out.
    void unplug(size_t i);
    // Bus connection status, announced with a feature info report.
    void setBusConnected(size_t i, bool connected);
    // The stick announces a reset (M_Reset.ind) and forgets its layer.
    void reset(size_t i);
    // Sends a raw report (any length) to the stick's client.
    void sendRawReport(size_t i, const std::vector<uint8_t>& report);
    // Puts a frame from a foreign device on the medium.
    void inject(const std::vector<uint8_t>& frame);

    // Called on the simulator's thread for every frame on the medium.
    void setMonitor(std::function<void(const MediumFrame&)> m);
    // Every frame on the medium so far; waits up to timeoutMs for at least n.
    std::vector<MediumFrame> waitFrames(size_t n, unsigned timeoutMs);
    // Reports received from the stick's client so far.
    std::vector<std::vector<uint8_t>> reportsFrom(size_t i) const;
    // Waits until pred(state of stick i) holds.
    bool waitState(size_t i, const std::function<bool(const StickState&)>& pred, unsigned timeoutMs);

    // A control command: "fault N none|no-confirm|negative-confirm|no-answer|write-read-con|delay MS",
    // "unplug N", "bus N on|off", "reset N", "inject HEX" (a foreign frame; the answer says how
    // many sticks it reached). Returns "ok..." or "error: ...".
    std::string command(const std::string& line);

private:
    struct Stick;
    struct Pending {
        std::chrono::steady_clock::time_point due;
        size_t stick;
        std::vector<uint8_t> cemi;
    };

    void run();
    void wake();
    void handleReport(size_t i, const std::vector<uint8_t>& report);
    void handleTransfer(size_t i, uint8_t protocolId, uint8_t emiId, const std::vector<uint8_t>& body);
    void handleCemi(size_t i, const std::vector<uint8_t>& cemi);
    void handleProp(size_t i, const std::vector<uint8_t>& cemi);
    void sendTransfer(size_t i, uint8_t protocolId, uint8_t emiId, const std::vector<uint8_t>& body);
    void sendCemi(size_t i, const std::vector<uint8_t>& cemi);
    // Why the frame was dropped, or empty when it went on the medium (*pnReached: the sticks
    // it was delivered to).
    std::string putOnMedium(int origin, std::vector<uint8_t> frame, size_t* pnReached = nullptr);
    std::string injectCommand(const std::string& hexText);
    bool delivers(const Stick& s, size_t idx, int origin, const std::vector<uint8_t>& frame) const;
    void closeClient(size_t i);

    std::string dir_;
    std::vector<Stick*> sticks_;
    mutable std::mutex mutex_;
    std::condition_variable cond_;
    std::thread thread_;
    bool stop_ = false;
    int wakeFd_[2] = {-1, -1};
    int mediumListen_ = -1;
    int controlListen_ = -1;
    std::vector<int> mediumClients_;
    std::vector<int> controlClients_;
    std::vector<Pending> pending_;
    std::vector<MediumFrame> frames_;
    std::function<void(const MediumFrame&)> monitor_;
};

// Text form of a medium frame: addresses, domain address or serial, TPDU.
std::string describeFrame(const std::vector<uint8_t>& frame);

}  // namespace rfsim
