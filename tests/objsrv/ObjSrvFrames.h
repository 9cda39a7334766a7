/*
 * Test helpers that build the TCP byte stream: Frame puts a 10-byte header in front of a message,
 * with the total length big-endian in bytes 4 and 5, and Concat joins such pieces into one write.
 */
#pragma once

#include <cstdint>
#include <vector>

using Bytes = std::vector<std::uint8_t>;

// An object-server message with the 10-byte TCP frame header in front.
inline Bytes Frame(const Bytes& message)
{
    // Header plus message: a 6-byte message gives 16, written as 0x00 0x10.
    const std::size_t nTotal = message.size() + 10;
    Bytes frame{0x06, 0x20, 0xF0, 0x80, static_cast<std::uint8_t>(nTotal >> 8), static_cast<std::uint8_t>(nTotal),
                0x04, 0x00, 0x00, 0x00};
    frame.insert(frame.end(), message.begin(), message.end());
    return frame;
}

inline Bytes Concat(std::initializer_list<Bytes> parts)
{
    Bytes all;
    for (const auto& p : parts) {
        all.insert(all.end(), p.begin(), p.end());
    }
    return all;
}
