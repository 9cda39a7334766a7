/*
 * Converts frames in place between the link layer and the transport layer. KnxNl_OnUpFrame turns a
 * link data indication or confirmation into the network code for its destination type.
 * KnxNl_OnDownFrame turns any of the four network data requests into one link data request.
 * DestinationCodes reads the destination type from the control bytes and the destination address,
 * so one lookup serves both indications and confirmations.
 */
#include "KnxNl.h"

#include "FwkTrace.h"
#include "KnxMem.h"
#include "KnxMsg.h"

namespace {

// Network layer parameter of the system data: the hop count of outgoing frames in bits 6-4.
constexpr vmmref_t REF_ROUTING_COUNT = 0x23402;
constexpr std::uint8_t g_cnRoutingCountMask = 0x70;

constexpr std::uint8_t g_cnCtrl2GroupDest = 0x80;
constexpr std::uint8_t g_cnCtrl2EffMask = 0x0F;
constexpr std::uint8_t g_cnCtrl1Broadcast = 0x10;

// Network codes for a received (ind) or confirmed (con) frame, by destination type.
struct TAG_NL_UP_CODES {
    std::uint8_t nInd;
    std::uint8_t nCon;
};
constexpr TAG_NL_UP_CODES g_csIndividual{MC_N_DATA_INDIVIDUAL_IND, MC_N_DATA_INDIVIDUAL_CON};
constexpr TAG_NL_UP_CODES g_csGroup{MC_N_DATA_GROUP_IND, MC_N_DATA_GROUP_CON};
constexpr TAG_NL_UP_CODES g_csBroadcast{MC_N_DATA_BROADCAST_IND, MC_N_DATA_BROADCAST_CON};
constexpr TAG_NL_UP_CODES g_csSystemBroadcast{MC_N_DATA_SYSTEMBROADCAST_IND, MC_N_DATA_SYSTEMBROADCAST_CON};

// The checks run in this order. A clear 0x80 flag means individual. A set flag with a nonzero
// destination means group. Destination 0 is a broadcast when control byte 1 has 0x10 set, and
// otherwise a system broadcast.
const TAG_NL_UP_CODES& DestinationCodes(const std::uint8_t* pMsg)
{
    if ((pMsg[KNXMSG_POS_CTRL2] & g_cnCtrl2GroupDest) == 0) {
        return g_csIndividual;
    }
    if (pMsg[KNXMSG_POS_DST] != 0 || pMsg[KNXMSG_POS_DST + 1] != 0) {
        return g_csGroup;
    }
    return (pMsg[KNXMSG_POS_CTRL1] & g_cnCtrl1Broadcast) != 0 ? g_csBroadcast : g_csSystemBroadcast;
}

}  // namespace

bool_t KnxNl_OnUpFrame(std::uint8_t* pBufferUp)
{
    // Any nonzero low nibble in control byte 2 is refused before the service code is checked, and
    // the frame then keeps its link code.
    if ((pBufferUp[KNXMSG_POS_CTRL2] & g_cnCtrl2EffMask) != 0) {
        return KnxMsg_Reject(pBufferUp, "KnxNl_OnUpFrame: Unknown EFF type\n");
    }
    const std::uint8_t nCode = pBufferUp[KNXMSG_POS_CODE];
    if (nCode != MC_L_DATA_IND && nCode != MC_L_DATA_CON) {
        return KnxMsg_Reject(pBufferUp, "KnxNl_OnUpFrame: Unknown service code\n");
    }
    const TAG_NL_UP_CODES& sCodes = DestinationCodes(pBufferUp);
    pBufferUp[KNXMSG_POS_CODE] = nCode == MC_L_DATA_IND ? sCodes.nInd : sCodes.nCon;
    return true;
}

bool_t KnxNl_OnDownFrame(std::uint8_t* pBufferDn)
{
    switch (pBufferDn[KNXMSG_POS_CODE]) {
        case MC_N_DATA_INDIVIDUAL_REQ:
        case MC_N_DATA_SYSTEMBROADCAST_REQ:
        case MC_N_DATA_BROADCAST_REQ:
            break;
        case MC_N_DATA_GROUP_REQ:
            pBufferDn[KNXMSG_POS_CTRL2] |= g_cnCtrl2GroupDest;
            break;
        default:
            FwkTrace_Printf(stderr, "%s", "Error: Unknown service in KnxNl_Down\n");
            return false;
    }
    pBufferDn[KNXMSG_POS_CODE] = MC_L_DATA_REQ;
    // The hop count is ORed rather than assigned, so any of bits 6-4 already set in the request
    // stay set, and the group flag set above is kept.
    pBufferDn[KNXMSG_POS_CTRL2] |= KnxMem_GetByte(REF_ROUTING_COUNT) & g_cnRoutingCountMask;
    return true;
}
