#pragma once

#include "FwkDefs.h"

#include <cstdint>

// The device's IP settings; addresses first octet first.
struct TAG_IP_SETTINGS {
    std::uint8_t nIpAddrAssignment;
    std::uint8_t pDeviceIpAddr[4];
    std::uint8_t pSubnetMask[4];
    std::uint8_t pGatewayIpAddr[4];
    std::uint8_t nIpTtl;
    std::uint8_t pMcSystemIpAddr[4];
    std::uint8_t pMcRoutIpAddr[4];
    std::uint8_t pDhcpIpAddr[4];
    std::uint8_t pDeviceMac[6];
};

// IP stack shim: the IP settings and their follow-up of the interface (read in the first pass,
// then on every change the kernel reports, or once a second where it reports none), and one
// outgoing frame per cycle. Main thread only.
bool_t IpStack_Init();
// After a soft start or a change of the stored settings: takes the stored multicast
// addresses, TTL and MAC address again and re-opens the sockets whose address changed. The
// applied interface address, the queued frames and the TCP connections stay.
bool_t IpStack_Restart();
bool_t IpStack_Process();
const TAG_IP_SETTINGS* IpStack_GetIpSettings();
std::uint8_t IpStack_GetCurrentIpAssignment();
void IpStack_GetDeviceIpAddr(std::uint8_t* pAddr);
void IpStack_GetSubnetMask(std::uint8_t* pAddr);
void IpStack_GetGatewayIpAddr(std::uint8_t* pAddr);
void IpStack_GetDhcpServerIpAddr(std::uint8_t* pAddr);
void IpStack_GetDeviceMacAddr(std::uint8_t* pMac);
bool_t IpStack_GetLinkState();
std::uint8_t IpStack_GetIpTtl();
// Checks of a configuration, as the follow-up applies them.
bool_t IpStack_ValidIpConfig(const TAG_IP_SETTINGS* pSettings);
bool_t IpStack_DiffIpConfigs(const TAG_IP_SETTINGS* pA, const TAG_IP_SETTINGS* pB);

void IpUdp_SetLength(std::uint8_t* pIpMsg, std::uint16_t nLength);
std::uint8_t IpEth_GetUsedRxBufCount();
