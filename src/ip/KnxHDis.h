#pragma once

#include "FwkDefs.h"
#include "KnxMsg.h"

#include <cstddef>
#include <cstdint>

// Host dispatcher: connects the stack to its host, the commissioning tool on the KNXnet/IP
// device-management connection, which speaks cEMI. It keeps the cEMI server's communication
// mode as flags, checks every host frame's length per message code, converts between the
// host's packed cEMI layout and the stack's fixed layout with the RF slot, passes local
// device management to the cEMI property front end, answers M_Reset.req, and in
// transport-layer-local mode (the host owns the transport layer) carries the tool's
// T_Data_Connected / T_Data_Individual frames to the management server and its answers
// back. One frame per direction; the up and down direction are served on alternate passes.
// Main thread only; frames from the IP threads arrive through the KNXnet/IP buffers.

// Communication flags.
inline constexpr std::uint8_t HDIS_FLAG_LL = 0x01;
inline constexpr std::uint8_t HDIS_FLAG_BM = 0x02;
inline constexpr std::uint8_t HDIS_FLAG_RAW = 0x04;
inline constexpr std::uint8_t HDIS_FLAG_TLL = 0x08;
inline constexpr std::uint8_t HDIS_FLAG_DPSV = 0x80;

// Results of the mode setters other than 0.
inline constexpr std::uint8_t HDIS_E_UNSUPPORTED = 248;
inline constexpr std::uint8_t HDIS_E_FAILED = 249;
inline constexpr std::size_t HDIS_DN_BUFFER_SIZE = 251;

bool_t KnxHDis_Init();
// End of a soft start: the dispatcher starts afresh, the KNXnet/IP server keeps what it
// received meanwhile and the connection it is ending (KnxIpGen_Restart), and the IP stack
// re-reads its stored settings.
bool_t KnxHDis_Restart();
void KnxHDis_Process();
// The same without starting or serving the IP stack's sockets and threads: the caller hands
// KNXnet/IP frames to the buffers and takes the answers itself (fuzzing).
bool_t KnxHDis_InitWithoutIpStack();
void KnxHDis_ProcessWithoutIpStack();
bool_t KnxHDis_IsIdle();
bool_t KnxHDis_SendResetInd();
// 0 when the mode was taken, else 248 or 249.
std::uint8_t KnxHDis_SetCommMode(std::uint8_t nMode);
std::uint8_t KnxHDis_SetCommFlags(std::uint8_t nFlags);
bool_t KnxHDis_GetSuspendReq();
bool_t KnxHDis_WasTraffic();
bool_t KnxHDis_WasError();
bool_t KnxHDis_SetCommParam();
// The cEMI communication mode of the current flags (0 link layer, 240 object server, ...).
std::uint8_t KnxHDis_GetCommMode();
std::uint8_t KnxHDis_GetCommFlags();
bool_t KnxHDis_IsDpsvPortActive();
// An object-server frame for the host: written only in object-server mode, otherwise freed
// with result 2.
std::uint8_t KnxHDis_WriteDpsv(std::uint8_t* pBuffer);
// A host object-server frame (251 bytes) if one waits.
bool_t KnxHDis_ReadDpsv(std::uint8_t* pBuffer);
// While the host owns the transport layer it takes the local management's requests...
bool_t KnxHDis_WillAcceptFrame(const std::uint8_t* pBuffer);
// ...(0 sent, the caller frees it; 1 the host is busy, the caller keeps it and tries again;
// 2 refused)...
std::uint8_t KnxHDis_WriteTllData(std::uint8_t* pBuffer);
// ...and delivers its own transport-layer frames upwards. Polled on every up fetch: the
// host's T_Connect.req that switches the mode on arrives here too.
bool_t KnxHDis_ReadTllData(std::uint8_t* pBuffer);

// Length check of a host frame (cEMI message buffer: octet 0 the length, then the frame).
bool_t KnxHDis_CheckLengthInfo(const std::uint8_t* pBuffer);
// Brings a checked host frame into the stack layout (RF slot in place); false when it cannot.
bool_t KnxHDis_AdjustAddInfoForStack(std::uint8_t* pBuffer);
// The buffers, for tests that plant or inspect frames.
std::uint8_t* KnxHDis_GetUpBufferForTest();
std::uint8_t* KnxHDis_GetDnBufferForTest();
