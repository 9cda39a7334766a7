#include "ObjSrvCore.h"

#include "FwkTrace.h"
#include "ObjSrvConnEnum.h"
#include "IpTcpObjSrvConnector.h"

#include <cstring>
#include <mutex>

namespace {

// Foreign fetches after which an answer nobody collects is discarded.
constexpr std::uint16_t g_cnMaxForeignPolls = 200;

struct OBJSRV_BUSY_RESP {
    std::uint8_t nMainService;
    std::uint8_t nSubService;
    std::uint8_t nStartIdHiByte;
    std::uint8_t nStartIdLoByte;
    bool_t bSendBusyResp;
};

// Guards the input buffer and the busy marks: written by the connection threads, taken by
// the main loop. The answer and indication buffers belong to the main loop alone.
std::mutex m_mutexIn;
OBJSRV_DATA m_pObjSrvInData{};
OBJSRV_BUSY_RESP m_pBusyResp[OBJSRV_CONN_COUNT]{};

OBJSRV_DATA m_pObjSrvOutResp{};
OBJSRV_DATA m_pObjSrvOutInd{};
std::uint16_t m_nForeignPolls = 0;
bool_t m_bObjSrvEnabled = true;

std::uint16_t TakeBusyResp(std::uint8_t* pBuffer, std::uint8_t nConnNo)
{
    std::lock_guard lock(m_mutexIn);
    OBJSRV_BUSY_RESP& sBusy = m_pBusyResp[nConnNo];
    if (!sBusy.bSendBusyResp) {
        return 0;
    }
    FwkTrace_Printf(stderr, "ObjSrv: Send busy response for connection: %u\n", static_cast<unsigned>(nConnNo));
    sBusy.bSendBusyResp = false;
    const std::uint8_t pAnswer[] = {sBusy.nMainService, static_cast<std::uint8_t>(sBusy.nSubService | 0x80),
                                    sBusy.nStartIdHiByte, sBusy.nStartIdLoByte, 0, 0, OBJSRV_ERR_BUSY};
    std::memcpy(pBuffer, pAnswer, sizeof pAnswer);
    return sizeof pAnswer;
}

}  // namespace

bool_t ObjSrv_Init()
{
    {
        std::lock_guard lock(m_mutexIn);
        m_pObjSrvInData = {};
        for (auto& sBusy : m_pBusyResp) {
            sBusy = {};
        }
    }
    m_pObjSrvOutResp = {};
    m_pObjSrvOutInd = {};
    m_nForeignPolls = 0;
    m_bObjSrvEnabled = true;
    return true;
}

bool_t ObjSrv_Process()
{
    if (!m_bObjSrvEnabled) {
        return true;
    }
    return IpTcpObjSrvConn_SendDownFrame(ObjSrvConnEnum_GetNextConnNo()) == 0;
}

bool_t ObjSrv_IsIdle()
{
    std::lock_guard lock(m_mutexIn);
    return m_pObjSrvInData.nLength == 0 && m_pObjSrvOutResp.nLength == 0 && m_pObjSrvOutInd.nLength == 0;
}

void ObjSrv_OnEnable() { m_bObjSrvEnabled = true; }
void ObjSrv_OnDisable() { m_bObjSrvEnabled = false; }

bool_t ObjSrv_Write(std::uint8_t* pBuffer, std::uint16_t nLength, std::uint8_t nConnNo)
{
    if (!m_bObjSrvEnabled || nConnNo >= OBJSRV_CONN_COUNT) {
        return false;
    }
    std::lock_guard lock(m_mutexIn);
    if (m_pObjSrvInData.nLength == 0) {
        const std::uint16_t nTaken = nLength < OBJSRV_MSG_SIZE ? nLength : OBJSRV_MSG_SIZE;
        std::memcpy(m_pObjSrvInData.pBuffer, pBuffer, nTaken);
        m_pObjSrvInData.nConnNo = nConnNo;
        m_pObjSrvInData.nLength = nTaken;
        pBuffer[0] = 0;
        return true;
    }
    OBJSRV_BUSY_RESP& sBusy = m_pBusyResp[nConnNo];
    sBusy.nMainService = nLength > 0 ? pBuffer[0] : 0;
    sBusy.nSubService = nLength > 1 ? pBuffer[1] : 0;
    sBusy.nStartIdHiByte = nLength > 2 ? pBuffer[2] : 0;
    sBusy.nStartIdLoByte = nLength > 3 ? pBuffer[3] : 0;
    sBusy.bSendBusyResp = true;
    FwkTrace_Printf(stderr, "%s", "ObjSrv_Write: Input buffer is full\n");
    return false;
}

std::uint16_t ObjSrv_ReadResp(std::uint8_t* pBuffer, std::uint8_t nConnNo)
{
    if (!m_bObjSrvEnabled || nConnNo >= OBJSRV_CONN_COUNT) {
        return 0;
    }
    if (m_pObjSrvOutResp.nLength != 0) {
        if (m_pObjSrvOutResp.nConnNo == nConnNo) {
            const std::uint16_t nLength = m_pObjSrvOutResp.nLength;
            std::memcpy(pBuffer, m_pObjSrvOutResp.pBuffer, nLength);
            m_pObjSrvOutResp.nLength = 0;
            m_nForeignPolls = 0;
            return nLength;
        }
        if (++m_nForeignPolls > g_cnMaxForeignPolls) {
            FwkTrace_Printf(stderr, "%s", "ObjSrv: Delete response buffer\n");
            m_nForeignPolls = 0;
            m_pObjSrvOutResp.nLength = 0;
        }
    }
    return TakeBusyResp(pBuffer, nConnNo);
}

std::uint16_t ObjSrv_ReadInd(std::uint8_t*, std::uint8_t)
{
    return 0;
}

bool_t ObjSrv_Api_DeleteIndicationFlags(std::uint8_t nConnNo)
{
    if (nConnNo >= OBJSRV_CONN_COUNT) {
        FwkTrace_Printf(stderr, "%s", "ObjSrv_Api_DeleteIndicationFlags(): Illegal conn. no.\n");
        return false;
    }
    return true;
}

bool_t ObjSrv_TakeInMessageForTest(OBJSRV_DATA* pMessage)
{
    std::lock_guard lock(m_mutexIn);
    if (m_pObjSrvInData.nLength == 0) {
        return false;
    }
    *pMessage = m_pObjSrvInData;
    m_pObjSrvInData.nLength = 0;
    return true;
}

void ObjSrv_PutRespForTest(const std::uint8_t* pBuffer, std::uint16_t nLength, std::uint8_t nConnNo)
{
    std::memcpy(m_pObjSrvOutResp.pBuffer, pBuffer, nLength);
    m_pObjSrvOutResp.nLength = nLength;
    m_pObjSrvOutResp.nConnNo = nConnNo;
}
