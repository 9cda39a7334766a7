#pragma once

#include <arpa/inet.h>
#include <cstdint>
#include <netinet/in.h>
#include <random>
#include <sys/socket.h>
#include <unistd.h>

// A loopback port free for both TCP and UDP, taken below the kernel's ephemeral range
// (32768 and up), so that no connection another test opens meanwhile can take it.
inline std::uint16_t FreePort()
{
    static std::mt19937 generator{std::random_device{}()};
    std::uniform_int_distribution<int> candidates(20000, 32000);
    for (;;) {
        const auto nPort = static_cast<std::uint16_t>(candidates(generator));
        sockaddr_in sAddr{};
        sAddr.sin_family = AF_INET;
        sAddr.sin_port = htons(nPort);
        sAddr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const int nTcp = socket(AF_INET, SOCK_STREAM, 0);
        const int nUdp = socket(AF_INET, SOCK_DGRAM, 0);
        const bool bFree = bind(nTcp, reinterpret_cast<sockaddr*>(&sAddr), sizeof sAddr) == 0 &&
                           bind(nUdp, reinterpret_cast<sockaddr*>(&sAddr), sizeof sAddr) == 0;
        close(nTcp);
        close(nUdp);
        if (bFree) {
            return nPort;
        }
    }
}
