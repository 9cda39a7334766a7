#pragma once

#include "FwkDefs.h"
#include "KnxIpBuf.h"

#include <cstdint>

// HPAI and cEMI coding shared by the KNXnet/IP services, and the channel identifiers.
bool_t KnxIpConn_Init();
// Reads the HPAI at frame offset 6 + nPos, checked against the transport the frame came on.
bool_t KnxIpConn_ReadHpai(const TAG_KNX_IP_BUF* pBuf, std::uint16_t nPos, TAG_HPAI* pHpai);
// The control HPAI of a connection-state or disconnect request against the remembered one.
bool_t KnxIpConn_CheckCtrlHpai(const TAG_KNX_IP_BUF* pBuf, const TAG_HPAI* pHpai);
// Writes an HPAI at frame offset 6 + nPos; returns 8.
std::uint8_t KnxIpConn_WriteHpai(TAG_KNX_IP_BUF* pBuf, std::uint16_t nPos, const TAG_HPAI* pHpai);
void KnxIpConn_WriteHpaiToIpTl(TAG_KNX_IP_BUF* pBuf, const TAG_HPAI* pHpai);
// cEMI message buffer: octet 0 the cEMI length, then the cEMI frame (78 octets in all).
inline constexpr std::uint8_t KNXIP_EMI_BUF_SIZE = 78;
bool_t KnxIpConn_ReadEmiC(const TAG_KNX_IP_BUF* pBuf, std::uint8_t* pEmiBuf);
bool_t KnxIpConn_WriteEmiC(TAG_KNX_IP_BUF* pBuf, const std::uint8_t* pEmiBuf, std::uint8_t nFamily);
std::uint8_t KnxIpConn_GetNewChannelId();
// nTransport 1 UDP, 2 TCP.
bool_t KnxIpConn_IsAllowedToSend(const TAG_HPAI* pHpai, std::uint8_t nTransport, std::uint8_t nTcpConnNo);
