#include "IpTcpObjSrvConnector.h"
#include "ObjSrvConnEnum.h"
#include "ObjSrvCore.h"
#include "ObjSrvFrames.h"
#include "support/TraceCapture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

const Bytes g_cGetItem{0xF0, 0x01, 0x00, 0x01, 0x00, 0x35};
const Bytes g_cGetValue{0xF0, 0x05, 0x00, 0x07, 0x00, 0x01, 0x00};

Bytes WithByte(Bytes frame, std::size_t nIndex, std::uint8_t nValue)
{
    frame[nIndex] = nValue;
    return frame;
}

Bytes Slice(const Bytes& all, std::size_t nFrom, std::size_t nTo)
{
    return Bytes(all.begin() + static_cast<long>(nFrom), all.begin() + static_cast<long>(nTo));
}

Bytes Message(const OBJSRV_DATA& sData) { return Bytes(sData.pBuffer, sData.pBuffer + sData.nLength); }

struct StreamCase {
    const char* sName;
    std::vector<Bytes> chunks;         // received one after the other
    std::vector<Bytes> messages;       // reaching the object server, in order
    std::vector<Bytes> busyAnswers;    // answered busy
    const char* sTrace;                // expected in the trace, or empty
};

void PrintTo(const StreamCase& sCase, std::ostream* pOut) { *pOut << sCase.sName; }

class ObjSrvStreamTest : public ::testing::TestWithParam<StreamCase> {
protected:
    void SetUp() override
    {
        ObjSrv_Init();
        ObjSrvConnEnum_Init();
        IpTcpObjSrvConn_ResetStream(&m_sStream);
    }

    // Feeds a chunk the way the main loop does: received straight into the stream.
    void Receive(const Bytes& chunk)
    {
        ASSERT_LE(chunk.size(), sizeof m_sStream.pData - m_sStream.nLength);
        std::memcpy(m_sStream.pData + m_sStream.nLength, chunk.data(), chunk.size());
        IpTcpObjSrvConn_OnStreamData(&m_sStream, chunk.size(), 0);
    }

    TAG_OBJSRV_STREAM m_sStream;
    TraceCapture m_capture;
};

TEST_P(ObjSrvStreamTest, CutsFramesByTheirLength)
{
    std::vector<Bytes> messages;
    std::vector<Bytes> busy;
    for (const auto& chunk : GetParam().chunks) {
        Receive(chunk);
        // Frames that waited for the one before them to be taken go on once it is.
        for (OBJSRV_DATA sIn; ObjSrv_TakeInMessageForTest(&sIn);) {
            messages.push_back(Message(sIn));
            IpTcpObjSrvConn_OnStreamData(&m_sStream, 0, 0);
        }
        std::uint8_t pAnswer[OBJSRV_MSG_SIZE];
        if (const std::uint16_t nLength = ObjSrv_ReadResp(pAnswer, 0)) {
            busy.emplace_back(pAnswer, pAnswer + nLength);
        }
    }
    EXPECT_EQ(messages, GetParam().messages);
    EXPECT_EQ(busy, GetParam().busyAnswers);
    const std::string sTrace = m_capture.Take();
    if (*GetParam().sTrace != '\0') {
        EXPECT_THAT(sTrace, HasSubstr(GetParam().sTrace));
    } else {
        EXPECT_THAT(sTrace, Not(HasSubstr("IpTcpObjSrvConn"))) << "nothing dropped";
    }
}

const Bytes g_cBigMessage = [] {
    Bytes m(250, 0x55);
    m[0] = 0xF0;
    m[1] = 0x06;
    return m;
}();

