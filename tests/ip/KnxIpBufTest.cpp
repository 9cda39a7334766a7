/*
 * Tests KNXnet/IP input handling. It covers how TCP stream segments (stream 0) are cut into
 * frames, the order and bound of the UDP datagram queue, HPAI reading, channel identifiers, and
 * cEMI reading and writing. KnxIpBuf_Read hands over the next complete frame and returns its
 * length, or 0 if none is ready. KnxIpBuf_Init empties both the stream and the queue. Frame builds
 * the headers used throughout.
 */
#include "KnxIpBuf.h"
#include "KnxIpConn.h"
#include "KnxIpInt.h"
#include "KnxIpStrm.h"
#include "support/TraceCapture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

// The service goes into octets 2-3 and the total length into octets 4-5, both big-endian. The
// vector always has at least six octets, so a header can claim a total smaller than itself. The
// rest is filled with nFill.
Bytes Frame(std::uint16_t nService, std::uint16_t nTotal, std::uint8_t nFill = 0)
{
    Bytes b(nTotal < 6 ? 6 : nTotal, nFill);
    b[0] = 6;
    b[1] = 0x10;
    b[2] = static_cast<std::uint8_t>(nService >> 8);
    b[3] = static_cast<std::uint8_t>(nService);
    b[4] = static_cast<std::uint8_t>(nTotal >> 8);
    b[5] = static_cast<std::uint8_t>(nTotal);
    return b;
}

class KnxIpStrmTest : public ::testing::Test {
protected:
    // Each test starts from an empty stream and queue.
    void SetUp() override { KnxIpBuf_Init(); }
    void Add(const Bytes& b) { ASSERT_TRUE(KnxIpStrm_AddData(0, b.data(), static_cast<std::uint16_t>(b.size()))); }
    // Returns 0 while no whole frame is buffered.
    std::uint16_t Cut()
    {
        TAG_KNX_IP_BUF s{};
        return KnxIpBuf_Read(&s);
    }
    TraceCapture m_trace;
};

TEST_F(KnxIpStrmTest, FiveOctetsDeliverNothingTheSixthCompletesTheFrame)
{
    Bytes f = Frame(0x0203, 6);
    // Five octets do not yet hold the length field's second octet in full, so nothing is cut.
    Add(Bytes(f.begin(), f.begin() + 5));
    EXPECT_EQ(Cut(), 0);
    Add(Bytes(f.begin() + 5, f.end()));
    EXPECT_EQ(Cut(), 6);
    EXPECT_EQ(KnxIpStrm_GetLength(0), 0);
}

TEST_F(KnxIpStrmTest, TwoFramesInOneSegmentComeOnTwoReads)
{
    Bytes b = Frame(0x0203, 14);
    Bytes c = Frame(0x0201, 8);
    b.insert(b.end(), c.begin(), c.end());
    Add(b);
    // Frames come out one per read, in order, and a third read finds nothing.
    EXPECT_EQ(Cut(), 14);
    EXPECT_EQ(Cut(), 8);
    EXPECT_EQ(Cut(), 0);
}

TEST_F(KnxIpStrmTest, OversizedFrameIsSkippedAsItArrivesAndTheNextIsDelivered)
{
    Bytes big = Frame(0x0203, 600, 0xAA);
    Add(Bytes(big.begin(), big.begin() + 100));
    EXPECT_EQ(Cut(), 0);
    // Only 100 of the 600 octets have arrived, so 600 - 100 = 500 remain to be dropped as they
    // come.
    EXPECT_EQ(KnxIpStrm_GetSkipForTest(0), 500);
    Bytes rest(big.begin() + 100, big.end());
    Bytes next = Frame(0x0201, 8);
    rest.insert(rest.end(), next.begin(), next.end());
    // This segment holds the 500 skipped octets followed by a complete 8-octet frame.
    Add(rest);
    EXPECT_EQ(KnxIpStrm_GetSkipForTest(0), 0);
    EXPECT_EQ(Cut(), 8);
}

// A stream holding more than the oversized frame loses only that frame: the skip counter
// must not wrap round and swallow what follows.
TEST_F(KnxIpStrmTest, OversizedFrameFollowedByDataInTheSameSegment)
{
    Bytes b = Frame(0x0203, 510, 0xAA);
    Bytes next = Frame(0x0201, 8);
    b.insert(b.end(), next.begin(), next.end());
    Add(b);
    EXPECT_EQ(Cut(), 0);
    // All 510 octets arrived in one segment, so nothing is left to skip and the following frame
    // comes out whole.
    EXPECT_EQ(KnxIpStrm_GetSkipForTest(0), 0);
    EXPECT_EQ(Cut(), 8);
}

