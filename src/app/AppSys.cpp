/*
 * Dispatches the events of the system application slot, which runs the object server. Init sets up
 * the object server, its connection list and socket, and the main loop's idle bound, once only.
 * Each main-loop event lines up the suspend timer with the host's suspend request and then lets
 * the object server process. Key, ADC, property-write, user-message and system-parameter events go
 * to the programming, port, property, host and link layers. The rest are accepted with 0, and
 * unknown codes are traced.
 */
#include "AppSys.h"

#include "AppProp.h"
#include "DpsvSock.h"
#include "FwkApi.h"
#include "FwkArgs.h"
#include "FwkPwrMgm.h"
#include "FwkTrace.h"
#include "KnxHDis.h"
#include "KnxIpBuf.h"
#include "KnxPrg.h"
#include "KnxPropCore.h"
#include "KnxRfLl.h"
#include "ObjSrvConnEnum.h"
#include "ObjSrvCore.h"
#include "PfiBoard.h"

namespace {

// The longest an idle main loop sleeps. Registered time-outs (FwkPwrMgm_RegisterWork) wake it
// earlier, I/O threads, link changes and signals at once, so this only bounds how late a
// forgotten poll could run: once a minute, no more often than knxd wakes when idle.
constexpr std::uint32_t g_cnYieldTimeMs = 60000;
// All bits set stands for "never" in both suspend times.
constexpr std::uint32_t g_cnNever = 0xFFFFFFFF;
constexpr std::uint32_t g_cnSuspendSoonMs = 100;
constexpr std::uint8_t g_cnProgKey = 0;
constexpr std::uint8_t g_cnProgKeyEvent = 2;
constexpr std::uint8_t g_cnCommModeObjSrv = 0xF0;

bool m_bInitialised = false;

// The system slot is initialised once per process, by run control's direct call.
std::uint8_t OnRunInit(const void* pData)
{
    // Any call with data, and any call after the first, returns 0 without doing anything.
    if (pData != nullptr || m_bInitialised) {
        return 0;
    }
    m_bInitialised = true;
    bool_t bStatus = ObjSrv_Init();
    ObjSrvConnEnum_Init();
    // &= keeps both results, and DpsvSock_Init still runs after ObjSrv_Init has failed; either
    // failure answers 1.
    bStatus &= DpsvSock_Init();
    FwkPwrMgm_EnableYield(g_cnYieldTimeMs);
    // A "prog" argument starts the device in programming mode.
    if (FwkArgs_GetKey("prog") != nullptr) {
        KnxPrg_SetProgMode(true);
    }
    return bStatus ? 0 : 1;
}

std::uint8_t OnRunMain()
{
    // Without a suspend request, the suspend is pushed out to never on every pass.
    if (!KnxHDis_GetSuspendReq()) {
        FwkPwrMgm_SetTimeToSuspendMs(g_cnNever);
    } else if (FwkPwrMgm_GetTimeToSuspendMs() > g_cnSuspendSoonMs) {
        FwkPwrMgm_SetSuspendDurationMs(g_cnNever);
        FwkPwrMgm_SetTimeToSuspendMs(g_cnSuspendSoonMs);
    }
    // A failed object-server pass answers 1.
    return ObjSrv_Process() ? 0 : 1;
}

std::uint8_t OnKeyChanged(const TAG_CB_KEY_PAR* pKey)
{
    // Only event 2 on key 0 toggles programming mode; other keys and events are ignored but still
    // answered 0.
    if (pKey != nullptr && pKey->nKeyNo == g_cnProgKey && pKey->nKeyEv == g_cnProgKeyEvent) {
        KnxPrg_SetProgMode(!KnxPrg_IsProgMode());
    }
    return 0;
}

std::uint8_t OnAdcValue(TAG_CB_ADC_PAR* pAdc)
{
    if (pAdc == nullptr) {
        return 1;
    }
    // The value is written into the request itself; a failed read answers 1.
    return PfiPorts_GetAdcValue(pAdc->nPort, pAdc->nCount, &pAdc->nValue) ? 0 : 1;
}

}  // namespace

std::uint8_t AppSys_Entry(std::uint16_t nCode, void* pData)
{
    switch (nCode) {
    case CB_RUN_INIT:
        return OnRunInit(pData);
    case CB_RUN_MAIN:
        return OnRunMain();
    case CB_RUN_IS_IDLE:
        return ObjSrv_IsIdle() ? 0 : 1;
    case CB_KEY_CHANGED:
        return OnKeyChanged(static_cast<const TAG_CB_KEY_PAR*>(pData));
    case CB_MGM_GET_ADC_VALUE:
        return OnAdcValue(static_cast<TAG_CB_ADC_PAR*>(pData));
    case CB_PRP_FNC_READ:
    case CB_PRP_FNC_CMD:
    case CB_PRP_VAL_READ:
        // These answer 1 rather than CB_NOT_HANDLED.
        return 1;
    case CB_PRP_VAL_WRITE:
        return AppProp_PropValWrite(static_cast<TAG_PROP_REQ*>(pData));
    case CB_MSG_USER_MSG:
        // User messages reach the host only in the object-server mode.
        if (pData != nullptr && KnxHDis_GetCommMode() == g_cnCommModeObjSrv) {
            KnxHDis_WriteDpsv(static_cast<std::uint8_t*>(pData));
        }
        return 0;
    case CB_RUN_STOP:
    case CB_RUN_SUSPEND:
    case CB_RUN_PRE_RESUME:
    case CB_RUN_RESUME:
    case CB_RUN_SAVE:
    case CB_RUN_IRQ:
    case CB_AL_GO_UPD:
    case CB_MEM_MASTER_RESET:
    case CB_MEM_PARAM_RESET:
    case CB_MSG_BUS_RESET:
    case CB_MSG_LL_SERV:
    case CB_SYS_PAR_LC:
    case CB_MGM_CON_UPD:
    case CB_TUN_CON_UPD:
    case CB_IP_STACK_IP_UPD:
        return 0;
    case CB_SYS_PAR_PROG:
        // Missing data counts as programming mode off.
        ObjSrv_SetServerItemIndicationFlagProgMode(pData != nullptr && *static_cast<const bool_t*>(pData));
        return 0;
    case CB_SYS_PAR_IND:
        if (pData != nullptr) {
            // The indication flag is set even when no address came with the event.
            KnxRfLl_SetIndividualAddress(*static_cast<const std::uint16_t*>(pData));
        }
        ObjSrv_SetServerItemIndicationFlagIA();
        return 0;
    case CB_SYS_PAR_DOA:
        if (pData != nullptr) {
            KnxRfLl_SetDomainAddress(static_cast<const std::uint8_t*>(pData));
        }
        ObjSrv_SetServerItemIndicationFlagDoA();
        return 0;
    case CB_DIB_MFR:
        if (pData != nullptr) {
            auto* pFrame = static_cast<TAG_KNX_IP_BUF*>(pData);
            // The buffer and its length are filled in place in the caller's frame.
            ObjSrv_GetDibMfr(pFrame->pBuffer, &pFrame->nLength);
        }
        return 0;
    default:
        FwkTrace_Printf(stderr, "%s", "Error: unknown APP_SYS event\n");
        return CB_NOT_HANDLED;
    }
}
