// The simulated stick as a raw USB client sees it: greeting, device features, local
// device management, L_Data.req/.con, delivery rules, the medium and control sockets.
#include "SimFixture.h"

#include "access/usb/HIDReportFrame.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <optional>

using namespace tessel_test;
namespace fu = tessel::frame::usb;

namespace {

// Returns a connected SOCK_SEQPACKET descriptor, or -1 when the connection is refused. The caller
// owns the descriptor and must close it.
int connectTo(const std::string& path)
{
    sockaddr_un addr{};
    int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    addr.sun_family = AF_UNIX;
    // Copying at most sizeof(sun_path) - 1 bytes keeps the last byte zero from addr{}, so a long
    // path is cut short and still terminated.
    std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) < 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Returns one whole datagram, because SOCK_SEQPACKET keeps message boundaries. Returns nullopt
// when nothing arrives within timeoutMs, when poll fails, when recv fails, or when the peer has
// closed.
std::optional<std::vector<uint8_t>> receive(int fd, unsigned timeoutMs = 2000)
{
    pollfd p{fd, POLLIN, 0};
    // With one descriptor, poll returns 1 only when it is ready. It returns 0 on timeout and -1 on
    // error.
    if (::poll(&p, 1, static_cast<int>(timeoutMs)) != 1) return std::nullopt;
    std::vector<uint8_t> buf(4096);
    ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    // A return of 0 means the peer hung up, for example after it turned away a second client.
    if (n <= 0) return std::nullopt;
    buf.resize(static_cast<size_t>(n));
    return buf;
}

// A USB client of one stick, speaking reports.
class RawClient {
public:
    // The greeting is read right after connecting. If the stick sends none within the default 2 s,
    // hello_ stays empty and ok() is false.
    explicit RawClient(const std::string& path) : fd_(connectTo(path))
    {
        if (fd_ >= 0) hello_ = receive(fd_);
    }
    ~RawClient()
    {
        if (fd_ >= 0) ::close(fd_);
    }
    // Readiness needs both a connection and a 4-byte greeting, so a connection the stick accepts
    // and then drops without greeting is not ready.
    bool ok() const { return fd_ >= 0 && hello_ && hello_->size() == 4; }
    // Only valid when ok() holds, since it dereferences hello_.
    const std::vector<uint8_t>& hello() const { return *hello_; }
    void send(uint8_t protocolId, uint8_t emiId, const std::vector<uint8_t>& body)
    {
        // Each report goes out as its own datagram. MSG_NOSIGNAL turns a closed peer into a failed
        // send instead of SIGPIPE, and failed sends are not reported.
        for (const auto& r : fu::createReports(protocolId, emiId, body)) ::send(fd_, r.data(), r.size(), MSG_NOSIGNAL);
    }
    // Next complete transfer within the time, or nullopt.
    std::optional<fu::Transfer> next(unsigned timeoutMs = 2000)
    {
        // Reports are fed to the assembler until one completes a transfer. The timeout applies to
        // each report, so a transfer split over several reports may take longer than timeoutMs in
        // total.
        for (;;) {
            auto r = receive(fd_, timeoutMs);
            if (!r) return std::nullopt;
            if (auto t = assembler_.feed(*r)) return t;
        }
    }
    // Returns the body of the Response, whose first byte repeats the feature id. Returns an empty
    // vector on timeout or when any other service arrives first.
    std::vector<uint8_t> feature(uint8_t id)
    {
        send(fu::protocol::Feature, fu::service::Get, {id});
        auto t = next();
        if (!t || t->emiId != fu::service::Response) return {};
        return t->body;
    }
    // The emiId 0x03 is the same value setUp writes as the active EMI. Whatever transfer comes
    // next is returned, confirmation or not; the result is empty on timeout.
    std::vector<uint8_t> cemi(const std::vector<uint8_t>& req)
    {
        send(fu::protocol::Knx, 0x03, req);
        auto t = next();
        return t ? t->body : std::vector<uint8_t>{};
    }
    // cEMI mode, link layer, the given addresses.
    void setUp(uint16_t ia, const std::array<uint8_t, 6>& doa)
    {
        // The Set gets no answer read here. The writes below put one element at start index 1
        // (bytes 0x10 0x01) and ignore their confirmations, so a refused write only shows up in
        // later checks.
        send(fu::protocol::Feature, fu::service::Set, {fu::feature::ActiveEmi, 0x03});
        cemi({0xF6, 0x00, 0x08, 0x01, 52, 0x10, 0x01, 0x00});
        // The individual address goes out as two one-byte properties: 57 gets the high byte and 58
        // the low byte, so 0x1101 writes 0x11 and 0x01.
        cemi({0xF6, 0x00, 0x00, 0x01, 57, 0x10, 0x01, static_cast<uint8_t>(ia >> 8)});
        cemi({0xF6, 0x00, 0x00, 0x01, 58, 0x10, 0x01, static_cast<uint8_t>(ia)});
        std::vector<uint8_t> w{0xF6, 0x00, 0x00, 0x01, 82, 0x10, 0x01};
        w.insert(w.end(), doa.begin(), doa.end());
        cemi(w);
    }

private:
    // Holds -1 when connectTo failed; every use first checks for a non-negative value.
    int fd_;
    std::optional<std::vector<uint8_t>> hello_;
    // Keeps the reports of an unfinished transfer between calls to next().
    fu::ReportAssembler assembler_;
};

class RfSimTest : public SimFixture {
protected:
    // The simulator is built with three sticks; the tests use stickPath(0) to stickPath(2).
    RfSimTest() : SimFixture(3) {}
};

// This domain address is shared by sticks 0 and 1 in DeliveryRules and is the domain the injected
// medium frames carry.
const std::array<uint8_t, 6> kDoa{0x00, 0xFA, 0x01, 0x02, 0x03, 0x04};

}  // namespace

