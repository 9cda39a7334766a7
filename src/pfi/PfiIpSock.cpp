/*
 * Takes the interface to use from the program's arguments and asks the kernel for an interface's
 * IPv4 address; closing the sockets has nothing to do here.
 */
#include "PfiIpSock.h"

#include "FwkArgs.h"
#include "FwkTrace.h"

#include <cstring>
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

bool_t PfiIpSock_GetInterfaceKey(char (&sName)[PFI_IFNAME_SIZE])
{
    sName[0] = '\0';
    const char* sValue = FwkArgs_GetValue("interface");
    if (sValue == nullptr) {
        return false;
    }
    const std::size_t nLength = std::strlen(sValue);
    // An empty name, or one of 16 characters or more, is refused, since the buffer must also hold
    // the terminator.
    if (nLength == 0 || nLength >= PFI_IFNAME_SIZE) {
        FwkTrace_Printf(stderr, "Error: interface name \"%.64s\" refused: 1 to %zu characters allowed\n", sValue,
                        PFI_IFNAME_SIZE - 1);
        return false;
    }
    std::memcpy(sName, sValue, nLength + 1);
    return true;
}

bool_t PfiIpSock_GetInterfaceAddress(const char* sName, std::uint32_t* pnAddress)
{
    *pnAddress = 0;
    const int nSocket = socket(AF_INET, SOCK_DGRAM, 0);
    if (nSocket < 0) {
        return false;
    }
    ifreq sRequest{};
    // Copying at most IFNAMSIZ - 1 characters onto a zeroed request keeps the name terminated.
    std::strncpy(sRequest.ifr_name, sName, IFNAMSIZ - 1);
    // An address of another family counts as none.
    const bool bFound = ioctl(nSocket, SIOCGIFADDR, &sRequest) == 0 && sRequest.ifr_addr.sa_family == AF_INET;
    close(nSocket);
    if (bFound) {
        *pnAddress = ntohl(reinterpret_cast<const sockaddr_in*>(&sRequest.ifr_addr)->sin_addr.s_addr);
    }
    return bFound;
}

void PfiIpSock_CloseSockets() {}
