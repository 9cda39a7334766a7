/*
 * Gathers the declarations of every stack and board operation so the table below can take each
 * operation's type straight from its declaration, and declares the table through which an
 * application reaches the stack. FWKAPI_SLOT expands to one member per operation, typed as a
 * pointer to that global function, so a changed signature changes the slot's type with no edit
 * here, while member order fixes each slot's offset. The trace and reserve slots at the end are
 * untyped void() pointers. The static_assert ties the structure's size to a fixed slot count, and
 * g_pApi names the table in use.
 */
#pragma once

#include "FwkDefs.h"
#include "FwkKey.h"
#include "FwkLed.h"
#include "FwkPwrMgm.h"
#include "FwkTm.h"
#include "KnxAl.h"
#include "KnxDiag.h"
#include "KnxDpt.h"
#include "KnxLc.h"
#include "KnxMDis.h"
#include "KnxMask.h"
#include "KnxMem.h"
#include "KnxMsg.h"
#include "KnxPrg.h"
#include "KnxProd.h"
#include "KnxPropCore.h"
#include "KnxPrt.h"
#include "KnxRfLl.h"
#include "KnxRfPl.h"
#include "KnxRun.h"
#include "KnxStack.h"
#include "KnxTbl.h"
#include "KnxTlc.h"
#include "PfiBoard.h"
#include "PfiEeprom.h"

#include <cstddef>
#include <cstdint>

