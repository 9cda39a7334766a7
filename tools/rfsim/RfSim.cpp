/*
 * Simulates KNX RF USB sticks and the radio medium between them over Unix seqpacket sockets, all
 * served by one poll loop in run(). A client's HID reports pass through handleReport,
 * handleTransfer and handleCemi (with handleProp for properties). Frames a stick sends go through
 * putOnMedium, which records them, hands them to the monitor and bus-monitor clients, and uses
 * delivers() to choose which other sticks receive them. Public calls and the loop share every
 * field under mutex_, and cond_ wakes the waiting helpers after each change. start() must run
 * before the loop serves anything; stop() joins the thread before closing descriptors.
 */
#include "RfSim.h"

#include "access/core/CemiFrame.h"
#include "access/usb/HIDReportFrame.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <sstream>

namespace rfsim {

namespace fu = tessel::frame::usb;
namespace cemi = tessel::access::cemi;

namespace {

// Caps Stick::received so that a chatty client cannot grow the recorded list without limit;
// reports past this count are still handled but no longer kept.
constexpr size_t kMaxRecordedReports = 10000;

// Returns a listening descriptor, or -1 after printing why on stderr; the caller treats -1 as a
// failed start.
int listenOn(const std::string& path)
{
    sockaddr_un addr{};
    // sun_path needs room for the terminating NUL copied below, so the path must be strictly
    // shorter than the array.
    if (path.size() >= sizeof(addr.sun_path)) {
        std::fprintf(stderr, "rfsim: socket path too long: %s\n", path.c_str());
        return -1;
    }
    ::unlink(path.c_str());
    // Seqpacket keeps message boundaries, so each recv in run() yields exactly one report, frame
    // or command line.
    int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) < 0 || ::listen(fd, 8) < 0) {
        std::fprintf(stderr, "rfsim: cannot listen on %s: %s\n", path.c_str(), std::strerror(errno));
        ::close(fd);
        return -1;
    }
    return fd;
}

// Big-endian two bytes, e.g. 0x2311 gives 23 11.
std::vector<uint8_t> be16(unsigned v) { return {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)}; }

// Builds the fixed property header of a reply. Byte 5 packs the element count into the high nibble
// and bits 8 to 11 of startIndex into the low nibble, e.g. 1 element at index 1 gives 10 01.
std::vector<uint8_t> propHeader(uint8_t mc, const cemi::PropHeader& h, uint8_t elements)
{
    return {mc,
            static_cast<uint8_t>(h.objectType >> 8),
            static_cast<uint8_t>(h.objectType),
            h.objectInstance,
            h.propertyId,
            static_cast<uint8_t>((elements << 4) | ((h.startIndex >> 8) & 0x0F)),
            static_cast<uint8_t>(h.startIndex)};
}

// Frame normalised for the medium: L_Data.ind with exactly one RF medium information block.
std::optional<std::vector<uint8_t>> toMediumFrame(const cemi::LData& d, const std::array<uint8_t, 6>& address,
                                                  uint8_t rfInfo, uint8_t lfn, uint16_t src)
{
    // The additional-info length 10 counts the type and length bytes, the rfInfo byte, six address
    // bytes and the lfn byte (2+1+6+1).
    std::vector<uint8_t> f{cemi::mc::LDataInd, 10, cemi::kRfInfoType, cemi::kRfInfoLength, rfInfo};
    f.insert(f.end(), address.begin(), address.end());
    f.push_back(lfn);
    // Bit 0 of the first control byte is the flag that handleCemi sets for a negative
    // confirmation; it is cleared so frames on the medium never carry it.
    f.push_back(static_cast<uint8_t>(d.ctrl1 & ~0x01));
    f.push_back(d.ctrl2);
    f.push_back(static_cast<uint8_t>(src >> 8));
    f.push_back(static_cast<uint8_t>(src));
    f.push_back(static_cast<uint8_t>(d.dst >> 8));
    f.push_back(static_cast<uint8_t>(d.dst));
    f.push_back(d.npduLength);
    f.insert(f.end(), d.tpdu.begin(), d.tpdu.end());
    return f;
}

}  // namespace

// Per-stick data kept beside the public StickState: clientFd is -1 while nobody is connected, the
// assembler joins reports into transfers, and lfn counts frames sent on air from 0 to 7.
struct Simulator::Stick {
    StickState state;
    int listenFd = -1;
    int clientFd = -1;
    fu::ReportAssembler assembler;
    std::vector<std::vector<uint8_t>> received;
    uint8_t lfn = 0;
};

