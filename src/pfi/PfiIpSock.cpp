#include "PfiIpSock.h"

#include "FwkArgs.h"
#include "FwkTrace.h"

#include <cstring>

bool_t PfiIpSock_GetInterfaceKey(char (&sName)[PFI_IFNAME_SIZE])
{
    sName[0] = '\0';
    const char* sValue = FwkArgs_GetValue("interface");
    if (sValue == nullptr) {
        return false;
    }
    const std::size_t nLength = std::strlen(sValue);
    if (nLength == 0 || nLength >= PFI_IFNAME_SIZE) {
        FwkTrace_Printf(stderr, "Error: interface name \"%.64s\" refused: 1 to %zu characters allowed\n", sValue,
                        PFI_IFNAME_SIZE - 1);
        return false;
    }
    std::memcpy(sName, sValue, nLength + 1);
    return true;
}

void PfiIpSock_CloseSockets() {}