// Connecting a second client to a busy stick must not disturb the first client, which still gets
// its feature answered afterwards.
TEST_F(RfSimTest, GreetsAndServesOneClient)
{
    RawClient a(sim().stickPath(0));
    ASSERT_TRUE(a.ok());
    EXPECT_EQ(a.hello(), (std::vector<uint8_t>{0x12, 0x09, 0x4B, 0x52}));
    RawClient busy(sim().stickPath(0));
    EXPECT_FALSE(busy.ok()) << "a second client is let go without a greeting";
    EXPECT_EQ(a.feature(fu::feature::ActiveEmi), (std::vector<uint8_t>{fu::feature::ActiveEmi, 0x00}));
}

TEST_F(RfSimTest, DeviceFeatures)
{
    RawClient c(sim().stickPath(0));
    ASSERT_TRUE(c.ok());
    struct Case {
        uint8_t feature;
        std::vector<uint8_t> value;
    };
    // Each case compares the feature value without the echoed id byte, for example {0x00, 0x04}
    // for feature 1.
    for (const auto& k : {Case{1, {0x00, 0x04}}, Case{2, {0x23, 0x11}}, Case{3, {0x01}}, Case{4, {0x00, 0xFA}}, Case{5, {0x00}}}) {
        auto got = c.feature(k.feature);
        ASSERT_FALSE(got.empty()) << int(k.feature);
        EXPECT_EQ(std::vector<uint8_t>(got.begin() + 1, got.end()), k.value) << int(k.feature);
    }
    // The Set is not awaited. The read that follows must still report 0x00, because the value 0x01
    // is refused.
    c.send(fu::protocol::Feature, fu::service::Set, {fu::feature::ActiveEmi, 0x01});
    EXPECT_EQ(c.feature(5).back(), 0x00) << "EMI1 is not offered";
    // Taking stick 0 off the bus makes it push an Info transfer unasked, so next() gets it without
    // any request being sent.
    sim().setBusConnected(0, false);
    auto info = c.next();
    ASSERT_TRUE(info);
    EXPECT_EQ(info->emiId, fu::service::Info);
    EXPECT_EQ(info->body, (std::vector<uint8_t>{3, 0}));
}