// Parses without taking mutex_, so it can be called on any frame copy, e.g. from a monitor
// callback.
std::string describeFrame(const std::vector<uint8_t>& frame)
{
    auto d = cemi::parseLData(frame);
    if (!d) return "malformed frame";
    char buf[96];
    std::string s;
    auto rf = d->rfInfo();
    if (rf) {
        std::snprintf(buf, sizeof(buf), "rf-info %02X %s %02X%02X%02X%02X%02X%02X lfn %u ", rf->rfInfo,
                      d->isSystemBroadcast() ? "sn" : "doa", rf->address[0], rf->address[1], rf->address[2],
                      rf->address[3], rf->address[4], rf->address[5], rf->lfn);
        s += buf;
    }
    // Individual address as area.line.device from 4, 4 and 8 bits, e.g. 0x1103 gives 1.1.3.
    std::snprintf(buf, sizeof(buf), "%u.%u.%u -> ", d->src >> 12, (d->src >> 8) & 0x0F, d->src & 0xFF);
    s += buf;
    if (d->isGroup()) {
        // Group address in three-level form from 5, 3 and 8 bits, e.g. 0x0A03 gives 1/2/3.
        std::snprintf(buf, sizeof(buf), "%u/%u/%u", d->dst >> 11, (d->dst >> 8) & 0x07, d->dst & 0xFF);
    } else {
        std::snprintf(buf, sizeof(buf), "%u.%u.%u", d->dst >> 12, (d->dst >> 8) & 0x0F, d->dst & 0xFF);
    }
    s += buf;
    s += " tpdu";
    for (uint8_t b : d->tpdu) {
        std::snprintf(buf, sizeof(buf), " %02X", b);
        s += buf;
    }
    return s;
}

// Sticks are owned through raw pointers and deleted in the destructor; the copy operations are
// deleted, so no second owner exists.
Simulator::Simulator(std::string dir, size_t sticks) : dir_(std::move(dir))
{
    for (size_t i = 0; i < sticks; ++i) {
        auto* s = new Stick;
        // Serial numbers start with the manufacturer code, then a running number.
        s->state.serial = {0x00, 0xFA, 0x00, 0x00, 0x00, static_cast<uint8_t>(i + 1)};
        sticks_.push_back(s);
    }
}

Simulator::~Simulator()
{
    // stop() joins the thread first, so no Stick is deleted while run() may still use it.
    stop();
    for (auto* s : sticks_) delete s;
}

std::string Simulator::stickPath(size_t i) const { return dir_ + "/stick" + std::to_string(i); }

// On a false return the descriptors opened so far stay set; stop(), also called by the destructor,
// closes them and removes their socket files.
bool Simulator::start()
{
    ::mkdir(dir_.c_str(), 0700);
    // Non-blocking, so wake() never stalls on a full pipe and the drain loop in run() ends once
    // the pipe is empty.
    if (::pipe2(wakeFd_, O_CLOEXEC | O_NONBLOCK) < 0) return false;
    for (size_t i = 0; i < sticks_.size(); ++i) {
        sticks_[i]->listenFd = listenOn(stickPath(i));
        if (sticks_[i]->listenFd < 0) return false;
    }
    mediumListen_ = listenOn(mediumPath());
    controlListen_ = listenOn(dir_ + "/control");
    if (mediumListen_ < 0 || controlListen_ < 0) return false;
    // Cleared here so that a simulator started again after stop() runs its loop instead of leaving
    // at once.
    stop_ = false;
    thread_ = std::thread([this] { run(); });
    return true;
}

void Simulator::stop()
{
    {
        std::lock_guard<std::mutex> g(mutex_);
        // Set under the lock because run() reads stop_ under the same lock, both before and after
        // poll.
        stop_ = true;
    }
    // Interrupts a poll() that may wait without a timeout, so the thread sees stop_ and returns
    // before join.
    wake();
    if (thread_.joinable()) thread_.join();
    auto closeFd = [](int& fd) {
        if (fd >= 0) ::close(fd);
        fd = -1;
    };
    for (size_t i = 0; i < sticks_.size(); ++i) {
        closeFd(sticks_[i]->clientFd);
        // The socket files are removed only when the listen worked; otherwise the path may belong
        // to something else.
        if (sticks_[i]->listenFd >= 0) ::unlink(stickPath(i).c_str());
        closeFd(sticks_[i]->listenFd);
    }
    for (int& fd : mediumClients_) closeFd(fd);
    for (int& fd : controlClients_) closeFd(fd);
    mediumClients_.clear();
    controlClients_.clear();
    if (mediumListen_ >= 0) ::unlink(mediumPath().c_str());
    if (controlListen_ >= 0) ::unlink((dir_ + "/control").c_str());
    closeFd(mediumListen_);
    closeFd(controlListen_);
    closeFd(wakeFd_[0]);
    closeFd(wakeFd_[1]);
}

