#pragma once

#include <cstdint>

// Extended property services, addressed by object type and instance with 12-bit PIDs;
// answers in the management AL buffer. Main thread only.
void KnxPropExtBus_OnPropValueRead(std::uint8_t* pBuffer);
// Both A_PropertyExtValue_WriteCon and A_PropertyExtValue_WriteUnCon; only the first is answered.
void KnxPropExtBus_OnPropValueWrite(std::uint8_t* pBuffer);
void KnxPropExtBus_OnPropDescriptionRead(std::uint8_t* pBuffer);
void KnxPropExtBus_OnPropFunctionCmd(std::uint8_t* pBuffer);
void KnxPropExtBus_OnPropFunctionRead(std::uint8_t* pBuffer);
void KnxPropExtBus_OnPropValueInfoReport(std::uint8_t* pBuffer);
