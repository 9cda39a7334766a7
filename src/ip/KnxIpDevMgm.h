#pragma once

#include "FwkDefs.h"
#include "KnxIpBuf.h"

#include <cstdint>

// The one KNXnet/IP device-management connection through which a commissioning tool talks
// cEMI with the host dispatcher: it numbers and acknowledges the frames, repeats what the
// client does not acknowledge over UDP (10 s apart, four sendings, then DISCONNECT_REQUEST),
// ends a connection that is silent for 120 s, and tells the host dispatcher of opening and
// closing through T_Connect.req / T_Disconnect.req. Main thread only: a receiving thread that
// sees the end of a TCP connection only marks it (KnxIpBuf), and every close runs through
// KnxIpDevMgm_CloseConn on the main loop.
struct TAG_CONNECTION {
    std::uint8_t nConnNo;
    std::uint8_t nChannelId;
    // 3 while the device-management connection is open, 0 when closed.
    std::uint8_t nConnType;
    std::uint8_t nTunnType;
    // ms counter at which the current wait ends: the connection time-out, or the
    // acknowledgement time-out while a frame to the client is unacknowledged.
    std::uint32_t nTimeout;
    std::uint8_t nSndSeq;
    std::uint8_t nExpSeq;
    // Transmissions of the frame waiting for its acknowledgement (0 = none).
    std::uint8_t nTransCount;
    bool_t bSendAck;
    // Sequence counter the pending acknowledgement carries.
    std::uint8_t nAckSeq;
    TAG_HPAI sCtrlHpai;
    TAG_HPAI sDataHpai;
    bool_t bIsSecure;
    std::uint16_t nSecureSessionId;
    // The device reset: once the frame to the client is delivered (acknowledged over UDP, sent
    // over TCP) or its repetitions are used up, DISCONNECT_REQUEST goes out and the
    // connection is freed.
    bool_t bEnding;
};

inline constexpr std::uint8_t KNXIP_CONN_TYPE_DEVMGM = 3;
inline constexpr std::uint32_t KNXIP_DEVMGM_CONN_TIMEOUT_MS = 120000;
inline constexpr std::uint32_t KNXIP_DEVMGM_ACK_TIMEOUT_MS = 10000;
inline constexpr std::uint8_t KNXIP_DEVMGM_MAX_SENDINGS = 4;

// Both buffers empty and the connection closed. A connection still open is closed through
// KnxIpDevMgm_CloseConn first, so the host dispatcher still learns of it (a pending
// T_Disconnect.req survives this).
bool_t KnxIpDevMgm_Init();
// The new connection, or nullptr when refused (traced; the core answers 0x24).
TAG_CONNECTION* KnxIpDevMgm_OpenConn(const TAG_HPAI* pCtrlHpai, const TAG_HPAI* pDataHpai);
// The one close: empties both buffers, closes the record and queues T_Disconnect.req for the
// host dispatcher. False (traced) when not open.
bool_t KnxIpDevMgm_CloseConn(TAG_CONNECTION* pConn);
// The device resets: an open connection ends as described at bEnding, so the tool learns it
// and the next tool can connect at once.
void KnxIpDevMgm_EndConn();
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
// The receive buffer holds a frame the host has not taken yet. While it does, frames on the
// connection's TCP stream stay there (nothing is dropped), and UDP frames stay unacknowledged.
bool_t KnxIpDevMgm_IsUpBufferFull();

// Host side (through KnxIpInt). Read: the next cEMI message buffer for the host (a pending
// T_Disconnect.req first); false when none.
bool_t KnxIpDevMgm_Read(std::uint8_t* pBuffer);
// 0 stored for sending, 1 send buffer busy (try again), 2 no connection. A stored
// M_Reset.ind ends the connection after it (KnxIpDevMgm_EndConn).
std::uint8_t KnxIpDevMgm_Write(const std::uint8_t* pBuffer);
// Device-state report (M_PropInfo.ind of the KNXnet/IP object's PID 69): 1 when the KNX side
// lost its connection, 0 when it has it again.
void KnxIpDevMgm_SendKnxConnState(std::uint8_t nState);
