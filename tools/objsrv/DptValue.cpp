/*
 * Converts group object values between bus bytes and text according to a datapoint type.
 * DptValue_Info looks the type up in a constant table to get a Kind and a byte size.
 * DptValue_Format checks the byte count against that size and hands the bytes to one formatter per
 * kind, falling back to hex. DptValue_Parse takes "0x" hex or hands the text to one parser per
 * kind, then requires the result to be exactly the object's length. Times and dates travel as flat
 * JSON objects of whole numbers, read with json-parser and written by a small builder, and no
 * state outlives a call.
 */
#include "DptValue.h"

#include <json-parser/json.h>

#include <array>
#include <bit>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <locale>
#include <memory>
#include <sstream>

namespace vardo::dpt {

namespace {

// Kept above 65534, the largest subtype DptValue_ParseDpt accepts, so a parsed type never matches
// an "any" row in the exact-match pass of DptValue_Info.
constexpr std::uint16_t g_cnAnySub = 0xFFFF;

// One lookup row: a main number, a subtype or g_cnAnySub, and what values of that type look like.
struct TypeRow {
    std::uint16_t nMain;
    std::uint16_t nSub;  // g_cnAnySub: every subtype without a row of its own
    TypeInfo info;
};

// Exact subtypes first; a main number alone (subtype 0) is served by its "any" row, except
// 5, taken as 5.001, the common case, since the object server tells only the main number.
constexpr std::array<TypeRow, 19> g_caTypes{{
    {1, g_cnAnySub, {Kind::Switch, 1, ""}},
    {5, 0, {Kind::Percent, 1, "%"}},
    {5, 1, {Kind::Percent, 1, "%"}},
    {5, 4, {Kind::Unsigned, 1, "%"}},
    {5, g_cnAnySub, {Kind::Unsigned, 1, ""}},
    {6, 1, {Kind::Signed, 1, "%"}},
    {6, g_cnAnySub, {Kind::Signed, 1, ""}},
    {7, g_cnAnySub, {Kind::Unsigned, 2, ""}},
    {8, g_cnAnySub, {Kind::Signed, 2, ""}},
    {9, 1, {Kind::Float16, 2, "°C"}},
    {9, 4, {Kind::Float16, 2, "lx"}},
    {9, 7, {Kind::Float16, 2, "%"}},
    {9, g_cnAnySub, {Kind::Float16, 2, ""}},
    {10, g_cnAnySub, {Kind::Time, 3, ""}},
    {11, g_cnAnySub, {Kind::Date, 3, ""}},
    {12, g_cnAnySub, {Kind::Unsigned, 4, ""}},
    {13, g_cnAnySub, {Kind::Signed, 4, ""}},
    {14, g_cnAnySub, {Kind::Float32, 4, ""}},
    {16, g_cnAnySub, {Kind::Text, 14, ""}},
}};
// Outside the table and checked first in DptValue_Info, so every subtype of 19, including 0, maps
// to this row.
constexpr TypeRow g_cDateTime{19, g_cnAnySub, {Kind::DateTime, 8, ""}};

// ---- numbers ----

std::uint64_t FromBigEndian(const Bytes& b)
{
    // Shifts each byte in from the right, so {0x01, 0x02} gives 258; only the last eight bytes
    // survive in the 64-bit result.
    std::uint64_t n = 0;
    for (auto c : b) {
        n = n << 8 | c;
    }
    return n;
}

Bytes BigEndian(std::uint64_t n, std::size_t nLength)
{
    Bytes value;
    // Counts i down from nLength - 1 to 0, so the most significant of the low nLength bytes comes
    // first: 258 with length 2 gives {0x01, 0x02}. Higher bytes of n are dropped, which is how a
    // negative number keeps its two's complement.
    for (std::size_t i = nLength; i-- > 0;) {
        value.push_back(static_cast<std::uint8_t>(n >> (8 * i)));
    }
    return value;
}

std::string Hex(const Bytes& b)
{
    // Two uppercase digits per byte after "0x"; an empty value gives just "0x".
    std::string s = "0x";
    char sByte[4];
    for (auto n : b) {
        std::snprintf(sByte, sizeof sByte, "%02X", n);
        s += sByte;
    }
    return s;
}

// A decimal with at most nDecimals places, trailing zeros dropped: 21.5, 50.2, 3.
std::string Decimal(double d, int nDecimals)
{
    char s[64];
    std::snprintf(s, sizeof s, "%.*f", nDecimals, d);
    std::string sText = s;
    // Zeros are trimmed only after a decimal point, so "100" keeps its zeros; a bare point goes
    // too, 21.50 becoming "21.5" and 3.00 becoming "3".
    if (sText.find('.') != std::string::npos) {
        sText.erase(sText.find_last_not_of('0') + 1);
        if (sText.back() == '.') {
            sText.pop_back();
        }
    }
    // Small negatives print as "-0.00" with two places (for -0.001), trim to "-0" and are shown as
    // "0".
    return sText == "-0" ? "0" : sText;
}

std::optional<long long> ParseInteger(const std::string& s, long long nMin, long long nMax)
{
    // Leading whitespace is refused here because strtoll would skip it; a sign is still accepted.
    if (s.empty() || std::isspace(static_cast<unsigned char>(s[0]))) {
        return std::nullopt;
    }
    char* pEnd = nullptr;
    errno = 0;
    const long long n = std::strtoll(s.c_str(), &pEnd, 10);
    // Fails on overflow, on any unread character after the number, or outside [nMin, nMax], so
    // "12a", and "300" for a byte, both give nothing.
    if (errno != 0 || *pEnd != '\0' || n < nMin || n > nMax) {
        return std::nullopt;
    }
    return n;
}

std::optional<double> ParseReal(const std::string& s)
{
    if (s.empty() || std::isspace(static_cast<unsigned char>(s[0]))) {
        return std::nullopt;
    }
    std::istringstream in(s);
    // The classic locale keeps '.' as the decimal point whatever the global locale is.
    in.imbue(std::locale::classic());
    double d = 0;
    // The end-of-file peek demands the whole text be consumed; infinities and NaN are refused.
    if (!(in >> d) || in.peek() != std::char_traits<char>::eof() || !std::isfinite(d)) {
        return std::nullopt;
    }
    return d;
}

std::optional<Bytes> ParseHexBytes(const std::string& sDigits)
{
    // Two digits per byte, so empty or odd-length digit strings are refused, including a bare
    // "0x".
    if (sDigits.empty() || sDigits.size() % 2 != 0) {
        return std::nullopt;
    }
    Bytes value;
    for (std::size_t i = 0; i < sDigits.size(); i += 2) {
        unsigned nByte = 0;
        const auto r = std::from_chars(sDigits.data() + i, sDigits.data() + i + 2, nByte, 16);
        // from_chars must consume both characters, so a pair like "0G" fails rather than yielding
        // one digit.
        if (r.ec != std::errc() || r.ptr != sDigits.data() + i + 2) {
            return std::nullopt;
        }
        value.push_back(static_cast<std::uint8_t>(nByte));
    }
    return value;
}

// ---- formatting, one function per kind ----

std::string FormatSwitch(const Bytes& v) { return (v[0] & 0x01) != 0 ? "ON" : "OFF"; }

// Scales 0..255 to 0..100 with one decimal: 255 gives "100", and 128 gives 50.196, printed "50.2".
std::string FormatPercent(const Bytes& v) { return Decimal(v[0] * 100.0 / 255.0, 1); }

std::string FormatUnsigned(const Bytes& v) { return std::to_string(FromBigEndian(v)); }

std::string FormatSigned(const Bytes& v)
{
    // Sign-extends by subtracting 2^nBits when the top bit is set: {0xFF, 0xFE} is 65534 - 65536 =
    // -2. Sizes reaching here are 1, 2 or 4 bytes.
    const unsigned nBits = static_cast<unsigned>(8 * v.size());
    const std::uint64_t n = FromBigEndian(v);
    const bool bNegative = (n >> (nBits - 1)) != 0;
    return std::to_string(bNegative ? static_cast<long long>(n) - (1LL << nBits) : static_cast<long long>(n));
}

// 0.01 · M · 2^E, M 12 bits two's complement, E 4 bits; 0x7FFF is "invalid".
std::string FormatFloat16(const Bytes& v)
{
    // Bit 15 is the mantissa's sign, bits 14-11 the exponent and bits 10-0 the rest of the
    // mantissa. Worked: 0x0C1A has exponent 1 and mantissa 1050, so 1050 · 2 / 100 = 21, printed
    // "21".
    const unsigned nBits = static_cast<unsigned>(v[0] << 8 | v[1]);
    if (nBits == 0x7FFF) {
        return Hex(v);
    }
    int nMantissa = static_cast<int>(nBits & 0x07FF);
    if ((nBits & 0x8000) != 0) {
        // With the sign bit set, bits 15 and 10-0 form a 12-bit two's complement number, so
        // subtracting 2048 gives -2048..-1.
        nMantissa -= 2048;
    }
    const int nExponent = static_cast<int>(nBits >> 11 & 0x0F);
    return Decimal(nMantissa * std::ldexp(1.0, nExponent) / 100.0, 2);
}

std::string FormatFloat32(const Bytes& v)
{
    // The four bytes, read big-endian, are the IEEE bit pattern; NaN and infinities are shown as
    // hex.
    const float f = std::bit_cast<float>(static_cast<std::uint32_t>(FromBigEndian(v)));
    if (!std::isfinite(f)) {
        return Hex(v);
    }
    char s[32];
    // to_chars without a precision gives the shortest text that reads back as the same float.
    const auto r = std::to_chars(s, s + sizeof s, f);
    return std::string(s, r.ptr);
}

// ISO 8859-1 up to the first zero, as UTF-8; control characters become '?'.
std::string FormatText(const Bytes& v)
{
    std::string s;
    for (auto c : v) {
        if (c == 0) {
            break;
        }
        // Bytes 0x01-0x1F and 0x7F-0x9F are control characters; 0xA0 and above take two UTF-8
        // bytes, e.g. 0xE9 becomes 0xC3 0xA9.
        if (c < 0x20 || (c >= 0x7F && c < 0xA0)) {
            s += '?';
        } else if (c < 0x80) {
            s += static_cast<char>(c);
        } else {
            s += static_cast<char>(0xC0 | c >> 6);
            s += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return s;
}

// Builds a flat object of integer members in the order given; keys are written as is, with no
// escaping, which suits the literal names passed here.
std::string Json(std::initializer_list<std::pair<const char*, long>> fields)
{
    std::string s = "{";
    for (const auto& [sKey, nValue] : fields) {
        // A comma is needed only once something follows the opening brace.
        s += (s.size() > 1 ? ",\"" : "\"") + std::string(sKey) + "\":" + std::to_string(nValue);
    }
    return s + "}";
}

std::string FormatTime(const Bytes& v)
{
    // Byte 0 packs the day of week in bits 7-5 and the hour in bits 4-0: {0x27, 0x1E, 0x00} gives
    // day 1, hour 7, minute 30, second 0.
    return Json({{"day", v[0] >> 5}, {"hour", v[0] & 0x1F}, {"minute", v[1] & 0x3F}, {"second", v[2] & 0x3F}});
}

std::string FormatDate(const Bytes& v)
{
    const int nYear = v[2] & 0x7F;
    // Only two-digit years are defined: 90 to 99 mean the 1990s and 0 to 89 mean 2000 to 2089, so
    // byte 95 gives 1995 and 26 gives 2026; 100 and above show as hex.
    if (nYear >= 100) {
        return Hex(v);
    }
    return Json({{"year", nYear >= 90 ? 1900 + nYear : 2000 + nYear}, {"month", v[1] & 0x0F}, {"day", v[0] & 0x1F}});
}

std::string FormatDateTime(const Bytes& v)
{
    // The year byte counts from 1900, so 0..255 covers 1900 to 2155; bytes 6 and 7 form the flags
    // word, high byte first.
    return Json({{"year", 1900 + v[0]},
                 {"month", v[1] & 0x0F},
                 {"day", v[2] & 0x1F},
                 {"day_of_week", v[3] >> 5},
                 {"hour", v[3] & 0x1F},
                 {"minute", v[4] & 0x3F},
                 {"second", v[5] & 0x3F},
                 {"flags", v[6] << 8 | v[7]}});
}

// ---- parsing, one function per kind ----

using Parsed = std::optional<Bytes>;

// Takes its argument by value to lowercase it in place, so "On", "TRUE" and "1" all give 0x01.
Parsed ParseSwitch(std::string s)
{
    for (auto& c : s) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    if (s == "on" || s == "true" || s == "1") {
        return Bytes{0x01};
    }
    if (s == "off" || s == "false" || s == "0") {
        return Bytes{0x00};
    }
    return std::nullopt;
}

Parsed ParsePercent(const std::string& s)
{
    const auto d = ParseReal(s);
    if (!d || *d < 0 || *d > 100) {
        return std::nullopt;
    }
    // lround rounds halves away from zero: 50 gives 127.5, stored as 128, which formats back as
    // "50.2", so text does not always round-trip.
    return Bytes{static_cast<std::uint8_t>(std::lround(*d * 255.0 / 100.0))};
}

Parsed ParseUnsigned(const std::string& s, std::size_t nSize)
{
    // The upper bound is 2^(8·nSize) - 1, e.g. 65535 for two bytes; sizes reach only 4 here, so it
    // fits a long long.
    const auto n = ParseInteger(s, 0, static_cast<long long>((1ULL << (8 * nSize)) - 1));
    return n ? Parsed(BigEndian(static_cast<std::uint64_t>(*n), nSize)) : std::nullopt;
}

Parsed ParseSigned(const std::string& s, std::size_t nSize)
{
    const long long nMax = (1LL << (8 * nSize - 1)) - 1;
    // For one byte nMax is 127 and the range -128..127. A negative value converted to uint64 keeps
    // its two's complement and BigEndian keeps the low bytes: -2 in two bytes gives {0xFF, 0xFE}.
    const auto n = ParseInteger(s, -nMax - 1, nMax);
    return n ? Parsed(BigEndian(static_cast<std::uint64_t>(*n), nSize)) : std::nullopt;
}

// Rounded to hundredths, the mantissa halved (rounding) until it fits 12 bits.
Parsed ParseFloat16(const std::string& s)
{
    const auto d = ParseReal(s);
    // The 1e7 cap keeps the hundredths well inside a long long before llround; the real range is
    // set by the loop below.
    if (!d || std::fabs(*d) > 1e7) {
        return std::nullopt;
    }
    const long long nHundredths = std::llround(*d * 100.0);
    // Tries exponents from 0 upward and takes the first whose rounded mantissa fits -2048..2047,
    // which keeps the most precision. Worked: 21 is 2100 hundredths, too big at exponent 0; at 1
    // it is 1050, encoded as 0x0800 | 0x041A = 0x0C1A.
    for (int nExponent = 0; nExponent <= 15; ++nExponent) {
        const long long nMantissa = std::llround(static_cast<double>(nHundredths) / static_cast<double>(1 << nExponent));
        if (nMantissa < -2048 || nMantissa > 2047) {
            continue;
        }
        if (nExponent == 15 && nMantissa == 2047) {
            return std::nullopt;  // the "invalid" pattern
        }
        // The sign goes in bit 15 and the low 11 bits of the two's complement mantissa in bits
        // 10-0, the layout FormatFloat16 decodes.
        return BigEndian(static_cast<std::uint16_t>((nMantissa < 0 ? 0x8000 : 0) | nExponent << 11 |
                                                    (static_cast<std::uint64_t>(nMantissa) & 0x07FF)),
                         2);
    }
    // No exponent fits: the magnitude is beyond 2047 or -2048 times 2^15 hundredths.
    return std::nullopt;
}

Parsed ParseFloat32(const std::string& s)
{
    const auto d = ParseReal(s);
    // Checked against float's largest value so the narrowing cast is defined; the cast rounds to
    // the nearest float, whose bit pattern is sent big-endian.
    if (!d || std::fabs(*d) > std::numeric_limits<float>::max()) {
        return std::nullopt;
    }
    return BigEndian(std::bit_cast<std::uint32_t>(static_cast<float>(*d)), 4);
}

// UTF-8 of ISO 8859-1 characters, at most 14, zero-padded.
Parsed ParseText(const std::string& s)
{
    Bytes value;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        // Printable ASCII passes as is; a lead byte 0xC2 or 0xC3 with a continuation byte decodes
        // to 0x80..0xFF, e.g. C3 A9 to 0xE9. Any other UTF-8 sequence or control character refuses
        // the whole text.
        if (c >= 0x20 && c < 0x7F) {
            value.push_back(c);
        } else if ((c == 0xC2 || c == 0xC3) && i + 1 < s.size() && (s[i + 1] & 0xC0) == 0x80) {
            const auto n = static_cast<std::uint8_t>((c & 0x03) << 6 | (s[++i] & 0x3F));
            // 0x80..0x9F are control characters, which FormatText would show as '?'.
            if (n < 0xA0) {
                return std::nullopt;
            }
            value.push_back(n);
        } else {
            return std::nullopt;
        }
    }
    // The length counts decoded bytes, so 14 accented letters fit although their UTF-8 is 28
    // bytes.
    if (value.size() > 14) {
        return std::nullopt;
    }
    // Short texts, the empty one included, are padded to the full 14 bytes with zeros, where
    // FormatText stops reading.
    value.resize(14, 0);
    return value;
}

// A flat JSON object of whole numbers, each member named in the table with its range; members
// marked optional default to their minimum.
struct Field {
    const char* sName;
    long nMin;
    long nMax;
    bool bOptional = false;
};

template <std::size_t N>
std::optional<std::array<long, N>> ParseFields(const std::string& s, const std::array<Field, N>& fields)
{
    // The unique_ptr frees the parsed tree through json_value_free on every return; a parse
    // failure gives a null root.
    std::unique_ptr<json_value, void (*)(json_value*)> root(json_parse(s.c_str(), s.size()), json_value_free);
    if (!root || root->type != json_object) {
        return std::nullopt;
    }
    std::array<long, N> values{};
    std::array<bool, N> seen{};
    for (unsigned i = 0; i < root->u.object.length; ++i) {
        const auto& member = root->u.object.values[i];
        std::size_t k = 0;
        // Members are matched by name against the table; the result keeps table order, whatever
        // order the JSON uses.
        while (k < N && std::string(fields[k].sName) != member.name) {
            ++k;
        }
        // An unknown name, a repeated one, a value that is not a JSON integer or one out of range
        // refuses the whole object.
        if (k == N || seen[k] || member.value->type != json_integer || member.value->u.integer < fields[k].nMin ||
            member.value->u.integer > fields[k].nMax) {
            return std::nullopt;
        }
        values[k] = static_cast<long>(member.value->u.integer);
        seen[k] = true;
    }
    for (std::size_t k = 0; k < N; ++k) {
        // A missing required member refuses the object; a missing optional one takes its minimum,
        // e.g. day 0 in a time.
        if (!seen[k] && !fields[k].bOptional) {
            return std::nullopt;
        }
        values[k] = seen[k] ? values[k] : fields[k].nMin;
    }
    return values;
}

Parsed ParseTime(const std::string& s)
{
    // day may be left out and then packs as 0 in bits 7-5 of the first byte, beside the hour.
    const auto f = ParseFields<4>(s, {{{"day", 0, 7, true}, {"hour", 0, 23}, {"minute", 0, 59}, {"second", 0, 59}}});
    if (!f) {
        return std::nullopt;
    }
    return Bytes{static_cast<std::uint8_t>((*f)[0] << 5 | (*f)[1]), static_cast<std::uint8_t>((*f)[2]),
                 static_cast<std::uint8_t>((*f)[3])};
}

Parsed ParseDate(const std::string& s)
{
    const auto f = ParseFields<3>(s, {{{"year", 1990, 2089}, {"month", 1, 12}, {"day", 1, 31}}});
    if (!f) {
        return std::nullopt;
    }
    // Back to a two-digit year: 2026 gives 26 and 1995 gives 95; bytes go out day, month, year, as
    // FormatDate reads them.
    const long nYear = (*f)[0] >= 2000 ? (*f)[0] - 2000 : (*f)[0] - 1900;
    return Bytes{static_cast<std::uint8_t>((*f)[2]), static_cast<std::uint8_t>((*f)[1]),
                 static_cast<std::uint8_t>(nYear)};
}

Parsed ParseDateTime(const std::string& s)
{
    // Years 1900 to 2155 keep year - 1900 within a byte; day_of_week and flags become 0 when left
    // out.
    const auto f = ParseFields<8>(s, {{{"year", 1900, 2155},
                                       {"month", 1, 12},
                                       {"day", 1, 31},
                                       {"day_of_week", 0, 7, true},
                                       {"hour", 0, 24},
                                       {"minute", 0, 59},
                                       {"second", 0, 59},
                                       {"flags", 0, 0xFFFF, true}}});
    if (!f) {
        return std::nullopt;
    }
    const auto& v = *f;
    // The bytes mirror FormatDateTime: day of week in the top three bits of the hour byte, flags
    // split high byte first.
    return Bytes{static_cast<std::uint8_t>(v[0] - 1900), static_cast<std::uint8_t>(v[1]),
                 static_cast<std::uint8_t>(v[2]),        static_cast<std::uint8_t>(v[3] << 5 | v[4]),
                 static_cast<std::uint8_t>(v[5]),        static_cast<std::uint8_t>(v[6]),
                 static_cast<std::uint8_t>(v[7] >> 8),   static_cast<std::uint8_t>(v[7])};
}

// Without a type, a decimal number sized to the object.
Parsed ParseRaw(const std::string& s, std::size_t nLength)
{
    // Only objects of one to four bytes take a decimal number, stored unsigned over the object's
    // full length; longer ones need "0x" hex.
    return nLength >= 1 && nLength <= 4 ? ParseUnsigned(s, nLength) : std::nullopt;
}

// The clause DptValue_Parse puts in its reason text; Raw shares the final return.
const char* Expected(Kind kind)
{
    switch (kind) {
    case Kind::Switch:
        return "ON or OFF";
    case Kind::Percent:
        return "a percentage from 0 to 100";
    case Kind::Unsigned:
    case Kind::Signed:
        return "a whole number in the type's range";
    case Kind::Float16:
        // The bounds are -2048 and 2047 times 2^15 hundredths.
        return "a number from -671088.64 to 670433.28";
    case Kind::Float32:
        return "a number";
    case Kind::Text:
        return "text of up to 14 ISO 8859-1 characters";
    case Kind::Time:
        return "JSON such as {\"day\":1,\"hour\":7,\"minute\":30,\"second\":0}";
    case Kind::Date:
        return "JSON such as {\"year\":2026,\"month\":12,\"day\":13} (years 1990 to 2089)";
    case Kind::DateTime:
        return "JSON with year, month, day, hour, minute, second (day_of_week, flags optional)";
    case Kind::Raw:
        break;
    }
    return "hex bytes such as 0x0C1A, or a whole number";
}

// Sized kinds use the table's nSize; only Raw uses the object's length, and any size mismatch is
// left to DptValue_Parse.
Parsed ParseKind(const TypeInfo& info, const std::string& s, std::size_t nLength)
{
    switch (info.kind) {
    case Kind::Switch:
        return ParseSwitch(s);
    case Kind::Percent:
        return ParsePercent(s);
    case Kind::Unsigned:
        return ParseUnsigned(s, info.nSize);
    case Kind::Signed:
        return ParseSigned(s, info.nSize);
    case Kind::Float16:
        return ParseFloat16(s);
    case Kind::Float32:
        return ParseFloat32(s);
    case Kind::Text:
        return ParseText(s);
    case Kind::Time:
        return ParseTime(s);
    case Kind::Date:
        return ParseDate(s);
    case Kind::DateTime:
        return ParseDateTime(s);
    case Kind::Raw:
        break;
    }
    return ParseRaw(s, nLength);
}

// The formatters index bytes without checking, so callers must pass the size the kind expects; Raw
// is printed as hex.
std::string FormatKind(Kind kind, const Bytes& v)
{
    switch (kind) {
    case Kind::Switch:
        return FormatSwitch(v);
    case Kind::Percent:
        return FormatPercent(v);
    case Kind::Unsigned:
        return FormatUnsigned(v);
    case Kind::Signed:
        return FormatSigned(v);
    case Kind::Float16:
        return FormatFloat16(v);
    case Kind::Float32:
        return FormatFloat32(v);
    case Kind::Text:
        return FormatText(v);
    case Kind::Time:
        return FormatTime(v);
    case Kind::Date:
        return FormatDate(v);
    case Kind::DateTime:
        return FormatDateTime(v);
    case Kind::Raw:
        break;
    }
    return Hex(v);
}

}  // namespace

// from_chars reads plain digits, so signs, spaces and an empty text fail. "9" gives {9, 0} and
// "9.001" gives {9, 1}; "9." or trailing text fail, main numbers must be 1 to 255, and subtypes
// stop at 65534, below g_cnAnySub.
std::optional<Dpt> DptValue_ParseDpt(const std::string& sText)
{
    unsigned nMain = 0;
    unsigned nSub = 0;
    const char* pEnd = sText.data() + sText.size();
    auto r = std::from_chars(sText.data(), pEnd, nMain);
    if (r.ec != std::errc() || nMain == 0 || nMain > 255) {
        return std::nullopt;
    }
    if (r.ptr != pEnd) {
        if (*r.ptr != '.' || r.ptr + 1 == pEnd) {
            return std::nullopt;
        }
        r = std::from_chars(r.ptr + 1, pEnd, nSub);
        if (r.ec != std::errc() || r.ptr != pEnd || nSub > 65534) {
            return std::nullopt;
        }
    }
    return Dpt{static_cast<std::uint16_t>(nMain), static_cast<std::uint16_t>(nSub)};
}

std::string DptValue_DptName(Dpt dpt)
{
    // The subtype is zero-padded to three digits: {9, 1} gives "9.001", while {9, 0} gives just
    // "9".
    char s[16];
    if (dpt.nSub == 0) {
        std::snprintf(s, sizeof s, "%u", dpt.nMain);
    } else {
        std::snprintf(s, sizeof s, "%u.%03u", dpt.nMain, dpt.nSub);
    }
    return s;
}

// Main 19 matches whatever its subtype. Otherwise an exact row wins over the type's "any" row: {5,
// 0} and {5, 1} are Percent, {5, 10} is Unsigned, {9, 3} is Float16 with no unit. An unknown main
// number gives the default TypeInfo, Raw with size 0.
TypeInfo DptValue_Info(Dpt dpt)
{
    if (dpt.nMain == g_cDateTime.nMain) {
        return g_cDateTime.info;
    }
    for (const auto& row : g_caTypes) {
        if (row.nMain == dpt.nMain && row.nSub == dpt.nSub) {
            return row.info;
        }
    }
    for (const auto& row : g_caTypes) {
        if (row.nMain == dpt.nMain && row.nSub == g_cnAnySub) {
            return row.info;
        }
    }
    return {};
}

std::string DptValue_Text(const Bytes& value) { return FormatText(value); }

std::string DptValue_Format(Dpt dpt, const Bytes& value)
{
    const TypeInfo info = DptValue_Info(dpt);
    // This size check is what lets the per-kind formatters index bytes freely; a two-byte value
    // under DPT 5 shows as hex.
    if (info.kind != Kind::Raw && value.size() != info.nSize) {
        return Hex(value);
    }
    return FormatKind(info.kind, value);
}

std::optional<Bytes> DptValue_Parse(Dpt dpt, const std::string& sText, std::size_t nLength, std::string* psWhy)
{
    const TypeInfo info = DptValue_Info(dpt);
    // The hex prefix, in either case, is checked before the type, so "0x..." never reaches the
    // type's parser.
    const bool bHex = sText.rfind("0x", 0) == 0 || sText.rfind("0X", 0) == 0;
    Parsed value = bHex ? ParseHexBytes(sText.substr(2)) : ParseKind(info, sText, nLength);
    const char* sReason = nullptr;
    if (!value) {
        sReason = bHex ? "hex bytes such as 0x0C1A" : Expected(info.kind);
    } else if (value->size() != nLength) {
        sReason = "a value the object's length fits";
        value.reset();
    }
    // *psWhy is written only on failure, e.g. "expected a percentage from 0 to 100 for DPT 5.001,
    // 1 byte"; on success it is left untouched.
    if (psWhy != nullptr && sReason != nullptr) {
        const std::string sType = dpt.nMain != 0 ? "DPT " + DptValue_DptName(dpt) : "an untyped object";
        *psWhy = "expected " + std::string(sReason) + " for " + sType + ", " + std::to_string(nLength) +
                 (nLength == 1 ? " byte" : " bytes");
    }
    return value;
}

}  // namespace vardo::dpt
