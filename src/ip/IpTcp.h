#pragma once

#include "FwkDefs.h"

#include <cstdint>

// The TCP connection table of the shim: connection n is the socket layer's slot n.
bool_t IpTcp_Init();
void IpTcp_ClearCloseReqs();
bool_t IpTcpKnxConn_IsConnNoValid(std::uint8_t nConnNo);
bool_t IpTcpKnxConn_IsReadyToAcceptData(std::uint8_t nConnNo);
// Records a close request for the connection that slot nConnNo holds now; none when empty.
void IpTcpKnxConn_SetCloseReq(std::uint8_t nConnNo);
// Consumes a close request; true when there was one for the connection the slot holds now.
bool_t IpTcpKnxConn_TakeCloseReq(std::uint8_t nConnNo);
bool_t IpTcpConn_IsEstablished(std::uint8_t nTcpConnType, std::uint8_t nTcpConnNo);
bool_t IpIp_GetConnState();
