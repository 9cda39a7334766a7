/*
 * Dispatches the run-control and property events of the built-in user application by event code.
 * Init passes the received API table to the framework. Resume sets the time until the next
 * suspend. The property read and function events go to the AppProp handlers. Every other known
 * event is either accepted with 0 or answered with CB_NOT_HANDLED, and unknown codes are traced as
 * errors.
 */
#include "App.h"

#include "AppProp.h"
#include "FwkApi.h"
#include "FwkTrace.h"
#include "KnxPropCore.h"

namespace {

constexpr std::uint8_t g_cnMaxStopType = 3;
constexpr std::uint32_t g_cnSuspendAfterResumeMs = 2000;

std::uint8_t OnRunInit(const TAG_CB_RUN_INIT_PAR* pInit)
{
    // Missing init data passes null to FwkApi_Init; a false result becomes 1, the failure answer.
    return FwkApi_Init(pInit != nullptr ? pInit->pApiPtr : nullptr) ? 0 : 1;
}

std::uint8_t OnRunStop(const std::uint8_t* pnStopType)
{
    // Stop types 0 to 3 pass silently, and any higher value is only traced; a stop is always
    // answered 0.
    if (pnStopType != nullptr && *pnStopType > g_cnMaxStopType) {
        FwkTrace_Printf(stderr, "%s", "Unknown stop event\n");
    }
    return 0;
}

std::uint8_t OnRunResume(const TAG_CB_RUN_PAR* pResume)
{
    // A missing parameter counts as reason 0 and is traced as unknown, like any value outside 1 to
    // 3.
    const std::uint8_t nReason = pResume != nullptr ? pResume->nResumeReason : 0;
    if (nReason < 1 || nReason > 3) {
        FwkTrace_Printf(stderr, "%s", "APP resumed by UNKNOWN reason\n");
    }
    // An application reaches the stack through the table it received with its init event.
    g_pApi->FwkPwrMgm_SetTimeToSuspendMs(g_cnSuspendAfterResumeMs);
    // Reason 2 is reported as not handled, but only after the suspend timer has been set.
    return nReason == 2 ? CB_NOT_HANDLED : 0;
}

std::uint8_t OnRunIrq(const std::uint8_t* pnIrq)
{
    FwkTrace_Printf(stderr, "%s", "APP: Unexpected IRQ");
    // A missing parameter prints 0 as the IRQ number.
    FwkTrace_Printf(stderr, "%u\n", pnIrq != nullptr ? *pnIrq : 0u);
    return CB_NOT_HANDLED;
}

}  // namespace

std::uint8_t App_Entry(std::uint16_t nCode, void* pData)
{
    switch (nCode) {
    case CB_RUN_INIT:
        return OnRunInit(static_cast<const TAG_CB_RUN_INIT_PAR*>(pData));
    case CB_RUN_MAIN:
    case CB_RUN_SAVE:
    case CB_RUN_SUSPEND:
    case CB_RUN_PRE_RESUME:
        return 0;
    case CB_RUN_STOP:
        return OnRunStop(static_cast<const std::uint8_t*>(pData));
    case CB_RUN_RESUME:
        return OnRunResume(static_cast<const TAG_CB_RUN_PAR*>(pData));
    case CB_RUN_IRQ:
        return OnRunIrq(static_cast<const std::uint8_t*>(pData));
    // Property value writes are not routed here; CB_PRP_VAL_WRITE is among the not-handled events
    // below.
    case CB_PRP_FNC_READ:
        return AppProp_PropFuncRead(static_cast<TAG_PROP_REQ*>(pData));
    case CB_PRP_FNC_CMD:
        return AppProp_PropFuncCmd(static_cast<TAG_PROP_REQ*>(pData));
    case CB_PRP_VAL_READ:
        return AppProp_PropValRead(static_cast<TAG_PROP_REQ*>(pData));
    case CB_KEY_CHANGED:
    case CB_AL_GO_UPD:
    case CB_MEM_MASTER_RESET:
    case CB_MEM_PARAM_RESET:
    case CB_MGM_GET_ADC_VALUE:
    case CB_MSG_USER_MSG:
    case CB_MSG_BUS_RESET:
    case CB_MSG_LL_SERV:
    case CB_PRP_VAL_WRITE:
    case CB_RUN_IS_IDLE:
    case CB_DIB_MFR:
    case CB_MGM_CON_UPD:
    case CB_TUN_CON_UPD:
    case CB_IP_STACK_IP_UPD:
    case CB_SYS_PAR_PROG:
    case CB_SYS_PAR_IND:
    case CB_SYS_PAR_DOA:
    case CB_SYS_PAR_LC:
        return CB_NOT_HANDLED;
    default:
        FwkTrace_Printf(stderr, "%s", "Error: unknown APP event\n");
        return CB_NOT_HANDLED;
    }
}