void Simulator::wake()
{
    // One byte is enough: the loop only needs the pipe to become readable, and it drains every
    // byte at once.
    if (wakeFd_[1] >= 0) {
        char c = 1;
        [[maybe_unused]] auto r = ::write(wakeFd_[1], &c, 1);
    }
}

// Returns a copy taken under the lock, so the caller never sees a state half-changed by the
// serving thread.
StickState Simulator::state(size_t i) const
{
    std::lock_guard<std::mutex> g(mutex_);
    return sticks_.at(i)->state;
}

void Simulator::setFaults(size_t i, const Faults& f)
{
    std::lock_guard<std::mutex> g(mutex_);
    sticks_.at(i)->state.faults = f;
}

bool Simulator::clientConnected(size_t i) const
{
    std::lock_guard<std::mutex> g(mutex_);
    return sticks_.at(i)->clientFd >= 0;
}

// Called with mutex_ already held, from run() or through handleReport's caller. The assembler is
// reset so a half-assembled transfer from the old client is not joined to the next client's
// reports.
void Simulator::closeClient(size_t i)
{
    auto* s = sticks_[i];
    if (s->clientFd >= 0) ::close(s->clientFd);
    s->clientFd = -1;
    s->assembler = {};
    // Unplugged: the stick forgets its session settings, as after a power cycle.
    s->state.activeEmi = 0x00;
    s->state.commMode = 0xFF;
    // Wakes waitState callers, e.g. one waiting for activeEmi to drop back to 0 after an unplug.
    cond_.notify_all();
}

void Simulator::unplug(size_t i)
{
    {
        std::lock_guard<std::mutex> g(mutex_);
        // The serving thread notices the hang-up and closes the connection itself.
        if (sticks_.at(i)->clientFd >= 0) ::shutdown(sticks_[i]->clientFd, SHUT_RDWR);
    }
    wake();
}

void Simulator::setBusConnected(size_t i, bool connected)
{
    std::lock_guard<std::mutex> g(mutex_);
    sticks_.at(i)->state.busConnected = connected;
    // Sent only if a client is connected, since sendTransfer returns early otherwise; the state
    // changes either way and Get answers report it later.
    sendTransfer(i, fu::protocol::Feature, fu::service::Info, {fu::feature::BusStatus, static_cast<uint8_t>(connected ? 1 : 0)});
}

void Simulator::reset(size_t i)
{
    std::lock_guard<std::mutex> g(mutex_);
    sticks_.at(i)->state.commMode = 0xFF;
    // The announcement reaches the client only while cEMI is active, because sendCemi drops it
    // otherwise.
    sendCemi(i, {cemi::mc::MResetInd});
}

void Simulator::sendRawReport(size_t i, const std::vector<uint8_t>& report)
{
    std::lock_guard<std::mutex> g(mutex_);
    auto* s = sticks_.at(i);
    // Bypasses the transfer framing, so tests can feed the client reports of any shape.
    if (s->clientFd >= 0) ::send(s->clientFd, report.data(), report.size(), MSG_NOSIGNAL);
}

void Simulator::inject(const std::vector<uint8_t>& frame)
{
    std::lock_guard<std::mutex> g(mutex_);
    // Origin -1 marks a foreign device, so every stick is a possible receiver.
    putOnMedium(-1, frame);
}

void Simulator::setMonitor(std::function<void(const MediumFrame&)> m)
{
    std::lock_guard<std::mutex> g(mutex_);
    monitor_ = std::move(m);
}

std::vector<MediumFrame> Simulator::waitFrames(size_t n, unsigned timeoutMs)
{
    std::unique_lock<std::mutex> lock(mutex_);
    // Returns all frames recorded so far even when fewer than n arrived before the timeout, so
    // callers must check the count.
    cond_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return frames_.size() >= n; });
    return frames_;
}

std::vector<std::vector<uint8_t>> Simulator::reportsFrom(size_t i) const
{
    std::lock_guard<std::mutex> g(mutex_);
    return sticks_.at(i)->received;
}

bool Simulator::waitState(size_t i, const std::function<bool(const StickState&)>& pred, unsigned timeoutMs)
{
    std::unique_lock<std::mutex> lock(mutex_);
    // The predicate is evaluated under mutex_, so it must not call the public methods, which lock
    // it again.
    return cond_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return pred(sticks_.at(i)->state); });
}

