#include "DpsvSock.h"
#include "FwkArgs.h"
#include "IpTcpObjSrvConnector.h"
#include "ObjSrvConnEnum.h"
#include "ObjSrvCore.h"
#include "ObjSrvFrames.h"
#include "support/LoopbackNet.h"
#include "support/NoDescriptors.h"
#include "support/TraceCapture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <cstdint>
#include <fstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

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
    // nReceiveBuffer, when given, shrinks the socket's receive buffer (before connecting, so
    // that the window offered is small too).
    explicit Client(std::uint16_t nPort, int nReceiveBuffer = 0)
    {
        m_bConnected = ConnectLoopbackTcp(nPort, &m_nSocket, nReceiveBuffer);
    }
    ~Client() { close(m_nSocket); }
    bool Connected() const { return m_bConnected; }
    void Send(const Bytes& data) { ASSERT_EQ(send(m_nSocket, data.data(), data.size(), 0), ssize_t(data.size())); }
    // Bytes sent that the server's kernel has not acknowledged yet.
    std::uint32_t Unacknowledged() const
    {
        tcp_info sInfo{};
        socklen_t nLength = sizeof sInfo;
        return getsockopt(m_nSocket, IPPROTO_TCP, TCP_INFO, &sInfo, &nLength) == 0 ? sInfo.tcpi_unacked : 1;
    }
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

// The connected clients, after the input has been taken as the main loop does (so the slots of
// clients that left are freed).
// The clients in the slots, once the main loop's part has picked up those it counted.
std::uint8_t Connections()
{
    const std::uint8_t nCount = DpsvSocket_GetConnectionCount();
    DpsvSock_TakeInput();
    return nCount;
}

class DpsvSockTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        FwkArgs_Init(m_args.Argc(), m_args.Argv());
        ObjSrv_Init();
        ObjSrvConnEnum_Init();
        ASSERT_TRUE(DpsvSock_Open(0));
        m_nPort = DpsvSock_GetBoundPort();
        ASSERT_NE(m_nPort, 0);
        EXPECT_EQ(DpsvSock_GetBoundAddress(), INADDR_LOOPBACK);
    }
    void TearDown() override
    {
        DpsvSock_Close();
        FwkArgs_Init(0, nullptr);
    }

    OBJSRV_DATA WaitForMessage()
    {
        OBJSRV_DATA sIn{};
        EXPECT_TRUE(PollUntil([&] {
            DpsvSock_TakeInput();
            return ObjSrv_TakeInMessageForTest(&sIn);
        }));
        return sIn;
    }

    // Sends bytes in one write and waits until the server has read them, so that the next
    // write reaches it as a chunk of its own.
    void SendAndWaitUntilRead(Client& client, const Bytes& data)
    {
        const std::uint32_t nBefore = DpsvSock_GetChunkCountForTest();
        client.Send(data);
        ASSERT_TRUE(PollUntil([&] {
            DpsvSock_TakeInput();
            return DpsvSock_GetChunkCountForTest() > nBefore;
        }));
    }

    // Runs the object server's cycle as the main loop does until the client has received
    // nCount answers (indications are passed over); their messages.
    std::vector<Bytes> ServeUntilAnswers(Client& client, std::size_t nCount)
    {
        std::vector<Bytes> answers;
        Bytes stream;
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        while (answers.size() < nCount && std::chrono::steady_clock::now() < deadline) {
            ObjSrv_Process();
            const Bytes got = client.Receive(1, nullptr, 1ms);
            stream.insert(stream.end(), got.begin(), got.end());
            while (stream.size() >= 10 && stream.size() >= std::size_t(stream[4] << 8 | stream[5])) {
                const std::size_t nTotal = stream[4] << 8 | stream[5];
                const Bytes message(stream.begin() + 10, stream.begin() + static_cast<long>(nTotal));
                stream.erase(stream.begin(), stream.begin() + static_cast<long>(nTotal));
                if (message.size() >= 2 && (message[1] & 0xC0) == 0x80) {
                    answers.push_back(message);
                }
            }
        }
        return answers;
    }

    TraceCapture m_capture;
    std::uint16_t m_nPort = 0;
    CommandLine m_args{"vardod", "interface", "lo"};
};

const Bytes g_cGetItem2{0xF0, 0x01, 0x00, 0x02, 0x00, 0x01};
const Bytes g_cItem2Answer{0xF0, 0x81, 0x00, 0x02, 0x00, 0x01, 0x00, 0x02, 0x01, 0x10};

