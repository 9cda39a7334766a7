#include "KnxRun.h"

#include "App.h"
#include "AppSys.h"
#include "FwkApi.h"
#include "FwkTm.h"
#include "FwkTrace.h"
#include "KnxAl.h"
#include "KnxMDis.h"
#include "KnxMem.h"
#include "PfiBoard.h"

namespace {

enum : std::uint8_t { RUN_STOPPED = 0, RUN_RUNNING = 1, RUN_START_PENDING = 2, RUN_HALTED = 3 };
enum : std::uint8_t { STOP_DEVICE_RESTART = 3 };
constexpr std::uint32_t g_cnSendBufferWaitMs = 1000;

std::uint8_t KnxRun_AppEntrySubstitute(std::uint16_t, void*) { return CB_NOT_HANDLED; }

std::uint8_t m_nRunStateApp1 = RUN_STOPPED;
std::uint32_t m_nStartTime = 0;
AppEntry_t m_pfnAppEntry = KnxRun_AppEntrySubstitute;
bool_t m_bSoftStartPending = false;
bool_t m_bWasSoftRestart = false;

}  // namespace

bool_t KnxRun_Init()
{
    m_bSoftStartPending = false;
    m_pfnAppEntry = KnxRun_AppEntrySubstitute;
    m_nRunStateApp1 = RUN_START_PENDING;
    AppSys_Entry(CB_RUN_INIT, nullptr);
    // Devices on one medium start their applications at different times.
    m_nStartTime = FwkTm_GetTimeMs() + 1700 + 5 * (255 - (KnxMem_GetIndAddr() & 0xFF));
    return true;
}

void KnxRun_Process()
{
    AppSys_Entry(CB_RUN_MAIN, nullptr);
    switch (m_nRunStateApp1) {
    case RUN_STOPPED:
    case RUN_HALTED:
        break;
    case RUN_RUNNING:
        if (m_pfnAppEntry(CB_RUN_MAIN, nullptr) == 1) {
            m_nRunStateApp1 = RUN_STOPPED;
        }
        break;
    case RUN_START_PENDING:
        if (FwkTm_IsExpiredMs(m_nStartTime)) {
            KnxRun_InitApplication();
        }
        break;
    default:
        FwkTrace_Printf(stderr, "%s", "Error: Illegal run state\n");
        m_nRunStateApp1 = RUN_STOPPED;
        break;
    }
}

std::uint8_t KnxRun_CallAppEntry(std::uint16_t nCode, void* pData)
{
    std::uint8_t nResult = CB_NOT_HANDLED;
    if (m_nRunStateApp1 == RUN_RUNNING || m_nRunStateApp1 == RUN_HALTED) {
        nResult = m_pfnAppEntry(nCode, pData);
    }
    return nResult == CB_NOT_HANDLED ? AppSys_Entry(nCode, pData) : nResult;
}

bool_t KnxRun_IsIdle()
{
    return KnxRun_CallAppEntry(CB_RUN_IS_IDLE, nullptr) == 0;
}

bool_t KnxRun_InitApplication()
{
    if (m_nRunStateApp1 == RUN_RUNNING) {
        FwkTrace_Printf(stderr, "%s", "KnxRun_InitRunConditions() Already running\n");
        return true;
    }
    m_pfnAppEntry = KnxRun_AppEntrySubstitute;
    m_nRunStateApp1 = RUN_STOPPED;
    if (!KnxAl_Init()) {
        FwkTrace_Printf(stderr, "%s", "KnxRun_InitApplication() AL init failed\n");
        return false;
    }
    TAG_CB_RUN_INIT_PAR sInit{g_pApi, 0};
    m_pfnAppEntry = App_Entry;
    if (m_pfnAppEntry(CB_RUN_INIT, &sInit) == 1) {
        FwkTrace_Printf(stderr, "%s", "Init user APP failed\n");
        m_pfnAppEntry = KnxRun_AppEntrySubstitute;
        return false;
    }
    AppSys_Entry(CB_RUN_INIT, &sInit);
    m_nRunStateApp1 = RUN_RUNNING;
    return true;
}

void KnxRun_SetKnxRunStateHalt(std::uint8_t nStopType)
{
    if (m_nRunStateApp1 == RUN_RUNNING) {
        m_pfnAppEntry(CB_RUN_STOP, &nStopType);
        m_pfnAppEntry = KnxRun_AppEntrySubstitute;
    }
    if (m_nRunStateApp1 != RUN_STOPPED || nStopType == STOP_DEVICE_RESTART) {
        AppSys_Entry(CB_RUN_STOP, &nStopType);
        m_nRunStateApp1 = RUN_STOPPED;
    }
    KnxAl_Close();
}

void KnxRun_RestartDevice(std::uint8_t nRestartType)
{
    KnxRun_SetKnxRunStateHalt(STOP_DEVICE_RESTART);
    KnxMem_Close();
    const std::uint32_t nStart = FwkTm_GetTimeMs();
    while (!KnxMDis_IsSendBufferFree() && FwkTm_GetDelayMs(nStart) < g_cnSendBufferWaitMs) {
    }
    if (nRestartType == 1) {
        FwkTrace_Printf(stderr, "%s", "SOFT FW RESET\n");
    }
    m_bSoftStartPending = true;
}

bool_t KnxRun_IsSoftStartPending() { return m_bSoftStartPending; }

std::uint8_t KnxRun_GetKnxRunState(std::uint8_t nObjectIdx)
{
    constexpr std::uint8_t g_cnAppObjectIdx = 4;
    constexpr std::uint8_t g_cnPeiObjectIdx = 5;
    if (nObjectIdx == g_cnAppObjectIdx) {
        return m_nRunStateApp1;
    }
    if (nObjectIdx != g_cnPeiObjectIdx) {
        FwkTrace_Printf(stderr, "%s", "KnxRun_GetKnxRunState() wrong nObjectIdx.\n");
    }
    return 0;
}
bool_t KnxRun_WasSoftRestart() { return m_bWasSoftRestart; }