std::string Simulator::command(const std::string& line)
{
    // Handled before tokenising because the rest of the line is free-form hex with separators.
    if (line.rfind("inject ", 0) == 0) return injectCommand(line.substr(7));
    std::istringstream in(line);
    std::string verb, arg;
    size_t i = 0;
    // Every other command needs a verb and a stick index; the argument after them is optional and
    // stays empty when missing.
    if (!(in >> verb >> i)) return "error: usage: fault|unplug|bus|reset N ...";
    if (i >= sticks_.size()) return "error: no such stick";
    in >> arg;
    if (verb == "unplug") {
        unplug(i);
    } else if (verb == "reset") {
        reset(i);
    } else if (verb == "bus" && (arg == "on" || arg == "off")) {
        setBusConnected(i, arg == "on");
    } else if (verb == "fault") {
        // A fresh Faults replaces the stick's faults entirely, so one command sets at most one
        // fault, and "none" clears them all.
        Faults f;
        if (arg == "no-confirm") {
            f.noConfirm = true;
        } else if (arg == "negative-confirm") {
            f.negativeConfirm = true;
        } else if (arg == "no-answer") {
            f.noManagementAnswer = true;
        } else if (arg == "write-read-con") {
            f.propWriteAnswersRead = true;
        } else if (arg == "delay") {
            if (!(in >> f.confirmDelayMs)) return "error: fault N delay MS";
        } else if (arg != "none") {
            return "error: unknown fault";
        }
        setFaults(i, f);
    } else {
        return "error: unknown command";
    }
    return "ok";
}

void Simulator::sendTransfer(size_t i, uint8_t protocolId, uint8_t emiId, const std::vector<uint8_t>& body)
{
    auto* s = sticks_[i];
    // Nothing is sent, and no error is given, while the stick has no client.
    if (s->clientFd < 0) return;
    for (const auto& r : fu::createReports(protocolId, emiId, body)) ::send(s->clientFd, r.data(), r.size(), MSG_NOSIGNAL);
}

void Simulator::sendCemi(size_t i, const std::vector<uint8_t>& cemiFrame)
{
    // Both the stick's replies and frames delivered from the medium are dropped until the client
    // selects cEMI (0x03) as the active EMI.
    if (sticks_[i]->state.activeEmi != 0x03) return;
    sendTransfer(i, fu::protocol::Knx, 0x03, cemiFrame);
}

void Simulator::handleReport(size_t i, const std::vector<uint8_t>& report)
{
    auto* s = sticks_[i];
    if (s->received.size() < kMaxRecordedReports) s->received.push_back(report);
    auto t = s->assembler.feed(report);
    // The assembler reports a dropped report through lastDrop(); it is only logged, and the
    // transfer state is left to the assembler.
    if (!s->assembler.lastDrop().empty()) std::fprintf(stderr, "rfsim: stick%zu: report dropped: %s\n", i, s->assembler.lastDrop().c_str());
    // A transfer may span several reports, so feed() gives a result only when the last one has
    // arrived.
    if (t) handleTransfer(i, t->protocolId, t->emiId, t->body);
    cond_.notify_all();
}

void Simulator::handleTransfer(size_t i, uint8_t protocolId, uint8_t emiId, const std::vector<uint8_t>& body)
{
    auto& st = sticks_[i]->state;
    if (protocolId == fu::protocol::Feature) {
        // Feature service bodies start with the feature id; an empty body cannot be answered.
        if (body.empty()) return;
        uint8_t feature = body[0];
        if (emiId == fu::service::Get) {
            // The response repeats the feature id followed by its value; an unknown feature gets
            // the id alone with no value.
            std::vector<uint8_t> v{feature};
            std::vector<uint8_t> value;
            switch (feature) {
            case fu::feature::SupportedEmi: value = be16(st.supportedEmi); break;
            case fu::feature::MaskVersion: value = be16(st.maskVersion); break;
            case fu::feature::BusStatus: value = {static_cast<uint8_t>(st.busConnected ? 1 : 0)}; break;
            case fu::feature::Manufacturer: value = be16(st.manufacturer); break;
            case fu::feature::ActiveEmi: value = {st.activeEmi}; break;
            default: break;
            }
            v.insert(v.end(), value.begin(), value.end());
            sendTransfer(i, fu::protocol::Feature, fu::service::Response, v);
        } else if (emiId == fu::service::Set && feature == fu::feature::ActiveEmi && body.size() >= 2) {
            // Only cEMI, or none, can be chosen on this stick.
            if (body[1] == 0x03 || body[1] == 0x00) st.activeEmi = body[1];
        }
        return;
    }
    // cEMI is handled only when the transfer carries EMI id 0x03 and the client has selected that
    // EMI.
    if (protocolId != fu::protocol::Knx || emiId != 0x03 || st.activeEmi != 0x03) return;
    handleCemi(i, body);
}