struct BadHeader {
    Bytes header;
};
class KnxIpStrmBadHeaderTest : public KnxIpStrmTest, public ::testing::WithParamInterface<BadHeader> {};

// Any one of these headers discards everything buffered on the stream and traces a protocol error.
TEST_P(KnxIpStrmBadHeaderTest, EmptiesTheStream)
{
    Add(GetParam().header);
    EXPECT_EQ(Cut(), 0);
    EXPECT_EQ(KnxIpStrm_GetLength(0), 0);
    EXPECT_THAT(m_trace.Take(), ::testing::HasSubstr("KnxIpBuf_GetBufferIn(): Protocol error"));
}

// The first two rows change octet 1 and octet 0 away from what Frame writes. The third claims a
// total of 5, below the six-octet header. The last is all 0xFF.
INSTANTIATE_TEST_SUITE_P(Headers, KnxIpStrmBadHeaderTest,
                         ::testing::Values(BadHeader{{6, 0x11, 2, 3, 0, 6}}, BadHeader{{7, 0x10, 2, 3, 0, 7, 0}},
                                           BadHeader{{6, 0x10, 2, 3, 0, 5}},
                                           BadHeader{{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}}));

TEST_F(KnxIpStrmTest, FullStreamRefusesAndTraces)
{
    Bytes b(1500, 0);
    // 1500 octets are accepted, but 600 more are refused.
    Add(b);
    EXPECT_FALSE(KnxIpStrm_AddData(0, b.data(), 600));
    EXPECT_THAT(m_trace.Take(), ::testing::HasSubstr("KnxIpStrm_AddData(): Buffer size not sufficient"));
}

TEST(KnxIpUdpIn, OnlyTheOctetsReceivedAreKeptAndOversizeIsDropped)
{
    TraceCapture trace;
    KnxIpBuf_Init();
    TAG_CONN_DATA c{};
    Bytes big = Frame(0x0203, 600);
    // A 600-octet datagram is refused whole.
    EXPECT_FALSE(KnxIpBuf_OnUpFrameKNXnetIP(&c, big.data(), 600));
    EXPECT_THAT(trace.Take(), ::testing::HasSubstr("Length exceeds buffer size"));
    Bytes f = Frame(0x0203, 14, 0x55);
    ASSERT_TRUE(KnxIpBuf_OnUpFrameKNXnetIP(&c, f.data(), 14));
    TAG_KNX_IP_BUF s{};
    EXPECT_EQ(KnxIpBuf_Read(&s), 14);
    // A later short datagram keeps its own length, whatever its header claims.
    ASSERT_TRUE(KnxIpBuf_OnUpFrameKNXnetIP(&c, f.data(), 8));
    EXPECT_EQ(KnxIpBuf_Read(&s), 8);
    EXPECT_EQ(s.sConnData.nProtocol, KNXIP_PROT_UDP);
}

// Datagrams that come before the main loop reads wait in order; a full queue refuses the
// newest and takes datagrams again once one was read.
TEST(KnxIpUdpIn, DatagramsWaitInOrderAndAFullQueueRefusesTheNewest)
{
    TraceCapture trace;
    KnxIpBuf_Init();
    TAG_CONN_DATA c{};
    // Thirty-two datagrams fill the queue. Each has its own port, length 14 + i and fill value i,
    // so octet 13 shows which one was read.
    for (std::uint8_t i = 0; i < 32; ++i) {
        c.pSrcPort = static_cast<std::uint16_t>(40000 + i);
        const Bytes f = Frame(0x0203, static_cast<std::uint16_t>(14 + i), i);
        ASSERT_TRUE(KnxIpBuf_OnUpFrameKNXnetIP(&c, f.data(), static_cast<std::uint32_t>(f.size())));
    }
    const Bytes refused = Frame(0x0203, 14, 0xEE);
    EXPECT_FALSE(KnxIpBuf_OnUpFrameKNXnetIP(&c, refused.data(), 14));
    TAG_KNX_IP_BUF s{};
    // The oldest datagram comes out first.
    ASSERT_EQ(KnxIpBuf_Read(&s), 14);
    EXPECT_EQ(s.sConnData.pSrcPort, 40000);
    const Bytes late = Frame(0x0203, 14, 0xDD);
    c.pSrcPort = 50000;
    // One read frees one place, so a new datagram is accepted and queued behind the rest.
    EXPECT_TRUE(KnxIpBuf_OnUpFrameKNXnetIP(&c, late.data(), 14));
    for (std::uint8_t i = 1; i < 32; ++i) {
        ASSERT_EQ(KnxIpBuf_Read(&s), 14 + i);
        EXPECT_EQ(s.sConnData.pSrcPort, 40000 + i);
        EXPECT_EQ(s.pBuffer[13], i);
        EXPECT_EQ(s.sConnData.nProtocol, KNXIP_PROT_UDP);
    }
    // The late datagram comes last, after every earlier one.
    ASSERT_EQ(KnxIpBuf_Read(&s), 14);
    EXPECT_EQ(s.sConnData.pSrcPort, 50000);
    EXPECT_EQ(s.pBuffer[13], 0xDD);
    EXPECT_FALSE(KnxIpBuf_IsBufferInUsed());
    EXPECT_EQ(KnxIpBuf_Read(&s), 0);
    // A new start empties the queue.
    ASSERT_TRUE(KnxIpBuf_OnUpFrameKNXnetIP(&c, late.data(), 14));
    KnxIpBuf_Init();
    EXPECT_EQ(KnxIpBuf_Read(&s), 0);
}