TEST_F(RfSimTest, LocalDeviceManagement)
{
    RawClient c(sim().stickPath(0));
    ASSERT_TRUE(c.ok());
    // cEMI is made the active EMI first so that the requests below go through c.cemi().
    c.send(fu::protocol::Feature, fu::service::Set, {fu::feature::ActiveEmi, 0x03});
    struct Case {
        std::vector<uint8_t> req;
        std::vector<uint8_t> con;
    };
    // Each refused request is confirmed with an element count of 0 (byte 0x00 where 0x10 stood),
    // followed by a one-byte error code.
    const std::vector<Case> cases = {
        {{0xFC, 0x00, 0x00, 0x01, 83, 0x10, 0x01}, {0xFB, 0x00, 0x00, 0x01, 83, 0x10, 0x01, 0x23, 0x11}},
        {{0xFC, 0x00, 0x08, 0x01, 51, 0x10, 0x01}, {0xFB, 0x00, 0x08, 0x01, 51, 0x10, 0x01, 0x00, 0x10}},
        {{0xFC, 0x00, 0x00, 0x01, 11, 0x10, 0x01}, {0xFB, 0x00, 0x00, 0x01, 11, 0x10, 0x01, 0x00, 0xFA, 0, 0, 0, 1}},
        {{0xFC, 0x00, 0x00, 0x01, 99, 0x10, 0x01}, {0xFB, 0x00, 0x00, 0x01, 99, 0x00, 0x01, 7}},
        {{0xF6, 0x00, 0x08, 0x01, 52, 0x10, 0x01, 0x00}, {0xF5, 0x00, 0x08, 0x01, 52, 0x10, 0x01}},
        {{0xF6, 0x00, 0x08, 0x01, 52, 0x10, 0x01, 0x07}, {0xF5, 0x00, 0x08, 0x01, 52, 0x00, 0x01, 1}},
        {{0xF6, 0x00, 0x00, 0x01, 11, 0x10, 0x01, 1, 2, 3, 4, 5, 6}, {0xF5, 0x00, 0x00, 0x01, 11, 0x00, 0x01, 5}},
        {{0xF6, 0x00, 0x00, 0x01, 57, 0x10, 0x01, 1, 2}, {0xF5, 0x00, 0x00, 0x01, 57, 0x00, 0x01, 8}},
        {{0xF8, 0x00, 0x08, 0x01, 0x40, 0xAA}, {0xFA, 0x00, 0x08, 0x01, 0x40, 0x00, 0xAA}},
        {{0xF1}, {0xF0}},
    };
    // The index 4 % size keeps the failure message in range for the one-byte request {0xF1}: 4 % 1
    // = 0, so it prints the message code twice.
    for (const auto& k : cases) EXPECT_EQ(c.cemi(k.req), k.con) << int(k.req[0]) << "/" << int(k.req[4 % k.req.size()]);
}

