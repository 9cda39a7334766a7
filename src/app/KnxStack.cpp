/*
 * Wires the stack's layers together through constant hook tables and drives them from the main
 * loop. KnxStack_Connect hands each table to its consumer once; KnxStack_Init then starts the
 * layers and records whether the medium's open is still running; each KnxStack_Process pass first
 * advances that open, then runs either a pending soft start or the layers' process steps. Two idle
 * tests share LayersIdle: KnxStack_IsIdle also needs no transport connection and gates soft start
 * and suspend, while KnxStack_MayYield also needs no pending soft start and tells power management
 * whether the loop may sleep.
 */
#include "KnxStack.h"

#include "App.h"
#include "AppSys.h"
#include "FwkApi.h"
#include "FwkLed.h"
#include "FwkPwrMgm.h"
#include "FwkTm.h"
#include "FwkTrace.h"
#include "IpStack.h"
#include "KnxAl.h"
#include "KnxGrObjDiag.h"
#include "KnxHDis.h"
#include "KnxIpGen.h"
#include "KnxLc.h"
#include "KnxMDis.h"
#include "KnxMem.h"
#include "KnxMgm.h"
#include "KnxMsg.h"
#include "KnxNl.h"
#include "KnxPrg.h"
#include "KnxProd.h"
#include "KnxPropCore.h"
#include "KnxPropFnc.h"
#include "KnxRfDiag.h"
#include "KnxRfLl.h"
#include "KnxRun.h"
#include "KnxRw.h"
#include "KnxTbl.h"
#include "KnxTblAdv.h"
#include "KnxTlc.h"
#include "KnxTlg.h"
#include "PfiRun.h"

