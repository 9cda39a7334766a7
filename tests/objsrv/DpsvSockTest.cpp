#include "DpsvSock.h"
#include "FwkArgs.h"
#include "IpTcpObjSrvConnector.h"
#include "ObjSrvConnEnum.h"
#include "ObjSrvCore.h"
#include "ObjSrvFrames.h"
#include "support/TraceCapture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

const Bytes g_cGetItem{0xF0, 0x01, 0x00, 0x01, 0x00, 0x35};

template <typename Predicate>
bool PollUntil(Predicate predicate, std::chrono::milliseconds timeout = 5s)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!predicate()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// A test client on loopback.
class Client {
public:
    explicit Client(std::uint16_t nPort)
    {
        m_nSocket = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in sAddr{};
        sAddr.sin_family = AF_INET;
        sAddr.sin_port = htons(nPort);
        sAddr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        m_bConnected = connect(m_nSocket, reinterpret_cast<sockaddr*>(&sAddr), sizeof sAddr) == 0;
    }
    ~Client() { close(m_nSocket); }
    bool Connected() const { return m_bConnected; }
    void Send(const Bytes& data) { ASSERT_EQ(send(m_nSocket, data.data(), data.size(), 0), ssize_t(data.size())); }
    // Bytes received within the time-out; empty with bClosed set when the server closed.
    Bytes Receive(std::size_t nWanted, bool* pbClosed = nullptr, std::chrono::milliseconds timeout = 5s)
    {
        Bytes data;
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (data.size() < nWanted && std::chrono::steady_clock::now() < deadline) {
            pollfd sPoll{m_nSocket, POLLIN, 0};
            if (poll(&sPoll, 1, 10) <= 0) {
                continue;
            }
            std::uint8_t pBuffer[512];
            const ssize_t n = recv(m_nSocket, pBuffer, sizeof pBuffer, 0);
            if (n <= 0) {
                if (pbClosed != nullptr) {
                    *pbClosed = true;
                }
                break;
            }
            data.insert(data.end(), pBuffer, pBuffer + n);
        }
        return data;
    }

private:
    int m_nSocket = -1;
    bool m_bConnected = false;
};

class DpsvSockTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ObjSrv_Init();
        ObjSrvConnEnum_Init();
        ASSERT_TRUE(DpsvSock_Open(0));
        m_nPort = DpsvSock_GetBoundPort();
        ASSERT_NE(m_nPort, 0);
        EXPECT_EQ(DpsvSock_GetBoundAddress(), INADDR_ANY) << "any address without the interface key";
    }
    void TearDown() override { DpsvSock_Close(); }

    OBJSRV_DATA WaitForMessage()
    {
        OBJSRV_DATA sIn{};
        EXPECT_TRUE(PollUntil([&] { return ObjSrv_TakeInMessageForTest(&sIn); }));
        return sIn;
    }

    TraceCapture m_capture;
    std::uint16_t m_nPort = 0;
};

TEST_F(DpsvSockTest, RequestInAnswerOutWithTheHeader)
{
    Client client(m_nPort);
    ASSERT_TRUE(client.Connected());
    client.Send(Frame(g_cGetItem));
    const OBJSRV_DATA sIn = WaitForMessage();
    EXPECT_EQ(Bytes(sIn.pBuffer, sIn.pBuffer + sIn.nLength), g_cGetItem);
    EXPECT_EQ(sIn.nConnNo, 0);
    const Bytes answer{0xF0, 0x81, 0x00, 0x01, 0x00, 0x00, 0x02};
    ObjSrv_PutRespForTest(answer.data(), static_cast<std::uint16_t>(answer.size()), 0);
    EXPECT_EQ(IpTcpObjSrvConn_SendDownFrame(0), 17u);
    EXPECT_EQ(client.Receive(17), Frame(answer));
}

