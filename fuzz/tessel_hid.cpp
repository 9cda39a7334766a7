// HID reports from a stick, as the bus-access library's receive thread takes them: reassembled
// into transfers by the report assembler the port uses, and a completed KNX transfer parsed as
// the port parses cEMI frames (L_Data with its RF information, property services). Each record
// is one report (64 bytes when well formed).
#include "FuzzRecords.h"

#include "access/core/CemiFrame.h"
#include "access/usb/HIDReportFrame.h"

#include <span>
#include <string>

namespace fu = tessel::frame::usb;
namespace cemi = tessel::access::cemi;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* pData, std::size_t nSize)
{
    fu::ReportAssembler assembler;
    FuzzRecords records(pData, nSize);
    FuzzRecord sRecord{};
    while (records.Next(&sRecord)) {
        const auto transfer = assembler.feed(std::span<const std::uint8_t>(sRecord.pData, sRecord.nSize));
        if (!transfer || transfer->protocolId != fu::protocol::Knx) {
            continue;
        }
        const std::span<const std::uint8_t> body(transfer->body);
        std::string sReason;
        if (const auto lData = cemi::parseLData(body, &sReason)) {
            (void)lData->rfInfo();
            (void)lData->isGroup();
        }
        (void)cemi::parseProp(body);
    }
    return 0;
}