TEST_F(RfSimTest, DeliveryRules)
{
    // Sticks 0 and 1 share kDoa, while stick 2 gets a domain of its own in setUp, so delivery can
    // be checked across domains.
    RawClient sender(sim().stickPath(0)), sameDomain(sim().stickPath(1)), otherDomain(sim().stickPath(2));
    ASSERT_TRUE(sender.ok() && sameDomain.ok() && otherDomain.ok());
    sender.setUp(0x1101, kDoa);
    sameDomain.setUp(0x1102, kDoa);
    otherDomain.setUp(0x1103, {9, 9, 9, 9, 9, 9});
    struct Case {
        const char* name;
        uint8_t ctrl1, ctrl2;
        uint16_t dst;
        bool toSame, toOther;
    };
    // Group frames reach only the same domain. An individual frame reaches only the stick that
    // holds that address, and 1.1.9 belongs to none. A system broadcast reaches every domain.
    const Case cases[] = {
        {"group", 0xBC, 0xE0, 0x0801, true, false},
        {"individual to 1.1.3", 0xB0, 0x60, 0x1103, false, true},
        {"individual to 1.1.9", 0xB0, 0x60, 0x1109, false, false},
        {"system broadcast", 0xAC, 0xE0, 0x0000, true, true},
    };
    // The marker makes each case's last byte unique, so a frame arriving late from an earlier case
    // fails the last-byte check.
    uint8_t marker = 0;
    for (const auto& k : cases) {
        ++marker;
        // The request has no additional information and source 0x0000. Its length is 1, followed
        // by TPCI 0x00 and the byte 0x80 | marker.
        const std::vector<uint8_t> req{0x11, 0x00, k.ctrl1, k.ctrl2, 0x00, 0x00, static_cast<uint8_t>(k.dst >> 8),
                                       static_cast<uint8_t>(k.dst), 0x01, 0x00, static_cast<uint8_t>(0x80 | marker)};
        auto con = sender.cemi(req);
        ASSERT_FALSE(con.empty()) << k.name;
        EXPECT_EQ(con[0], 0x2E) << k.name;
        // The low bit of the first control field, con[2] since there is no additional information,
        // must be clear in the confirmation.
        EXPECT_EQ(con[2] & 0x01, 0) << k.name;
        // The source was sent as 0x0000, and the stick's own address 0x1101 must replace it.
        EXPECT_EQ((con[4] << 8) | con[5], 0x1101) << k.name << ": source filled in";
        for (auto [client, expected] : {std::pair{&sameDomain, k.toSame}, std::pair{&otherDomain, k.toOther}}) {
            // A frame that should arrive gets 2 s; one that must not arrive costs only 200 ms of
            // waiting.
            auto t = client->next(expected ? 2000 : 200);
            ASSERT_EQ(t.has_value(), expected) << k.name;
            if (!t) continue;
            // 21 bytes = message code and length (2) + additional information (10) + control,
            // addresses, length, TPCI and one APCI byte (9).
            ASSERT_EQ(t->body.size(), 21u) << k.name;
            EXPECT_EQ(t->body[0], 0x29);
            EXPECT_EQ(t->body[1], 10);
            EXPECT_EQ(t->body.back(), 0x80 | marker) << k.name;
            std::array<uint8_t, 6> addr;
            // Bytes 5 to 10 are the six-byte address inside the RF additional information, after
            // its type, length and one further byte.
            std::copy(t->body.begin() + 5, t->body.begin() + 11, addr.begin());
            // A system broadcast carries the sending stick's serial in place of the domain
            // address, which is why stick 2 hears it.
            EXPECT_EQ(addr, k.ctrl1 == 0xAC ? sim().state(0).serial : kDoa) << k.name;
        }
    }
    // By now every case has been sent, so any frame queued for the sender would show up here.
    EXPECT_FALSE(sender.next(200)) << "a stick does not hear itself";
}

TEST_F(RfSimTest, MediumSocketMonitorsAndInjects)
{
    RawClient stick(sim().stickPath(0));
    ASSERT_TRUE(stick.ok());
    stick.setUp(0x1101, kDoa);
    // Both connections go to the same medium socket: one only listens, and the other writes as a
    // foreign sender.
    int monitor = connectTo(sim().mediumPath());
    int foreign = connectTo(sim().mediumPath());
    ASSERT_GE(monitor, 0);
    ASSERT_GE(foreign, 0);
    // Connections are accepted in order, so the monitor is in place before the frame is read.
    const std::vector<uint8_t> frame{0x29, 10, 0x02, 0x08, 0x00, 0x00, 0xFA, 0x01, 0x02, 0x03, 0x04, 0x01,
                                     0xBC, 0xE0, 0x22, 0x01, 0x08, 0x01, 0x01, 0x00, 0x81};
    ::send(foreign, frame.data(), frame.size(), MSG_NOSIGNAL);
    // The monitor gets exactly the injected bytes.
    EXPECT_EQ(receive(monitor), frame);
    // The frame's RF block carries kDoa, which setUp gave stick 0, so the stick takes it and
    // passes it up unchanged.
    auto t = stick.next();
    ASSERT_TRUE(t);
    EXPECT_EQ(t->body, frame);
    // Malformed frames are dropped.
    const std::vector<uint8_t> bad{0x29, 10, 0x02};
    ::send(foreign, bad.data(), bad.size(), MSG_NOSIGNAL);
    // Three bytes cannot hold the announced ten bytes of additional information, so nothing
    // reaches the monitor.
    EXPECT_FALSE(receive(monitor, 200));
    ::close(monitor);
    ::close(foreign);
}

