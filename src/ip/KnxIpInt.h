// KNXnet/IP internals shared by the KNXnet/IP modules: frame offsets, service codes and the
// bounded reader every received structure is parsed with. Main thread only.
#pragma once

#include "FwkDefs.h"

#include <cstdint>
#include <cstring>

inline constexpr std::uint8_t KNXIP_HEADER_SIZE = 6;
inline constexpr std::uint8_t KNXIP_VERSION = 0x10;
inline constexpr std::uint8_t KNXIP_HPAI_SIZE = 8;
inline constexpr std::uint8_t KNXIP_HPAI_UDP = 1;
inline constexpr std::uint8_t KNXIP_HPAI_TCP = 2;
inline constexpr std::uint8_t KNXIP_PROT_UDP = 17;
inline constexpr std::uint8_t KNXIP_PROT_TCP = 6;
inline constexpr std::uint8_t KNXIP_ADDR_UNICAST = 1;
inline constexpr std::uint8_t KNXIP_ADDR_MULTICAST = 3;

inline constexpr std::uint8_t KNXIP_FAMILY_CORE = 0x02;
inline constexpr std::uint8_t KNXIP_FAMILY_DEVMGM = 0x03;
inline constexpr std::uint8_t KNXIP_FAMILY_TUNNEL = 0x04;
inline constexpr std::uint8_t KNXIP_FAMILY_ROUTING = 0x05;
inline constexpr std::uint8_t KNXIP_FAMILY_SECURITY = 0x09;

// Low octets of the core services.
enum : std::uint8_t {
    KNXIP_SEARCH_REQ = 0x01,
    KNXIP_SEARCH_RES = 0x02,
    KNXIP_DESCRIPTION_REQ = 0x03,
    KNXIP_DESCRIPTION_RES = 0x04,
    KNXIP_CONNECT_REQ = 0x05,
    KNXIP_CONNECT_RES = 0x06,
    KNXIP_CONNSTATE_REQ = 0x07,
    KNXIP_CONNSTATE_RES = 0x08,
    KNXIP_DISCONNECT_REQ = 0x09,
    KNXIP_DISCONNECT_RES = 0x0A,
    KNXIP_SEARCH_EXT_REQ = 0x0B,
    KNXIP_SEARCH_EXT_RES = 0x0C,
};

// Status codes of the responses.
enum : std::uint8_t {
    KNXIP_E_NO_ERROR = 0x00,
    KNXIP_E_CONNECTION_ID = 0x21,
    KNXIP_E_CONNECTION_TYPE = 0x22,
    KNXIP_E_NO_MORE_CONNECTIONS = 0x24,
    KNXIP_E_DATA_CONNECTION = 0x26,
    KNXIP_E_KNX_CONNECTION = 0x27,
};

// A cursor over received octets with a sticky error flag: reading past the end yields zeros
// and clears Ok(), so a parser checks once at the end instead of at every octet.
struct KnxIpRd {
    const std::uint8_t* p;
    std::uint16_t nSize;
    std::uint16_t nPos = 0;
    bool bOk = true;

    KnxIpRd(const std::uint8_t* pData, std::uint16_t nLength) : p(pData), nSize(nLength) {}
    std::uint16_t Remaining() const { return bOk ? static_cast<std::uint16_t>(nSize - nPos) : 0; }
    bool Ok() const { return bOk; }
    bool Need(std::uint16_t n)
    {
        if (!bOk || n > nSize - nPos) {
            bOk = false;
        }
        return bOk;
    }
    std::uint8_t U8()
    {
        if (!Need(1)) {
            return 0;
        }
        return p[nPos++];
    }
    std::uint16_t U16()
    {
        const std::uint16_t nHigh = U8();
        return static_cast<std::uint16_t>((nHigh << 8) | U8());
    }
    void Bytes(std::uint8_t* pOut, std::uint16_t n)
    {
        if (!Need(n)) {
            std::memset(pOut, 0, n);
            return;
        }
        std::memcpy(pOut, p + nPos, n);
        nPos = static_cast<std::uint16_t>(nPos + n);
    }
    void Skip(std::uint16_t n)
    {
        if (Need(n)) {
            nPos = static_cast<std::uint16_t>(nPos + n);
        }
    }
};

inline std::uint16_t KnxIp_GetU16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }
inline void KnxIp_PutU16(std::uint8_t* p, std::uint16_t n)
{
    p[0] = static_cast<std::uint8_t>(n >> 8);
    p[1] = static_cast<std::uint8_t>(n);
}

// The host dispatcher's view of the device-management connection. Read: the next cEMI
// message buffer (octet 0 the length, then the frame) from the tool; false when none.
bool_t KnxIpInt_Init();
bool_t KnxIpInt_Read(std::uint8_t* pBuffer);
// A cEMI message buffer for the tool: 0 written, 1 busy (try again), 2 refused or no
// connection. Only the codes a tool expects from a cEMI server pass.
std::uint8_t KnxIpInt_Write(const std::uint8_t* pBuffer);
// Reports a change of the KNX side's connection state to the tool (device-state report).
void KnxIpInt_SetKnxConnState(bool_t bConnected);
