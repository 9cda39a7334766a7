#pragma once

#include <cstdint>

// Property services addressed by object index (A_PropertyValue_Read/Write,
// A_PropertyDescription_Read, A_FunctionPropertyCommand, A_FunctionPropertyState_Read);
// answers in the management AL buffer. Main thread only.
void KnxPropBus_OnPropValueRead(std::uint8_t* pBuffer);
void KnxPropBus_OnPropValueWrite(std::uint8_t* pBuffer);
void KnxPropBus_OnPropDescriptionRead(std::uint8_t* pBuffer);
void KnxPropBus_OnPropFunctionCmd(std::uint8_t* pBuffer);
void KnxPropBus_OnPropFunctionRead(std::uint8_t* pBuffer);
