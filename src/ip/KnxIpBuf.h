// KNXnet/IP frame buffers: a UDP receive queue, a UDP send buffer, a send buffer per TCP
// connection and the hand-over from the receiving threads. The receive side is called by
// the socket reader (UDP, on the main loop) and the TCP threads; the hand-over is guarded,
// so a frame and its connection data are always taken whole. Everything else runs on the
// main thread.
#pragma once

#include "FwkDefs.h"

#include <cstdint>

inline constexpr std::uint16_t KNXIP_BUF_SIZE = 508;
inline constexpr std::uint8_t KNXIP_TCP_CONN_COUNT = 10;
inline constexpr std::uint16_t KNXIP_PORT = 3671;

// Addresses and ports of a frame; addresses first octet first, ports as numbers.
struct TAG_CONN_DATA {
    std::uint8_t pSrcIpAddr[4];
    std::uint16_t pSrcPort;
    std::uint8_t pDstIpAddr[4];
    std::uint16_t pDstPort;
    std::uint8_t nProtocol;
    std::uint8_t nTcpConnNo;
    std::uint8_t nAddrMode;
};

struct TAG_KNX_IP_BUF {
    TAG_CONN_DATA sConnData;
    std::uint16_t nLength;
    bool_t bIsSecure;
    std::uint16_t nSecureSessionId;
    std::uint8_t pBuffer[KNXIP_BUF_SIZE];
};

// An endpoint as a service remembers it.
struct TAG_HPAI {
    std::uint8_t pIp[4];
    std::uint16_t pPort;
    std::uint8_t nProtocol;
    std::uint8_t nTcpConnNo;
    bool_t bUseNatForIpAddr;
    bool_t bUseNatForPort;
};

bool_t KnxIpBuf_Init();

// Socket side. Queues one UDP datagram with its connection data, taken whole; only
// the octets received are kept. False (datagram dropped) when it is too long or the queue
// of 32 is full.
bool_t KnxIpBuf_OnUpFrameKNXnetIP(const TAG_CONN_DATA* pConnData, const std::uint8_t* pFrame, std::uint32_t nSize);
// Datagrams the UDP receive queue has room for: the socket reader takes no more, so those that
// come while the main loop is behind stay in the socket's own buffer instead of being dropped.
std::uint8_t KnxIpBuf_GetUdpInRoom();
// Connection data of TCP connection nConnNo (set when the connection is accepted).
void KnxIpBuf_SetConnDataTcp(std::uint8_t nConnNo, const TAG_CONN_DATA* pConnData);
// Which connection slot nConnNo holds: a number that changes with every connection accepted
// into the slot.
std::uint32_t KnxIpBuf_GetTcpConnSerial(std::uint8_t nConnNo);
void KnxIpBuf_OnDisconnectViaTcp(std::uint8_t nConnNo);
// Main loop: closes what ran over the TCP connections that ended since the last call.
void KnxIpBuf_HandleDisconnects();

// What KnxIpBuf_Read leaves as it is: a TCP connection's stream (0 to 9), the UDP queue, or nothing.
inline constexpr std::uint8_t KNXIP_HOLD_UDP = KNXIP_TCP_CONN_COUNT;
inline constexpr std::uint8_t KNXIP_HOLD_NONE = KNXIP_TCP_CONN_COUNT + 1;
// Main loop: the service type of the oldest queued UDP datagram; 0 when none is queued.
inline constexpr std::uint16_t KNXIP_SERVICE_DEVCFG_REQ = 0x0310;
std::uint16_t KnxIpBuf_PeekUdpService();
// Main loop: at most one complete received frame, UDP first, then TCP 0 to 9; its length or 0.
std::uint16_t KnxIpBuf_Read(TAG_KNX_IP_BUF* pBuf, std::uint8_t nHold = KNXIP_HOLD_NONE);
bool_t KnxIpBuf_WriteUdp(const TAG_KNX_IP_BUF* pBuf);
bool_t KnxIpBuf_WriteTcp(const TAG_KNX_IP_BUF* pBuf, std::uint8_t nConnNo);
bool_t KnxIpBuf_AddTcp(const TAG_KNX_IP_BUF* pBuf, std::uint8_t nConnNo);
std::uint16_t KnxIpBuf_GetCurrentBufferSizeTcp(std::uint8_t nConnNo);
bool_t KnxIpBuf_IsBufferOutUdpUsed();
bool_t KnxIpBuf_IsBufferOutTcpUsed(std::uint8_t nConnNo);
bool_t KnxIpBuf_IsBufferInUsed();
void KnxIpBuf_CheckOutBuffer();
void KnxIpBuf_SetLength(TAG_KNX_IP_BUF* pBuf);

// IP stack shim: moves a send buffer into an outgoing IP message (640 octets).
bool_t KnxIpBuf_GetDownFrameViaUdp(std::uint8_t* pIpMsg);
bool_t KnxIpBuf_GetDownFrameViaTcp(std::uint8_t* pIpMsg, std::uint8_t nConnNo);
