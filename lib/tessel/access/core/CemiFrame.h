// Bounded parsing of cEMI frames: the message code, the additional information with its
// RF medium information block, and the L_Data fields. Nothing reads past the input.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace tessel::access::cemi {

namespace mc {
constexpr uint8_t LRawReq = 0x10;
constexpr uint8_t LDataReq = 0x11;
constexpr uint8_t LDataCon = 0x2E;
constexpr uint8_t LDataInd = 0x29;
constexpr uint8_t LRawCon = 0x2F;
constexpr uint8_t LBusmonInd = 0x2B;
constexpr uint8_t ConnectInd = 0xD5;
constexpr uint8_t DisconnectInd = 0xD7;
constexpr uint8_t MResetReq = 0xF1;
constexpr uint8_t MResetInd = 0xF0;
constexpr uint8_t MPropReadReq = 0xFC;
constexpr uint8_t MPropReadCon = 0xFB;
constexpr uint8_t MPropWriteReq = 0xF6;
constexpr uint8_t MPropWriteCon = 0xF5;
constexpr uint8_t MFuncPropCommandReq = 0xF8;
constexpr uint8_t MFuncPropStateReadReq = 0xF9;
constexpr uint8_t MFuncPropCon = 0xFA;
}  // namespace mc

constexpr uint8_t kRfInfoType = 0x02;
constexpr uint8_t kRfInfoLength = 8;

// RF medium information: RF-Info, serial number or domain address, LFN.
struct RfInfo {
    uint8_t rfInfo = 0;
    std::array<uint8_t, 6> address{};
    uint8_t lfn = 0;
};

// Views into one L_Data-family frame (L_Data.req/.con/.ind).
struct LData {
    uint8_t messageCode = 0;
    std::span<const uint8_t> addInfo;
    uint8_t ctrl1 = 0;
    uint8_t ctrl2 = 0;
    uint16_t src = 0;
    uint16_t dst = 0;
    uint8_t npduLength = 0;
    std::span<const uint8_t> tpdu;  // TPCI/APCI and data: npduLength + 1 bytes

    bool isGroup() const { return (ctrl2 & 0x80) != 0; }
    bool isSystemBroadcast() const { return (ctrl1 & 0x10) == 0; }
    bool confirmError() const { return (ctrl1 & 0x01) != 0; }
    std::optional<RfInfo> rfInfo() const;
};

// Parses an L_Data-family frame; nullopt (with a reason) if it is malformed.
std::optional<LData> parseLData(std::span<const uint8_t> frame, std::string* reason = nullptr);

// Property service header: object type, instance, property id, elements, start index.
struct PropHeader {
    uint8_t messageCode = 0;
    uint16_t objectType = 0;
    uint8_t objectInstance = 0;
    uint8_t propertyId = 0;
    uint8_t elements = 0;
    uint16_t startIndex = 0;
    std::span<const uint8_t> data;
};

std::optional<PropHeader> parseProp(std::span<const uint8_t> frame);

}  // namespace tessel::access::cemi
