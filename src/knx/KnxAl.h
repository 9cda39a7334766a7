#pragma once

#include "FwkDefs.h"
#include "KnxDpt.h"

#include <cstdint>

// Application layer: the group objects at run time. Keeps one flag byte per object in RAM,
// applies received GroupValue_Write/Response telegrams, answers GroupValue_Read, turns transmit
// requests into telegrams under the telegram rate limit, reads objects marked read-on-init after
// start, and offers the value access used by applications and the object server. Main thread only.

// RAM flag byte of a group object.
inline constexpr std::uint8_t GO_FLAG_TRANS_MASK = 0x03;
inline constexpr std::uint8_t GO_TRANS_IDLE_OK = 0;
inline constexpr std::uint8_t GO_TRANS_IDLE_ERROR = 1;
inline constexpr std::uint8_t GO_TRANS_TRANSMITTING = 2;
inline constexpr std::uint8_t GO_TRANS_REQUEST = 3;
inline constexpr std::uint8_t GO_FLAG_READ_REQ = 0x04;
inline constexpr std::uint8_t GO_FLAG_UPDATED = 0x08;
inline constexpr std::uint8_t GO_FLAG_VALID = 0x10;
inline constexpr std::uint8_t GO_FLAG_CHANGED = 0x20;
// Value-update events (also the results of the typed getters, see gvdr_t).
inline constexpr std::uint8_t GO_UPD_INVALID = 0x00;
inline constexpr std::uint8_t GO_UPD_VALID = 0x10;
inline constexpr std::uint8_t GO_UPD_UPDATED = 0x18;
inline constexpr std::uint8_t GO_UPD_CHANGED = 0x38;
inline constexpr std::uint8_t GO_UPD_ERROR = 0x80;
inline constexpr vmmref_t REF_GO_RAM_FLAGS = 0x346B0;

// Stack side.
// The filter a group telegram's sender must pass (group-object diagnostics), connected by the
// stack; unconnected, every sender passes.
void KnxAl_ConnectSenderFilter(bool_t (*pfnCheckSenderFilter)(std::uint16_t nSenderAddr));
bool_t KnxAl_Init();
bool_t KnxAl_Close();
bool_t KnxAl_IsOpen();
// Both queues empty.
bool_t KnxAl_IsIdle();
// Group telegrams and their confirmations from the group transport layer; frees the message.
void KnxAl_OnUpFrame(std::uint8_t* pBufferUp);
// Builds the next due group telegram into the down buffer; false when none is due.
bool_t KnxAl_GetDownFrame(std::uint8_t* pBufferDn);

// Application and object-server side.
bool_t KnxAl_IsGoConfigEnabled(std::uint16_t nGoNo, std::uint8_t nConfig);
bool_t KnxAl_IsGoNoValid(std::uint16_t nGoNo);
bool_t KnxAl_IsGoValueValid(std::uint16_t nGoNo);
bool_t KnxAl_IsGoValueUpdated(std::uint16_t nGoNo);
bool_t KnxAl_IsGoValueChanged(std::uint16_t nGoNo);
bool_t KnxAl_RequestValueRead(std::uint16_t nGoNo);
bool_t KnxAl_RequestValueWrite(std::uint16_t nGoNo);
bool_t KnxAl_ClearTransmitReq(std::uint16_t nGoNo);
bool_t KnxAl_ClearAllTransmitReq();
std::uint16_t KnxAl_GetTransmitCount();
// Next updated object (not removed; remove with KnxAl_ClearUpdate or KnxAl_GetValue).
bool_t KnxAl_GetUpdatedGo(std::uint16_t* pnGoNo);
bool_t KnxAl_SetUpdate(std::uint16_t nGoNo, std::uint8_t nValueUpdateEvent);
bool_t KnxAl_ClearUpdate(std::uint16_t nGoNo);
bool_t KnxAl_ClearAllUpdate();
std::uint16_t KnxAl_GetUpdateCount();
bool_t KnxAl_ClearState(std::uint16_t nGoNo);
bool_t KnxAl_ClearAllStates();
// Flag byte & 0x3F; 0x80 when the module is not active or the number invalid.
std::uint8_t KnxAl_GetRamFlags(std::uint16_t nGoNo);
bool_t KnxAl_SetRamFlagsStatus(std::uint16_t nGoNo, std::uint8_t nStatus);
// Copies KnxTbl_GetGoBufferLength(nGoNo) bytes of the value into pBuffer.
bool_t KnxAl_GetValue(std::uint16_t nGoNo, std::uint8_t* pBuffer, bool_t bClearUpdate);
// Writes KnxTbl_GetGoBufferLength(nGoNo) bytes from pBuffer; with bSetTrans also a write request.
bool_t KnxAl_SetValue(std::uint16_t nGoNo, const std::uint8_t* pBuffer, bool_t bSetTrans);

