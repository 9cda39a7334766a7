// The DESCRIPTION_REQUEST the KNXnet/IP benchmarks send: the request that names a client's
// loopback UDP socket as its control endpoint, and one ask-and-wait for the answer.
#pragma once

#include "support/LoopbackNet.h"

#include <array>
#include <cstdint>
#include <ctime>

using DescriptionRequest_t = std::array<std::uint8_t, 14>;

// The request with 127.0.0.1:nOwnPort as the endpoint the answer goes to.
inline DescriptionRequest_t DescriptionRequest(std::uint16_t nOwnPort)
{
    return {6, 0x10, 2, 3, 0, 14, 8, 1, 127, 0, 0, 1, static_cast<std::uint8_t>(nOwnPort >> 8),
            static_cast<std::uint8_t>(nOwnPort)};
}

// Sends the request to sServer and waits half a millisecond for a DESCRIPTION_RESPONSE on nFd.
inline bool AskDescription(int nFd, const DescriptionRequest_t& request, const sockaddr_in& sServer)
{
    sendto(nFd, request.data(), request.size(), 0, reinterpret_cast<const sockaddr*>(&sServer), sizeof sServer);
    pollfd p{nFd, POLLIN, 0};
    const timespec sHalfMs{0, 500000};
    if (ppoll(&p, 1, &sHalfMs, nullptr) != 1) {
        return false;
    }
    std::uint8_t pAnswer[600];
    const ssize_t n = recv(nFd, pAnswer, sizeof pAnswer, 0);
    return n >= 6 && pAnswer[2] == 0x02 && pAnswer[3] == 0x04;
}