INSTANTIATE_TEST_SUITE_P(
    Chunks, ObjSrvStreamTest,
    ::testing::Values(
        StreamCase{"OneFramePerWrite", {Frame(g_cGetItem)}, {g_cGetItem}, {}, ""},
        StreamCase{"SplitInTheHeader",
                   {Slice(Frame(g_cGetItem), 0, 3), Slice(Frame(g_cGetItem), 3, 16)},
                   {g_cGetItem},
                   {},
                   ""},
        StreamCase{"SplitAfterTheHeader",
                   {Slice(Frame(g_cGetItem), 0, 10), Slice(Frame(g_cGetItem), 10, 16)},
                   {g_cGetItem},
                   {},
                   ""},
        // The second of two pipelined requests waits until the first has been taken.
        StreamCase{"TwoFramesInOneWrite", {Concat({Frame(g_cGetItem), Frame(g_cGetValue)})}, {g_cGetItem, g_cGetValue},
                   {}, ""},
        StreamCase{"LargestMessage", {Frame(g_cBigMessage)}, {g_cBigMessage}, {}, ""},
        StreamCase{"BadVersionThenGoodFrame",
                   {Concat({WithByte(Frame(g_cGetValue), 1, 0x10), Frame(g_cGetItem)})},
                   {g_cGetItem},
                   {},
                   "IpTcpObjSrvConn: Illegal version"},
        StreamCase{"BadHeaderSize", {WithByte(Frame(g_cGetItem), 0, 0x07), Frame(g_cGetValue)}, {g_cGetValue}, {},
                   "IpTcpObjSrvConn: Illegal header size"},
        StreamCase{"BadService", {WithByte(Frame(g_cGetItem), 3, 0x81), Frame(g_cGetValue)}, {g_cGetValue}, {},
                   "IpTcpObjSrvConn: Illegal service"},
        StreamCase{"BadConnHeaderLength", {WithByte(Frame(g_cGetItem), 6, 0x05), Frame(g_cGetValue)},
                   {g_cGetValue}, {}, "IpTcpObjSrvConn: Illegal conn. header length"},
        StreamCase{"BadConnHeaderData", {WithByte(Frame(g_cGetItem), 9, 0x01), Frame(g_cGetValue)}, {g_cGetValue},
                   {}, "IpTcpObjSrvConn: Illegal conn. header data"},
        StreamCase{"TotalLengthBelowHeader", {WithByte(Frame(g_cGetItem), 5, 9), Frame(g_cGetValue)}, {g_cGetValue},
                   {}, "IpTcpObjSrvConn: Illegal length"},
        StreamCase{"TotalLengthAboveLargestFrame",
                   {WithByte(WithByte(Frame(g_cGetItem), 4, 0x01), 5, 0x05), Frame(g_cGetValue)},
                   {g_cGetValue},
                   {},
                   "IpTcpObjSrvConn: Illegal length"},
        // A frame sent shorter than its header says, or a chunk shorter than a header, is dropped
        // when the next chunk starts a whole frame of its own; that frame is served.
        StreamCase{"LengthOneMoreThanSentThenGoodFrame",
                   {WithByte(Frame(g_cGetItem), 5, 17), Frame(g_cGetValue)},
                   {g_cGetValue},
                   {},
                   "IpTcpObjSrvConn: Illegal length"},
        StreamCase{"HeaderOnlyThenGoodFrame", {Slice(Frame(g_cGetItem), 0, 10), Frame(g_cGetValue)}, {g_cGetValue},
                   {}, "IpTcpObjSrvConn: Illegal length"},
        StreamCase{"ShortChunkThenGoodFrame", {Slice(Frame(g_cGetItem), 0, 5), Frame(g_cGetValue)}, {g_cGetValue},
                   {}, "IpTcpObjSrvConn: Telegram too small"},
        StreamCase{"ShortChunkThenTwoFrames",
                   {Slice(Frame(g_cGetItem), 0, 5), Concat({Frame(g_cGetValue), Frame(g_cGetItem)})},
                   {g_cGetValue, g_cGetItem},
                   {},
                   "IpTcpObjSrvConn: Telegram too small"},
        // A frame genuinely split is still joined, wherever the cut falls.
        StreamCase{"LargestMessageSplitInTheMiddle",
                   {Slice(Frame(g_cBigMessage), 0, 130), Slice(Frame(g_cBigMessage), 130, 260)},
                   {g_cBigMessage},
                   {},
                   ""},
        StreamCase{"SplitInThreeChunks",
                   {Slice(Frame(g_cGetValue), 0, 4), Slice(Frame(g_cGetValue), 4, 11),
                    Slice(Frame(g_cGetValue), 11, 17)},
                   {g_cGetValue},
                   {},
                   ""},
        StreamCase{"GarbageBeforeAFrame", {Concat({Bytes{'x', 'y', 0x06, 'z'}, Frame(g_cGetItem)})}, {g_cGetItem}, {},
                   "IpTcpObjSrvConn: Illegal header size"}),
    [](const auto& info) { return std::string(info.param.sName); });

}  // namespace

