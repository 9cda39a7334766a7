#pragma once

#include <cstdint>

struct TAG_PROP_REQ;

// The application's properties: the device description text (device object, PID 21) kept in
// the application's parameter memory, and a production-mode switch on some device-object
// properties. Results: 0 success, 0xFF not handled, anything else failure (code in the record).
std::uint8_t AppProp_PropValRead(TAG_PROP_REQ* pPropReq);
std::uint8_t AppProp_PropValWrite(TAG_PROP_REQ* pPropReq);
std::uint8_t AppProp_PropFuncCmd(TAG_PROP_REQ* pPropReq);
std::uint8_t AppProp_PropFuncRead(TAG_PROP_REQ* pPropReq);