void Simulator::handleCemi(size_t i, const std::vector<uint8_t>& frame)
{
    auto* s = sticks_[i];
    auto& st = s->state;
    if (frame.empty()) return;
    switch (frame[0]) {
    case cemi::mc::MPropReadReq:
    case cemi::mc::MPropWriteReq:
        if (!st.faults.noManagementAnswer) handleProp(i, frame);
        return;
    case cemi::mc::MFuncPropCommandReq:
    case cemi::mc::MFuncPropStateReadReq: {
        // The first five bytes are the function property header; a shorter frame gets no answer.
        if (st.faults.noManagementAnswer || frame.size() < 5) return;
        // The confirmation keeps the header, inserts a 0x00 return code and copies the remaining
        // data, e.g. mc a b c d e f becomes Con a b c d 00 e f.
        std::vector<uint8_t> con(frame.begin(), frame.begin() + 5);
        con[0] = cemi::mc::MFuncPropCon;
        con.push_back(0x00);
        con.insert(con.end(), frame.begin() + 5, frame.end());
        sendCemi(i, con);
        return;
    }
    case cemi::mc::MResetReq:
        st.commMode = 0xFF;
        sendCemi(i, {cemi::mc::MResetInd});
        return;
    case cemi::mc::LDataReq: break;
    default: return;
    }
    std::string why;
    auto d = cemi::parseLData(frame, &why);
    if (!d) {
        std::fprintf(stderr, "rfsim: stick%zu: L_Data.req dropped: %s\n", i, why.c_str());
        return;
    }
    // L_Data.req is served only in comm mode 0x00; in bus-monitor mode (0x01) or after a reset
    // (0xFF) it is silently ignored, with neither transmission nor confirmation.
    if (st.commMode != 0x00) return;
    // A zero source means "use my address", so the stick's individual address is filled in, both
    // in the confirmation and in the medium frame.
    uint16_t src = d->src != 0 ? d->src : st.individualAddress;
    std::vector<uint8_t> con(frame);
    con[0] = cemi::mc::LDataCon;
    // p skips the message code, the additional-info length byte and that many info bytes, landing
    // on the first control byte; the source address follows two bytes later.
    size_t p = 2 + frame[1];
    con[p + 2] = static_cast<uint8_t>(src >> 8);
    con[p + 3] = static_cast<uint8_t>(src);
    // A negative confirmation sets bit 0 and puts nothing on the medium.
    if (st.faults.negativeConfirm) {
        con[p] |= 0x01;
    } else {
        con[p] &= 0xFE;
        auto rf = d->rfInfo();
        // System broadcasts carry the stick's serial in the RF block, all other frames its domain
        // address.
        const auto& addr = d->isSystemBroadcast() ? st.serial : st.domainAddress;
        auto m = toMediumFrame(*d, addr, rf ? rf->rfInfo : 0x00, s->lfn, src);
        // The frame counter advances per transmitted frame and wraps from 7 back to 0.
        s->lfn = static_cast<uint8_t>((s->lfn + 1) & 0x07);
        if (m) putOnMedium(static_cast<int>(i), *m);
    }
    // With noConfirm the frame has already gone on air above; only the confirmation is withheld.
    if (st.faults.noConfirm) return;
    if (st.faults.confirmDelayMs > 0) {
        // Delayed confirmations are queued for run(), which sends them once due and shortens its
        // poll timeout to meet them.
        pending_.push_back({std::chrono::steady_clock::now() + std::chrono::milliseconds(st.faults.confirmDelayMs), i, con});
        return;
    }
    sendCemi(i, con);
}

