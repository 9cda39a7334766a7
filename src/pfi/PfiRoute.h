// The kernel's IPv4 route table (/proc/net/route), read for the default route's interface
// and, on each link change (every second where netlink is unavailable), for the gateway of
// the device's interface.
#pragma once

#include "FwkDefs.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>

// Size of an interface name buffer, terminator included.
inline constexpr std::size_t PFI_IFNAME_SIZE = 16;

struct TAG_PFI_ROUTE {
    char sIf[PFI_IFNAME_SIZE];
    // As the kernel prints it: the 32-bit value in memory, so network order.
    std::uint32_t nGateway;
    std::uint32_t nFlags;
};

// One line of the table: interface, destination, gateway, flags, reference count, use,
// metric, mask, MTU, window, IRTT. False for the heading and for malformed lines.
bool_t PfiRoute_ParseLine(std::string_view sLine, TAG_PFI_ROUTE* pRoute);

// The first well-formed route, in table order, that fnMatch accepts, in *pRoute; *pbFound
// says whether there was one. False when the table cannot be read. Tests read a file of theirs.
bool_t PfiRoute_FindFirst(const std::function<bool(const TAG_PFI_ROUTE&)>& fnMatch, TAG_PFI_ROUTE* pRoute,
                          bool_t* pbFound, const char* sPath = "/proc/net/route");
