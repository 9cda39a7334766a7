// cEMI frames of a commissioning tool on the KNXnet/IP device-management connection: the
// host dispatcher's length checks and layout conversion, local device management (property
// services, M_Reset), the communication modes and, in transport-layer-local mode, the tool's
// transport frames through the management server, answers going back to the tool.
// Each input opens the connection first; each record is the cEMI part of one
// DEVICE_CONFIGURATION_REQUEST (sequence numbers kept by the harness). Flags bit 0: the tool
// leaves the device's frames unacknowledged (so repetitions and the disconnect run), bit 1: the
// frame carries a wrong sequence number; bits 4-7: hundreds of milliseconds that pass before it.
#include "FuzzRecords.h"
#include "FuzzSupport.h"

#include "FwkTm.h"
#include "IpMsg.h"
#include "KnxHDis.h"
#include "KnxIpBuf.h"
#include "KnxIpDevMgm.h"
#include "KnxIpInt.h"
#include "KnxMsg.h"
#include "KnxRfBuf.h"
#include "KnxTlc.h"
#include "PfiTm.h"

#include <algorithm>
#include <iterator>
#include <vector>

namespace {

using Frame = std::vector<std::uint8_t>;

constexpr std::uint8_t g_cpToolHpai[] = {8, 1, 127, 0, 0, 1, 0x9C, 0x40};

Frame KnxIp(std::uint16_t nService, const Frame& body)
{
    const std::size_t nTotal = 6 + body.size();
    // Sized once and filled in place: appending to a six-byte vector trips GCC's -Warray-bounds.
    Frame f(nTotal);
    const std::uint8_t pHeader[] = {6, 0x10, static_cast<std::uint8_t>(nService >> 8), static_cast<std::uint8_t>(nService),
                                    static_cast<std::uint8_t>(nTotal >> 8), static_cast<std::uint8_t>(nTotal)};
    std::copy(std::begin(pHeader), std::end(pHeader), f.begin());
    std::copy(body.begin(), body.end(), f.begin() + 6);
    return f;
}

void FromTool(const Frame& f)
{
    const TAG_CONN_DATA sConn{{127, 0, 0, 1}, 40000, {127, 0, 0, 1}, KNXIP_PORT, KNXIP_PROT_UDP, 0,
                              KNXIP_ADDR_UNICAST};
    KnxIpBuf_OnUpFrameKNXnetIP(&sConn, f.data(), static_cast<std::uint32_t>(f.size()));
}

class Tool {
public:
    void Connect()
    {
        Frame body(g_cpToolHpai, g_cpToolHpai + sizeof g_cpToolHpai);
        body.insert(body.end(), g_cpToolHpai, g_cpToolHpai + sizeof g_cpToolHpai);
        body.push_back(2);
        body.push_back(3);
        FromTool(KnxIp(0x0205, body));
        Passes(false);
    }
    void Send(const FuzzRecord& sRecord)
    {
        Frame body = {4, m_nChannel, static_cast<std::uint8_t>(m_nSeq + ((sRecord.nFlags & 2) != 0 ? 1 : 0)), 0};
        body.insert(body.end(), sRecord.pData, sRecord.pData + sRecord.nSize);
        FromTool(KnxIp(0x0310, body));
        ++m_nSeq;
        Passes((sRecord.nFlags & 1) != 0);
    }

private:
    // Main-loop passes until the stack has nothing left to do (at most 16); what the device
    // sends goes to the tool, which acknowledges its configuration requests unless told not to.
    void Passes(bool bSilent)
    {
        std::uint8_t pIpMsg[IPMSG_SIZE];
        for (int nPass = 0; nPass < 16; ++nPass) {
            FwkTm_UpdateCycle();
            KnxHDis_ProcessWithoutIpStack();
            KnxMsg_Process();
            if (KnxIpBuf_GetDownFrameViaUdp(pIpMsg)) {
                Answer(pIpMsg + IPMSG_POS_UDP_DATA, bSilent);
            } else if (nPass > 0 && KnxHDis_IsIdle() && KnxMsg_IsIdle()) {
                break;
            }
        }
    }
    void Answer(const std::uint8_t* pData, bool bSilent)
    {
        const std::uint16_t nService = static_cast<std::uint16_t>(pData[2] << 8 | pData[3]);
        if (nService == 0x0206) {
            m_nChannel = pData[6];
        } else if (nService == 0x0310 && !bSilent) {
            FromTool(KnxIp(0x0311, {4, pData[7], pData[8], 0}));
        }
    }

    std::uint8_t m_nChannel = 0;
    std::uint8_t m_nSeq = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* pData, std::size_t nSize)
{
    Fuzz_Start(true);
    // The layers a host frame passes through, without the RF link and without the sockets.
    Fuzz_StartStackLayers();
    KnxIpDevMgm_Init();
    KnxHDis_InitWithoutIpStack();
    Tool tool;
    tool.Connect();
    FuzzRecords records(pData, nSize);
    FuzzRecord sRecord{};
    while (records.Next(&sRecord)) {
        PfiTm_AdvanceMsForTest(100u * (sRecord.nFlags >> 4));
        tool.Send(sRecord);
    }
    Fuzz_RestoreMemory();
    return 0;
}
