#include "KnxStack.h"

#include "FwkApi.h"
#include "FwkPwrMgm.h"
#include "FwkTm.h"
#include "FwkTrace.h"
#include "KnxAl.h"
#include "KnxHDis.h"
#include "KnxIpGen.h"
#include "KnxLc.h"
#include "KnxMDis.h"
#include "KnxMem.h"
#include "KnxMgm.h"
#include "KnxMsg.h"
#include "KnxPrg.h"
#include "KnxPropFnc.h"
#include "KnxRun.h"
#include "KnxRw.h"
#include "KnxTlc.h"
#include "PfiRun.h"

namespace {

bool_t HasWork() { return !KnxStack_MayYield(); }

}  // namespace

bool_t KnxStack_Init()
{
    FwkPwrMgm_RegisterWork({"the stack", HasWork, nullptr});
    FwkPwrMgm_SetIdleTest(KnxStack_IsIdle);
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
    return bStatus;
}

bool_t KnxStack_Process()
{
    if (KnxRun_IsSoftStartPending() && KnxStack_IsIdle()) {
        FwkTrace_Printf(stderr, "%s", "KnxStack_Process(): Soft Start KNX Stack\n");
        KnxStack_SoftStart();
        return true;
    }
    FwkTm_UpdateCycle();
    KnxPrg_Process();
    KnxRw_Process();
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
    return KnxMsg_IsIdle() && KnxAl_IsIdle() && KnxMgm_IsIdle() && KnxMDis_IsIdle() && KnxHDis_IsIdle() &&
           KnxRun_IsIdle() && !KnxIpGen_CheckPendingJobs();
}

}  // namespace

bool_t KnxStack_IsIdle() { return LayersIdle() && !KnxTlc_IsConnected(); }

// A requested restart is work for the next pass too: it runs as soon as the stack is idle.
bool_t KnxStack_MayYield() { return LayersIdle() && !KnxRun_IsSoftStartPending(); }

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
    bStatus &= KnxHDis_SetCommMode(0) == 0;
    bStatus &= KnxRun_Init();
    bStatus &= KnxHDis_Restart();
    return bStatus;
}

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