// The stack operations offered to an application, one slot per operation with the
// operation's own signature. The slot order is the interface: never reorder, only use reserves.
#define FWKAPI_SLOT(f) decltype(&::f) f;
// Members are only function pointers, in declaration order, so a slot's offset is its index times
// the pointer size; inserting or removing one moves every slot after it.
struct TAG_API_T {
    // Stack
    FWKAPI_SLOT(KnxStack_IsIdle)
    FWKAPI_SLOT(KnxStack_MasterReset)
    // Time
    FWKAPI_SLOT(FwkTm_GetTimeTicks)
    FWKAPI_SLOT(FwkTm_GetDelayTicks)
    FWKAPI_SLOT(FwkTm_IsExpiredTicks)
    FWKAPI_SLOT(FwkTm_SleepTicks)
    FWKAPI_SLOT(FwkTm_GetTimeMs)
    FWKAPI_SLOT(FwkTm_GetDelayMs)
    FWKAPI_SLOT(FwkTm_IsExpiredMs)
    FWKAPI_SLOT(FwkTm_SleepMs)
    FWKAPI_SLOT(FwkTm_GetCycleTimeMs)
    FWKAPI_SLOT(FwkTm_GetCycleCount)
    FWKAPI_SLOT(FwkTm_GetTimeSec)
    FWKAPI_SLOT(FwkTm_GetDelaySec)
    FWKAPI_SLOT(FwkTm_IsExpiredSec)
    // LEDs and keys
    FWKAPI_SLOT(FwkLed_GetStateMask)
    FWKAPI_SLOT(FwkLed_SetState)
    FWKAPI_SLOT(FwkKey_GetKeyDownMask)
    // Power management
    FWKAPI_SLOT(FwkPwrMgm_EnableYield)
    FWKAPI_SLOT(FwkPwrMgm_DisableYield)
    FWKAPI_SLOT(FwkPwrMgm_EndYield)
    FWKAPI_SLOT(FwkPwrMgm_LimitNextYieldMs)
    FWKAPI_SLOT(FwkPwrMgm_SetTimeToSuspendMs)
    FWKAPI_SLOT(FwkPwrMgm_GetTimeToSuspendMs)
    FWKAPI_SLOT(FwkPwrMgm_SetSuspendDurationMs)
    FWKAPI_SLOT(FwkPwrMgm_GetSuspendDurationMs)
    // Group objects
    FWKAPI_SLOT(KnxAl_IsGoConfigEnabled)
    FWKAPI_SLOT(KnxAl_IsGoValueValid)
    FWKAPI_SLOT(KnxAl_IsGoValueUpdated)
    FWKAPI_SLOT(KnxAl_IsGoValueChanged)
    FWKAPI_SLOT(KnxAl_RequestValueRead)
    FWKAPI_SLOT(KnxAl_RequestValueWrite)
    FWKAPI_SLOT(KnxAl_ClearTransmitReq)
    FWKAPI_SLOT(KnxAl_ClearAllTransmitReq)
    FWKAPI_SLOT(KnxAl_GetTransmitCount)
    FWKAPI_SLOT(KnxAl_GetUpdatedGo)
    FWKAPI_SLOT(KnxAl_SetUpdate)
    FWKAPI_SLOT(KnxAl_ClearUpdate)
    FWKAPI_SLOT(KnxAl_ClearAllUpdate)
    FWKAPI_SLOT(KnxAl_GetUpdateCount)
    FWKAPI_SLOT(KnxAl_ClearState)
    FWKAPI_SLOT(KnxAl_ClearAllStates)
    FWKAPI_SLOT(KnxAl_GetRamFlags)
    FWKAPI_SLOT(KnxAl_SetRamFlagsStatus)
    FWKAPI_SLOT(KnxAl_GetValue)
    FWKAPI_SLOT(KnxAl_SetValue)
    FWKAPI_SLOT(KnxAl_GetValueDptByte)
    FWKAPI_SLOT(KnxAl_GetValueDpt07)
    FWKAPI_SLOT(KnxAl_GetValueDpt08)
    FWKAPI_SLOT(KnxAl_GetValueDpt09)
    FWKAPI_SLOT(KnxAl_GetValueDpt09Sint32)
    FWKAPI_SLOT(KnxAl_GetValueDpt10)
    FWKAPI_SLOT(KnxAl_GetValueDpt11)
    FWKAPI_SLOT(KnxAl_GetValueDpt12)
    FWKAPI_SLOT(KnxAl_GetValueDpt13)
    FWKAPI_SLOT(KnxAl_GetValueDpt14)
    FWKAPI_SLOT(KnxAl_GetValueDpt15)
    FWKAPI_SLOT(KnxAl_GetValueDpt19)
    FWKAPI_SLOT(KnxAl_SetValueDptByte)
    FWKAPI_SLOT(KnxAl_SetValueDpt07)
    FWKAPI_SLOT(KnxAl_SetValueDpt08)
    FWKAPI_SLOT(KnxAl_SetValueDpt09)
    FWKAPI_SLOT(KnxAl_SetValueSint32Dpt09)
    FWKAPI_SLOT(KnxAl_SetValueDpt10)
    FWKAPI_SLOT(KnxAl_SetValueDpt11)
    FWKAPI_SLOT(KnxAl_SetValueDpt12)
    FWKAPI_SLOT(KnxAl_SetValueDpt13)
    FWKAPI_SLOT(KnxAl_SetValueDpt14)
    FWKAPI_SLOT(KnxAl_SetValueDpt15)
    FWKAPI_SLOT(KnxAl_SetValueDpt19)
    // Datapoint conversion
    FWKAPI_SLOT(KnxDpt_Dpt07ToUint16)
    FWKAPI_SLOT(KnxDpt_Dpt08ToSint16)
    FWKAPI_SLOT(KnxDpt_Dpt09ToFloat32)
    FWKAPI_SLOT(KnxDpt_Dpt09ToSint32)
    FWKAPI_SLOT(KnxDpt_Dpt10ToTimeOfDay)
    FWKAPI_SLOT(KnxDpt_Dpt11ToDate)
    FWKAPI_SLOT(KnxDpt_Dpt12ToUint32)
    FWKAPI_SLOT(KnxDpt_Dpt13ToSint32)
    FWKAPI_SLOT(KnxDpt_Dpt14ToFloat32)
    FWKAPI_SLOT(KnxDpt_Dpt15ToAccessData)
    FWKAPI_SLOT(KnxDpt_Dpt19ToDateTime)
    FWKAPI_SLOT(KnxDpt_Uint16ToDpt07)
    FWKAPI_SLOT(KnxDpt_Sint16ToDpt08)
    FWKAPI_SLOT(KnxDpt_Float32ToDpt09)
    FWKAPI_SLOT(KnxDpt_Sint32ToDpt09)
    FWKAPI_SLOT(KnxDpt_TimeOfDayToDpt10)
    FWKAPI_SLOT(KnxDpt_DateToDpt11)
    FWKAPI_SLOT(KnxDpt_Uint32ToDpt12)
    FWKAPI_SLOT(KnxDpt_Sint32ToDpt13)
    FWKAPI_SLOT(KnxDpt_Float32ToDpt14)
    FWKAPI_SLOT(KnxDpt_AccessDataToDpt15)
    FWKAPI_SLOT(KnxDpt_DateTimeToDpt19)
    // Parameters
    FWKAPI_SLOT(KnxPrt_ReadUint8)
    FWKAPI_SLOT(KnxPrt_ReadSint8)
    FWKAPI_SLOT(KnxPrt_ReadUint16)
    FWKAPI_SLOT(KnxPrt_ReadSint16)
    FWKAPI_SLOT(KnxPrt_ReadUint32)
    FWKAPI_SLOT(KnxPrt_ReadSint32)
    FWKAPI_SLOT(KnxPrt_ReadFloatIEEE)
    FWKAPI_SLOT(KnxPrt_ReadFloatDPT9)
    FWKAPI_SLOT(KnxPrt_ReadArray)
    FWKAPI_SLOT(KnxPrt_ReadTimeOfDay)
    FWKAPI_SLOT(KnxPrt_ReadDate)
    FWKAPI_SLOT(KnxPrt_ReadIpv4)
    FWKAPI_SLOT(KnxPrt_ReadRGB)
    FWKAPI_SLOT(KnxPrt_ReadHSV)
    FWKAPI_SLOT(KnxPrt_WriteUint8)
    FWKAPI_SLOT(KnxPrt_WriteSint8)
    FWKAPI_SLOT(KnxPrt_WriteUint16)
    FWKAPI_SLOT(KnxPrt_WriteSint16)
    FWKAPI_SLOT(KnxPrt_WriteUint32)
    FWKAPI_SLOT(KnxPrt_WriteSint32)
    FWKAPI_SLOT(KnxPrt_WriteFloatIEEE)
    FWKAPI_SLOT(KnxPrt_WriteFloatDPT9)
    FWKAPI_SLOT(KnxPrt_WriteArray)
    FWKAPI_SLOT(KnxPrt_WriteTimeOfDay)
    FWKAPI_SLOT(KnxPrt_WriteDate)
    FWKAPI_SLOT(KnxPrt_WriteIpv4)
    FWKAPI_SLOT(KnxPrt_WriteRGB)
    FWKAPI_SLOT(KnxPrt_WriteHSV)
    // Group object table
    FWKAPI_SLOT(KnxTbl_GetGoApduLength)
    FWKAPI_SLOT(KnxTbl_GetGoBufferLength)
    FWKAPI_SLOT(KnxTbl_GetGoConfigByte)
    FWKAPI_SLOT(KnxTbl_GetGoValueRef)
    FWKAPI_SLOT(KnxTbl_GetGoValueType)
    // Memory
    FWKAPI_SLOT(KnxMask_GetMemTypeOfByte)
    FWKAPI_SLOT(KnxMask_GetMemTypeOfRange)
    FWKAPI_SLOT(KnxMem_Flush)
    FWKAPI_SLOT(KnxMem_GetByte)
    FWKAPI_SLOT(KnxMem_ReadByte)
    FWKAPI_SLOT(KnxMem_ReadUint16)
    FWKAPI_SLOT(KnxMem_ReadUint32)
    FWKAPI_SLOT(KnxMem_ReadArea)
    FWKAPI_SLOT(KnxMem_ReadVmmRef)
    FWKAPI_SLOT(KnxMem_WriteByte)
    FWKAPI_SLOT(KnxMem_WriteUint16)
    FWKAPI_SLOT(KnxMem_WriteUint32)
    FWKAPI_SLOT(KnxMem_WriteArea)
    FWKAPI_SLOT(KnxMem_WriteVmmRef)
    FWKAPI_SLOT(KnxMem_WriteComplete)
    FWKAPI_SLOT(KnxMem_SetChecksum)
    void (*KnxMem_GetIndAddr)(std::uint8_t* pIndAddr);
    // From here the slots again take their types from the declarations; the getter just above is
    // written out by hand, so a change to its declaration does not reach that slot.
    FWKAPI_SLOT(KnxMem_SetIndAddr)
    FWKAPI_SLOT(KnxMem_GetSerialNum)
    FWKAPI_SLOT(KnxMem_GetDomainAddr)
    FWKAPI_SLOT(KnxMem_SetDomainAddr)
    FWKAPI_SLOT(PfiEeprom_GetByte)
    FWKAPI_SLOT(PfiEeprom_SetByte)
    FWKAPI_SLOT(PfiEeprom_CleanUp)
    // Properties
    FWKAPI_SLOT(KnxPropCore_GetPropertyValueById)
    FWKAPI_SLOT(KnxPropCore_SetPropertyValueById)
    FWKAPI_SLOT(KnxPropCore_GetPropertyValueRefById)
    FWKAPI_SLOT(KnxPropCore_GetPropertyValueLengthById)
    FWKAPI_SLOT(KnxPropCore_GetPropertyMaxLengthById)
    FWKAPI_SLOT(KnxPropCore_GetPropertyActualLengthById)
    FWKAPI_SLOT(KnxPropCore_SetPropertyActualLengthById)
    // Programming mode
    FWKAPI_SLOT(KnxPrg_IsProgMode)
    FWKAPI_SLOT(KnxPrg_SetProgMode)
    FWKAPI_SLOT(KnxPrg_GetProgModeTimeoutMs)
    // Stack state and RF
    FWKAPI_SLOT(KnxTlc_IsConnected)
    FWKAPI_SLOT(KnxLc_GetDownloadCounter)
    FWKAPI_SLOT(KnxMDis_GetConnState)
    FWKAPI_SLOT(KnxRfLl_SetRetransMode)
    FWKAPI_SLOT(KnxRfLl_GetRetransMode)
    FWKAPI_SLOT(KnxRfPl_GetRssiNoise)
    FWKAPI_SLOT(KnxRfPl_GetRssiLast)
    FWKAPI_SLOT(KnxRfPl_GetRssiNow)
    // Messages
    FWKAPI_SLOT(KnxMsg_WriteUserMsg)
    FWKAPI_SLOT(KnxMsg_WriteDelayedDnMsg)
    // Run control
    FWKAPI_SLOT(KnxRun_SetKnxRunState)
    FWKAPI_SLOT(KnxRun_GetKnxRunState)
    FWKAPI_SLOT(KnxRun_IsSoftStartPending)
    FWKAPI_SLOT(KnxRun_WasSoftRestart)
    // Diagnostics and production
    FWKAPI_SLOT(KnxDiag_TraceConfiguration)
    FWKAPI_SLOT(KnxProd_EnableProdMode)
    FWKAPI_SLOT(KnxProd_DisableProdMode)
    // Board hooks
    FWKAPI_SLOT(PfiClock_ResetWatchDogSub)
    FWKAPI_SLOT(PfiCpu_BeginIntSafe)
    FWKAPI_SLOT(PfiCpu_EndIntSafe)
    FWKAPI_SLOT(PfiPorts_CheckSupplyVoltage)
    FWKAPI_SLOT(PfiPorts_CheckBusVoltage)
    // Trace resources: no function behind them; each holds FwkApi_DummyCall
    void (*FwkTrace_InitRes)();
    // These keep the positions of the trace operations, so every slot after them keeps its offset;
    // their void() type carries no signature, so no parameters can be taken from this table for
    // them.
    void (*FwkTrace_StopRes)();
    void (*FwkTrace_Write11Res)();
    void (*FwkTrace_Write12Res)();
    void (*FwkTrace_Write14Res)();
    void (*FwkTrace_Write112Res)();
    void (*FwkTrace_Write1nRes)();
    void (*FwkTrace_TraceTimeRes)();
    // Reserve; each holds FwkApi_DummyCall
    void (*FwkApi_Reserve0)();
    // A new operation takes a reserve by replacing one of these members with a typed slot at the
    // same place, so the slots after it keep their offsets and the static_assert still checks one
    // pointer per slot.
    void (*FwkApi_Reserve1)();
    void (*FwkApi_Reserve2)();
    void (*FwkApi_Reserve3)();
    void (*FwkApi_Reserve4)();
    void (*FwkApi_Reserve5)();
    void (*FwkApi_Reserve6)();
    void (*FwkApi_Reserve7)();
    void (*FwkApi_Reserve8)();
    void (*FwkApi_Reserve9)();
};
#undef FWKAPI_SLOT

// The number of members above, trace and reserve slots included; it has to change together with
// the list, or the assertion below fails.
inline constexpr std::size_t FWKAPI_SLOT_COUNT = 199;
// Stops the build when a slot is added or removed without changing the count, when padding
// appears, or when a slot's pointer differs in size from a plain function pointer.
static_assert(sizeof(TAG_API_T) == FWKAPI_SLOT_COUNT * sizeof(void (*)()), "one pointer per slot, no padding");

// The table an application calls through; KnxStack_Connect reads its value at the moment it
// connects run control.
extern const TAG_API_T* g_pApi;

bool_t FwkApi_Init(const TAG_API_T* pApiPtr);
// The function every trace and reserve slot holds; its void() type matches those slots, which is
// why they are declared as void (*)() and not through the macro.
void FwkApi_DummyCall();
