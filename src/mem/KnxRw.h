#pragma once

#include "FwkDefs.h"

#include <cstdint>

// The read-write segments with their lazy write-back: a write marks them dirty (status
// 0xF0 on disk); 3 s after the last write, or on request, the image is written (0xFC).
// A failed write-back keeps them dirty, sets the status 0x00 and is retried 3 s later.
bool_t KnxRw_Init();
bool_t KnxRw_ReadByte(vmmref_t nRef, std::uint8_t* pnByte);
bool_t KnxRw_ReadArea(vmmref_t nRef, std::uint8_t* pData, std::uint32_t nSize);
bool_t KnxRw_WriteByte(vmmref_t nRef, std::uint8_t nByte);
bool_t KnxRw_WriteArea(vmmref_t nRef, const std::uint8_t* pData, std::uint32_t nSize);
bool_t KnxRw_MemSet(vmmref_t nRef, std::uint8_t nFill, std::uint32_t nSize);
void KnxRw_Process();
// Writes back; with the image writer running the files follow beside the main loop.
bool_t KnxRw_WriteComplete();
// Writes back and returns once the files are on disk: false when any of them is not.
bool_t KnxRw_Flush();
bool_t KnxRw_IsDirty();
std::uint8_t KnxRw_GetStatus();
bool_t KnxRw_SavePendingData();
