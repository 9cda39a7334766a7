#pragma once

#include "FwkDefs.h"
#include "FwkPwrMgm.h"

#include <cstdint>

// Run control: the life of the user and system application slots and event delivery.

// Events the stack delivers to the application slots (through KnxRun_CallAppEntry).
enum : std::uint16_t {
    CB_KEY_CHANGED = 0x0200,
    CB_AL_GO_UPD = 0x0700,
    CB_MEM_MASTER_RESET = 0x0F00,
    CB_MEM_PARAM_RESET = 0x0F01,
    CB_MGM_GET_ADC_VALUE = 0x1000,
    CB_MSG_USER_MSG = 0x1100,
    CB_MSG_BUS_RESET = 0x1101,
    CB_MSG_LL_SERV = 0x1102,
    CB_PRP_FNC_READ = 0x1600,
    CB_PRP_FNC_CMD = 0x1601,
    CB_PRP_VAL_READ = 0x1602,
    CB_PRP_VAL_WRITE = 0x1603,
    CB_RUN_INIT = 0x1900,
    CB_RUN_MAIN = 0x1901,
    CB_RUN_STOP = 0x1902,
    CB_RUN_SAVE = 0x1903,
    CB_RUN_SUSPEND = 0x1905,
    CB_RUN_PRE_RESUME = 0x1906,
    CB_RUN_RESUME = 0x1907,
    CB_RUN_IS_IDLE = 0x1908,
    CB_RUN_IRQ = 0x1909,
    CB_DIB_MFR = 0xE700,
    CB_MGM_CON_UPD = 0xE701,
    CB_TUN_CON_UPD = 0xE702,
    CB_IP_STACK_IP_UPD = 0xEA00,
    CB_SYS_PAR_PROG = 0xFF00,
    CB_SYS_PAR_IND = 0xFF01,
    CB_SYS_PAR_DOA = 0xFF02,
    CB_SYS_PAR_LC = 0xFF05,
};

// Result of an entry that did not handle the event: run control passes it on.
inline constexpr std::uint8_t CB_NOT_HANDLED = 0xFF;

struct TAG_API_T;

struct TAG_CB_RUN_INIT_PAR {
    const TAG_API_T* pApiPtr;
    std::uint16_t nAppId;
};

struct TAG_CB_KEY_PAR {
    std::uint8_t nKeyNo;
    std::uint8_t nKeyEv;
    std::uint8_t nKeyBdMask;
};

struct TAG_CB_ADC_PAR {
    std::uint8_t nPort;
    std::uint8_t nCount;
    std::uint16_t nValue;
};

// Run states of the user application.
enum : std::uint8_t { RUN_STOPPED = 0, RUN_RUNNING = 1, RUN_START_PENDING = 2, RUN_HALTED = 3 };
// Stop types passed with the stop event.
enum : std::uint8_t {
    STOP_BY_RUN_CONTROL = 0,
    STOP_RESTART_BY_RUN_CONTROL = 1,
    STOP_BY_LOAD_CONTROL = 2,
    STOP_DEVICE_RESTART = 3,
};
// Controls of the run-control property.
enum : std::uint8_t { RUN_CONTROL_NOP = 0, RUN_CONTROL_RESTART = 1, RUN_CONTROL_STOP = 2 };

// What run control needs of the layers above it, connected by the stack before KnxRun_Init.
// Unconnected, no application runs and no object counts as loaded.
struct TAG_KNX_RUN_HOOKS {
    // The user slot's built-in application and the system application.
    AppEntry_t pfnBuiltInApp;
    AppEntry_t pfnSystemApp;
    // The API table handed to the user application at its start.
    const TAG_API_T* pApi;
    // The whole stack's master reset.
    void (*pfnMasterReset)(bool_t bResetIndAddr);
    // Load control: all objects loaded (refreshing its answer), and its last answer.
    bool_t (*pfnCheckLoadStates)();
    bool_t (*pfnCheckLoadStatesFast)();
    // Group-object diagnostics holds the application while it runs.
    bool_t (*pfnIsInDiagnosticMode)();
};
void KnxRun_Connect(const TAG_KNX_RUN_HOOKS& sHooks);
// Through the connected hooks, for the stack core below management.
bool_t KnxRun_CheckLoadStates();
bool_t KnxRun_CheckLoadStatesFast();
void KnxRun_MasterReset(bool_t bResetIndAddr);

bool_t KnxRun_Init();
void KnxRun_Process();
// Delivers one event: the user application first, the system application when it answers 0xFF.
std::uint8_t KnxRun_CallAppEntry(std::uint16_t nCode, void* pData);
bool_t KnxRun_IsIdle();
bool_t KnxRun_InitApplication();
void KnxRun_SetKnxRunStateHalt(std::uint8_t nStopType);
// Run-control command for the application program (object index 4); other objects are ignored.
void KnxRun_SetKnxRunState(std::uint8_t nObjectIdx, std::uint8_t nControl);
// Halts the application, writes back memory and requests a soft start.
void KnxRun_RestartDevice(std::uint8_t nRestartType);
bool_t KnxRun_IsSoftStartPending();
// The run state of the application program (object index 4); 0 for index 5.
std::uint8_t KnxRun_GetKnxRunState(std::uint8_t nObjectIdx);
bool_t KnxRun_WasSoftRestart();
// The user application's entry named by the application header; the substitute and false when
// the header is missing or invalid.
bool_t KnxRun_GetAppEntry(AppEntry_t* ppfnEntry);
// The application number of the loaded application; 0 when it cannot be read.
std::uint16_t KnxRun_GetAppId();

// Tests put recording entries in place of the built-in user and system applications; null
// restores the connected ones.
void KnxRun_SetAppEntriesForTest(AppEntry_t pfnUser, AppEntry_t pfnSystem);
