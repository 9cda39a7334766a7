// KNXnet/IP datagrams as the receive threads hand them over (header, HPAI, SRPs, DIB requests,
// connect, connection state and device-configuration frames), through the queue, the core
// services and the device-management connection, answers taken as the sockets would.
// Each record is one datagram; flags bit 0: to the multicast group, bits 4-7: hundreds of
// milliseconds that pass before it.
#include "FuzzRecords.h"
#include "FuzzSupport.h"

#include "IpMsg.h"
#include "KnxIpBuf.h"
#include "KnxIpGen.h"
#include "KnxIpInt.h"
#include "PfiTm.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* pData, std::size_t nSize)
{
    Fuzz_Start(false);
    KnxIpGen_Init();
    FuzzRecords records(pData, nSize);
    FuzzRecord sRecord{};
    std::uint8_t pIpMsg[IPMSG_SIZE];
    while (records.Next(&sRecord)) {
        PfiTm_AdvanceMsForTest(100u * (sRecord.nFlags >> 4));
        const bool bMulticast = (sRecord.nFlags & 1) != 0;
        TAG_CONN_DATA sConn{{127, 0, 0, 1}, 40000, {127, 0, 0, 1}, KNXIP_PORT, KNXIP_PROT_UDP, 0,
                            bMulticast ? KNXIP_ADDR_MULTICAST : KNXIP_ADDR_UNICAST};
        if (bMulticast) {
            sConn.pDstIpAddr[0] = 224;
            sConn.pDstIpAddr[1] = 0;
            sConn.pDstIpAddr[2] = 23;
            sConn.pDstIpAddr[3] = 12;
        }
        KnxIpBuf_OnUpFrameKNXnetIP(&sConn, sRecord.pData, static_cast<std::uint32_t>(sRecord.nSize));
        for (int nPass = 0; nPass < 4; ++nPass) {
            KnxIpGen_Process();
            KnxIpBuf_GetDownFrameViaUdp(pIpMsg);
        }
    }
    Fuzz_RestoreMemory();
    return 0;
}