TEST_F(RfSimTest, ControlCommands)
{
    struct Case {
        const char* line;
        const char* answer;
    };
    const Case cases[] = {
        {"fault 0 no-confirm", "ok"},     {"fault 0 delay 250", "ok"},  {"fault 0 none", "ok"},
        {"fault 0 sideways", "error: unknown fault"}, {"bus 1 off", "ok"}, {"reset 2", "ok"},
        {"unplug 7", "error: no such stick"}, {"dance 0", "error: unknown command"},
    };
    // Each line gets "ok" or an "error: ..." text. Stick 7 does not exist among the three sticks.
    for (const auto& c : cases) EXPECT_EQ(sim().command(c.line), c.answer) << c.line;
    // The "bus 1 off" line must have changed stick 1's state, not only been answered.
    EXPECT_FALSE(sim().state(1).busConnected);
}

// An injected frame is answered: how many sticks it reached, or why it was dropped.
TEST_F(RfSimTest, InjectTellsWhatBecameOfTheFrame)
{
    RawClient stick(sim().stickPath(0));
    ASSERT_TRUE(stick.ok());
    stick.setUp(0x1101, kDoa);
    // Spaces between hex digits are allowed. This is the frame from the medium test, so stick 0
    // (domain kDoa) takes it.
    const std::string sInDomain = "290A020800 00FA01020304 01 BCE02201 0801 010081";
    // The additional information length is 0, so the frame goes onto the medium but no stick takes
    // it.
    const std::string sNoRfBlock = "2900BCE022010801010081";
    EXPECT_EQ(sim().command("inject " + sInDomain), "ok: on the medium, received by 1 stick(s)");
    EXPECT_EQ(sim().command("inject " + sNoRfBlock), "ok: on the medium, received by 0 stick(s)");
    EXPECT_NE(sim().command("inject 290A02").find("error: frame dropped: "), std::string::npos);
    // The first bad character is named in the answer.
    EXPECT_EQ(sim().command("inject zz"), "error: 'z' is no hexadecimal digit");
    // "290" has three digits, so it cannot be split into whole bytes.
    EXPECT_EQ(sim().command("inject 290"), "error: the frame needs an even number of hexadecimal digits");
}

TEST_F(RfSimTest, BrokenReportsAreDropped)
{
    RawClient c(sim().stickPath(0));
    ASSERT_TRUE(c.ok());
    // A bare descriptor on stick 1, read with its own assembler instead of RawClient.
    int fd = connectTo(sim().stickPath(1));
    ASSERT_GE(fd, 0);
    // The greeting is consumed so that the next receive gets the answer to the request below.
    ASSERT_TRUE(receive(fd));
    // Two reports the stick has to discard: a full 64-byte one and one of only 2 bytes.
    std::vector<uint8_t> orphan(64, 0);
    orphan[0] = 0x01;
    orphan[1] = 0x24;
    orphan[2] = 200;
    const std::vector<uint8_t> shortOne{0x01, 0x13};
    for (const auto& r : {orphan, shortOne}) ::send(fd, r.data(), r.size(), MSG_NOSIGNAL);
    // Still answers afterwards.
    fu::ReportAssembler a;
    // The stick must still answer a normal feature Get. The answer {1, 0x00, 0x04} matches case 1
    // of DeviceFeatures.
    for (const auto& r : fu::createReports(fu::protocol::Feature, fu::service::Get, std::vector<uint8_t>{1})) ::send(fd, r.data(), r.size(), MSG_NOSIGNAL);
    auto r = receive(fd);
    ASSERT_TRUE(r);
    auto t = a.feed(*r);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->body, (std::vector<uint8_t>{1, 0x00, 0x04}));
    ::close(fd);
}
