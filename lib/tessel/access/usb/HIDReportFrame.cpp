/*
 * Splits a frame body into 64-byte HID reports and puts reports back together into transfers.
 * createReports writes the 8-byte transfer header and up to 53 body bytes into the first report,
 * then up to 61 body bytes into each later report. Each report carries its sequence number in the
 * high nibble of byte 1 and its packet type in the low nibble. ReportAssembler::feed checks each
 * report, passes start reports to startFrame, and appends continuation reports to current_ until
 * the declared body length is reached. Any inconsistency goes through abandon, which stores the
 * reason in drop_ and discards the partial frame.
 */
#include "access/usb/HIDReportFrame.h"

#include <algorithm>

namespace tessel::frame::usb {

std::vector<Report> createReports(uint8_t protocolId, uint8_t emiId, std::span<const uint8_t> body)
{
    std::vector<Report> out;
    size_t first = std::min(body.size(), kStartBody);
    // Worked example: a 120-byte body gives 1 + (67 + 60) / 61 = 3 reports carrying 53, 61 and 6
    // bytes. An empty body still gives one Single report with no body bytes.
    size_t count = 1 + (body.size() > kStartBody ? (body.size() - kStartBody + kPartialBody - 1) / kPartialBody : 0);
    size_t pos = 0;
    for (size_t i = 0; i < count; ++i) {
        Report r{};
        r[0] = kReportId;
        uint8_t t = count == 1 ? type::Single : i == 0 ? type::First : i + 1 == count ? type::Last : type::Middle;
        // Sequence numbers start at 1 and keep only four bits, so the 16th report wraps to 0.
        r[1] = static_cast<uint8_t>((((i + 1) & 0x0F) << 4) | t);
        if (i == 0) {
            r[3] = 0x00;
            r[4] = static_cast<uint8_t>(kHeaderLength);
            r[5] = static_cast<uint8_t>(body.size() >> 8);
            r[6] = static_cast<uint8_t>(body.size());
            r[7] = protocolId;
            r[8] = emiId;
            r[9] = 0x00;
            r[10] = 0x00;
            std::copy_n(body.begin(), first, r.begin() + 11);
            // The data length counts the 8 header bytes (report bytes 3..10) as well as the body,
            // so a full start report declares 61.
            r[2] = static_cast<uint8_t>(kHeaderLength + first);
            pos = first;
        } else {
            size_t n = std::min(body.size() - pos, kPartialBody);
            std::copy_n(body.begin() + static_cast<std::ptrdiff_t>(pos), n, r.begin() + 3);
            r[2] = static_cast<uint8_t>(n);
            pos += n;
        }
        out.push_back(r);
    }
    return out;
}

void ReportAssembler::abandon(const std::string& why)
{
    drop_ = why;
    collecting_ = false;
    current_ = {};
}

std::optional<Transfer> ReportAssembler::startFrame(std::span<const uint8_t> r, uint8_t t)
{
    // Any report taken here ends the frame being collected. A new start report therefore silently
    // replaces an unfinished frame.
    collecting_ = false;
    if (t != type::Single && t != type::First) {
        abandon("report without a start report");
        return std::nullopt;
    }
    uint8_t len = r[2];
    // Data starts at byte 3, so at most 61 bytes fit. Anything below 8 cannot hold the header.
    if (len < kHeaderLength || len > kReportSize - 3) {
        abandon("start report with an invalid data length");
        return std::nullopt;
    }
    if (r[4] != kHeaderLength) {
        abandon("start report with an invalid header length");
        return std::nullopt;
    }
    Transfer tr;
    size_t bodyLength = (size_t(r[5]) << 8) | r[6];
    tr.protocolId = r[7];
    tr.emiId = r[8];
    tr.manufacturer = static_cast<uint16_t>((r[9] << 8) | r[10]);
    size_t n = len - kHeaderLength;
    if (bodyLength > kMaxFrameBody || n > bodyLength) {
        abandon("start report with an invalid body length");
        return std::nullopt;
    }
    tr.body.assign(r.begin() + 11, r.begin() + 11 + static_cast<std::ptrdiff_t>(n));
    if (t == type::Single) {
        if (n != bodyLength) {
            abandon("single report shorter than its body length");
            return std::nullopt;
        }
        return tr;
    }
    current_ = std::move(tr);
    expected_ = bodyLength;
    // The next continuation report must carry this sequence plus one, modulo 16.
    nextSeq_ = static_cast<uint8_t>(((r[1] >> 4) + 1) & 0x0F);
    collecting_ = true;
    return std::nullopt;
}

std::optional<Transfer> ReportAssembler::feed(std::span<const uint8_t> r)
{
    drop_.clear();
    // A wrong size abandons the frame in progress. A wrong report id only records a reason and
    // keeps the collection state.
    if (r.size() != kReportSize) {
        abandon("report is not 64 bytes");
        return std::nullopt;
    }
    if (r[0] != kReportId) {
        drop_ = "report id is not 1";
        return std::nullopt;
    }
    uint8_t t = r[1] & 0x0F;
    // Only Middle and Last reports continue a frame. Every other type, or any report while idle,
    // is treated as a start.
    if (!collecting_ || (t != type::Middle && t != type::Last)) return startFrame(r, t);
    uint8_t len = r[2];
    if (len > kPartialBody) {
        abandon("continuation report with an invalid data length");
        return std::nullopt;
    }
    if ((r[1] >> 4) != nextSeq_) {
        abandon("continuation report out of sequence");
        return std::nullopt;
    }
    // This is checked before appending, so a frame never grows past expected_.
    if (current_.body.size() + len > expected_) {
        abandon("frame longer than its body length");
        return std::nullopt;
    }
    current_.body.insert(current_.body.end(), r.begin() + 3, r.begin() + 3 + len);
    nextSeq_ = static_cast<uint8_t>((nextSeq_ + 1) & 0x0F);
    if (t == type::Middle) return std::nullopt;
    collecting_ = false;
    // A Last report must complete the body exactly. A shorter result is dropped.
    if (current_.body.size() != expected_) {
        abandon("frame shorter than its body length");
        return std::nullopt;
    }
    return std::move(current_);
}

}  // namespace tessel::frame::usb
