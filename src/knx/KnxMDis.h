#pragma once

#include "FwkDefs.h"

#include <cstdint>

// Media dispatcher: opens the RF link and moves frames between it and the network layer.
bool_t KnxMDis_Init();
// 1 while the RF link is open, 0 when closed.
std::uint8_t KnxMDis_GetConnState();
bool_t KnxMDis_IsIdle();
// Consistency check of the RF receive queue; false on a fault.
bool_t KnxMDis_CheckBuffer();
bool_t KnxMDis_IsSendBufferFree();
void KnxMDis_Suspend();
void KnxMDis_Resume();
// The oldest received frame, if any.
bool_t KnxMDis_Read(std::uint8_t* pBuffer);
// Results of KnxMDis_Write.
enum : std::uint8_t { MDIS_WRITE_DONE = 0, MDIS_WRITE_BUSY = 1, MDIS_WRITE_ERROR = 2 };
// Adds the RF additional information and hands the frame to the RF link.
std::uint8_t KnxMDis_Write(std::uint8_t* pBuffer);
