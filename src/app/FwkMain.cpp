#include "FwkMain.h"

#include "AppSummary.h"
#include "DpsvSock.h"
#include "FwkArgs.h"
#include "FwkMod.h"
#include "FwkTrace.h"
#include "KnxMem.h"
#include "KnxRfLl.h"
#include "KnxRun.h"
#include "KnxStack.h"
#include "KnxTesselAccess.h"
#include "PfiBoard.h"
#include "PfiIpSock.h"
#include "PfiNetlink.h"
#include "PfiNotify.h"
#include "PfiPwrMgm.h"
#include "PfiSignal.h"
#include "PfiVmm.h"

namespace {

TAG_FWK_MAIN_HOOKS m_sHooks{nullptr, nullptr};
bool_t m_bStartStatus = true;
bool m_bStartReported = false;

// The start summary and the service manager's READY=1 once the stick's open has ended, so
// both tell what the daemon now serves; KNXnet/IP is answered from the first pass on.
void ReportStart()
{
    const std::uint8_t nState = KnxStack_GetStartState();
    if (m_bStartReported || nState == KNXSTACK_STARTING || nState == KNXSTACK_NO_MEDIUM) {
        return;
    }
    m_bStartReported = true;
    if (nState == KNXSTACK_START_FAILED && m_bStartStatus) {
        FwkTrace_Printf(stderr, "%s", "Stack init failed\n");
    }
    AppSummary_Trace();
    PfiNotify_Ready();
}

// Stack passes in a row while the stack still has work: a request goes through its layers, one
// per pass, before the loop looks for input again, instead of one poll of the sockets per layer.
// The passes after the first read no socket; input waits for the next look, a few passes later.
constexpr int g_cnStackPassesInARow = 8;

bool_t RunStackPasses()
{
    bool_t bStatus = KnxStack_Process();
    for (int n = 1; n < g_cnStackPassesInARow && bStatus && !KnxStack_MayYield(); ++n) {
        PfiPwrMgm_ReadNoInput();
        bStatus = KnxStack_Process();
    }
    return bStatus;
}

bool_t Start(int argc, char** argv)
{
    // The cipher's set-up runs beside the start until the first image is decrypted; image
    // files are put on disk beside the main loop from the first (default) images on.
    PfiVmm_BeginInit();
    PfiVmm_StartWriter();
    FwkArgs_Init(argc, argv);
    bool_t bStatus = true;
    bStatus &= PfiCpu_Init();
    bStatus &= PfiClock_Init();
    bStatus &= PfiPorts_Init();
    bStatus &= FwkTrace_Init();
    FwkArgs_TraceUnknownKeys();
    PfiCpu_InitStackCheck();
    bStatus &= PfiCpu_CheckStack();
    bStatus &= FwkMod_Init();
    bStatus &= KnxStack_Init();
    return bStatus;
}

void RunMainLoop()
{
    bool_t bStatus = true;
    // Without a medium the daemon ends, after the fatal trace, as an orderly quit does.
    while (!PfiSignal_QuitRequested() && KnxStack_GetStartState() != KNXSTACK_NO_MEDIUM) {
        if (m_sHooks.pfnPass != nullptr) {
            m_sHooks.pfnPass();
        }
        // The SIGUSR1 restart writes memory, so it runs here rather than in the handler.
        if (PfiSignal_TakeRestartRequest()) {
            KnxRun_RestartDevice(0);
        }
        bStatus &= FwkMod_Process();
        bStatus &= RunStackPasses();
        ReportStart();
        bStatus &= PfiCpu_CheckStack();
        if (!bStatus) {
            FwkTrace_Printf(stderr, "%s", "FwkMain: Process failed > FW\n");
            FwkTrace_Printf(stderr, "%s", "SOFT FW RESET\n");
        }
        PfiClock_ResetWatchDogMain();
    }
}

void Shutdown()
{
    PfiNotify_Stopping();
    // An orderly quit keeps pending memory changes; otherwise the next start would run on the
    // images of the last write-back.
    KnxMem_FlushPending();
    if (!PfiVmm_StopWriter()) {
        FwkTrace_Printf(stderr, "%s", "Error: memory images not written at the end, changes may be lost\n");
    }
    PfiIpSock_CloseSockets();
    PfiNetlink_Close();
    DpsvSock_Close();
    KnxRfLl_Close();
    PfiKeyboard_Close();
    FwkTrace_Flush();
}

}  // namespace

int FwkMain_Start(int argc, char** argv)
{
    m_bStartStatus = Start(argc, argv);
    m_bStartReported = false;
    if (!m_bStartStatus) {
        FwkTrace_Printf(stderr, "%s", "Stack init failed\n");
    }
    ReportStart();
    if (m_sHooks.pfnStarted != nullptr) {
        m_sHooks.pfnStarted();
    }
    RunMainLoop();
    Shutdown();
    return KnxStack_GetStartState() == KNXSTACK_NO_MEDIUM ? KNX_EXIT_NO_USB_STICK : 0;
}

void FwkMain_SetHooksForTest(const TAG_FWK_MAIN_HOOKS& sHooks)
{
    m_sHooks = sHooks;
}