Bytes Part(const Bytes& all, std::size_t nFrom, std::size_t nTo)
{
    return Bytes(all.begin() + static_cast<long>(nFrom), all.begin() + static_cast<long>(nTo));
}

Bytes WithTotalLength(Bytes frame, std::uint16_t nTotal)
{
    frame[4] = static_cast<std::uint8_t>(nTotal >> 8);
    frame[5] = static_cast<std::uint8_t>(nTotal);
    return frame;
}

// Writes that the server reads one by one, and the answers the client then receives.
struct TcpStreamCase {
    const char* sName;
    std::vector<Bytes> writes;
    std::vector<Bytes> answers;
    const char* sTrace;  // expected in the trace, or empty
};

void PrintTo(const TcpStreamCase& sCase, std::ostream* pOut) { *pOut << sCase.sName; }

class DpsvSockStreamTest : public DpsvSockTest, public ::testing::WithParamInterface<TcpStreamCase> {};

TEST_P(DpsvSockStreamTest, AnswersTheGoodFrames)
{
    Client client(m_nPort);
    ASSERT_TRUE(client.Connected());
    for (const Bytes& write : GetParam().writes) {
        SendAndWaitUntilRead(client, write);
    }
    EXPECT_EQ(ServeUntilAnswers(client, GetParam().answers.size()), GetParam().answers);
    if (*GetParam().sTrace != '\0') {
        EXPECT_THAT(m_capture.Take(), HasSubstr(GetParam().sTrace));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Writes, DpsvSockStreamTest,
    ::testing::Values(
        TcpStreamCase{"LengthOneMoreThanSentThenGoodFrame",
                      {WithTotalLength(Frame(g_cGetItem), 17), Frame(g_cGetItem2)},
                      {g_cItem2Answer},
                      "IpTcpObjSrvConn: Illegal length\n"},
        TcpStreamCase{"ShortChunkThenGoodFrame", {Part(Frame(g_cGetItem), 0, 6), Frame(g_cGetItem2)}, {g_cItem2Answer},
                      "IpTcpObjSrvConn: Telegram too small\n"},
        TcpStreamCase{"FrameSplitAcrossTwoWrites", {Part(Frame(g_cGetItem2), 0, 7), Part(Frame(g_cGetItem2), 7, 16)},
                      {g_cItem2Answer}, ""},
        // The second waits in the stream until the first has been taken: both are answered.
        TcpStreamCase{"TwoFramesInOneWrite",
                      {Concat({Frame(g_cGetItem2), Frame(g_cGetItem2)})},
                      {g_cItem2Answer, g_cItem2Answer},
                      ""}),
    [](const auto& info) { return std::string(info.param.sName); });

// Memory mappings of this process: what a connection leaves behind (a thread's stack, say)
// would show here.
std::size_t CountMappings()
{
    std::ifstream maps("/proc/self/maps");
    std::size_t nCount = 0;
    for (std::string sLine; std::getline(maps, sLine);) {
        ++nCount;
    }
    return nCount;
}

TEST_F(DpsvSockTest, ManyClientsComeAndGoAndTheServerStillAnswers)
{
    const std::size_t nMappingsBefore = CountMappings();
    for (int i = 0; i < 1000; ++i) {
        {
            Client client(m_nPort);
            ASSERT_TRUE(client.Connected()) << "cycle " << i;
            ASSERT_TRUE(PollUntil([] { return Connections() == 1; })) << "cycle " << i;
        }
        ASSERT_TRUE(PollUntil([] { return Connections() == 0; })) << "cycle " << i;
    }
    EXPECT_LT(CountMappings(), nMappingsBefore + 100) << "the ended connections left mappings behind";
    Client client(m_nPort);
    client.Send(Frame(g_cGetItem2));
    EXPECT_EQ(ServeUntilAnswers(client, 1), std::vector<Bytes>{g_cItem2Answer});
}

TEST_F(DpsvSockTest, ClientThatTakesNoDataIsClosedWithoutAPartFrame)
{
    Client client(m_nPort, 1024);
    ASSERT_TRUE(PollUntil([] { return Connections() == 1; }));
    // An odd frame size, so that a full socket buffer would cut some frame.
    Bytes answer(249, 0x5A);
    answer[0] = 0xF0;
    answer[1] = 0x85;
    std::size_t nFrames = 0;
    for (; nFrames < 100000; ++nFrames) {
        ObjSrv_PutRespForTest(answer.data(), static_cast<std::uint16_t>(answer.size()), 0);
        const std::size_t nSent = IpTcpObjSrvConn_SendDownFrame(0);
        if (nSent == 0) {
            break;
        }
        ASSERT_EQ(nSent, 259u) << "a frame goes out whole";
    }
    ASSERT_LT(nFrames, 100000u) << "the client's buffers never filled";
    EXPECT_THAT(m_capture.Take(), HasSubstr("DpsvSock_Write(): client 0 takes no data, closing the connection\n"));
    bool bClosed = false;
    const Bytes received = client.Receive(SIZE_MAX, &bClosed, 10s);
    EXPECT_TRUE(bClosed) << "the server closed the connection";
    // Every frame reported sent arrived whole; of the one that could not be taken, at most a
    // beginning arrived, and only right before the end of the stream.
    ASSERT_EQ(received.size() / 259, nFrames);
    const Bytes frame = Frame(answer);
    for (std::size_t i = 0; i < nFrames; ++i) {
        const auto first = received.begin() + static_cast<long>(i * 259);
        ASSERT_EQ(Bytes(first, first + 259), frame) << "frame " << i;
    }
    const std::size_t nTail = received.size() % 259;
    EXPECT_EQ(Bytes(received.end() - static_cast<long>(nTail), received.end()),
              Bytes(frame.begin(), frame.begin() + static_cast<long>(nTail)));
    EXPECT_TRUE(PollUntil([] { return Connections() == 0; })) << "the slot is freed";
}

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
    ASSERT_TRUE(PollUntil([] { return Connections() == 1; }));
    Client second(m_nPort);
    ASSERT_TRUE(PollUntil([] { return Connections() == 2; }));
    second.Send(Frame(g_cGetItem));
    EXPECT_EQ(WaitForMessage().nConnNo, 1);
    const Bytes answer{0xF0, 0x81, 0x00, 0x01, 0x00, 0x00, 0x02};
    ObjSrv_PutRespForTest(answer.data(), static_cast<std::uint16_t>(answer.size()), 1);
    EXPECT_EQ(IpTcpObjSrvConn_SendDownFrame(0), 0u) << "not the first client's answer";
    EXPECT_EQ(IpTcpObjSrvConn_SendDownFrame(1), 17u);
    EXPECT_EQ(second.Receive(17), Frame(answer));
    EXPECT_TRUE(first.Receive(1, nullptr, 50ms).empty());
}

