// Group object values as people and home-automation systems write them, by datapoint type:
// ON/OFF, percentages, numbers, text, and JSON objects for times and dates. One table names
// what each type is; vardo-obj and vardo-mqtt both print and accept values through it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vardo::dpt {

using Bytes = std::vector<std::uint8_t>;

// A datapoint type. The object server knows only the main number (nSub 0); a configuration
// may name the subtype.
struct Dpt {
    std::uint16_t nMain = 0;
    std::uint16_t nSub = 0;
    bool operator==(const Dpt&) const = default;
};

enum class Kind {
    Switch,    // 1.xxx: ON / OFF
    Percent,   // 5.001: 0 to 100, scaled to 0 to 255 on the bus
    Unsigned,  // 5, 7, 12
    Signed,    // 6, 8, 13
    Float16,   // 9.xxx: the 2-byte KNX float
    Float32,   // 14.xxx: IEEE single float
    Text,      // 16.xxx: 14 characters, ISO 8859-1
    Time,      // 10.001: {"day":1,"hour":7,"minute":30,"second":0}
    Date,      // 11.001: {"year":2026,"month":12,"day":13}
    DateTime,  // 19.001: date, time, day of week and the flags word
    Raw,       // anything else: hex bytes, 0x0C1A
};

struct TypeInfo {
    Kind kind = Kind::Raw;
    std::size_t nSize = 0;  // value bytes on the bus (0 for Raw: the object's length)
    const char* sUnit = "";
};

// "9.001" or "9"; nothing for anything else.
std::optional<Dpt> DptValue_ParseDpt(const std::string& sText);
std::string DptValue_DptName(Dpt dpt);
TypeInfo DptValue_Info(Dpt dpt);

// ISO 8859-1 text up to the first zero, as UTF-8 (description strings, DPT 16).
std::string DptValue_Text(const Bytes& value);
// The value's text; raw hex when the bytes do not fit the type.
std::string DptValue_Format(Dpt dpt, const Bytes& value);
// The bus bytes of a text for an object nLength bytes long, or nothing with the reason in
// *psWhy. "0x..." is taken as hex bytes whatever the type.
std::optional<Bytes> DptValue_Parse(Dpt dpt, const std::string& sText, std::size_t nLength,
                                    std::string* psWhy = nullptr);

}  // namespace vardo::dpt
