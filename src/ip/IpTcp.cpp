#include "IpTcp.h"

#include "FwkTrace.h"
#include "KnxIpBuf.h"
#include "PfiIpSock.h"

namespace {

// A close request names the connection it was made for (its serial, KnxIpBuf): one that
// ended before the request was carried out takes the request with it.
struct CloseReq {
    bool_t bSet;
    std::uint32_t nSerial;
};
CloseReq m_pCloseReq[KNXIP_TCP_CONN_COUNT];

}  // namespace

// Close requests survive a re-initialisation: a soft start asks for them and then starts
// the IP stack again before the main loop could carry them out.
bool_t IpTcp_Init() { return true; }

void IpTcp_ClearCloseReqs()
{
    for (auto& r : m_pCloseReq) {
        r = {};
    }
}

bool_t IpTcpKnxConn_IsConnNoValid(std::uint8_t nConnNo)
{
    if (nConnNo < KNXIP_TCP_CONN_COUNT) {
        return true;
    }
    FwkTrace_Printf(stderr, "%s", "IpTcpKnxConn_IsConnNoValid(): Invalid conn. no.\n");
    return false;
}

// A send goes out whole within a short wait or ends the connection, so a connected slot is
// always ready for the next frame.
bool_t IpTcpKnxConn_IsReadyToAcceptData(std::uint8_t nConnNo)
{
    return nConnNo < KNXIP_TCP_CONN_COUNT && PfiIpSock_GetTcpConnectionState(nConnNo);
}

// A request concerns the connection there now: a slot without one has nothing to close, and
// a client that connects to it later must not inherit the request.
void IpTcpKnxConn_SetCloseReq(std::uint8_t nConnNo)
{
    if (IpTcpKnxConn_IsConnNoValid(nConnNo) && PfiIpSock_GetTcpConnectionState(nConnNo)) {
        m_pCloseReq[nConnNo] = {true, KnxIpBuf_GetTcpConnSerial(nConnNo)};
    }
}

bool_t IpTcpKnxConn_TakeCloseReq(std::uint8_t nConnNo)
{
    if (nConnNo >= KNXIP_TCP_CONN_COUNT || !m_pCloseReq[nConnNo].bSet) {
        return false;
    }
    m_pCloseReq[nConnNo].bSet = false;
    return m_pCloseReq[nConnNo].nSerial == KnxIpBuf_GetTcpConnSerial(nConnNo);
}

bool_t IpTcpConn_IsEstablished(std::uint8_t nTcpConnType, std::uint8_t nTcpConnNo)
{
    if (nTcpConnType != 0) {
        FwkTrace_Printf(stderr, "%s", "IpTcpConn_IsEstablished: Illegal conn.\n");
        return false;
    }
    return nTcpConnNo < KNXIP_TCP_CONN_COUNT && PfiIpSock_GetTcpConnectionState(nTcpConnNo);
}

bool_t IpIp_GetConnState() { return PfiIpSock_GetOverallTcpConnectionState(); }
