// The outgoing IP message: an IPv4-shaped record the KNXnet/IP buffers fill and the shim
// hands to the sockets. Main thread only.
#pragma once

#include "FwkDefs.h"

#include <cstdint>

inline constexpr std::uint16_t IPMSG_SIZE = 640;
inline constexpr std::uint16_t IPMSG_POS_TYPE = 0;
inline constexpr std::uint16_t IPMSG_POS_ADDR_MODE = 1;
inline constexpr std::uint16_t IPMSG_POS_IHL = 18;
inline constexpr std::uint16_t IPMSG_POS_IP_LEN = 20;
inline constexpr std::uint16_t IPMSG_POS_PROTOCOL = 27;
inline constexpr std::uint16_t IPMSG_POS_SRC_IP = 30;
inline constexpr std::uint16_t IPMSG_POS_DST_IP = 34;
inline constexpr std::uint16_t IPMSG_POS_SRC_PORT = 38;
inline constexpr std::uint16_t IPMSG_POS_DST_PORT = 40;
inline constexpr std::uint16_t IPMSG_POS_UDP_LEN = 42;
inline constexpr std::uint16_t IPMSG_POS_UDP_DATA = 46;
inline constexpr std::uint16_t IPMSG_POS_TCP_CONN = 56;
inline constexpr std::uint16_t IPMSG_POS_TCP_DATA = 58;
inline constexpr std::uint16_t IPMSG_TCP_OVERHEAD = 40;

enum : std::uint8_t { IPMSG_FREE = 0, IPMSG_UDP = 0x83, IPMSG_TCP = 0x89 };

bool_t IpMsg_Init();
// One outgoing step per main-loop cycle.
void IpMsg_Process();
// On a link that is up, sends every frame the KNXnet/IP send buffers hold now, so an answer
// leaves in the pass it was made.
void IpMsg_Flush();
bool_t IpMsg_IsIdle();
