#include "KnxPropEmi.h"

// Local device management is being built; until then requests are dropped unanswered.
bool_t KnxPropEmi_Init() { return true; }
void KnxPropEmi_OnPropertyReq(std::uint8_t* pBuffer) { pBuffer[0] = 0; }
bool_t KnxPropEmi_GetPropertyResInd(std::uint8_t*) { return false; }