void Simulator::handleProp(size_t i, const std::vector<uint8_t>& frame)
{
    auto& st = sticks_[i]->state;
    auto h = cemi::parseProp(frame);
    if (!h) return;
    // Maps the supported object type and property id pairs to their current value bytes;
    // std::nullopt marks an unknown property.
    auto value = [&](uint16_t ot, uint8_t pid) -> std::optional<std::vector<uint8_t>> {
        if (ot == 0) {
            switch (pid) {
            case 11: return std::vector<uint8_t>(st.serial.begin(), st.serial.end());
            case 12: return be16(st.manufacturer);
            case 53: return std::vector<uint8_t>{st.errorFlags};
            case 56: return be16(st.maxApdu);
            case 57: return std::vector<uint8_t>{static_cast<uint8_t>(st.individualAddress >> 8)};
            case 58: return std::vector<uint8_t>{static_cast<uint8_t>(st.individualAddress)};
            case 82: return std::vector<uint8_t>(st.domainAddress.begin(), st.domainAddress.end());
            case 83: return be16(st.maskVersion);
            default: return std::nullopt;
            }
        }
        if (ot == 8) {
            switch (pid) {
            case 51: return be16(st.mediaTypes);
            case 52: return std::vector<uint8_t>{st.commMode};
            case 64: return be16(st.supportedLayers);
            default: return std::nullopt;
            }
        }
        return std::nullopt;
    };
    auto negative = [&](uint8_t mc, uint8_t error) {
        auto r = propHeader(mc, *h, 0);
        r.push_back(error);
        sendCemi(i, r);
    };
    auto v = value(h->objectType, h->propertyId);
    if (h->messageCode == cemi::mc::MPropReadReq) {
        // Any property is answered only for object instance 1.
        if (!v || h->objectInstance != 1) return negative(cemi::mc::MPropReadCon, 7);
        // Start index 0 asks for the element count, answered as one element holding 00 01.
        if (h->startIndex == 0) {
            auto r = propHeader(cemi::mc::MPropReadCon, *h, 1);
            r.insert(r.end(), {0x00, 0x01});
            return sendCemi(i, r);
        }
        // Each property is modelled as one element, so only a single element at index 1 can be
        // read.
        if (h->startIndex != 1 || h->elements != 1) return negative(cemi::mc::MPropReadCon, 9);
        auto r = propHeader(cemi::mc::MPropReadCon, *h, 1);
        r.insert(r.end(), v->begin(), v->end());
        return sendCemi(i, r);
    }
    // Property write.
    uint8_t error = 0;
    const auto& d = h->data;
    if (!v || h->objectInstance != 1) {
        error = 7;
    } else if (h->startIndex != 1 || h->elements != 1) {
        error = 9;
    } else if (d.size() != v->size()) {
        error = 8;
    } else if (h->objectType == 0 && h->propertyId == 57) {
        // The individual address is written one byte at a time: this id sets the high byte, e.g.
        // 0xFFFF with 0x11 becomes 0x11FF, and the next id sets the low byte.
        st.individualAddress = static_cast<uint16_t>((d[0] << 8) | (st.individualAddress & 0xFF));
    } else if (h->objectType == 0 && h->propertyId == 58) {
        st.individualAddress = static_cast<uint16_t>((st.individualAddress & 0xFF00) | d[0]);
    } else if (h->objectType == 0 && h->propertyId == 82) {
        std::copy(d.begin(), d.end(), st.domainAddress.begin());
    } else if (h->objectType == 0 && h->propertyId == 53) {
        st.errorFlags = d[0];
    } else if (h->objectType == 8 && h->propertyId == 52) {
        // Only the comm modes that delivers() and handleCemi distinguish, plus 0xFF, are accepted.
        if (d[0] == 0x00 || d[0] == 0x01 || d[0] == 0xFF) {
            st.commMode = d[0];
        } else {
            error = 1;
        }
    } else {
        error = 5;  // read only
    }
    // Wakes waitState callers watching for a written address or comm mode.
    cond_.notify_all();
    if (error != 0) return negative(cemi::mc::MPropWriteCon, error);
    // With this fault the write is applied but confirmed with a read confirmation carrying the
    // written data.
    if (st.faults.propWriteAnswersRead) {
        auto r = propHeader(cemi::mc::MPropReadCon, *h, 1);
        r.insert(r.end(), d.begin(), d.end());
        return sendCemi(i, r);
    }
    sendCemi(i, propHeader(cemi::mc::MPropWriteCon, *h, h->elements));
}

// Decides whether a stick receives a medium frame: never the sender itself, and only with a
// connected client and cEMI selected.
bool Simulator::delivers(const Stick& s, size_t idx, int origin, const std::vector<uint8_t>& frame) const
{
    if (static_cast<int>(idx) == origin || s.clientFd < 0 || s.state.activeEmi != 0x03) return false;
    // Bus-monitor mode receives every frame unfiltered.
    if (s.state.commMode == 0x01) return true;
    if (s.state.commMode != 0x00) return false;
    auto d = cemi::parseLData(frame);
    if (!d) return false;
    if (d->isSystemBroadcast()) return true;
    // Point-to-point frames are matched on the destination alone, with no domain check.
    if (!d->isGroup()) return d->dst == s.state.individualAddress;
    auto rf = d->rfInfo();
    // Group and broadcast frames need an RF block whose address equals the stick's domain address;
    // a foreign frame rebuilt with a zero address matches only a stick whose domain address is all
    // zero.
    return rf && rf->address == s.state.domainAddress;
}

