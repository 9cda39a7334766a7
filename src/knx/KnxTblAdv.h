#pragma once

#include "FwkDefs.h"

#include <cstdint>

// The derived tables built once after a download and kept in system memory: the send table
// (connection number per group object), the receive table (GO numbers ordered by connection
// number) with its lookup table, and the value offsets of the group objects in RAM.

inline constexpr vmmref_t REF_SORTED_TABLES_FLAG = 0x234C3;  // 1 = derived tables valid
inline constexpr vmmref_t REF_SEND_TABLE = 0x234C4;
inline constexpr vmmref_t REF_RCV_GO_TABLE = 0x24464;
inline constexpr vmmref_t REF_RCV_LU_TABLE = 0x25404;
inline constexpr vmmref_t REF_RAM_REF_TABLE = 0x263A4;
// Module id under which the build borrows the RAM segment as scratch.
inline constexpr std::uint8_t KNXTBLADV_RAM_MODULE_ID = 29;

// Builds the derived tables unless the flag says they are valid.
bool_t KnxTblAdv_Init();
// The flag says the derived tables match the loaded tables.
bool_t KnxTblAdv_CheckLoadStateAdvTables();
// Marks the derived tables invalid (a table was unloaded or the links were reset).
bool_t KnxTblAdv_TablesOnUnload();

std::uint16_t KnxTblAdv_GetSendConnNoAdv(std::uint16_t nGoNo);
std::uint16_t KnxTblAdv_GetNextRcvGoAdv(std::uint16_t nConnNoRcv, std::uint16_t* pnIndex);
vmmref_t KnxTblAdv_GetGoValueRefAdv(std::uint16_t nGoNo);
