#include "KnxPropFnc.h"

#include "KnxPropCore.h"

// The handlers are being built; until then every special property fails as missing.
namespace {

bool_t NotServed(TAG_PROP_REQ* pPropReq)
{
    pPropReq->nReturnCode = PROP_RC_NOT_EXIST;
    return false;
}

}  // namespace

bool_t KnxPropFnc_OnPropertyValueRead(TAG_PROP_REQ* pPropReq) { return NotServed(pPropReq); }
bool_t KnxPropFnc_OnPropertyValueWrite(TAG_PROP_REQ* pPropReq) { return NotServed(pPropReq); }
bool_t KnxPropFnc_OnPropertyFnctCmd(TAG_PROP_REQ* pPropReq) { return NotServed(pPropReq); }
bool_t KnxPropFnc_OnPropertyFnctRead(TAG_PROP_REQ* pPropReq) { return NotServed(pPropReq); }
bool_t KnxPropFnc_OnApplicationValueRead(TAG_PROP_REQ* pPropReq) { return NotServed(pPropReq); }
bool_t KnxPropFnc_OnApplicationValueWrite(TAG_PROP_REQ* pPropReq) { return NotServed(pPropReq); }
bool_t KnxPropFnc_OnApplicationFnctWrite(TAG_PROP_REQ* pPropReq) { return NotServed(pPropReq); }
bool_t KnxPropFnc_OnApplicationFnctRead(TAG_PROP_REQ* pPropReq) { return NotServed(pPropReq); }