namespace {

// Registered as the stack's work test: while it is true, PlanWait in power management plans no
// wait, so the loop runs the next pass at once.
bool_t HasWork() { return !KnxStack_MayYield(); }

// Positional initialisation: each function has to sit in the field of TAG_KNX_MSG_LAYERS meant for
// it, because a function of matching signature in the wrong field would compile just the same.
const TAG_KNX_MSG_LAYERS g_csMsgLayers = {
    KnxTlc_GetUpFrame,
    KnxMDis_Read,
    KnxHDis_ReadTllData,
    KnxNl_OnUpFrame,
    KnxTlg_OnUpFrame,
    KnxTlc_OnUpFrame,
    KnxAl_OnUpFrame,
    KnxMgm_OnUpFrame,
    KnxTlc_Init,
    KnxTlc_GetDownFrame,
    KnxTlc_IsWaiting,
    KnxMgm_GetDownFrame,
    KnxMgm_IsIdle,
    KnxAl_GetDownFrame,
    KnxMDis_Write,
    KnxMDis_IsSendBufferFree,
    KnxNl_OnDownFrame,
    KnxTlg_OnDownFrame,
    KnxHDis_WillAcceptFrame,
    KnxHDis_WriteTllData,
    KnxTlc_OnDownFrame,
    KnxMgm_OnDownFrame,
    KnxRun_CallAppEntry,
    KnxMem_GetIndAddr,
};

// The RF link layer's functions in the order of TAG_KNX_MEDIUM's fields, handed to the media
// dispatcher by KnxStack_Connect.
const TAG_KNX_MEDIUM g_csRfMedium = {
    KnxRfLl_Init,      KnxRfLl_BeginOpen,      KnxRfLl_FinishOpen,     KnxRfLl_IsOpening,
    KnxRfLl_Close,          KnxRfLl_SetRetransMode, KnxRfLl_Read,
    KnxRfLl_Write,     KnxRfLl_IsOpen,         KnxRfLl_IsIdle,         KnxRfLl_IsSendBufferFree,
    KnxRfLl_CheckBuffer, KnxRfDiag_WasTraffic, KnxRfDiag_WasError,
};

// The two lambdas turn memory's address changes into application events, CB_SYS_PAR_IND for the
// individual address and CB_SYS_PAR_DOA for the domain address, passing memory's own pointer on.
const TAG_KNX_MEM_HOOKS g_csMemHooks = {
    KnxRun_RestartDevice,
    KnxTbl_Init,
    KnxTblAdv_TablesOnUnload,
    [](std::uint16_t* pnIndAddr) { KnxRun_CallAppEntry(CB_SYS_PAR_IND, pnIndAddr); },
    [](std::uint8_t* pDomainAddr) { KnxRun_CallAppEntry(CB_SYS_PAR_DOA, pDomainAddr); },
    KnxProd_IsProdModeAccessible,
};

// The host dispatcher's answer to a mode change, as a property return code.
std::uint8_t SetCommMode(std::uint8_t nMode)
{
    const std::uint8_t nResult = KnxHDis_SetCommMode(nMode);
    if (nResult == 0) {
        return 0;
    }
    // Example: 0 passes through as success, HDIS_E_UNSUPPORTED becomes PROP_RC_OUT_OF_RANGE, and
    // any other non-zero code becomes PROP_RC_TEMP_NOT_WRITABLE.
    return nResult == HDIS_E_UNSUPPORTED ? PROP_RC_OUT_OF_RANGE : PROP_RC_TEMP_NOT_WRITABLE;
}

// SetCommMode stands here in place of KnxHDis_SetCommMode so the property functions receive
// property return codes.
const TAG_PROPFNC_HOST_HOOKS g_csHostHooks = {
    IpStack_GetCurrentIpAssignment, IpStack_GetDeviceIpAddr,     IpStack_GetSubnetMask,
    IpStack_GetGatewayIpAddr,       IpStack_GetDhcpServerIpAddr, IpStack_GetLinkState,
    SetCommMode,                    KnxHDis_GetCommMode,
};

// Suspend in power management calls the first hook before sleeping and the second after each wake,
// sleeping again while it answers FWK_SLEEP_AGAIN, then the third and finally the fourth; the
// fifth raises the reported time to suspend to the programming mode's time left.
const TAG_FWK_SUSPEND_HOOKS g_csSuspendHooks = {
    []() {
        // The applications hear of the suspend before the medium and the LEDs are suspended.
        KnxRun_CallAppEntry(CB_RUN_SUSPEND, nullptr);
        KnxMDis_Suspend();
        FwkLed_Suspend();
    },
    [](TAG_CB_RUN_PAR* pResume) { return KnxRun_CallAppEntry(CB_RUN_PRE_RESUME, &pResume->nResumeReason); },
    []() { KnxMDis_Resume(); },
    [](TAG_CB_RUN_PAR* pResume) { KnxRun_CallAppEntry(CB_RUN_RESUME, pResume); },
    KnxPrg_GetProgModeTimeoutMs,
};

// Guards KnxStack_Connect, so a second call hands nothing over again.
bool m_bConnected = false;
// Starts as STARTED; KnxStack_Init sets STARTING while the medium opens, and FinishMediumOpen
// moves it on.
std::uint8_t m_nStartState = KNXSTACK_STARTED;

// The medium's open, begun at the start or a soft start, ends on a later pass. The start is
// complete with the first one.
void FinishMediumOpen()
{
    const std::uint8_t nOpen = KnxMDis_FinishOpen();
    // NO_MEDIUM is taken in any state, even after a successful start, and the main loop ends on
    // it.
    if (nOpen == MDIS_OPEN_NO_MEDIUM) {
        m_nStartState = KNXSTACK_NO_MEDIUM;
        return;
    }
    // Only the outcome of the start's own open decides between STARTED and START_FAILED; opens
    // after the start, as after a soft start, leave the state alone, as does any other result.
    if (m_nStartState == KNXSTACK_STARTING && (nOpen == MDIS_OPEN_DONE || nOpen == MDIS_OPEN_FAILED)) {
        m_nStartState = nOpen == MDIS_OPEN_DONE ? KNXSTACK_STARTED : KNXSTACK_START_FAILED;
    }
}

}  // namespace

void KnxStack_Connect()
{
    if (m_bConnected) {
        return;
    }
    m_bConnected = true;
    KnxMem_Connect(g_csMemHooks);
    KnxMDis_Connect(g_csRfMedium);
    KnxMsg_Connect(g_csMsgLayers);
    KnxAl_ConnectSenderFilter(KnxGrObjDiag_CheckSenderFilter);
    // g_pApi's value at this moment is what run control receives here.
    KnxRun_Connect({App_Entry, AppSys_Entry, g_pApi, KnxStack_MasterReset, KnxLc_CheckLoadStates,
                    KnxLc_CheckLoadStatesFast, KnxGrObjDiag_IsInDiagnosticMode});
    KnxPropFnc_ConnectHost(g_csHostHooks);
    FwkPwrMgm_ConnectSuspend(g_csSuspendHooks);
}

