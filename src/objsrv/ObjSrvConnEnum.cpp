/*
 * Keeps a table from transport connection numbers to object-server numbers, which Init fills as
 * the identity, and a round-robin counter over the connections. Init must run before lookups
 * return the mapping.
 */
#include "ObjSrvConnEnum.h"

#include "ObjSrvCore.h"

namespace {
std::uint8_t m_pConnectionNo[OBJSRV_CONN_COUNT];
std::uint8_t m_nNextConnNo = 0;
}  // namespace

bool_t ObjSrvConnEnum_Init()
{
    for (std::uint8_t i = 0; i < OBJSRV_CONN_COUNT; ++i) {
        m_pConnectionNo[i] = i;
    }
    m_nNextConnNo = 0;
    return true;
}

bool_t ObjSrvConnEnum_GetConnNoObjSrv(std::uint8_t nConnNo, std::uint8_t* pnConnNoObjSrv)
{
    if (nConnNo >= OBJSRV_CONN_COUNT) {
        return false;
    }
    *pnConnNoObjSrv = m_pConnectionNo[nConnNo];
    return true;
}

std::uint8_t ObjSrvConnEnum_GetNextConnNo()
{
    const std::uint8_t nConnNo = m_nNextConnNo;
    // Returns 0, 1 and so on, then wraps to 0 after the last connection.
    m_nNextConnNo = static_cast<std::uint8_t>((m_nNextConnNo + 1) % OBJSRV_CONN_COUNT);
    return nConnNo;
}
