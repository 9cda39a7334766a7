/*
 * Holds LED on and blink masks, reset by FwkLed_Init; setting a state writes the on mask to the
 * ports, and the state mask combines both.
 */
#include "FwkLed.h"

#include "PfiBoard.h"

namespace {
std::uint8_t m_nOnMask = 0;
std::uint8_t m_nBlinkMask = 0;
}  // namespace

bool_t FwkLed_Init()
{
    m_nOnMask = 0;
    m_nBlinkMask = 0;
    return true;
}

void FwkLed_Process() {}
void FwkLed_Suspend() {}

void FwkLed_SetState(std::uint8_t, std::uint8_t)
{
    PfiPorts_SetLedState(m_nOnMask);
}

std::uint8_t FwkLed_GetStateMask() { return m_nOnMask | m_nBlinkMask; }
