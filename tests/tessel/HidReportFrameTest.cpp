/*
 * Checks how createReports packs a transfer into fixed-size HID reports and how ReportAssembler
 * rebuilds it. Each report holds a report id, a byte with the sequence number in its high nibble
 * and the packet type in its low nibble, and a data length. The first report of a transfer also
 * holds an 8-byte transfer header with the body length, protocol id and EMI id. The tests feed
 * reports back one at a time and expect feed to yield a transfer only on the last one. A malformed
 * report must be dropped with a reason in lastDrop and must leave the assembler ready for the next
 * frame.
 */
#include "access/usb/HIDReportFrame.h"

#include <gtest/gtest.h>

#include <numeric>

using namespace tessel::frame::usb;

namespace {

// Consecutive byte values from first, wrapping past 255, so each body byte shows its position;
// bytes(300, 7) repeats after 256 bytes.
std::vector<uint8_t> bytes(size_t n, uint8_t first = 0)
{
    std::vector<uint8_t> v(n);
    std::iota(v.begin(), v.end(), first);
    return v;
}

// A zero-filled report whose leading bytes are head; head must be no longer than a Report.
Report report(std::initializer_list<uint8_t> head)
{
    Report r{};
    std::copy(head.begin(), head.end(), r.begin());
    return r;
}

}  // namespace

TEST(HidReportFrame, TwentyByteFrameIsOneReportWithTheHeader)
{
    auto body = bytes(20, 0x40);
    auto reports = createReports(protocol::Knx, 0x03, body);
    ASSERT_EQ(reports.size(), 1u);
    const auto& r = reports[0];
    // Bytes 0 to 10 are report id 1, then 0x13 for sequence 1 with start and end, then data length
    // 28 = 8-byte transfer header + 20 body bytes. The header follows: header length 8, body
    // length 0x0014 high byte first, protocol 0x01 and EMI 0x03.
    std::vector<uint8_t> head(r.begin(), r.begin() + 11);
    EXPECT_EQ(head, (std::vector<uint8_t>{0x01, 0x13, 28, 0x00, 0x08, 0x00, 0x14, 0x01, 0x03, 0x00, 0x00}));
    EXPECT_TRUE(std::equal(body.begin(), body.end(), r.begin() + 11));
    // The body ends at byte 31 and the rest of the report is zero padding.
    EXPECT_TRUE(std::all_of(r.begin() + 31, r.end(), [](uint8_t b) { return b == 0; }));
}

TEST(HidReportFrame, HundredByteFrameIsTwoReports)
{
    auto body = bytes(100);
    auto reports = createReports(protocol::Knx, 0x03, body);
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[0][1], 0x15);  // sequence 1, start + partial
    // The first report carries the 8-byte header and 53 body bytes, 61 data bytes in all, and the
    // header gives the full body length of 100.
    EXPECT_EQ(reports[0][2], 8 + 53);
    EXPECT_EQ(reports[0][5], 0x00);
    EXPECT_EQ(reports[0][6], 100);
    EXPECT_EQ(reports[1][1], 0x26);  // sequence 2, end + partial
    // A continuation has no transfer header, so its data starts at byte 3 and carries the
    // remaining 100 − 53 = 47 bytes.
    EXPECT_EQ(reports[1][2], 47);
    EXPECT_TRUE(std::equal(body.begin() + 53, body.end(), reports[1].begin() + 3));
}

TEST(HidReportFrame, ReportsReassembleToTheFrame)
{
    // Sizes sit around the report boundaries: 53 fills the start report exactly, 54 spills into a
    // second, 114 = 53 + 61 fills two, 115 needs a third, and 0 is an empty body that still takes
    // one report.
    for (size_t n : {0u, 1u, 53u, 54u, 114u, 115u, 300u}) {
        auto body = bytes(n, 7);
        ReportAssembler a;
        std::optional<Transfer> t;
        auto reports = createReports(protocol::Feature, service::Response, body);
        for (size_t i = 0; i < reports.size(); ++i) {
            t = a.feed(reports[i]);
            EXPECT_EQ(t.has_value(), i + 1 == reports.size()) << n;
        }
        ASSERT_TRUE(t) << n;
        EXPECT_EQ(t->protocolId, protocol::Feature);
        EXPECT_EQ(t->emiId, service::Response);
        EXPECT_EQ(t->body, body) << n;
    }
}