// Typed access. Getters answer the value state (GVDR_INVALID, _VALID, _UPDATE, _CHANGE) or
// GVDR_ERROR; they fail when the object's buffer length differs from the datapoint size.
// Setters fail the same way, and otherwise return the result of KnxAl_SetValue.
gvdr_t KnxAl_GetValueDptByte(std::uint16_t nGoNo, std::uint8_t* pnValue);
gvdr_t KnxAl_GetValueDpt07(std::uint16_t nGoNo, std::uint16_t* pnValue);
gvdr_t KnxAl_GetValueDpt08(std::uint16_t nGoNo, std::int16_t* pnValue);
gvdr_t KnxAl_GetValueDpt09(std::uint16_t nGoNo, float* pfValue);
gvdr_t KnxAl_GetValueDpt09Sint32(std::uint16_t nGoNo, std::int32_t* pnValue);
gvdr_t KnxAl_GetValueDpt10(std::uint16_t nGoNo, TAG_TIME_OF_DAY* psValue);
gvdr_t KnxAl_GetValueDpt11(std::uint16_t nGoNo, TAG_DATE* psValue);
gvdr_t KnxAl_GetValueDpt12(std::uint16_t nGoNo, std::uint32_t* pnValue);
gvdr_t KnxAl_GetValueDpt13(std::uint16_t nGoNo, std::int32_t* pnValue);
gvdr_t KnxAl_GetValueDpt14(std::uint16_t nGoNo, float* pfValue);
gvdr_t KnxAl_GetValueDpt15(std::uint16_t nGoNo, TAG_ACCESS_DATA* psValue);
gvdr_t KnxAl_GetValueDpt19(std::uint16_t nGoNo, TAG_DATE_TIME* psValue);
bool_t KnxAl_SetValueDptByte(std::uint16_t nGoNo, std::uint8_t nValue, bool_t bSetTrans);
bool_t KnxAl_SetValueDpt07(std::uint16_t nGoNo, std::uint16_t nValue, bool_t bSetTrans);
bool_t KnxAl_SetValueDpt08(std::uint16_t nGoNo, std::int16_t nValue, bool_t bSetTrans);
bool_t KnxAl_SetValueDpt09(std::uint16_t nGoNo, float fValue, bool_t bSetTrans);
bool_t KnxAl_SetValueSint32Dpt09(std::uint16_t nGoNo, std::int32_t nValue, bool_t bSetTrans);
bool_t KnxAl_SetValueDpt10(std::uint16_t nGoNo, const TAG_TIME_OF_DAY* psValue, bool_t bSetTrans);
bool_t KnxAl_SetValueDpt11(std::uint16_t nGoNo, const TAG_DATE* psValue, bool_t bSetTrans);
bool_t KnxAl_SetValueDpt12(std::uint16_t nGoNo, std::uint32_t nValue, bool_t bSetTrans);
bool_t KnxAl_SetValueDpt13(std::uint16_t nGoNo, std::int32_t nValue, bool_t bSetTrans);
bool_t KnxAl_SetValueDpt14(std::uint16_t nGoNo, float fValue, bool_t bSetTrans);
bool_t KnxAl_SetValueDpt15(std::uint16_t nGoNo, const TAG_ACCESS_DATA* psValue, bool_t bSetTrans);
bool_t KnxAl_SetValueDpt19(std::uint16_t nGoNo, const TAG_DATE_TIME* psValue, bool_t bSetTrans);

// Tests receive the update events here instead of through run control; null restores it.
void KnxAl_SetAppEntryForTest(std::uint8_t (*pfnAppEntry)(std::uint16_t nCode, void* pData));
