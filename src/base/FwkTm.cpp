/*
 * Forwards time queries to the platform time base and adds wrap-around-safe deadline tests for the
 * 16-bit tick and the 32-bit millisecond and second counters. It also keeps main-loop cycle
 * statistics in three counters, which FwkTm_Init zeroes and each FwkTm_UpdateCycle call advances.
 */
#include "FwkTm.h"

#include "PfiTm.h"

namespace {

std::uint32_t m_nCycleStart = 0;
std::uint32_t m_nCycleTime = 0;
std::uint32_t m_nCycleCount = 0;

// A deadline is reached when now lies 0 to 2^31 - 1 units past it.
bool_t IsReached32(std::uint32_t nNow, std::uint32_t nTimeOut)
{
    // The signed view of the unsigned difference decides. Deadline 0xFFFFFFF0 and now 5 give 21,
    // so it is reached; the same values swapped give a negative number, so it is not yet reached.
    return static_cast<std::int32_t>(nNow - nTimeOut) >= 0;
}

}  // namespace

bool_t FwkTm_Init()
{
    m_nCycleStart = 0;
    m_nCycleTime = 0;
    m_nCycleCount = 0;
    return PfiTm_Init();
}

bool_t FwkTm_Suspend() { return PfiTm_Suspend(); }
bool_t FwkTm_Resume() { return PfiTm_Resume(); }

std::uint16_t FwkTm_GetTimeTicks() { return PfiTm_GetTimeTicks(); }

std::uint16_t FwkTm_GetDelayTicks(std::uint16_t nOldTime)
{
    return static_cast<std::uint16_t>(PfiTm_GetTimeTicks() - nOldTime);
}

bool_t FwkTm_IsExpiredTicks(std::uint16_t nTimeOut)
{
    // The distance to the deadline wraps to a large value once the deadline has passed. Deadline
    // 100 and now 200 give 65436, which is above 60000, so it is expired. A deadline more than
    // 60000 ticks ahead also reads as expired.
    return static_cast<std::uint16_t>(nTimeOut - PfiTm_GetTimeTicks()) > 60000;
}

void FwkTm_SleepTicks(std::uint16_t nDelay)
{
    const std::uint16_t nStart = PfiTm_GetTimeTicks();
    while (FwkTm_GetDelayTicks(nStart) < nDelay) {
    }
}

std::uint32_t FwkTm_GetTimeMs() { return PfiTm_GetTimeMs(); }
std::uint32_t FwkTm_GetDelayMs(std::uint32_t nOldTime) { return PfiTm_GetTimeMs() - nOldTime; }
bool_t FwkTm_IsExpiredMs(std::uint32_t nTimeOut) { return IsReached32(PfiTm_GetTimeMs(), nTimeOut); }
void FwkTm_SleepMs(std::uint32_t nDelay) { PfiTm_SleepMs(nDelay); }

std::uint32_t FwkTm_GetTimeSec() { return PfiTm_GetTimeSec(); }
std::uint32_t FwkTm_GetDelaySec(std::uint32_t nOldTime) { return PfiTm_GetTimeSec() - nOldTime; }
bool_t FwkTm_IsExpiredSec(std::uint32_t nTimeOut) { return IsReached32(PfiTm_GetTimeSec(), nTimeOut); }

std::uint32_t FwkTm_GetMsUntilMs(std::uint32_t nTimeOut)
{
    const std::uint32_t nNow = PfiTm_GetTimeMs();
    return IsReached32(nNow, nTimeOut) ? 0 : nTimeOut - nNow;
}

std::uint32_t FwkTm_GetMsUntilSec(std::uint32_t nTimeOut) { return PfiTm_GetMsUntilSec(nTimeOut); }

FwkTm_Pass::FwkTm_Pass() { PfiTm_BeginPass(); }
FwkTm_Pass::~FwkTm_Pass() { PfiTm_EndPass(); }
std::uint32_t FwkTm_ReadTimeMs() { return PfiTm_ReadTimeMs(); }

void FwkTm_UpdateCycle()
{
    const std::uint32_t nNow = PfiTm_GetTimeMs();
    // The first update after FwkTm_Init measures from counter value 0.
    m_nCycleTime = nNow - m_nCycleStart;
    m_nCycleStart = nNow;
    ++m_nCycleCount;
}

std::uint16_t FwkTm_GetCycleTimeMs() { return static_cast<std::uint16_t>(m_nCycleTime); }
std::uint16_t FwkTm_GetCycleCount() { return static_cast<std::uint16_t>(m_nCycleCount); }
