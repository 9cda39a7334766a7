#pragma once

#include "FwkDefs.h"

#include <cstdint>

// Host dispatcher: the host side (KNXnet/IP device management) and its communication modes.
bool_t KnxHDis_Init();
void KnxHDis_Process();
bool_t KnxHDis_IsIdle();
bool_t KnxHDis_SendResetInd();
// 0 when the mode was taken.
std::uint8_t KnxHDis_SetCommMode(std::uint8_t nMode);
bool_t KnxHDis_GetSuspendReq();
// The cEMI communication mode of the current flags (0 link layer, 240 object server, ...).
std::uint8_t KnxHDis_GetCommMode();
std::uint8_t KnxHDis_GetCommFlags();
bool_t KnxHDis_IsDpsvPortActive();
// An object-server frame for the host: written only in object-server mode, otherwise freed
// with result 2.
std::uint8_t KnxHDis_WriteDpsv(std::uint8_t* pBuffer);
// While the host owns the transport layer it takes the local management's requests...
bool_t KnxHDis_WillAcceptFrame(const std::uint8_t* pBuffer);
bool_t KnxHDis_WriteTllData(std::uint8_t* pBuffer);
// ...and delivers its own transport-layer frames upwards.
bool_t KnxHDis_ReadTllData(std::uint8_t* pBuffer);