bool_t KnxStack_Init()
{
    KnxStack_Connect();
    // A second registration under the same name replaces this one in FwkPwrMgm_RegisterWork
    // instead of taking another entry.
    FwkPwrMgm_RegisterWork({"the stack", HasWork, nullptr});
    // A suspend closes the medium, so it waits for an open under way rather than for its thread.
    FwkPwrMgm_SetIdleTest([]() -> bool_t { return KnxStack_IsIdle() && !KnxMDis_IsOpening(); });
    bool_t bStatus = true;
    bStatus &= KnxMem_Init();
    bStatus &= KnxPrg_Init();
    bStatus &= KnxLc_Init();
    bStatus &= KnxMgm_Init();
    bStatus &= KnxPropFnc_Init();
    bStatus &= KnxMsg_Init();
    bStatus &= KnxAl_Init();
    bStatus &= KnxTlc_Init();
    bStatus &= KnxMDis_Init();
    bStatus &= KnxHDis_Init();
    bStatus &= KnxRun_Init();
    // Sampled after every layer's init: a medium still opening keeps the start at STARTING until
    // FinishMediumOpen sees the outcome; otherwise the start counts as done.
    m_nStartState = KnxMDis_IsOpening() ? KNXSTACK_STARTING : KNXSTACK_STARTED;
    return bStatus;
}

std::uint8_t KnxStack_GetStartState() { return m_nStartState; }

bool_t KnxStack_Process()
{
    // Runs before the soft-start check, so an open ending on this pass is recorded even when the
    // pass then only soft-starts.
    FinishMediumOpen();
    // A soft start waits until the stack is fully idle, transport connection included, and the
    // pass then ends without the layer steps.
    if (KnxRun_IsSoftStartPending() && KnxStack_IsIdle()) {
        FwkTrace_Printf(stderr, "%s", "KnxStack_Process(): Soft Start KNX Stack\n");
        KnxStack_SoftStart();
        return true;
    }
    // Constructed here and destroyed at each return below, so whatever it does at scope end also
    // happens on the failed-buffer return.
    const FwkTm_Pass sPass;
    FwkTm_UpdateCycle();
    KnxPrg_Process();
    KnxRw_Process();
    // While a power fail is reported, no frames move through the message layers; the other steps
    // still run.
    if (PfiRun_GetPowerFail() == 0) {
        KnxMsg_Process();
    }
    KnxRun_Process();
    // The RF receive queue's consistency check is costly, so only every 256th pass.
    if ((FwkTm_GetCycleCount() & 0xFF) == 0 && !KnxMDis_CheckBuffer()) {
        return false;
    }
    KnxHDis_Process();
    return true;
}

namespace {

bool_t LayersIdle()
{
    // Shared by both idle tests; pending IP jobs count as work too.
    return KnxMsg_IsIdle() && KnxAl_IsIdle() && KnxMgm_IsIdle() && KnxMDis_IsIdle() && KnxHDis_IsIdle() &&
           KnxRun_IsIdle() && !KnxIpGen_CheckPendingJobs();
}

}  // namespace

bool_t KnxStack_IsIdle() { return LayersIdle() && !KnxTlc_IsConnected(); }

// A requested restart is work for the next pass too: it runs as soon as the stack is idle.
bool_t KnxStack_MayYield() { return LayersIdle() && !KnxRun_IsSoftStartPending(); }

// Programming mode is left first, and the application and memory layers are closed before the
// layers start again, in an order unlike KnxStack_Init's: transport and IP restart before memory.
// Each step runs even after a failure, and the result is true only if all succeed.
bool_t KnxStack_SoftStart()
{
    bool_t bStatus = true;
    KnxPrg_SetProgMode(false);
    bStatus &= KnxAl_Close();
    bStatus &= KnxMem_Close();
    bStatus &= KnxTlc_Init();
    bStatus &= KnxIpGen_Restart();
    bStatus &= KnxMem_Init();
    bStatus &= KnxMgm_Init();
    bStatus &= KnxPropFnc_Init();
    bStatus &= KnxMsg_Init();
    bStatus &= KnxLc_Init();
    bStatus &= KnxAl_Init();
    bStatus &= KnxMDis_Init();
    bStatus &= KnxHDis_SendResetInd();
    // Only a result of 0 from the host dispatcher counts as success for this step.
    bStatus &= KnxHDis_SetCommMode(0) == 0;
    bStatus &= KnxRun_Init();
    bStatus &= KnxHDis_Restart();
    return bStatus;
}

// Memory is reset in two halves around the application's CB_MEM_MASTER_RESET and load control's
// reset, then the checksum is set up; a failure there is only traced, as the function returns
// nothing.
void KnxStack_MasterReset(bool_t bResetIndAddr)
{
    FwkTrace_Printf(stderr, "%s", "KnxStack_MasterReset()\n");
    KnxMem_InitMasterReset(bResetIndAddr);
    KnxRun_CallAppEntry(CB_MEM_MASTER_RESET, nullptr);
    KnxLc_OnMasterReset();
    KnxMem_CompleteMasterReset(bResetIndAddr);
    if (!KnxMem_InitChecksum()) {
        FwkTrace_Printf(stderr, "%s", "KnxStack_MasterReset() init checksum failed!\n");
    }
}
