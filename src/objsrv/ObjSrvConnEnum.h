#pragma once

#include "FwkDefs.h"

#include <cstdint>

// Maps TCP connection numbers of the transport to object-server connection numbers and
// chooses, round robin, the connection each send step serves.
bool_t ObjSrvConnEnum_Init();
bool_t ObjSrvConnEnum_GetConnNoObjSrv(std::uint8_t nConnNo, std::uint8_t* pnConnNoObjSrv);
std::uint8_t ObjSrvConnEnum_GetNextConnNo();
