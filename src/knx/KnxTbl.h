#pragma once

#include "FwkDefs.h"

#include <cstdint>

// Group address, association and group object tables as ETS loaded them, and the look-ups the
// layers make in them per telegram (binary search and direct reads of the derived tables built
// by KnxTblAdv). Main thread only.

inline constexpr vmmref_t REF_ADDR_TABLE = 0x10000;    // count N, then N group addresses
inline constexpr vmmref_t REF_ASSOC_TABLE = 0x10FA2;   // count A, then A (connection no., GO no.)
inline constexpr vmmref_t REF_GO_TABLE = 0x12EE4;      // count G, then G (config byte, value type)
inline constexpr vmmref_t REF_GO_VALUES = 0x31000;     // group object values in the RAM segment
inline constexpr std::uint16_t KNXTBL_MAX_ADDR = 2000;
inline constexpr std::uint16_t KNXTBL_MAX_ASSOC = 2000;
inline constexpr std::uint16_t KNXTBL_MAX_GO = 2000;
inline constexpr std::uint16_t KNXTBL_MAX_GO_RAM = 14000;
inline constexpr std::uint8_t KNXTBL_MAX_VALUE_TYPE = 60;
// Largest value a group object can hold (type 60).
inline constexpr std::uint8_t KNXTBL_MAX_VALUE_SIZE = 54;

// Config byte bits of a group object descriptor.
inline constexpr std::uint8_t GO_CFG_PRIO_MASK = 0x03;
inline constexpr std::uint8_t GO_CFG_COMM = 0x04;
inline constexpr std::uint8_t GO_CFG_READ = 0x08;
inline constexpr std::uint8_t GO_CFG_WRITE = 0x10;
inline constexpr std::uint8_t GO_CFG_READ_ON_INIT = 0x20;
inline constexpr std::uint8_t GO_CFG_TRANSMIT = 0x40;
inline constexpr std::uint8_t GO_CFG_UPDATE = 0x80;

// Checks the tables and builds the derived tables when they are missing.
bool_t KnxTbl_Init();
// Group object count G of the loaded group object table (0 when it cannot be read).
std::uint16_t KnxTbl_GetGoCount();
// Group address count N of the loaded address table.
std::uint16_t KnxTbl_GetAddrCount();
// Sum of the buffer lengths of group objects 1 ... G.
std::uint16_t KnxTbl_GetGoRamSize();
// Connection number (1-based position in the address table) of a group address; 0 if absent.
std::uint16_t KnxTbl_GetConnNo(std::uint16_t nGrAddr);
// Connection number group object nGoNo sends on; 0 for none.
std::uint16_t KnxTbl_GetSendConnNo(std::uint16_t nGoNo);
// Iterates the objects receiving on a connection number: start with *pnIndex = 0xFFFF, call until 0.
std::uint16_t KnxTbl_GetNextRcvGo(std::uint16_t nConnNoRcv, std::uint16_t* pnIndex);
// Memory reference of the object's value; 0 for an invalid number.
vmmref_t KnxTbl_GetGoValueRef(std::uint16_t nGoNo);
// Memory reference of the object's descriptor; 0 for an invalid number.
vmmref_t KnxTbl_GetGoDescRef(std::uint16_t nGoNo);
// Config byte; 0 for an invalid number.
std::uint8_t KnxTbl_GetGoConfigByte(std::uint16_t nGoNo);
// Value type; 255 for an invalid number.
std::uint8_t KnxTbl_GetGoValueType(std::uint16_t nGoNo);
// APDU length (value bytes + 1, 1 for values of up to 6 bits); 0 for an unknown type or number.
std::uint8_t KnxTbl_GetGoApduLength(std::uint16_t nGoNo);
// Bytes the value takes in RAM; 0 for an unknown type or number.
std::uint8_t KnxTbl_GetGoBufferLength(std::uint16_t nGoNo);
// APDU length of a value type; 0 for a type above 60.
std::uint8_t KnxTbl_GetApduLengthOfType(std::uint8_t nValueType);
