// The object-server TCP streams: chunks as the main loop receives them, cut into
// frames, dispatched by the main loop on a small configuration, answers and indications taken
// as the send step would. Each record is one chunk; flags bit 0: the connection, bit 7: the
// connection starts anew before the chunk; bits 4-6: a group object whose value changed.
#include "FuzzRecords.h"
#include "FuzzSupport.h"

#include "IpTcpObjSrvConnector.h"
#include "KnxAl.h"
#include "KnxPrg.h"
#include "KnxTbl.h"
#include "ObjSrvConnEnum.h"
#include "ObjSrvConnProt.h"
#include "ObjSrvCore.h"

#include <cstring>

namespace {
TAG_OBJSRV_STREAM m_pStreams[2];
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* pData, std::size_t nSize)
{
    Fuzz_Start(true);
    KnxPrg_Init();
    KnxTbl_Init();
    KnxAl_Init();
    ObjSrv_Init();
    ObjSrvConnEnum_Init();
    for (TAG_OBJSRV_STREAM& sStream : m_pStreams) {
        IpTcpObjSrvConn_ResetStream(&sStream);
    }
    FuzzRecords records(pData, nSize);
    FuzzRecord sRecord{};
    std::uint8_t pOut[OBJSRV_MSG_SIZE];
    while (records.Next(&sRecord)) {
        const std::uint8_t nConnNo = sRecord.nFlags & 1;
        TAG_OBJSRV_STREAM& sStream = m_pStreams[nConnNo];
        if ((sRecord.nFlags & 0x80) != 0) {
            IpTcpObjSrvConn_ResetStream(&sStream);
            ObjSrvConnProt_DeleteIndicationFlags(nConnNo);
        }
        if (const std::uint8_t nObj = (sRecord.nFlags >> 4) & 7; nObj != 0) {
            KnxAl_SetUpdate(nObj, GO_UPD_CHANGED);
        }
        // As the main loop receives: at most the stream's free room at a time.
        std::size_t nDone = 0;
        do {
            const std::size_t nRoom = sizeof sStream.pData - sStream.nLength;
            const std::size_t nChunk = sRecord.nSize - nDone < nRoom ? sRecord.nSize - nDone : nRoom;
            if (nChunk == 0 && sRecord.nSize > 0) {
                break;
            }
            std::memcpy(sStream.pData + sStream.nLength, sRecord.pData + nDone, nChunk);
            IpTcpObjSrvConn_OnStreamData(&sStream, nChunk, nConnNo);
            nDone += nChunk;
            ObjSrv_ProcessWithoutSendForTest();
            ObjSrv_ReadResp(pOut, nConnNo);
            ObjSrv_ReadInd(pOut, 0);
            ObjSrv_ReadInd(pOut, 1);
        } while (nDone < sRecord.nSize);
    }
    Fuzz_RestoreMemory();
    return 0;
}
