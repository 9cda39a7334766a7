#pragma once

#include "FwkDefs.h"

#include <cstdint>

// Message types a send step may take for a connection.
inline constexpr std::uint8_t OBJSRV_MSG_RESP = 0x01;
inline constexpr std::uint8_t OBJSRV_MSG_IND = 0x02;

// The object server seen through transport connection numbers.
bool_t ObjSrvConnProt_Write(std::uint8_t* pBuffer, std::uint16_t nLength, std::uint8_t nConnNo);
std::uint16_t ObjSrvConnProt_Read(std::uint8_t* pBuffer, std::uint8_t nConnNoToRead, std::uint8_t nMsgType);
bool_t ObjSrvConnProt_DeleteIndicationFlags(std::uint8_t nConnNo);
// Whether the object server takes the connection's next message now (ObjSrv_CanTake).
bool_t ObjSrvConnProt_CanTake(std::uint8_t nConnNo);
// Main loop: the client of the connection has gone.
void ObjSrvConnProt_DropConnection(std::uint8_t nConnNo);
