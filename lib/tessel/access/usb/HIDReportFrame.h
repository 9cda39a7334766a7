// HID report frames of the KNX USB transfer protocol: 64-byte reports with report id 1,
// a sequence number and packet type, and on the first report of a frame the 8-byte
// transfer protocol header. Shared by the library and the simulated stick.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tessel::frame::usb {

constexpr size_t kReportSize = 64;
constexpr uint8_t kReportId = 0x01;
constexpr size_t kStartBody = 53;
constexpr size_t kPartialBody = 61;
constexpr size_t kHeaderLength = 8;
// Longest frame body accepted from a device; a cEMI frame is far shorter.
constexpr size_t kMaxFrameBody = 1024;

namespace type {
constexpr uint8_t Start = 0x1;
constexpr uint8_t End = 0x2;
constexpr uint8_t Partial = 0x4;
constexpr uint8_t Single = Start | End;            // 3
constexpr uint8_t First = Start | Partial;         // 5
constexpr uint8_t Middle = Partial;                // 4
constexpr uint8_t Last = End | Partial;            // 6
}  // namespace type

namespace protocol {
constexpr uint8_t Knx = 0x01;
constexpr uint8_t Feature = 0x0F;
}  // namespace protocol

namespace service {
constexpr uint8_t Get = 0x01;
constexpr uint8_t Response = 0x02;
constexpr uint8_t Set = 0x03;
constexpr uint8_t Info = 0x04;
}  // namespace service

namespace feature {
constexpr uint8_t SupportedEmi = 1;
constexpr uint8_t MaskVersion = 2;
constexpr uint8_t BusStatus = 3;
constexpr uint8_t Manufacturer = 4;
constexpr uint8_t ActiveEmi = 5;
}  // namespace feature

using Report = std::array<uint8_t, kReportSize>;

// One reassembled transfer: protocol id, EMI id or service id, body.
struct Transfer {
    uint8_t protocolId = 0;
    uint8_t emiId = 0;
    uint16_t manufacturer = 0;
    std::vector<uint8_t> body;
};

// Splits a frame body into reports: type 3 when it fits 53 bytes, else 5, 4..., 6.
std::vector<Report> createReports(uint8_t protocolId, uint8_t emiId, std::span<const uint8_t> body);

// Collects reports into transfers. Reports that are not 64 bytes, have another report id,
// a data length beyond the report, a short or inconsistent header, a sequence number out of
// order, or that would grow a frame past its declared body length are dropped with a
// reason; the frame being collected is then abandoned.
class ReportAssembler {
public:
    // The completed transfer, if this report finished one.
    std::optional<Transfer> feed(std::span<const uint8_t> report);
    // Why the last report was dropped (empty if it was taken).
    const std::string& lastDrop() const { return drop_; }
    bool collecting() const { return collecting_; }

private:
    std::optional<Transfer> startFrame(std::span<const uint8_t> r, uint8_t type);
    void abandon(const std::string& why);

    bool collecting_ = false;
    uint8_t nextSeq_ = 0;
    size_t expected_ = 0;
    Transfer current_;
    std::string drop_;
};

}  // namespace tessel::frame::usb
