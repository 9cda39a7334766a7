#include "KnxTlg.h"

#include "FwkTrace.h"
#include "KnxMem.h"
#include "KnxMsg.h"
#include "KnxTbl.h"
#include "KnxTlc.h"

namespace {

constexpr std::uint8_t g_cnCtrl1Keep = 0x0D;  // priority and confirm bit
constexpr std::uint8_t g_cnCtrl2GroupDest = 0x80;
constexpr std::uint8_t g_cnTpciNumbered = 0x40;
constexpr std::uint8_t g_cnTpciSeqMask = 0x3C;

void Trace(const char* sText) { FwkTrace_Printf(stderr, "%s", sText); }
void Free(std::uint8_t* pMsg) { pMsg[KNXMSG_POS_LEN] = 0; }

std::uint16_t GetDestination(const std::uint8_t* pMsg)
{
    return static_cast<std::uint16_t>(pMsg[KNXMSG_POS_DST] << 8 | pMsg[KNXMSG_POS_DST + 1]);
}

void SetDestination(std::uint8_t* pMsg, std::uint16_t nDst)
{
    pMsg[KNXMSG_POS_DST] = static_cast<std::uint8_t>(nDst >> 8);
    pMsg[KNXMSG_POS_DST + 1] = static_cast<std::uint8_t>(nDst);
}

}  // namespace

bool_t KnxTlg_OnUpFrame(std::uint8_t* pBufferUp)
{
    if (!KnxTlc_CheckTelegramLength(pBufferUp)) {
        Free(pBufferUp);
        return false;
    }
    pBufferUp[KNXMSG_POS_CTRL1] &= g_cnCtrl1Keep;
    const std::uint8_t nCode = pBufferUp[KNXMSG_POS_CODE];
    if (nCode != MC_N_DATA_GROUP_IND && nCode != MC_N_DATA_GROUP_CON) {
        Trace("KnxTlg_OnUpFrame(): Unknown service\n");
        Free(pBufferUp);
        return false;
    }
    const std::uint8_t nTpci = pBufferUp[KNXMSG_POS_TPCI];
    if (nTpci >= g_cnTpciNumbered) {
        Trace("Error in TPDU group data\n");
        Free(pBufferUp);
        return false;
    }
    if ((nTpci & g_cnTpciSeqMask) != 0) {
        Trace("Error: Ill. seq. no. group data\n");
        Free(pBufferUp);
        return false;
    }
    // A group address outside the address table is not meant for this device.
    const std::uint16_t nConnNo = KnxTbl_GetConnNo(GetDestination(pBufferUp));
    if (nConnNo == 0) {
        Free(pBufferUp);
        return false;
    }
    pBufferUp[KNXMSG_POS_CODE] = nCode == MC_N_DATA_GROUP_IND ? MC_T_DATA_GROUP_IND : MC_T_DATA_GROUP_CON;
    SetDestination(pBufferUp, nConnNo);
    return true;
}

bool_t KnxTlg_OnDownFrame(std::uint8_t* pBufferDn)
{
    const std::uint8_t nCode = pBufferDn[KNXMSG_POS_CODE];
    if (nCode == MC_T_DATA_GROUP_REQ) {
        // The destination holds the connection number, the 1-based entry of the address table;
        // a number outside the table would send to whatever follows it.
        const std::uint16_t nConnNo = GetDestination(pBufferDn);
        std::uint16_t nGrAddr = 0;
        if (nConnNo == 0 || nConnNo > KnxTbl_GetAddrCount() ||
            !KnxMem_ReadUint16(REF_ADDR_TABLE + 2u * nConnNo, &nGrAddr)) {
            Trace("KnxTlg_OnDownFrame(): Ill. conn. no.\n");
            Free(pBufferDn);
            return false;
        }
        SetDestination(pBufferDn, nGrAddr);
    } else if (nCode != MC_T_DATA_GROUPADDR_REQ) {
        Trace("KnxTlg_OnDownFrame(): Ill. serv.\n");
        Free(pBufferDn);
        return false;
    }
    pBufferDn[KNXMSG_POS_CODE] = MC_N_DATA_GROUP_REQ;
    pBufferDn[KNXMSG_POS_CTRL2] = g_cnCtrl2GroupDest;
    return true;
}