// Expects mutex_ to be held by the caller. The frame is taken by value because it is rewritten
// before it is recorded.
std::string Simulator::putOnMedium(int origin, std::vector<uint8_t> frame, size_t* pnReached)
{
    std::string why;
    auto d = cemi::parseLData(frame, &why);
    if (!d) {
        std::fprintf(stderr, "rfsim: frame dropped: %s\n", why.c_str());
        // parseLData may leave the reason empty, so a generic reason is supplied so callers can
        // still treat a non-empty result as an error.
        return why.empty() ? "not a cEMI L_Data frame" : why;
    }
    if (!d->rfInfo()) {
        // A foreign frame without RF information: give it a block with a zero address.
        auto m = toMediumFrame(*d, {}, 0x00, 0x00, d->src);
        frame = *m;
    } else {
        // A frame that already has an RF block keeps it unchanged; only the message code becomes
        // L_Data.ind, e.g. when a foreign client sent an L_Data.req.
        frame[0] = cemi::mc::LDataInd;
    }
    MediumFrame mf{std::chrono::system_clock::now(), origin, frame};
    frames_.push_back(mf);
    if (monitor_) monitor_(mf);
    // Bus-monitor clients get the frame as recorded, even when no stick receives it.
    for (int fd : mediumClients_) ::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL);
    for (size_t i = 0; i < sticks_.size(); ++i) {
        if (!delivers(*sticks_[i], i, origin, frame)) continue;
        auto out = frame;
        // A stick in bus-monitor mode gets the same bytes under the L_Busmon.ind message code.
        if (sticks_[i]->state.commMode == 0x01) out[0] = cemi::mc::LBusmonInd;
        sendCemi(i, out);
        if (pnReached) ++*pnReached;
    }
    cond_.notify_all();
    return {};
}

