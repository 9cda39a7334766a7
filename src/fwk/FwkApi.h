#pragma once

#include "FwkDefs.h"

#include <cstdint>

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

struct TAG_CB_RUN_PAR {
    std::uint8_t nResumeReason;
    std::uint32_t nSuspendedTimeMs;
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

// The application's entry: event code and data in, result out.
using AppEntry_t = std::uint8_t (*)(std::uint16_t nCode, void* pData);

// The stack operations offered to an application; filled in with the application slots.
struct TAG_API_T {
    void (*pfnReserved)();
};

extern const TAG_API_T* g_pApi;

bool_t FwkApi_Init(const TAG_API_T* pApiPtr);
void FwkApi_DummyCall();
