#pragma once

#include "FwkDefs.h"

#include <cstddef>
#include <cstdint>

// Size of an interface name buffer, terminator included.
inline constexpr std::size_t PFI_IFNAME_SIZE = 16;

// Copies the value of the "interface" key into sName. False when the key is absent or its
// value does not fit (it is then refused with a trace and sName is left empty); the caller
// then picks the interface itself.
bool_t PfiIpSock_GetInterfaceKey(char (&sName)[PFI_IFNAME_SIZE]);

// The IPv4 address of a network interface, high byte first; false when it has none.
bool_t PfiIpSock_GetInterfaceAddress(const char* sName, std::uint32_t* pnAddress);

// Closes the configuration socket, the UDP sockets with their threads and the TCP server.
void PfiIpSock_CloseSockets();