std::string Simulator::injectCommand(const std::string& hexText)
{
    std::vector<uint8_t> frame;
    std::string digits;
    for (char c : hexText) {
        // Spaces, colons and dashes are accepted as separators, e.g. "29 00:BC" gives 29 00 BC.
        if (c == ' ' || c == ':' || c == '-') continue;
        if (!std::isxdigit(static_cast<unsigned char>(c))) return std::string("error: '") + c + "' is no hexadecimal digit";
        digits += c;
    }
    if (digits.empty() || digits.size() % 2 != 0) return "error: the frame needs an even number of hexadecimal digits";
    for (size_t i = 0; i < digits.size(); i += 2) frame.push_back(static_cast<uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
    // Locked here rather than by the caller, since run() releases mutex_ around command().
    std::lock_guard<std::mutex> g(mutex_);
    size_t reached = 0;
    const std::string why = putOnMedium(-1, frame, &reached);
    if (!why.empty()) return "error: frame dropped: " + why;
    return "ok: on the medium, received by " + std::to_string(reached) + " stick(s)";
}

void Simulator::run()
{
    std::vector<uint8_t> buf(4096);
    for (;;) {
        std::vector<pollfd> fds;
        enum Kind { Wake, StickListen, StickClient, MediumListen, MediumClient, ControlListen, ControlClient };
        std::vector<std::pair<Kind, size_t>> what;
        // -1 makes poll wait with no timeout when no confirmation is pending.
        int timeout = -1;
        {
            // The descriptor list is built under the lock, and poll then runs without it, so
            // public calls are not blocked while the loop waits.
            std::lock_guard<std::mutex> g(mutex_);
            if (stop_) return;
            fds.push_back({wakeFd_[0], POLLIN, 0});
            what.push_back({Wake, 0});
            for (size_t i = 0; i < sticks_.size(); ++i) {
                fds.push_back({sticks_[i]->listenFd, POLLIN, 0});
                what.push_back({StickListen, i});
                if (sticks_[i]->clientFd >= 0) {
                    fds.push_back({sticks_[i]->clientFd, POLLIN, 0});
                    what.push_back({StickClient, i});
                }
            }
            fds.push_back({mediumListen_, POLLIN, 0});
            what.push_back({MediumListen, 0});
            for (size_t k = 0; k < mediumClients_.size(); ++k) {
                fds.push_back({mediumClients_[k], POLLIN, 0});
                what.push_back({MediumClient, k});
            }
            fds.push_back({controlListen_, POLLIN, 0});
            what.push_back({ControlListen, 0});
            for (size_t k = 0; k < controlClients_.size(); ++k) {
                fds.push_back({controlClients_[k], POLLIN, 0});
                what.push_back({ControlClient, k});
            }
            auto now = std::chrono::steady_clock::now();
            for (const auto& p : pending_) {
                auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(p.due - now).count();
                // The cast truncates, so one millisecond is added to avoid waking just before the
                // due time; e.g. 2.4 ms remaining gives 2 and waits 3.
                int t = ms < 0 ? 0 : static_cast<int>(ms) + 1;
                timeout = timeout < 0 ? t : std::min(timeout, t);
            }
        }
        int r = ::poll(fds.data(), fds.size(), timeout);
        // EINTR just repeats the loop; any other poll error ends the thread.
        if (r < 0 && errno != EINTR) return;
        std::lock_guard<std::mutex> g(mutex_);
        if (stop_) return;
        auto now = std::chrono::steady_clock::now();
        // Runs on every wake-up, including a timeout with no ready descriptor, which is how
        // delayed confirmations are sent.
        for (auto it = pending_.begin(); it != pending_.end();) {
            if (it->due <= now) {
                sendCemi(it->stick, it->cemi);
                it = pending_.erase(it);
            } else {
                ++it;
            }
        }
        if (r <= 0) continue;
        // Closed medium and control clients are only collected here and removed after the loop, so
        // the client lists are not changed while the ready descriptors are handled.
        std::vector<int> closedMedium, closedControl;
        for (size_t k = 0; k < fds.size(); ++k) {
            if (fds[k].revents == 0) continue;
            auto [kind, idx] = what[k];
            switch (kind) {
            case Wake: {
                char c[64];
                while (::read(wakeFd_[0], c, sizeof(c)) > 0) {
                }
                break;
            }
            case StickListen: {
                int fd = ::accept4(fds[k].fd, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd < 0) break;
                auto* s = sticks_[idx];
                // Take in what a previous client left, so a closed one is noticed first.
                while (s->clientFd >= 0) {
                    ssize_t n = ::recv(s->clientFd, buf.data(), buf.size(), MSG_DONTWAIT);
                    if (n > 0) {
                        handleReport(idx, std::vector<uint8_t>(buf.begin(), buf.begin() + n));
                        continue;
                    }
                    if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) closeClient(idx);
                    break;
                }
                if (s->clientFd >= 0) {
                    // Busy: the stick serves one client; others are let go without a greeting,
                    // so a second daemon's enumeration passes over it.
                    ::close(fd);
                    break;
                }
                // The greeting is vendor then product id, high byte first, e.g. the defaults give
                // 12 09 4B 52.
                uint8_t hello[4] = {static_cast<uint8_t>(s->state.vendor >> 8), static_cast<uint8_t>(s->state.vendor),
                                    static_cast<uint8_t>(s->state.product >> 8), static_cast<uint8_t>(s->state.product)};
                ::send(fd, hello, sizeof(hello), MSG_NOSIGNAL);
                s->clientFd = fd;
                cond_.notify_all();
                break;
            }
            case StickClient: {
                auto* s = sticks_[idx];
                // Skips an entry whose descriptor is no longer the stick's client, e.g. one closed
                // earlier in this pass.
                if (s->clientFd != fds[k].fd) break;
                ssize_t n = ::recv(s->clientFd, buf.data(), buf.size(), MSG_DONTWAIT);
                if (n > 0) {
                    handleReport(idx, std::vector<uint8_t>(buf.begin(), buf.begin() + n));
                } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
                    closeClient(idx);
                }
                break;
            }
            case MediumListen: {
                int fd = ::accept4(fds[k].fd, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd >= 0) mediumClients_.push_back(fd);
                break;
            }
            case MediumClient: {
                ssize_t n = ::recv(fds[k].fd, buf.data(), buf.size(), MSG_DONTWAIT);
                if (n > 0) {
                    // Each message from a medium client is one frame from a foreign device; an
                    // invalid one is logged and dropped.
                    putOnMedium(-1, std::vector<uint8_t>(buf.begin(), buf.begin() + n));
                } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
                    closedMedium.push_back(fds[k].fd);
                }
                break;
            }
            case ControlListen: {
                int fd = ::accept4(fds[k].fd, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd >= 0) controlClients_.push_back(fd);
                break;
            }
            case ControlClient: {
                ssize_t n = ::recv(fds[k].fd, buf.data(), buf.size(), MSG_DONTWAIT);
                if (n > 0) {
                    std::string line(buf.begin(), buf.begin() + n);
                    // command() calls public methods that take mutex_ themselves, so the lock is
                    // released around it to avoid a self-deadlock.
                    mutex_.unlock();
                    std::string answer = command(line);
                    mutex_.lock();
                    ::send(fds[k].fd, answer.data(), answer.size(), MSG_NOSIGNAL);
                } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
                    closedControl.push_back(fds[k].fd);
                }
                break;
            }
            }
        }
        // Closes each gone descriptor and removes it from its list.
        auto drop = [](std::vector<int>& list, const std::vector<int>& gone) {
            for (int fd : gone) {
                ::close(fd);
                list.erase(std::remove(list.begin(), list.end(), fd), list.end());
            }
        };
        drop(mediumClients_, closedMedium);
        drop(controlClients_, closedControl);
    }
}

}  // namespace rfsim
