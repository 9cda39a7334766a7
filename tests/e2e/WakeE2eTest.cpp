// Nothing handed to the daemon waits for its idle sleep (up to a minute): KNXnet/IP requests
// that arrive together over TCP and UDP are all answered at once, and a device-management
// connection's repetition comes when it is due. The bounds are bounds on a hang, far below the
// idle sleep, not timing measurements.
#include "e2e/Daemon.h"
#include "support/LoopbackNet.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

constexpr std::uint16_t g_cnKnxIpPort = 3671;
constexpr int g_cnBoundMs = 2000;

sockaddr_in Loopback(std::uint16_t nPort)
{
    sockaddr_in s{};
    s.sin_family = AF_INET;
    s.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    s.sin_port = htons(nPort);
    return s;
}

// Whole KNXnet/IP frames from a stream or datagrams, each within the bound of the one before.
std::vector<Bytes> ReceiveFrames(int nFd, std::size_t nCount, int nBoundMs)
{
    std::vector<Bytes> frames;
    Bytes stream;
    while (frames.size() < nCount) {
        pollfd p{nFd, POLLIN, 0};
        if (poll(&p, 1, nBoundMs) != 1) {
            break;
        }
        std::uint8_t pBuffer[1024];
        const ssize_t n = recv(nFd, pBuffer, sizeof pBuffer, 0);
        if (n <= 0) {
            break;
        }
        stream.insert(stream.end(), pBuffer, pBuffer + n);
        while (stream.size() >= 6 && stream.size() >= static_cast<std::size_t>(stream[4] << 8 | stream[5])) {
            const std::size_t nLength = static_cast<std::size_t>(stream[4] << 8 | stream[5]);
            frames.emplace_back(stream.begin(), stream.begin() + static_cast<long>(nLength));
            stream.erase(stream.begin(), stream.begin() + static_cast<long>(nLength));
        }
    }
    return frames;
}

Bytes DescriptionRequest(std::uint8_t nProtocol, std::uint16_t nPort)
{
    return {6, 0x10, 2, 3, 0, 14, 8, nProtocol, 127, 0, 0, 1, static_cast<std::uint8_t>(nPort >> 8),
            static_cast<std::uint8_t>(nPort)};
}

class WakeE2eTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_daemon.WaitUntilSignalsHandled());
        m_nUdp = BindLoopbackUdp(&m_nUdpPort);
        // The sockets open with the first pass; then the daemon is idle.
        const sockaddr_in d = Loopback(g_cnKnxIpPort);
        const Bytes request = DescriptionRequest(1, m_nUdpPort);
        bool bAnswered = false;
        for (int i = 0; i < 100 && !bAnswered; ++i) {
            sendto(m_nUdp, request.data(), request.size(), 0, reinterpret_cast<const sockaddr*>(&d), sizeof d);
            bAnswered = ReceiveFrames(m_nUdp, 1, 100).size() == 1;
        }
        ASSERT_TRUE(bAnswered) << m_daemon.Trace();
    }
    void TearDown() override { close(m_nUdp); }

    Daemon m_daemon;
    std::uint16_t m_nUdpPort = 0;
    int m_nUdp = -1;
};

TEST_F(WakeE2eTest, TwoRequestsInOneTcpSegmentAreBothAnswered)
{
    const int nTcp = socket(AF_INET, SOCK_STREAM, 0);
    const sockaddr_in d = Loopback(g_cnKnxIpPort);
    ASSERT_EQ(connect(nTcp, reinterpret_cast<const sockaddr*>(&d), sizeof d), 0);
    Bytes both = DescriptionRequest(2, 0);
    std::fill(both.begin() + 8, both.end(), 0);
    both.insert(both.end(), both.begin(), both.end());
    ASSERT_EQ(send(nTcp, both.data(), both.size(), 0), static_cast<ssize_t>(both.size()));
    const auto frames = ReceiveFrames(nTcp, 2, g_cnBoundMs);
    close(nTcp);
    ASSERT_EQ(frames.size(), 2u) << m_daemon.Trace();
    for (const Bytes& f : frames) {
        EXPECT_EQ(f[3], 4) << "DESCRIPTION_RESPONSE";
    }
}

TEST_F(WakeE2eTest, ABurstOfUdpRequestsIsAnsweredWhole)
{
    const sockaddr_in d = Loopback(g_cnKnxIpPort);
    const Bytes request = DescriptionRequest(1, m_nUdpPort);
    constexpr std::size_t cnBurst = 6;
    for (std::size_t i = 0; i < cnBurst; ++i) {
        sendto(m_nUdp, request.data(), request.size(), 0, reinterpret_cast<const sockaddr*>(&d), sizeof d);
    }
    EXPECT_EQ(ReceiveFrames(m_nUdp, cnBurst, g_cnBoundMs).size(), cnBurst) << m_daemon.Trace();
}

// A confirmation the tool does not acknowledge is repeated after the acknowledgement time-out
// (10 s), however idle the daemon is otherwise.
TEST_F(WakeE2eTest, UnacknowledgedConfirmationIsRepeatedWhenDue)
{
    const Bytes connect = {6,    0x10, 2, 5, 0, 0x18, 8, 1, 127, 0, 0, 1, static_cast<std::uint8_t>(m_nUdpPort >> 8),
                           static_cast<std::uint8_t>(m_nUdpPort), 8, 1, 127, 0, 0, 1,
                           static_cast<std::uint8_t>(m_nUdpPort >> 8), static_cast<std::uint8_t>(m_nUdpPort), 2, 3};
    const sockaddr_in d = Loopback(g_cnKnxIpPort);
    sendto(m_nUdp, connect.data(), connect.size(), 0, reinterpret_cast<const sockaddr*>(&d), sizeof d);
    const auto connected = ReceiveFrames(m_nUdp, 1, g_cnBoundMs);
    ASSERT_EQ(connected.size(), 1u) << m_daemon.Trace();
    ASSERT_EQ(connected[0][3], 6) << "CONNECT_RESPONSE";
    ASSERT_EQ(connected[0][7], 0) << "accepted";
    const std::uint8_t nChannel = connected[0][6];
    // M_PropRead.req of the device object's serial number.
    const Bytes read = {6, 0x10, 3, 0x10, 0, 0x11, 4, nChannel, 0, 0, 0xFC, 0, 0, 1, 0x0B, 0x10, 0x01};
    sendto(m_nUdp, read.data(), read.size(), 0, reinterpret_cast<const sockaddr*>(&d), sizeof d);
    const auto first = ReceiveFrames(m_nUdp, 2, g_cnBoundMs);
    ASSERT_EQ(first.size(), 2u) << "the ACK and the confirmation\n" << m_daemon.Trace();
    const auto start = std::chrono::steady_clock::now();
    const auto repeated = ReceiveFrames(m_nUdp, 1, 10000 + g_cnBoundMs);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    ASSERT_EQ(repeated.size(), 1u) << m_daemon.Trace();
    EXPECT_EQ(repeated[0], first[1]) << "the same confirmation, repeated";
    EXPECT_GT(elapsed, 9s) << "not before the time-out";
}

}  // namespace