TEST_F(DpsvSockTest, EachClientGetsOnlyItsOwnAnswer)
{
    Client first(m_nPort);
    ASSERT_TRUE(PollUntil([] { return DpsvSocket_GetConnectionCount() == 1; }));
    Client second(m_nPort);
    ASSERT_TRUE(PollUntil([] { return DpsvSocket_GetConnectionCount() == 2; }));
    second.Send(Frame(g_cGetItem));
    EXPECT_EQ(WaitForMessage().nConnNo, 1);
    const Bytes answer{0xF0, 0x81, 0x00, 0x01, 0x00, 0x00, 0x02};
    ObjSrv_PutRespForTest(answer.data(), static_cast<std::uint16_t>(answer.size()), 1);
    EXPECT_EQ(IpTcpObjSrvConn_SendDownFrame(0), 0u) << "not the first client's answer";
    EXPECT_EQ(IpTcpObjSrvConn_SendDownFrame(1), 17u);
    EXPECT_EQ(second.Receive(17), Frame(answer));
    EXPECT_TRUE(first.Receive(1, nullptr, 50ms).empty());
}

TEST_F(DpsvSockTest, ThirdClientIsClosedAndAFreedSlotIsReused)
{
    auto first = std::make_unique<Client>(m_nPort);
    Client second(m_nPort);
    ASSERT_TRUE(PollUntil([] { return DpsvSocket_GetConnectionCount() == 2; }));
    Client third(m_nPort);
    bool bClosed = false;
    EXPECT_TRUE(third.Receive(1, &bClosed).empty());
    EXPECT_TRUE(bClosed);
    EXPECT_THAT(m_capture.Take(), HasSubstr("DpsvSock_ListenThread(): No free handler thread\n"));
    first.reset();
    ASSERT_TRUE(PollUntil([] { return DpsvSocket_GetConnectionCount() == 1; }));
    Client fourth(m_nPort);
    fourth.Send(Frame(g_cGetItem));
    EXPECT_EQ(WaitForMessage().nConnNo, 0) << "the freed slot serves the new client";
}

TEST_F(DpsvSockTest, MalformedFrameIsDroppedAndTheConnectionStaysUsable)
{
    Client client(m_nPort);
    Bytes bad = Frame(g_cGetItem);
    bad[1] = 0x21;
    client.Send(bad);
    ASSERT_TRUE(PollUntil([&] { return m_capture.Take().find("IpTcpObjSrvConn: Illegal version") != std::string::npos; }));
    client.Send(Frame(g_cGetItem));
    const OBJSRV_DATA sIn = WaitForMessage();
    EXPECT_EQ(Bytes(sIn.pBuffer, sIn.pBuffer + sIn.nLength), g_cGetItem);
}

TEST_F(DpsvSockTest, AnswerForADepartedClientIsNotSent)
{
    {
        Client client(m_nPort);
        ASSERT_TRUE(PollUntil([] { return DpsvSocket_GetConnectionCount() == 1; }));
    }
    ASSERT_TRUE(PollUntil([] { return DpsvSocket_GetConnectionCount() == 0; }));
    const Bytes answer{0xF0, 0x81, 0x00, 0x01, 0x00, 0x00, 0x02};
    ObjSrv_PutRespForTest(answer.data(), static_cast<std::uint16_t>(answer.size()), 0);
    EXPECT_EQ(IpTcpObjSrvConn_SendDownFrame(0), 0u);
    EXPECT_TRUE(ObjSrv_IsIdle()) << "the answer was taken and lost";
}

TEST(DpsvSockInterface, BindsToTheInterfaceKeysAddress)
{
    CommandLine args({"vardod", "interface", "lo"});
    FwkArgs_Init(args.Argc(), args.Argv());
    ObjSrv_Init();
    ObjSrvConnEnum_Init();
    ASSERT_TRUE(DpsvSock_Open(0));
    EXPECT_EQ(DpsvSock_GetBoundAddress(), INADDR_LOOPBACK);
    EXPECT_TRUE(Client(DpsvSock_GetBoundPort()).Connected());
    DpsvSock_Close();
    FwkArgs_Init(0, nullptr);
}

}  // namespace
