#include "KnxIpDevMgm.h"

#include "FwkTm.h"
#include "FwkTrace.h"
#include "KnxIpConn.h"
#include "KnxIpInt.h"

namespace {

TAG_CONNECTION m_sConn;

}  // namespace

bool_t KnxIpDevMgm_Init()
{
    m_sConn = {};
    return true;
}

TAG_CONNECTION* KnxIpDevMgm_OpenConn(const TAG_HPAI* pCtrlHpai, const TAG_HPAI* pDataHpai)
{
    if (m_sConn.bUsed) {
        return nullptr;
    }
    m_sConn = {};
    m_sConn.bUsed = true;
    // Channel 0 is the "no channel" of error responses, so it is never handed out.
    m_sConn.nChannelId = KnxIpConn_GetNewChannelId();
    if (m_sConn.nChannelId == 0) {
        m_sConn.nChannelId = KnxIpConn_GetNewChannelId();
    }
    m_sConn.sCtrlHpai = *pCtrlHpai;
    m_sConn.sDataHpai = *pDataHpai;
    m_sConn.nLastActivityMs = FwkTm_GetTimeMs();
    return &m_sConn;
}

void KnxIpDevMgm_CloseConn(TAG_CONNECTION* pConn)
{
    if (pConn != nullptr) {
        *pConn = {};
    }
}

bool_t KnxIpDevMgm_IsConnected() { return m_sConn.bUsed; }

bool_t KnxIpDevMgm_IsConnectedViaTcp(std::uint8_t nTcpConnNo)
{
    return m_sConn.bUsed && m_sConn.sCtrlHpai.nProtocol == KNXIP_HPAI_TCP && m_sConn.sCtrlHpai.nTcpConnNo == nTcpConnNo;
}

void KnxIpDevMgm_CloseConnViaTcp(std::uint8_t nTcpConnNo)
{
    if (KnxIpDevMgm_IsConnectedViaTcp(nTcpConnNo)) {
        m_sConn.bUsed = false;
    }
}

TAG_CONNECTION* KnxIpDevMgm_FindConn(std::uint8_t nChannelId)
{
    return m_sConn.bUsed && m_sConn.nChannelId == nChannelId ? &m_sConn : nullptr;
}

void KnxIpDevMgm_RetriggerTimer(TAG_CONNECTION* pConn)
{
    if (pConn != nullptr) {
        pConn->nLastActivityMs = FwkTm_GetTimeMs();
    }
}

void KnxIpDevMgm_OnUpFrame(TAG_KNX_IP_BUF*)
{
    FwkTrace_Printf(stderr, "%s", "KnxIpDevMgm_OnUpFrame(): Device management frames not served\n");
}

bool_t KnxIpDevMgm_GetDownFrame(TAG_KNX_IP_BUF*, std::uint8_t, std::uint8_t) { return false; }
bool_t KnxIpDevMgm_IsJobPending() { return false; }
