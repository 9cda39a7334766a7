#pragma once

#include "FwkDefs.h"

#include <cstddef>
#include <cstdint>

// The object server's TCP socket, its "DPSV Listen" thread, which accepts up to two clients, and
// the clients' connections, which the main loop reads and writes; the slot index is the
// connection number.
// Opens the socket on the configured port.
bool_t DpsvSock_Init();
// The port the application program names while it is loaded; 12004 while it is not loaded (a
// download in progress or cut off) or names port 0.
std::uint16_t DpsvSock_GetConfiguredPort();
// After a download or a restart: moves an open listening socket to the configured port when
// that changed (connected clients are dropped). False when the new port cannot be opened.
bool_t DpsvSock_FollowConfiguredPort();
// Opens the listening socket on the given port (0: any free port) and starts its thread.
bool_t DpsvSock_Open(std::uint16_t nPort);
// Ends the listening thread and closes every socket.
void DpsvSock_Close();
// Main loop: starts serving newly accepted clients, hands one waiting request to the object
// server while its input buffer is free (the clients take turns), and frees the slots of
// clients that have gone, after the object server has dropped what it held for them.
void DpsvSock_TakeInput();
// The same later in the pass, skipping the clients read empty in this pass and sent nothing
// since: what came since is found by the next look, so a client that waits costs no second,
// empty read, while one that has just had its answer is read for its next request.
void DpsvSock_TakeMoreInput();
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
