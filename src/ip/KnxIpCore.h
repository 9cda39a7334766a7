#pragma once

#include "FwkDefs.h"
#include "KnxIpBuf.h"
#include "KnxIpDevMgm.h"

#include <cstdint>

// KNXnet/IP core services: search, extended search, description, connect (device
// management only), connection state and disconnect. One response is pending at a time.
bool_t KnxIpCore_Init();
void KnxIpCore_OnUpFrame(TAG_KNX_IP_BUF* pBuf);
// Builds the pending response into pBuf if it may leave on that transport (1 UDP, 2 TCP).
bool_t KnxIpCore_GetDownFrame(TAG_KNX_IP_BUF* pBuf, std::uint8_t nTransport, std::uint8_t nTcpConnNo);
bool_t KnxIpCore_IsJobPending();
bool_t KnxIpCore_IsIdle();
void KnxIpCore_PrepareDisconnReqStruct(const TAG_CONNECTION* pConn, TAG_KNX_IP_BUF* pBuf);
// A response addressed to a TCP connection that ended can never leave: it is dropped.
void KnxIpCore_OnDisconnectViaTcp(std::uint8_t nTcpConnNo);