// Reports that must be dropped, each fed after an optional good start report.
struct BadReport {
    const char* name;
    // When true, the case is fed after the first report of a 200-byte frame, so it is judged as a
    // continuation.
    bool afterStart;
    std::vector<uint8_t> raw;
};

TEST(HidReportFrame, BrokenReportsAreDropped)
{
    auto rep = [](std::initializer_list<uint8_t> h) {
        auto r = report(h);
        return std::vector<uint8_t>(r.begin(), r.end());
    };
    const std::vector<BadReport> cases = {
        {"report id 2", false, rep({0x02, 0x13, 9, 0x00, 0x08, 0x00, 0x01, 0x01, 0x03, 0x00, 0x00, 0x29})},
        {"type 4 without a start", false, rep({0x01, 0x24, 10})},
        {"type 6 without a start", false, rep({0x01, 0x26, 10})},
        {"start shorter than its header", false, rep({0x01, 0x13, 5, 0x00, 0x08, 0x00, 0x00, 0x01, 0x03})},
        {"data length beyond the report", false, rep({0x01, 0x13, 62, 0x00, 0x08, 0x00, 0x36, 0x01, 0x03})},
        {"single shorter than its body length", false, rep({0x01, 0x13, 9, 0x00, 0x08, 0x00, 0x05, 0x01, 0x03})},
        {"body length beyond the maximum", false, rep({0x01, 0x15, 61, 0x00, 0x08, 0xFF, 0xFF, 0x01, 0x03})},
        {"header length not 8", false, rep({0x01, 0x13, 9, 0x00, 0x07, 0x00, 0x01, 0x01, 0x03})},
        {"short report", false, {0x01, 0x13, 9, 0x00, 0x08, 0x00, 0x01, 0x01, 0x03, 0x00, 0x00, 0x29}},
        {"continuation data length beyond the report", true, rep({0x01, 0x24, 62})},
        {"continuation out of sequence", true, rep({0x01, 0x34, 61})},
    };
    // Only its first report is used: the start of a 200-byte frame, which leaves the assembler
    // collecting.
    auto start = createReports(protocol::Knx, 0x03, bytes(200));
    for (const auto& c : cases) {
        ReportAssembler a;
        if (c.afterStart) {
            ASSERT_FALSE(a.feed(start[0]));
        }
        EXPECT_FALSE(a.feed(c.raw)) << c.name;
        // Each drop records a reason and ends any frame being collected.
        EXPECT_FALSE(a.lastDrop().empty()) << c.name;
        EXPECT_FALSE(a.collecting()) << c.name;
        // The assembler takes the next good frame afterwards.
        auto good = createReports(protocol::Knx, 0x03, bytes(5));
        // A five-byte frame fits in one report, so feed yields it at once.
        EXPECT_TRUE(a.feed(good[0])) << c.name;
    }
}

TEST(HidReportFrame, EndlessPartialReportsDoNotGrowAFrame)
{
    auto reports = createReports(protocol::Knx, 0x03, bytes(200));
    ReportAssembler a;
    ASSERT_FALSE(a.feed(reports[0]));
    bool dropped = false;
    // Continuations after the start's sequence 1 begin at 2, and the mask keeps the number inside
    // the 4-bit field as it wraps from 15 to 0.
    uint8_t seq = 2;
    for (int i = 0; i < 100 && !dropped; ++i) {
        // Each middle report claims the full 61 data bytes, far more in total than the 200-byte
        // body the start announced.
        auto r = report({0x01, static_cast<uint8_t>((seq << 4) | type::Middle), 61});
        seq = static_cast<uint8_t>((seq + 1) & 0x0F);
        EXPECT_FALSE(a.feed(r));
        dropped = !a.lastDrop().empty();
    }
    EXPECT_TRUE(dropped);
    EXPECT_FALSE(a.collecting());
}

TEST(HidReportFrame, NewStartWhileCollectingBeginsAfresh)
{
    auto longFrame = createReports(protocol::Knx, 0x03, bytes(100));
    auto shortFrame = createReports(protocol::Knx, 0x03, bytes(4, 9));
    ReportAssembler a;
    ASSERT_FALSE(a.feed(longFrame[0]));
    // A new start while a frame is being collected discards the partial frame and is not dropped,
    // so the short single-report frame completes.
    auto t = a.feed(shortFrame[0]);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->body, bytes(4, 9));
}
