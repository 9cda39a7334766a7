#pragma once

#include "FwkDefs.h"

#include <cstddef>
#include <cstdint>

// The object server's TCP socket, its "DPSV Listen" thread and up to two "DPSV Handler"
// threads, one per client; the slot index is the connection number.
bool_t DpsvSock_Init();
// Opens the listening socket on the given port (0: any free port) and starts its thread.
bool_t DpsvSock_Open(std::uint16_t nPort);
// Ends the threads and closes every socket.
void DpsvSock_Close();
// Main loop: frees the slots whose clients have gone, after the object server has dropped
// what it held for them.
void DpsvSock_ReleaseEndedSlots();
// Main loop: sends a whole frame on the connection's socket, waiting at most a short bound
// for room; the bytes sent, or 0 (nothing sent, or the client was disconnected).
std::size_t DpsvSock_Write(const std::uint8_t* pBuffer, std::size_t nMsgLength, std::uint8_t nConnNo);
std::uint8_t DpsvSocket_GetConnectionCount();
// The port and the IPv4 address (high byte first) the listening socket is bound to, or 0.
std::uint16_t DpsvSock_GetBoundPort();
std::uint32_t DpsvSock_GetBoundAddress();
// Why the listening socket is not open ("port 12004: Address already in use").
const char* DpsvSock_GetFailure();
// Test seam: received chunks handed on so far, all connections together.
std::uint32_t DpsvSock_GetChunkCountForTest();
