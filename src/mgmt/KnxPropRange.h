#pragma once

#include "FwkDefs.h"

struct TAG_PROP_REQ;

// Valid values of the writable properties that the device uses as settings (the KNXnet/IP
// parameters: assignment method, addresses, TTL). A write of elements (start index 1 on)
// outside them is refused before anything is stored, so no write leaves a value that a
// later start cannot use. Stateless; main thread only.

// True when every element of the write is valid, or the property has no range; otherwise
// false with the range code in the request (0xF6 below the minimum, 0xF8 out of range) and a
// trace.
bool_t KnxPropRange_Check(TAG_PROP_REQ* pPropReq);
