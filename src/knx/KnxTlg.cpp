/*
 * Converts group data frames between network and transport codes in both directions, using the
 * group address table. Upward, a frame that fails the length check is freed. A frame that is not
 * an unnumbered group indication or confirmation with clear sequence bits is rejected. A group
 * address missing from the table frees the frame; otherwise the address is replaced by its
 * connection number. Downward, a connection number is turned back into its group address, while a
 * request that already names a group address passes unchanged. Both kinds leave as a network group
 * request with the group-destination flag in the second control byte.
 */
#include "KnxTlg.h"

#include "KnxMem.h"
#include "KnxMsg.h"
#include "KnxTbl.h"
#include "KnxTlc.h"

namespace {

constexpr std::uint8_t g_cnCtrl1Keep = 0x0D;  // priority and confirm bit
constexpr std::uint8_t g_cnCtrl2GroupDest = 0x80;
constexpr std::uint8_t g_cnTpciNumbered = 0x40;
constexpr std::uint8_t g_cnTpciSeqMask = 0x3C;

}  // namespace

bool_t KnxTlg_OnUpFrame(std::uint8_t* pBufferUp)
{
    if (!KnxTlc_CheckTelegramLength(pBufferUp)) {
        KnxMsg_Free(pBufferUp);
        return false;
    }
    pBufferUp[KNXMSG_POS_CTRL1] &= g_cnCtrl1Keep;
    const std::uint8_t nCode = pBufferUp[KNXMSG_POS_CODE];
    if (nCode != MC_N_DATA_GROUP_IND && nCode != MC_N_DATA_GROUP_CON) {
        return KnxMsg_Reject(pBufferUp, "KnxTlg_OnUpFrame(): Unknown service\n");
    }
    const std::uint8_t nTpci = pBufferUp[KNXMSG_POS_TPCI];
    // Only TPCI values 0x00 to 0x3F get past this test. The next test also needs bits 2 to 5
    // clear, so 0x01 passes and 0x04 is rejected.
    if (nTpci >= g_cnTpciNumbered) {
        return KnxMsg_Reject(pBufferUp, "Error in TPDU group data\n");
    }
    if ((nTpci & g_cnTpciSeqMask) != 0) {
        return KnxMsg_Reject(pBufferUp, "Error: Ill. seq. no. group data\n");
    }
    // A group address outside the address table is not meant for this device.
    const std::uint16_t nConnNo = KnxTbl_GetConnNo(KnxMsg_GetAddr(pBufferUp, KNXMSG_POS_DST));
    if (nConnNo == 0) {
        KnxMsg_Free(pBufferUp);
        return false;
    }
    pBufferUp[KNXMSG_POS_CODE] = nCode == MC_N_DATA_GROUP_IND ? MC_T_DATA_GROUP_IND : MC_T_DATA_GROUP_CON;
    KnxMsg_SetAddr(pBufferUp, KNXMSG_POS_DST, nConnNo);
    return true;
}

bool_t KnxTlg_OnDownFrame(std::uint8_t* pBufferDn)
{
    const std::uint8_t nCode = pBufferDn[KNXMSG_POS_CODE];
    if (nCode == MC_T_DATA_GROUP_REQ) {
        // The destination holds the connection number, the 1-based entry of the address table;
        // a number outside the table would send to whatever follows it.
        const std::uint16_t nConnNo = KnxMsg_GetAddr(pBufferDn, KNXMSG_POS_DST);
        std::uint16_t nGrAddr = 0;
        // The table word for connection n is read at REF_ADDR_TABLE + 2n, so connection 3 reads
        // the word at REF_ADDR_TABLE + 6.
        if (nConnNo == 0 || nConnNo > KnxTbl_GetAddrCount() ||
            !KnxMem_ReadUint16(REF_ADDR_TABLE + 2u * nConnNo, &nGrAddr)) {
            return KnxMsg_Reject(pBufferDn, "KnxTlg_OnDownFrame(): Ill. conn. no.\n");
        }
        KnxMsg_SetAddr(pBufferDn, KNXMSG_POS_DST, nGrAddr);
    } else if (nCode != MC_T_DATA_GROUPADDR_REQ) {
        return KnxMsg_Reject(pBufferDn, "KnxTlg_OnDownFrame(): Ill. serv.\n");
    }
    pBufferDn[KNXMSG_POS_CODE] = MC_N_DATA_GROUP_REQ;
    pBufferDn[KNXMSG_POS_CTRL2] = g_cnCtrl2GroupDest;
    return true;
}
