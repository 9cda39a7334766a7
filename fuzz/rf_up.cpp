// An RF frame as the stick delivers it (cEMI L_Data.ind with the RF information), taken from
// the receive ring by the message dispatcher and carried up through the network, transport
// (group and connection-oriented), application and management layers, answers going down to
// the (closed) link. Each record is one frame (at most 77 bytes are kept); flags bits 4-7:
// hundreds of milliseconds that pass before it, so transport time-outs run too.
#include "FuzzRecords.h"
#include "FuzzSupport.h"

#include "FwkTm.h"
#include "KnxMsg.h"
#include "KnxRfBuf.h"
#include "KnxTlc.h"
#include "PfiTm.h"

#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* pData, std::size_t nSize)
{
    Fuzz_Start(true);
    // Memory is restored below when an input changed it.
    Fuzz_StartStackLayers();
    FuzzRecords records(pData, nSize);
    FuzzRecord sRecord{};
    while (records.Next(&sRecord)) {
        PfiTm_AdvanceMsForTest(100u * (sRecord.nFlags >> 4));
        const std::size_t nLength = sRecord.nSize < KNXMSG_LEN_MAX_RECEIVED ? sRecord.nSize : KNXMSG_LEN_MAX_RECEIVED;
        // As the link layer's receive handler fills a ring slot.
        if (KnxRfBuf_HaveFreeIn()) {
            std::uint8_t* pSlot = KnxRfBuf_GetInQEnd();
            std::memset(pSlot, 0, KNXMSG_SIZE);
            std::memcpy(pSlot + KNXMSG_POS_CODE, sRecord.pData, nLength);
            pSlot[KNXMSG_POS_LEN] = static_cast<std::uint8_t>(nLength);
            KnxRfBuf_IncInQueue();
        }
        for (int nPass = 0; nPass < 8; ++nPass) {
            FwkTm_UpdateCycle();
            KnxMsg_Process();
        }
    }
    Fuzz_RestoreMemory();
    return 0;
}
