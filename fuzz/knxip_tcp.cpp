// The KNXnet/IP TCP receive streams: chunks as the connection threads receive them, cut into
// frames and served by the core and the device-management connection; answers taken as the
// sockets would. Each record is one chunk; flags bits 0-3: the connection (modulo 10), bit 7:
// the connection ends before the chunk.
#include "FuzzRecords.h"
#include "FuzzSupport.h"

#include "IpMsg.h"
#include "KnxIpBuf.h"
#include "KnxIpGen.h"
#include "KnxIpInt.h"
#include "KnxIpStrm.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* pData, std::size_t nSize)
{
    Fuzz_Start(false);
    KnxIpGen_Init();
    KnxIpStrm_Init();
    for (std::uint8_t n = 0; n < KNXIP_TCP_CONN_COUNT; ++n) {
        TAG_CONN_DATA sConn{{127, 0, 0, 1}, static_cast<std::uint16_t>(40000 + n), {127, 0, 0, 1}, KNXIP_PORT,
                            KNXIP_PROT_TCP, n, KNXIP_ADDR_UNICAST};
        KnxIpBuf_SetConnDataTcp(n, &sConn);
    }
    FuzzRecords records(pData, nSize);
    FuzzRecord sRecord{};
    std::uint8_t pIpMsg[IPMSG_SIZE];
    while (records.Next(&sRecord)) {
        const std::uint8_t nConnNo = static_cast<std::uint8_t>((sRecord.nFlags & 0x0F) % KNXIP_TCP_CONN_COUNT);
        if ((sRecord.nFlags & 0x80) != 0) {
            KnxIpBuf_OnDisconnectViaTcp(nConnNo);
            KnxIpStrm_Clear(nConnNo);
        }
        KnxIpStrm_AddData(nConnNo, sRecord.pData, static_cast<std::uint16_t>(sRecord.nSize > 0xFFFF ? 0xFFFF : sRecord.nSize));
        for (int nPass = 0; nPass < 6; ++nPass) {
            KnxIpGen_Process();
            KnxIpBuf_GetDownFrameViaUdp(pIpMsg);
            for (std::uint8_t n = 0; n < KNXIP_TCP_CONN_COUNT; ++n) {
                KnxIpBuf_GetDownFrameViaTcp(pIpMsg, n);
            }
        }
    }
    Fuzz_RestoreMemory();
    return 0;
}
