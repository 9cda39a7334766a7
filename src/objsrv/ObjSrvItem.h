#pragma once

#include "FwkDefs.h"

#include <cstdint>

// Server items: numbered properties of the device and of the server, read and in part
// written by clients; and the per-connection indication flags with the indications built
// from them. Main loop only.

inline constexpr std::uint16_t OBJSRV_MAX_ITEM_ID = 53;
inline constexpr std::uint16_t OBJSRV_NO_ITEM = 0xFFFF;
inline constexpr std::uint16_t OBJSRV_MAX_OBJ_COUNT = 1000;
inline constexpr std::uint16_t OBJSRV_BUF_SIZE_MAX = 250;

void ObjSrvItem_Init();
std::uint16_t ObjSrv_GetItemIndex(std::uint16_t nID);
std::uint8_t ObjSrv_GetItemLength(std::uint16_t nIndex);
bool_t ObjSrv_IsItemWritable(std::uint16_t nIndex);
bool_t ObjSrv_GetItemValue(std::uint16_t nIndex, std::uint8_t* pValue);
bool_t ObjSrv_SetItemValue(std::uint16_t nIndex, const std::uint8_t* pValue);

// State the items expose.
std::uint16_t ObjSrv_GetBufSize();
void ObjSrv_AddTimeSinceReset(std::uint32_t nSeconds);
bool_t ObjSrv_IsSuspendEnabled();
void ObjSrv_SetMaxObjCount(std::uint16_t nCount);
std::uint16_t ObjSrv_GetMaxObjCount();

// Server-item indication flags, set for both connections.
void ObjSrv_SetServerItemIndicationFlagProgMode(bool_t bProgMode);
void ObjSrv_SetServerItemIndicationFlagIA();
void ObjSrv_SetServerItemIndicationFlagDoA();
void ObjSrv_SetServerItemIndicationFlagDFN();
// Compares the bus connection with the last state seen; a change sets its flag.
void ObjSrv_UpdateBusConnEvent();
bool_t ObjSrv_HasServerItemIndication(std::uint8_t nConnNo);
void ObjSrv_ClearServerItemIndicationFlags(std::uint8_t nConnNo);
// The server-item indication for a connection, written into pBuffer; its length or 0.
std::uint16_t ObjSrv_BuildServerItemInd(std::uint8_t* pBuffer, std::uint8_t nConnNo);

// Value indication flags: one bit per object and connection.
bool_t ObjSrv_SetObjValueIndicationFlag(std::uint16_t nCoNo);
// The first object number from nFromCoNo on whose value-indication flag is set, 0 when none is.
std::uint16_t ObjSrv_NextObjValueIndicationFlag(std::uint8_t nConnNo, std::uint32_t nFromCoNo);
bool_t ObjSrv_GetObjValueIndicationFlag(std::uint8_t nConnNo, std::uint16_t nCoNo, bool_t bClearFlag);
bool_t ObjSrv_Api_DeleteIndicationFlags(std::uint8_t nConnNo);

// The manufacturer-data block of the KNXnet/IP description: 8 bytes at pDib[*pnPos + 6].
void ObjSrv_GetDibMfr(std::uint8_t* pDib, std::uint16_t* pnPos);