// One main-loop pass takes a request and sends its answer, whichever client it came from.
TEST_F(DpsvSockTest, AnswerLeavesInThePassThatTookTheRequest)
{
    Client first(m_nPort);
    ASSERT_TRUE(PollUntil([] { return Connections() == 1; }));
    Client second(m_nPort);
    ASSERT_TRUE(PollUntil([] { return Connections() == 2; }));
    for (Client* pClient : {&second, &first, &second}) {
        pClient->Send(Frame(g_cGetItem2));
        ASSERT_TRUE(PollUntil([] { return !ObjSrv_Process(); })) << "a pass sent the answer";
        EXPECT_TRUE(ObjSrv_IsIdle());
        EXPECT_EQ(pClient->Receive(20), Frame(g_cItem2Answer));
    }
}

// A read for more later in the pass leaves a client read empty to the next look, unless it has
// been sent something since: a client that has its answer asks again at once.
TEST_F(DpsvSockTest, ReadForMoreTakesTheNextRequestOfAClientJustAnswered)
{
    Client client(m_nPort);
    ASSERT_TRUE(PollUntil([] { return Connections() == 1; }));
    SendAndWaitUntilRead(client, Frame(g_cGetItem));
    OBJSRV_DATA sIn{};
    ASSERT_TRUE(ObjSrv_TakeInMessageForTest(&sIn));
    // The read that took it was short: as far as this pass knows, the socket is empty.
    const std::uint32_t nBefore = DpsvSock_GetChunkCountForTest();
    client.Send(Frame(g_cGetItem2));
    ASSERT_TRUE(PollUntil([&] { return client.Unacknowledged() == 0; })) << "the request is in the server's socket";
    DpsvSock_TakeMoreInput();
    EXPECT_EQ(DpsvSock_GetChunkCountForTest(), nBefore) << "read empty in this pass, sent nothing since";
    const Bytes answer = Frame({0xF0, 0x81, 0x00, 0x01, 0x00, 0x00, 0x02});
    ASSERT_EQ(DpsvSock_Write(answer.data(), answer.size(), 0), answer.size());
    DpsvSock_TakeMoreInput();
    EXPECT_EQ(DpsvSock_GetChunkCountForTest(), nBefore + 1) << "just answered: read again";
    ASSERT_TRUE(ObjSrv_TakeInMessageForTest(&sIn));
    EXPECT_EQ(Bytes(sIn.pBuffer, sIn.pBuffer + sIn.nLength), g_cGetItem2);
}

