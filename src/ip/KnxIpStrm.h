#pragma once

#include "FwkDefs.h"
#include "KnxIpBuf.h"

#include <cstdint>

inline constexpr std::uint16_t KNXIP_STRM_SIZE = 2000;

// The ten TCP receive streams. AddData and WaitForRoom are called by the TCP handler threads,
// Clear by the listening thread too; the other operations by the main loop. All take the
// streams' own lock.
bool_t KnxIpStrm_Init();
bool_t KnxIpStrm_AddData(std::uint8_t nConnNo, const std::uint8_t* pData, std::uint16_t nCount);
// Empties the stream and its skip counter.
void KnxIpStrm_Clear(std::uint8_t nConnNo);
// Results of cutting a frame out of a stream.
enum : std::uint8_t { KNXIP_STRM_NONE = 0, KNXIP_STRM_FRAME = 1, KNXIP_STRM_BAD = 2 };
// Moves one complete frame into pFrame (KNXIP_BUF_SIZE octets) and its length into pnLength.
std::uint8_t KnxIpStrm_CutFrame(std::uint8_t nConnNo, std::uint8_t* pFrame, std::uint16_t* pnLength);
std::uint16_t KnxIpStrm_GetLength(std::uint8_t nConnNo);
// The octets the stream can still take, waiting up to nMaxWaitMs while it is full.
std::uint16_t KnxIpStrm_WaitForRoom(std::uint8_t nConnNo, std::uint32_t nMaxWaitMs);
std::uint16_t KnxIpStrm_GetSkipForTest(std::uint8_t nConnNo);
bool_t KnxIpStrm_IsJobPending();
