#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Frames written as hex in tests: "06 10 02 05" or "06100205" in (spaces are skipped),
// lower-case hex without spaces out.
inline std::vector<std::uint8_t> Hex(const std::string& s)
{
    std::vector<std::uint8_t> b;
    for (std::size_t i = 0; i + 1 < s.size();) {
        if (s[i] == ' ') {
            ++i;
            continue;
        }
        b.push_back(static_cast<std::uint8_t>(std::stoul(s.substr(i, 2), nullptr, 16)));
        i += 2;
    }
    return b;
}

inline std::string ToHex(const std::vector<std::uint8_t>& b)
{
    static const char* h = "0123456789abcdef";
    std::string s;
    for (auto c : b) {
        s += h[c >> 4];
        s += h[c & 15];
    }
    return s;
}
