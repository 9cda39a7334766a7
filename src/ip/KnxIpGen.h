// IP communication: the IP stack shim (settings, TCP connection table) and the KNXnet/IP
// server. Socket threads only fill the input buffers; everything else runs on the main thread.
// Start: KnxHDis_Init calls IpStack_Init (settings, sockets, threads) and KnxIpGen_Init
// (buffers, core services, device management); each pass runs IpStack_Process (link
// follow-up, one outgoing frame) and KnxIpGen_Process (the frames received so far, each
// answered and sent before the next is read).
// The one device-management connection (KnxIpDevMgm) carries the tool's cEMI frames to the
// host dispatcher through KnxIpInt. A TCP handler thread that sees its connection end only
// marks it; every close (disconnect, time-out, lost acknowledgements, TCP end, soft start,
// link down) runs on the main loop through KnxIpDevMgm_CloseConn, which tells the host
// dispatcher with a T_Disconnect.req.
#pragma once

#include "FwkDefs.h"

#include <cstdint>

bool_t KnxIpGen_Init();
// One KNXnet/IP pass; true when it did something.
bool_t KnxIpGen_Process();
bool_t KnxIpGen_Restart();
// True while a KNXnet/IP job (a delayed answer, a pending send) waits.
bool_t KnxIpGen_CheckPendingJobs();
bool_t KnxIpGen_IsServiceSupported(std::uint8_t nFamily, std::uint8_t nVersion);
bool_t KnxIpGen_IsConfigSecured();
