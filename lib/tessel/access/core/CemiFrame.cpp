/*
 * Parses cEMI frames in place: parseLData and parseProp return spans into the caller's buffer, so
 * a result is valid only while that buffer lives, and rfInfo walks the addInfo span that
 * parseLData set.
 */
#include "access/core/CemiFrame.h"

namespace tessel::access::cemi {

std::optional<RfInfo> LData::rfInfo() const
{
    size_t i = 0;
    // Walks type-length blocks; a block running past the end gives nullopt, so when len is 8 the
    // reads up to index i + 9 stay inside.
    while (i + 2 <= addInfo.size()) {
        uint8_t type = addInfo[i];
        uint8_t len = addInfo[i + 1];
        if (i + 2 + len > addInfo.size()) return std::nullopt;
        if (type == kRfInfoType && len == kRfInfoLength) {
            RfInfo r;
            r.rfInfo = addInfo[i + 2];
            for (size_t k = 0; k < 6; ++k) r.address[k] = addInfo[i + 3 + k];
            r.lfn = addInfo[i + 9];
            return r;
        }
        i += 2 + len;
    }
    return std::nullopt;
}

std::optional<LData> parseLData(std::span<const uint8_t> f, std::string* reason)
{
    auto fail = [reason](const char* why) -> std::optional<LData> {
        if (reason) *reason = why;
        return std::nullopt;
    };
    if (f.size() < 2) return fail("Frame too short");
    LData d;
    d.messageCode = f[0];
    size_t ail = f[1];
    // Needs the two header bytes, the additional information and seven field bytes; ail 8 needs at
    // least 17 bytes.
    if (2 + ail + 7 > f.size()) return fail("Frame too short for its additional information");
    d.addInfo = f.subspan(2, ail);
    size_t p = 2 + ail;
    d.ctrl1 = f[p];
    d.ctrl2 = f[p + 1];
    d.src = static_cast<uint16_t>((f[p + 2] << 8) | f[p + 3]);
    d.dst = static_cast<uint16_t>((f[p + 4] << 8) | f[p + 5]);
    d.npduLength = f[p + 6];
    p += 7;
    // The TPDU holds npduLength + 1 bytes and must end the frame exactly: with ail 0 and
    // npduLength 1 the frame is 11 bytes.
    if (p + d.npduLength + 1 != f.size()) return fail("Length field does not match the frame");
    d.tpdu = f.subspan(p);
    return d;
}

std::optional<PropHeader> parseProp(std::span<const uint8_t> f)
{
    if (f.size() < 7) return std::nullopt;
    PropHeader h;
    h.messageCode = f[0];
    h.objectType = static_cast<uint16_t>((f[1] << 8) | f[2]);
    h.objectInstance = f[3];
    h.propertyId = f[4];
    // Byte 5 packs the element count in its top four bits over the top four bits of the start
    // index: 0x10 0x01 gives one element from index 1.
    h.elements = static_cast<uint8_t>(f[5] >> 4);
    h.startIndex = static_cast<uint16_t>(((f[5] & 0x0F) << 8) | f[6]);
    h.data = f.subspan(7);
    return h;
}

}  // namespace tessel::access::cemi