struct HpaiCase {
    const char* sName;
    // 17 stands for UDP and 6 for TCP.
    std::uint8_t nProtocol;  // transport of the frame
    Bytes hpai;
    bool bOk;
    const char* sTrace;
    // The address, port and NAT flags the read is expected to give.
    std::uint8_t pIp[4];
    std::uint16_t nPort;
    bool bNatIp;
    bool bNatPort;
};

class KnxIpHpaiTest : public ::testing::TestWithParam<HpaiCase> {};

TEST_P(KnxIpHpaiTest, Read)
{
    const HpaiCase& k = GetParam();
    TraceCapture trace;
    TAG_KNX_IP_BUF s{};
    // The HPAI directly follows the six-octet header, and offset 0 passed to ReadHpai reaches it.
    Bytes f = Frame(0x0201, static_cast<std::uint16_t>(6 + k.hpai.size()));
    std::copy(k.hpai.begin(), k.hpai.end(), f.begin() + 6);
    std::copy(f.begin(), f.end(), s.pBuffer);
    s.nLength = static_cast<std::uint16_t>(f.size());
    s.sConnData = {{10, 0, 0, 9}, 40000, {}, 0, k.nProtocol, 4, 1};
    TAG_HPAI h{};
    ASSERT_EQ(KnxIpConn_ReadHpai(&s, 0, &h), k.bOk);
    // An empty sTrace matches any trace.
    EXPECT_THAT(trace.Take(), ::testing::HasSubstr(k.sTrace));
    if (k.bOk) {
        EXPECT_EQ(Bytes(h.pIp, h.pIp + 4), Bytes(k.pIp, k.pIp + 4));
        EXPECT_EQ(h.pPort, k.nPort);
        EXPECT_EQ(h.bUseNatForIpAddr, k.bNatIp);
        EXPECT_EQ(h.bUseNatForPort, k.bNatPort);
    }
}

// On UDP, a zero address or port is replaced by the sender's and sets the matching NAT flag. On
// TCP, an all-zero HPAI takes the sender's address and port without NAT flags, and a nonzero port
// is refused. A code that does not match the transport is refused.
INSTANTIATE_TEST_SUITE_P(
    Cases, KnxIpHpaiTest,
    ::testing::Values(
        HpaiCase{"Udp", 17, {8, 1, 1, 2, 3, 4, 0x12, 0x34}, true, "", {1, 2, 3, 4}, 0x1234, false, false},
        HpaiCase{"UdpNat", 17, {8, 1, 0, 0, 0, 0, 0, 0}, true, "", {10, 0, 0, 9}, 40000, true, true},
        HpaiCase{"UdpNatPort", 17, {8, 1, 1, 2, 3, 4, 0, 0}, true, "", {1, 2, 3, 4}, 40000, false, true},
        HpaiCase{"Tcp", 6, {8, 2, 0, 0, 0, 0, 0, 0}, true, "", {10, 0, 0, 9}, 40000, false, false},
        HpaiCase{"TcpWithPort", 6, {8, 2, 0, 0, 0, 0, 0, 1}, false, "bad TCP HPAI", {}, 0, false, false},
        HpaiCase{"TcpCodeOnUdp", 17, {8, 2, 0, 0, 0, 0, 0, 0}, false, "Prot. code not UDP", {}, 0, false, false},
        HpaiCase{"UdpCodeOnTcp", 6, {8, 1, 0, 0, 0, 0, 0, 0}, false, "Prot. code not TCP", {}, 0, false, false},
        HpaiCase{"BadCode", 17, {8, 3, 0, 0, 0, 0, 0, 0}, false, "Illegal protocol code", {}, 0, false, false},
        HpaiCase{"BadLength", 17, {7, 1, 0, 0, 0, 0, 0, 0}, false, "", {}, 0, false, false},
        HpaiCase{"Truncated", 17, {8, 1, 0, 0}, false, "", {}, 0, false, false},
        HpaiCase{"Missing", 17, {}, false, "", {}, 0, false, false}),
    [](const auto& info) { return std::string(info.param.sName); });

