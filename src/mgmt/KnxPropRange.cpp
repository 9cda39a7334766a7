/*
 * Refuses writes of KNXnet/IP parameter values that the device could not use. KnxPropRange_Check
 * finds each row of g_cpRanges that matches the request's object and PID and runs its validator
 * over every element in turn. The first failure sets that row's return code; unmatched properties
 * and index 0 pass.
 */
#include "KnxPropRange.h"

#include "FwkTrace.h"
#include "KnxMem.h"
#include "KnxPropCore.h"

#include <cstdint>

namespace {

constexpr std::uint8_t OBJ_KNXNETIP = 7;
constexpr vmmref_t REF_IP_CAPABILITIES = 0x27345;
// The manual method needs no capability; BootP, DHCP and automatic addressing follow the
// capability bits 0 to 2.
constexpr std::uint8_t IP_METHOD_MANUAL = 0x01;

std::uint32_t GetBe32(const std::uint8_t* p)
{
    return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
           static_cast<std::uint32_t>(p[2]) << 8 | p[3];
}

bool IsIpAssignmentMethod(const std::uint8_t* p)
{
    std::uint8_t nCapabilities = 0;
    KnxMem_ReadByte(REF_IP_CAPABILITIES, &nCapabilities);
    // Manual is always allowed, and capability bits 0 to 2 move up to method bits 1 to 3:
    // capabilities 0x05 allow 0x0B. A zero method, or one with any other bit set, fails; when the
    // read leaves the byte at 0, only manual is allowed.
    const auto nAllowed = static_cast<std::uint8_t>(IP_METHOD_MANUAL | (nCapabilities & 0x07) << 1);
    return p[0] != 0 && (p[0] & ~nAllowed) == 0;
}

// 0.0.0.0 (none set) or a unicast address of classes A to C.
bool IsHostAddress(const std::uint8_t* p)
{
    const std::uint32_t n = GetBe32(p);
    return n == 0 || (p[0] != 0 && p[0] < 224);
}

// Ones from the top, then zeros only.
bool IsSubnetMask(const std::uint8_t* p)
{
    const std::uint32_t nInverted = ~GetBe32(p);
    return (nInverted & (nInverted + 1)) == 0;
}

bool IsMulticastAddress(const std::uint8_t* p) { return p[0] >= 224 && p[0] <= 239; }

// With a TTL of 0 no datagram would leave the device.
bool IsTtl(const std::uint8_t* p) { return p[0] != 0; }

struct Range {
    std::uint8_t nObjectIdx;
    std::uint8_t nPid;
    bool (*pfnValid)(const std::uint8_t* pElement);
    std::uint8_t nCode;
};

constexpr Range g_cpRanges[] = {
    {OBJ_KNXNETIP, 55, IsIpAssignmentMethod, PROP_RC_OUT_OF_RANGE},
    {OBJ_KNXNETIP, 60, IsHostAddress, PROP_RC_OUT_OF_RANGE},
    {OBJ_KNXNETIP, 61, IsSubnetMask, PROP_RC_OUT_OF_RANGE},
    {OBJ_KNXNETIP, 62, IsHostAddress, PROP_RC_OUT_OF_RANGE},
    {OBJ_KNXNETIP, 66, IsMulticastAddress, PROP_RC_OUT_OF_RANGE},
    {OBJ_KNXNETIP, 67, IsTtl, PROP_RC_BELOW_MIN},
};

}  // namespace

bool_t KnxPropRange_Check(TAG_PROP_REQ* pPropReq)
{
    if (pPropReq->nStartIdx == 0) {
        return true;
    }
    // The element size comes from the data type; an element reaching beyond the input data fails
    // like an invalid one.
    const std::uint8_t nSize = KnxPropCore_GetBytesOfType(pPropReq->nDataType);
    for (const Range& r : g_cpRanges) {
        if (r.nObjectIdx != pPropReq->nObjectIdx || r.nPid != pPropReq->nPropId) {
            continue;
        }
        for (std::uint8_t n = 0; n < pPropReq->nNoElem; ++n) {
            if (static_cast<unsigned>(n + 1) * nSize > pPropReq->nDataLengthIn ||
                !r.pfnValid(pPropReq->pElementsIn + n * nSize)) {
                FwkTrace_Printf(stderr, "Error: Prop. value out of range (object %u, PID %u)\n",
                                static_cast<unsigned>(pPropReq->nObjectIdx), static_cast<unsigned>(pPropReq->nPropId));
                pPropReq->nReturnCode = r.nCode;
                return false;
            }
        }
    }
    return true;
}