namespace {

class ObjSrvInputTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ObjSrv_Init();
        ObjSrvConnEnum_Init();
    }
    void TearDown() override { ObjSrv_Init(); }

    TraceCapture m_capture;
};

// A frame of connection 1 that finds connection 0's message in the input buffer waits in its
// stream and follows once that message is taken: the other client's request is never refused
// busy because of a message the server has not yet come to.
TEST_F(ObjSrvInputTest, FrameWaitsInItsStreamForTheInputBuffer)
{
    Bytes first = g_cGetItem;
    ASSERT_TRUE(ObjSrv_Write(first.data(), static_cast<std::uint16_t>(first.size()), 0));
    TAG_OBJSRV_STREAM sStream;
    IpTcpObjSrvConn_ResetStream(&sStream);
    const Bytes frame = Frame(g_cGetValue);
    std::memcpy(sStream.pData, frame.data(), frame.size());
    EXPECT_FALSE(IpTcpObjSrvConn_OnStreamData(&sStream, frame.size(), 1)) << "the frame waits";
    EXPECT_TRUE(IpTcpObjSrvConn_HoldsFrame(&sStream));
    OBJSRV_DATA sIn{};
    ASSERT_TRUE(ObjSrv_TakeInMessageForTest(&sIn));
    EXPECT_EQ(Message(sIn), g_cGetItem);
    EXPECT_TRUE(IpTcpObjSrvConn_OnStreamData(&sStream, 0, 1));
    EXPECT_FALSE(IpTcpObjSrvConn_HoldsFrame(&sStream));
    ASSERT_TRUE(ObjSrv_TakeInMessageForTest(&sIn));
    EXPECT_EQ(Message(sIn), g_cGetValue);
    EXPECT_EQ(sIn.nConnNo, 1);
    std::uint8_t pAnswer[OBJSRV_MSG_SIZE];
    EXPECT_EQ(ObjSrv_ReadResp(pAnswer, 1), 0) << "no busy answer";
    EXPECT_THAT(m_capture.Take(), Not(HasSubstr("Input buffer is full")));
}

// A message refused busy keeps its connection's next message back until the busy answer has
// been fetched, so the client receives its answers in the order of its requests.
TEST_F(ObjSrvInputTest, NextMessageWaitsForTheBusyAnswer)
{
    Bytes first = g_cGetItem;
    Bytes second = g_cGetValue;
    ASSERT_TRUE(ObjSrv_Write(first.data(), static_cast<std::uint16_t>(first.size()), 0));
    EXPECT_FALSE(ObjSrv_Write(second.data(), static_cast<std::uint16_t>(second.size()), 1));
    OBJSRV_DATA sIn{};
    ASSERT_TRUE(ObjSrv_TakeInMessageForTest(&sIn));
    EXPECT_TRUE(ObjSrv_CanTake(0));
    EXPECT_FALSE(ObjSrv_CanTake(1)) << "its busy answer is still to be fetched";
    std::uint8_t pAnswer[OBJSRV_MSG_SIZE];
    EXPECT_EQ(Bytes(pAnswer, pAnswer + ObjSrv_ReadResp(pAnswer, 1)), (Bytes{0xF0, 0x85, 0x00, 0x07, 0x00, 0x00, 0x0B}));
    EXPECT_TRUE(ObjSrv_CanTake(1));
}

}  // namespace
