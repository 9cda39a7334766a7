#pragma once

#include "FwkDefs.h"

struct TAG_PROP_REQ;

// Special property handlers and function properties: selected by object index × 256 + PID,
// they connect the property model to load control, run control, programming mode, the
// addresses, the IP stack, RF diagnostics and power management. What no handler claims goes to
// the application slots. Main thread only.
// Clears secured-service-family octets an older image may carry: with no secure sessions they
// would refuse every device-management connection. True unless the clearing write fails.
bool_t KnxPropFnc_Init();

// What the IP parameter and cEMI server objects read of the KNXnet/IP side, connected by the
// stack. Unconnected, the addresses read 0, the link is down and the mode cannot change.
struct TAG_PROPFNC_HOST_HOOKS {
    std::uint8_t (*pfnGetCurrentIpAssignment)();
    void (*pfnGetDeviceIpAddr)(std::uint8_t* pAddr);
    void (*pfnGetSubnetMask)(std::uint8_t* pAddr);
    void (*pfnGetGatewayIpAddr)(std::uint8_t* pAddr);
    void (*pfnGetDhcpServerIpAddr)(std::uint8_t* pAddr);
    bool_t (*pfnGetLinkState)();
    // The communication mode: 0 when taken, else the property return code to answer.
    std::uint8_t (*pfnSetCommMode)(std::uint8_t nMode);
    std::uint8_t (*pfnGetCommMode)();
};
void KnxPropFnc_ConnectHost(const TAG_PROPFNC_HOST_HOOKS& sHooks);
bool_t KnxPropFnc_OnPropertyValueRead(TAG_PROP_REQ* pPropReq);
bool_t KnxPropFnc_OnPropertyValueWrite(TAG_PROP_REQ* pPropReq);
bool_t KnxPropFnc_OnPropertyFnctCmd(TAG_PROP_REQ* pPropReq);
bool_t KnxPropFnc_OnPropertyFnctRead(TAG_PROP_REQ* pPropReq);

// Fallback to the application events 0x1600-0x1603.
bool_t KnxPropFnc_OnApplicationValueRead(TAG_PROP_REQ* pPropReq);
bool_t KnxPropFnc_OnApplicationValueWrite(TAG_PROP_REQ* pPropReq);
bool_t KnxPropFnc_OnApplicationFnctWrite(TAG_PROP_REQ* pPropReq);
bool_t KnxPropFnc_OnApplicationFnctRead(TAG_PROP_REQ* pPropReq);
