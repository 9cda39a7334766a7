#include "KnxIpInt.h"

#include "FwkTrace.h"
#include "KnxIpDevMgm.h"

namespace {

// Last state reported: 0 not connected, 1 connected, 3 not reported yet.
std::uint8_t m_nLastKnxConnState = 3;

}  // namespace

bool_t KnxIpInt_Init()
{
    m_nLastKnxConnState = 3;
    return true;
}

bool_t KnxIpInt_Read(std::uint8_t* pBuffer) { return KnxIpDevMgm_Read(pBuffer); }

std::uint8_t KnxIpInt_Write(const std::uint8_t* pBuffer)
{
    switch (pBuffer[1]) {
    case 0x89:  // T_Data_Connected.ind
    case 0x94:  // T_Data_Individual.ind
    case 0xF0:  // M_Reset.ind
    case 0xF5:  // M_PropWrite.con
    case 0xF7:  // M_PropInfo.ind: the device-state report must reach the tool too
    case 0xFA:  // M_FuncPropCommand.con
    case 0xFB:  // M_PropRead.con
        return KnxIpDevMgm_Write(pBuffer);
    case 0x29:  // link-layer frames: never for a device-management client
    case 0x2B:
    case 0x2D:
    case 0x2E:
    case 0x2F:
        return 2;
    default:
        FwkTrace_Printf(stderr, "%s", "KnxIpInt_Write(): Unexpected service code\n");
        return 2;
    }
}

void KnxIpInt_SetKnxConnState(bool_t bConnected)
{
    const std::uint8_t nState = bConnected ? 1 : 0;
    if (nState == m_nLastKnxConnState) {
        return;
    }
    const bool bChange = m_nLastKnxConnState != 3;
    m_nLastKnxConnState = nState;
    // The report carries 1 when the KNX side lost its connection.
    if (bChange) {
        KnxIpDevMgm_SendKnxConnState(bConnected ? 0 : 1);
    }
}
