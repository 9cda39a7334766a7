#pragma once

#include "FwkDefs.h"
#include "PfiRoute.h"

#include <atomic>
#include <cstddef>
#include <cstdint>

struct TAG_IP_SETTINGS;

// Copies the value of the "interface" key into sName. False when the key is absent or its
// value does not fit (it is then refused with a trace and sName is left empty); the caller
// then picks the interface itself.
bool_t PfiIpSock_GetInterfaceKey(char (&sName)[PFI_IFNAME_SIZE]);

// The interface the "interface" key asks for. A refused name gives "lo" with a trace: a
// mistyped name must never open the device beyond loopback. False only when the key is absent.
bool_t PfiIpSock_GetInterfaceKeyOrLo(char (&sName)[PFI_IFNAME_SIZE]);

// The interface the KNXnet/IP sockets and the object server use: the "interface" key's (see
// above), else the default route's, else lo. False, traced as "interface NAME not found", when
// no such interface exists (sName still holds the name).
bool_t PfiIpSock_ChooseInterface(char (&sName)[PFI_IFNAME_SIZE]);

// The IPv4 address of a network interface, high byte first; false when it has none.
bool_t PfiIpSock_GetInterfaceAddress(const char* sName, std::uint32_t* pnAddress);

// KNXnet/IP sockets: the unicast, system-setup multicast and routing multicast UDP sockets,
// and TCP with a listening thread and up to ten connections. The main loop's wait watches the
// UDP sockets and the TCP connections, and the loop reads them itself (PfiIpSock_TakeDatagrams,
// PfiIpSock_TakeStreams), so a request costs no hand-over between threads; the listening thread
// only accepts. Everything else is called from the main loop. Multicast is joined and sent on
// the chosen interface only.
bool_t PfiIpSock_Init();
bool_t PfiIpSock_OpenSockets();
// Closes the configuration socket, the UDP sockets with their threads and the TCP server.
void PfiIpSock_CloseSockets();
// Main loop: moves the datagrams waiting in the UDP sockets into the KNXnet/IP receive queue,
// as many as it has room for; the rest wait in the sockets. Returns how many were taken.
std::uint32_t PfiIpSock_TakeDatagrams();
// Main loop: starts watching newly accepted TCP connections and moves what waits in the
// connections' sockets into their streams, as much as each stream has room for; a connection
// whose peer closed ends here. Returns how many connections were read.
std::uint32_t PfiIpSock_TakeStreams();
// Main loop: reads the connections sent a frame since their last read, whatever the last look
// said: a client that has its answer usually asks again at once, and on one CPU its request is
// in the socket when the send returns. Returns how many connections were read.
std::uint32_t PfiIpSock_TakeAnsweredStreams();
// One UDP datagram from an outgoing IP message.
bool_t PfiIpSock_Write(const std::uint8_t* pIpMsg);
// Sends the bytes whole on TCP connection nConnNo and returns their count. A peer that does
// not take them within a short wait has its connection closed (0 is returned then, and on
// any failure).
std::uint16_t PfiIpSock_WriteTcp(const std::uint8_t* pData, std::uint16_t nLength, std::uint8_t nConnNo);
// Ends TCP connection nConnNo; the main loop's next read then frees the slot.
void PfiIpSock_CloseTcpConn(std::uint8_t nConnNo);
bool_t PfiIpSock_GetLinkState();
bool_t PfiIpSock_GetIpConfig(TAG_IP_SETTINGS* pIpSettings);
bool_t PfiIpSock_SetIpConfig(const TAG_IP_SETTINGS* pIpSettings);
bool_t PfiIpSock_GetTcpConnectionState(std::uint8_t nTcpConnNo);
bool_t PfiIpSock_GetOverallTcpConnectionState();
// The interface chosen at the start; empty before.
const char* PfiIpSock_GetInterfaceName();
// The address the TCP server listens on (high byte first), with a null result; or why it does
// not listen ("interface eth1 has no IPv4 address", "port 3671: Address already in use").
const char* PfiIpSock_GetTcpEndpoint(std::uint32_t* pnAddress);
// For receive and accept loops after a failed call: no pause for a single failure, then a
// pause that grows with each further failure in a row, up to 640 ms, cut short when *pbStop is
// set. *pnFailures counts the failures in a row; the loop sets it to 0 after a success.
void PfiIpSock_PauseAfterFailure(std::uint32_t* pnFailures, const std::atomic<bool>* pbStop);
// Port of every KNXnet/IP socket (3671).
std::uint16_t PfiIpSock_GetPort();
// Port of every KNXnet/IP socket; tests move it off 3671 so they never meet a running daemon.
void PfiIpSock_SetPortForTest(std::uint16_t nPort);
// The longest wait of one TCP send for a slow peer (100 ms unless a test changes it).
void PfiIpSock_SetTcpSendWaitMsForTest(int nWaitMs);