TEST(KnxIpChannel, The256thIdentifierIsZero)
{
    KnxIpConn_Init();
    // Identifiers start at 1. After 255 of them the next one wraps to 0.
    EXPECT_EQ(KnxIpConn_GetNewChannelId(), 1);
    for (int n = 2; n < 256; ++n) {
        KnxIpConn_GetNewChannelId();
    }
    EXPECT_EQ(KnxIpConn_GetNewChannelId(), 0);
}

struct EmiCase {
    const char* sName;
    Bytes frame;
    bool bOk;
    const char* sTrace;
};
class KnxIpEmiTest : public ::testing::TestWithParam<EmiCase> {};

// The cEMI starts at offset 10. pEmi[0] receives its length, the frame size minus 10, and pEmi[1]
// receives its first octet.
TEST_P(KnxIpEmiTest, Read)
{
    TraceCapture trace;
    TAG_KNX_IP_BUF s{};
    const Bytes& f = GetParam().frame;
    std::copy(f.begin(), f.end(), s.pBuffer);
    s.nLength = static_cast<std::uint16_t>(f.size());
    std::uint8_t pEmi[KNXIP_EMI_BUF_SIZE] = {};
    EXPECT_EQ(KnxIpConn_ReadEmiC(&s, pEmi), GetParam().bOk);
    EXPECT_THAT(trace.Take(), ::testing::HasSubstr(GetParam().sTrace));
    if (GetParam().bOk) {
        EXPECT_EQ(pEmi[0], f.size() - 10);
        EXPECT_EQ(pEmi[1], f[10]);
    }
}

// LengthBeyondData claims 40 octets but carries 12. NoCemi ends right at offset 10.
INSTANTIATE_TEST_SUITE_P(
    Cases, KnxIpEmiTest,
    ::testing::Values(EmiCase{"DevMgm", {6, 0x10, 3, 0x10, 0, 14, 4, 1, 0, 0, 0xFC, 0, 0, 1}, true, ""},
                      EmiCase{"AddInfo", {6, 0x10, 3, 0x10, 0, 12, 4, 1, 0, 0, 0x11, 2}, false, "Additional Info"},
                      // The second octet of M_PropRead.req is the high octet of the object type:
                      // the RF medium object (type 0x0113) must be reachable.
                      EmiCase{"PropOfObjectType0113",
                              {6, 0x10, 3, 0x10, 0, 17, 4, 1, 0, 0, 0xFC, 0x01, 0x13, 1, 56, 0x10, 1},
                              true,
                              ""},
                      EmiCase{"Core", {6, 0x10, 2, 0x10, 0, 12, 4, 1, 0, 0, 0xFC, 0}, false, "Error in reading"},
                      EmiCase{"NoCemi", {6, 0x10, 3, 0x10, 0, 10, 4, 1, 0, 0}, false, "Error in reading"},
                      EmiCase{"LengthBeyondData", {6, 0x10, 3, 0x10, 0, 40, 4, 1, 0, 0, 0xFC, 0}, false,
                              "exceeds"}),
    [](const auto& info) { return std::string(info.param.sName); });

TEST(KnxIpEmi, WriteRoundTrip)
{
    TAG_KNX_IP_BUF s{};
    const std::uint8_t pEmi[] = {3, 0xFC, 0x00, 0x07};
    // A length of 3 gives a total of 10 + 3 = 13. pBuffer[10] receives pEmi[1], which shows
    // pEmi[0] is not copied into the frame.
    ASSERT_TRUE(KnxIpConn_WriteEmiC(&s, pEmi, 3));
    EXPECT_EQ(KnxIp_GetU16(s.pBuffer + 4), 13);
    EXPECT_EQ(s.pBuffer[10], 0xFC);
    TraceCapture trace;
    // A length of 2 and a null cEMI are both refused.
    EXPECT_FALSE(KnxIpConn_WriteEmiC(&s, pEmi, 2));
    EXPECT_FALSE(KnxIpConn_WriteEmiC(&s, nullptr, 3));
}

}  // namespace
