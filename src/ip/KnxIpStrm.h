#pragma once

#include "FwkDefs.h"
#include "KnxIpBuf.h"

#include <cstdint>

inline constexpr std::uint16_t KNXIP_STRM_SIZE = 2000;

// The ten TCP receive streams, filled and cut by the main loop; Clear is called by the TCP
// listening thread too for a slot it takes. All take the streams' own lock.
bool_t KnxIpStrm_Init();
bool_t KnxIpStrm_AddData(std::uint8_t nConnNo, const std::uint8_t* pData, std::uint16_t nCount);
// Empties the stream and its skip counter.
void KnxIpStrm_Clear(std::uint8_t nConnNo);
// Results of cutting a frame out of a stream.
enum : std::uint8_t { KNXIP_STRM_NONE = 0, KNXIP_STRM_FRAME = 1, KNXIP_STRM_BAD = 2 };
// Moves one complete frame into pFrame (KNXIP_BUF_SIZE octets) and its length into pnLength.
std::uint8_t KnxIpStrm_CutFrame(std::uint8_t nConnNo, std::uint8_t* pFrame, std::uint16_t* pnLength);
std::uint16_t KnxIpStrm_GetLength(std::uint8_t nConnNo);
// The octets the stream can still take.
std::uint16_t KnxIpStrm_GetRoom(std::uint8_t nConnNo);
std::uint16_t KnxIpStrm_GetSkipForTest(std::uint8_t nConnNo);
bool_t KnxIpStrm_IsJobPending();