TEST_F(DpsvSockTest, ThirdClientIsClosedAndAFreedSlotIsReused)
{
    auto first = std::make_unique<Client>(m_nPort);
    Client second(m_nPort);
    ASSERT_TRUE(PollUntil([] { return Connections() == 2; }));
    Client third(m_nPort);
    bool bClosed = false;
    EXPECT_TRUE(third.Receive(1, &bClosed).empty());
    EXPECT_TRUE(bClosed);
    EXPECT_THAT(m_capture.Take(), HasSubstr("DpsvSock_ListenThread(): No free handler thread\n"));
    first.reset();
    ASSERT_TRUE(PollUntil([] { return Connections() == 1; }));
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
    ASSERT_TRUE(PollUntil([&] {
        DpsvSock_TakeInput();
        return m_capture.Take().find("IpTcpObjSrvConn: Illegal version") != std::string::npos;
    }));
    client.Send(Frame(g_cGetItem));
    const OBJSRV_DATA sIn = WaitForMessage();
    EXPECT_EQ(Bytes(sIn.pBuffer, sIn.pBuffer + sIn.nLength), g_cGetItem);
}

TEST_F(DpsvSockTest, AnswerForADepartedClientIsNotSent)
{
    {
        Client client(m_nPort);
        ASSERT_TRUE(PollUntil([] { return Connections() == 1; }));
    }
    ASSERT_TRUE(PollUntil([] { return Connections() == 0; }));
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

// No descriptor left for an accepted client: the listening thread traces the failure and
// keeps trying, and serves the client once descriptors are free again. In a child process of
// its own, where no other thread shares the descriptor limit.
TEST(DpsvSockAcceptTest, ListenerOutlastsFailedAccepts)
{
    const int nResult = RunInChild([] {
        TraceCapture trace;
        CommandLine args({"vardod", "interface", "lo"});
        FwkArgs_Init(args.Argc(), args.Argv());
        ObjSrv_Init();
        ObjSrvConnEnum_Init();
        if (!DpsvSock_Open(0)) {
            return 2;
        }
        // A first client is served before: the threads' starts are done with.
        {
            Client first(DpsvSock_GetBoundPort());
            first.Send(Frame(g_cGetItem));
            OBJSRV_DATA sIn{};
            if (!PollUntil([&] {
                    DpsvSock_TakeInput();
                    return ObjSrv_TakeInMessageForTest(&sIn);
                })) {
                return 6;
            }
        }
        const int nClient = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in sAddr{};
        sAddr.sin_family = AF_INET;
        sAddr.sin_port = htons(DpsvSock_GetBoundPort());
        sAddr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        NoFreeDescriptors none(nClient);
        const int nConnected = connect(nClient, reinterpret_cast<sockaddr*>(&sAddr), sizeof sAddr);
        const bool bFailed =
            PollUntil([] { return TraceCapture::Peek().find("Accepting connection failed") != std::string::npos; });
        const bool bLimited = none.Set();
        none.Release();
        if (!bLimited || nConnected != 0 || !bFailed) {
            return 3;
        }
        const Bytes frame = Frame(g_cGetItem);
        send(nClient, frame.data(), frame.size(), 0);
        OBJSRV_DATA sIn{};
        if (!PollUntil([&] {
                DpsvSock_TakeInput();
                return ObjSrv_TakeInMessageForTest(&sIn);
            }) || sIn.nLength != g_cGetItem.size()) {
            return 4;  // the client was not served
        }
        if (trace.Take().find("DpsvSock_ListenThread(): ending") != std::string::npos) {
            return 5;
        }
        close(nClient);
        DpsvSock_Close();
        return 0;
    });
    EXPECT_EQ(nResult, 0);
}

}  // namespace
