#pragma once

#include "FwkDefs.h"
#include "KnxIpBuf.h"

#include <cstdint>

// The one device-management connection. Here it is only opened, checked and closed; it
// carries no frames yet.
struct TAG_CONNECTION {
    bool_t bUsed;
    std::uint8_t nChannelId;
    TAG_HPAI sCtrlHpai;
    TAG_HPAI sDataHpai;
    bool_t bIsSecure;
    std::uint16_t nSecureSessionId;
    std::uint32_t nLastActivityMs;
};

bool_t KnxIpDevMgm_Init();
// The new connection, or nullptr when the one connection is taken.
TAG_CONNECTION* KnxIpDevMgm_OpenConn(const TAG_HPAI* pCtrlHpai, const TAG_HPAI* pDataHpai);
void KnxIpDevMgm_CloseConn(TAG_CONNECTION* pConn);
// A TCP connection ended: a device-management connection running over it ends too.
void KnxIpDevMgm_CloseConnViaTcp(std::uint8_t nTcpConnNo);
TAG_CONNECTION* KnxIpDevMgm_FindConn(std::uint8_t nChannelId);
bool_t KnxIpDevMgm_IsConnected();
// Open, with its control endpoint on that TCP connection.
bool_t KnxIpDevMgm_IsConnectedViaTcp(std::uint8_t nTcpConnNo);
void KnxIpDevMgm_RetriggerTimer(TAG_CONNECTION* pConn);
void KnxIpDevMgm_OnUpFrame(TAG_KNX_IP_BUF* pBuf);
bool_t KnxIpDevMgm_GetDownFrame(TAG_KNX_IP_BUF* pBuf, std::uint8_t nTransport, std::uint8_t nTcpConnNo);
bool_t KnxIpDevMgm_IsJobPending();
