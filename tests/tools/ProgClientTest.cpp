// The commissioning client against a scripted device on a loopback port of the test's own.
#include "ProgClient.h"
#include "support/LoopbackNet.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <iterator>
#include <thread>

namespace {

using namespace std::chrono_literals;
using vardo::prog::Bytes;

constexpr std::uint8_t g_cnChannel = 7;

Bytes KnxIp(std::uint16_t nService, const Bytes& body)
{
    const std::size_t nTotal = 6 + body.size();
    const std::uint8_t pHeader[] = {6, 0x10, static_cast<std::uint8_t>(nService >> 8), static_cast<std::uint8_t>(nService),
                                    static_cast<std::uint8_t>(nTotal >> 8), static_cast<std::uint8_t>(nTotal)};
    Bytes f(nTotal);
    std::copy(body.begin(), body.end(), std::copy(std::begin(pHeader), std::end(pHeader), f.begin()));
    return f;
}

// A device that accepts the connection, acknowledges every cEMI frame, keeps what the tool sent,
// and after the first cEMI frame (the restart) ends the connection itself.
class ScriptedDevice {
public:
    ScriptedDevice() : m_nSocket(BindLoopbackUdp(&m_nPort)), m_thread([this] { Serve(); }) {}
    ~ScriptedDevice()
    {
        m_bStop = true;
        if (m_thread.joinable()) {
            m_thread.join();
        }
        close(m_nSocket);
    }
    std::uint16_t Port() const { return m_nPort; }
    // The tool's frames once the device has stopped listening, with those still queued.
    std::vector<Bytes> Received()
    {
        m_bStop = true;
        if (m_thread.joinable()) {
            m_thread.join();
        }
        std::uint8_t aBuffer[256];
        ssize_t n = 0;
        while ((n = recv(m_nSocket, aBuffer, sizeof aBuffer, MSG_DONTWAIT)) > 0) {
            m_received.emplace_back(aBuffer, aBuffer + n);
        }
        return m_received;
    }

private:
    void Serve()
    {
        while (!m_bStop) {
            pollfd p{m_nSocket, POLLIN, 0};
            if (poll(&p, 1, 20) != 1) {
                continue;
            }
            std::uint8_t aBuffer[256];
            sockaddr_in sFrom{};
            socklen_t nFromLen = sizeof sFrom;
            const ssize_t n = recvfrom(m_nSocket, aBuffer, sizeof aBuffer, 0, reinterpret_cast<sockaddr*>(&sFrom), &nFromLen);
            if (n < 6) {
                continue;
            }
            const Bytes f(aBuffer, aBuffer + n);
            m_received.push_back(f);
            const std::uint16_t nService = static_cast<std::uint16_t>(f[2] << 8 | f[3]);
            const Bytes hpai = {8, 1, 127, 0, 0, 1, static_cast<std::uint8_t>(m_nPort >> 8), static_cast<std::uint8_t>(m_nPort)};
            if (nService == 0x0205) {
                Bytes body = {g_cnChannel, 0};
                body.insert(body.end(), hpai.begin(), hpai.end());
                body.insert(body.end(), {2, 3});
                Send(KnxIp(0x0206, body), sFrom);
            } else if (nService == 0x0310 && f.size() >= 10) {
                Send(KnxIp(0x0311, {4, g_cnChannel, f[8], 0}), sFrom);
                Bytes body = {g_cnChannel, 0};
                body.insert(body.end(), hpai.begin(), hpai.end());
                Send(KnxIp(0x0209, body), sFrom);
            }
        }
    }
    void Send(const Bytes& f, const sockaddr_in& sTo)
    {
        sendto(m_nSocket, f.data(), f.size(), 0, reinterpret_cast<const sockaddr*>(&sTo), sizeof sTo);
    }

    std::uint16_t m_nPort = 0;
    int m_nSocket;
    std::atomic<bool> m_bStop{false};
    std::vector<Bytes> m_received;
    std::thread m_thread;
};

// After a restart the device ends the connection: the tool answers its DISCONNECT_REQUEST and
// sends none of its own to a channel that is already gone.
TEST(ProgClientTest, RestartLeavesTheDisconnectToTheDevice)
{
    ScriptedDevice device;
    vardo::prog::DevMgmClient client;
    std::string sError;
    ASSERT_TRUE(client.Connect("127.0.0.1", device.Port(), false, &sError)) << sError;
    vardo::prog::Device dev(client);
    ASSERT_TRUE(dev.Restart());
    client.AwaitDeviceDisconnect(2s);
    EXPECT_FALSE(client.IsOpen());
    client.Disconnect();
    int nResponses = 0;
    int nRequests = 0;
    for (const Bytes& f : device.Received()) {
        nResponses += f[2] == 2 && f[3] == 0x0A ? 1 : 0;
        nRequests += f[2] == 2 && f[3] == 0x09 ? 1 : 0;
    }
    EXPECT_EQ(nResponses, 1);
    EXPECT_EQ(nRequests, 0);
}

// The tool's transport-layer frames carry zero control octets, zero addresses and an
// unnumbered TPCI, as the device's own frames do.
TEST(ProgClientTest, TransportFramesAreUnnumberedWithZeroControlFields)
{
    ScriptedDevice device;
    vardo::prog::DevMgmClient client;
    std::vector<Bytes> sent;
    client.m_fnTap = [&](const Bytes& f, bool bFromDevice) {
        if (!bFromDevice && f.size() > 10 && f[2] == 3 && f[3] == 0x10) {
            sent.emplace_back(f.begin() + 10, f.end());
        }
    };
    std::string sError;
    ASSERT_TRUE(client.Connect("127.0.0.1", device.Port(), false, &sError)) << sError;
    vardo::prog::Device dev(client);
    ASSERT_TRUE(dev.Restart());
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0], (Bytes{0x41, 0, 0, 0, 0, 0, 0, 0, 1, 0x03, 0x80}));
}

}  // namespace
