/*
 * Handles broadcast and system-broadcast management requests: reading and writing the individual
 * address and the domain address, and the serial-number searches carried by the system network
 * parameter read. Each request passes its own gates first: programming mode, a matching serial
 * number, or a service-control bit. Immediate answers are built in the management AL buffer and
 * finished by KnxMgm_CompleteRespRequ. Answers that must wait are built in the message layer's
 * delayed down buffer, finished by KnxMgmBc_CompleteRespRequ and queued with a delay; these are
 * the selective domain read and the searches. KnxMgmBc_Init stamps the start time that the
 * powered-up search measures against.
 */
#include "KnxMgmBc.h"

#include "FwkPwrMgm.h"
#include "FwkTm.h"
#include "FwkTrace.h"
#include "KnxMem.h"
#include "KnxMgm.h"
#include "KnxMsg.h"
#include "KnxPrg.h"

#include <cstring>

namespace {

// Full APCI values as KnxMgm_GetApci returns them; the two dispatchers below switch on these.
enum : std::uint16_t {
    APCI_IND_ADDR_WRITE = 0x0C0,
    APCI_IND_ADDR_READ = 0x100,
    APCI_IND_ADDR_RESPONSE = 0x140,
    APCI_SYS_NET_PARAM_READ = 0x1C8,
    APCI_SYS_NET_PARAM_RESPONSE = 0x1C9,
    APCI_SYS_NET_PARAM_WRITE = 0x1CA,
    APCI_DEVICE_DESC_RESPONSE = 0x340,
    APCI_NET_PARAM_READ = 0x3DA,
    APCI_IND_ADDR_SN_READ = 0x3DC,
    APCI_IND_ADDR_SN_RESPONSE = 0x3DD,
    APCI_IND_ADDR_SN_WRITE = 0x3DE,
    APCI_DOA_WRITE = 0x3E0,
    APCI_DOA_READ = 0x3E1,
    APCI_DOA_RESPONSE = 0x3E2,
    APCI_DOA_SELECTIVE_READ = 0x3E3,
    APCI_NET_PARAM_WRITE = 0x3E4,
    APCI_DOA_SN_READ = 0x3EC,
    APCI_DOA_SN_RESPONSE = 0x3ED,
    APCI_DOA_SN_WRITE = 0x3EE,
};

// APDU octet n of a message, where octet 0 is the TPCI octet; for example, Oct(2) is the first
// octet behind the APCI.
constexpr std::size_t Oct(std::size_t n) { return KNXMSG_POS_TPCI + n; }

// Bit of the stored service-control word that must be set before either individual-address write
// is accepted.
constexpr std::uint16_t g_cnServiceCtrlIaWrite = 0x0004;
constexpr std::uint16_t g_cnObjTypeRfMedium = 19;
constexpr std::uint16_t g_cnPidRfSuspend = 60;
constexpr std::uint16_t g_cnPidSerialNumber = 11;
constexpr std::uint32_t g_cnSelectiveDelayMs = 1000;
// A powered-up search is answered up to and including 239 seconds after KnxMgmBc_Init.
constexpr std::uint32_t g_cnPoweredUpWindowSec = 239;
constexpr std::uint8_t g_cnOperandProgMode = 1;
constexpr std::uint8_t g_cnOperandFactoryState = 2;
constexpr std::uint8_t g_cnOperandPoweredUp = 3;
// Operand values of the serial-number search; 255 is the wait factor that cancels a waiting
// answer.
constexpr std::uint8_t g_cnOperandIgnored = 239;
constexpr std::uint8_t g_cnCancelWait = 255;

// The seconds counter runs on wall-clock time: the time since start needs a stamp of its own.
std::uint32_t m_nStartSec = 0;

void Trace(const char* sText) { FwkTrace_Printf(stderr, "%s", sText); }

std::uint8_t* StartAlResponse(std::uint16_t nApci, std::uint8_t nL)
{
    return KnxMgm_StartResponse(KnxMgm_GetAlDownBuffer(), nApci, nL);
}

// An unreadable service-control word counts as disabled, so both individual-address writes are
// refused.
bool IsIndAddrWriteEnabled()
{
    std::uint16_t nServiceControl = 0;
    return KnxMem_ReadUint16(REF_SERVICE_CONTROL, &nServiceControl) && (nServiceControl & g_cnServiceCtrlIaWrite) != 0;
}

// Twelve-bit PID from octet 4 and the high nibble of octet 5. For example, octet 4 = 0x03 and
// octet 5 = 0xC0 give 3 × 16 + 12 = 60.
std::uint16_t GetPid(const std::uint8_t* pReq)
{
    return static_cast<std::uint16_t>(pReq[Oct(4)] * 16 + (pReq[Oct(5)] >> 4));
}

// 0 to 1000 ms from the tick counter.
std::uint32_t GetRandomDelayMs()
{
    // Ten tick bits give 0 to 1023; values above 1000 drop by 23, so 1001 becomes 978 and 1023
    // becomes 1000, keeping the result within 0 to 1000.
    std::uint32_t nDelay = FwkTm_GetTimeTicks() & 0x3FFu;
    return nDelay > 1000 ? nDelay - 23 : nDelay;
}

// With L = 3, the new address sits in APDU octets 2 and 3.
void OnIndAddrWrite(const std::uint8_t* pReq)
{
    if (!IsIndAddrWriteEnabled() || !KnxMgm_CheckApduLength(pReq, 3) || !KnxPrg_IsProgMode()) {
        return;
    }
    KnxMem_SetIndAddr(KnxMsg_GetAddr(pReq, Oct(2)));
}

void OnIndAddrRead(const std::uint8_t* pReq)
{
    if (!KnxMgm_CheckApduLength(pReq, 1) || !KnxPrg_IsProgMode()) {
        return;
    }
    // The response carries only the APCI; the requester takes the answering device's address from
    // the completed frame.
    StartAlResponse(APCI_IND_ADDR_RESPONSE, 1);
    KnxMgm_CompleteRespRequ(pReq);
}

void OnIndAddrSerialRead(const std::uint8_t* pReq)
{
    // L = 7 carries the serial number from octet 2; a device whose serial number differs stays
    // silent.
    if (!KnxMgm_CheckApduLength(pReq, 7) || !KnxMem_IsSerialNum(pReq + Oct(2))) {
        return;
    }
    std::uint8_t* pResp = StartAlResponse(APCI_IND_ADDR_SN_RESPONSE, 11);
    KnxMem_GetSerialNum(pResp + Oct(2));
    KnxMgm_CompleteRespRequ(pReq);
}

void OnIndAddrSerialWrite(const std::uint8_t* pReq)
{
    // Unlike the plain write, this variant needs no programming mode: the serial number in octets
    // 2 onward selects the device, and the new address follows in octets 8 and 9.
    if (!IsIndAddrWriteEnabled() || !KnxMgm_CheckApduLength(pReq, 13) || !KnxMem_IsSerialNum(pReq + Oct(2))) {
        return;
    }
    KnxMem_SetIndAddr(KnxMsg_GetAddr(pReq, Oct(8)));
}

void OnDomainAddrRead(const std::uint8_t* pReq)
{
    if (!KnxMgm_CheckApduLength(pReq, 1) || !KnxPrg_IsProgMode()) {
        return;
    }
    // The stored domain address is read straight into the response behind the APCI.
    std::uint8_t* pResp = StartAlResponse(APCI_DOA_RESPONSE, 7);
    if (!KnxMem_GetDomainAddr(pResp + Oct(2))) {
        KnxMsg_Free(pResp);
        return;
    }
    KnxMgm_CompleteRespRequ(pReq);
}

void OnDomainAddrWrite(const std::uint8_t* pReq)
{
    if (!KnxMgm_CheckApduLength(pReq, 7) || !KnxPrg_IsProgMode()) {
        return;
    }
    KnxMem_SetDomainAddr(pReq + Oct(2));
}

// Range request: L = 15, a type octet, the start domain address from octet 3 and the stop domain
// address from octet 9. The answer waits 1000 ms in the delayed buffer and is sent as a system
// broadcast.
void OnDomainAddrSelectiveRead(const std::uint8_t* pReq)
{
    if (pReq[KNXMSG_POS_L] != 15) {
        Trace("KnxMgmBc_OnDomainAddrSelectiveRead(): APDUlen not 15\n");
        return;
    }
    if (pReq[Oct(2)] != 1) {
        Trace("KnxMgmBc_OnDomainAddrSelectiveRead() no type1\n");
        return;
    }
    std::uint8_t pDomain[KNX_DOMAIN_ADDR_SIZE] = {};
    if (!KnxMem_GetDomainAddr(pDomain)) {
        return;
    }
    // Byte-wise comparison of big-endian numbers is their numeric comparison.
    if (std::memcmp(pDomain, pReq + Oct(3), sizeof pDomain) < 0) {
        Trace("KnxMgmBc_OnDomainAddrSelectiveRead() DA < start\n");
        return;
    }
    if (std::memcmp(pDomain, pReq + Oct(9), sizeof pDomain) > 0) {
        Trace("KnxMgmBc_OnDomainAddrSelectiveRead() DA > stop\n");
        return;
    }
    // Without a free delayed buffer, the request is dropped rather than answered at once.
    std::uint8_t* pResp = KnxMsg_GetDelayedDnBufferFree();
    if (pResp == nullptr) {
        Trace("KnxMgmBc_OnDomainAddrSelectiveRead() No buffer\n");
        return;
    }
    KnxMgm_StartResponse(pResp, APCI_DOA_RESPONSE, 7);
    std::memcpy(pResp + Oct(2), pDomain, sizeof pDomain);
    KnxMgmBc_CompleteRespRequ(pReq, pResp);
    KnxMsg_WriteDelayedDnMsg(pResp, g_cnSelectiveDelayMs);
}

void OnDomainAddrSerialRead(const std::uint8_t* pReq)
{
    if (!KnxMgm_CheckApduLength(pReq, 7) || !KnxMem_IsSerialNum(pReq + Oct(2))) {
        return;
    }
    // L = 13: the serial number from octet 2, then the domain address from octet 8.
    std::uint8_t* pResp = StartAlResponse(APCI_DOA_SN_RESPONSE, 13);
    KnxMem_GetSerialNum(pResp + Oct(2));
    if (!KnxMem_GetDomainAddr(pResp + Oct(8))) {
        KnxMsg_Free(pResp);
        return;
    }
    KnxMgm_CompleteRespRequ(pReq);
}

void OnDomainAddrSerialWrite(const std::uint8_t* pReq)
{
    // Selected by serial number alone, like the serial-number address write; no programming mode
    // is needed.
    if (!KnxMgm_CheckApduLength(pReq, 13) || !KnxMem_IsSerialNum(pReq + Oct(2))) {
        return;
    }
    KnxMem_SetDomainAddr(pReq + Oct(8));
}

void OnSystemNetworkParameterWrite(const std::uint8_t* pReq)
{
    // The value sits in octet 6; a shorter request has none.
    if (pReq[KNXMSG_POS_L] < 6) {
        Trace("Error: Invalid length of APDU\n");
        return;
    }
    if (pReq[Oct(2)] != 0) {
        Trace("KnxMgmBc_OnSystemNetworkParameterWrite() wrong obj type hi\n");
        return;
    }
    // Only the RF medium object (type 0, 19) with the RF-suspend PID is accepted.
    if (pReq[Oct(3)] != g_cnObjTypeRfMedium) {
        Trace("KnxMgmBc_OnSystemNetworkParameterWrite() wrong obj type lo\n");
        return;
    }
    const std::uint16_t nPid = GetPid(pReq);
    if (nPid != g_cnPidRfSuspend) {
        FwkTrace_Printf(stderr, "KnxMgmBc_OnSystemNetworkParameterWrite() wrong PID%u\n", static_cast<unsigned>(nPid));
        return;
    }
    const std::uint8_t nValue = pReq[Oct(6)];
    // The value counts seconds: 30 gives 30000 ms, and 255 passes the all-ones value.
    FwkPwrMgm_SetTimeToSuspendMsByProp(nValue == 255 ? 0xFFFFFFFFu : nValue * 1000u);
}

// The answer to a serial-number search, built in the delayed buffer: octets 2 to 1 + nCopy
// of the request, then the serial number.
void QueueSerialAnswer(const std::uint8_t* pReq, std::uint8_t* pResp, std::uint8_t nCopy, std::uint32_t nDelayMs)
{
    // L counts the APCI octet, the echoed octets and the serial number, so nCopy 5 gives 6 +
    // KNX_SERIAL_NO_SIZE.
    const auto nL = static_cast<std::uint8_t>(1 + nCopy + KNX_SERIAL_NO_SIZE);
    KnxMgm_StartResponse(pResp, APCI_SYS_NET_PARAM_RESPONSE, nL);
    // Echoing the request's object type, PID and operand octets lets the tool match the answer to
    // its search.
    std::memcpy(pResp + Oct(2), pReq + Oct(2), nCopy);
    KnxMem_GetSerialNum(pResp + Oct(2 + nCopy));
    // Completing as a system broadcast sets source and destination to 0 and copies the request's
    // medium tag.
    KnxMgmBc_CompleteRespRequ(pReq, pResp);
    KnxMsg_WriteDelayedDnMsg(pResp, nDelayMs);
}

// Operand 1: only a device in programming mode answers, after 0 to 1000 ms, with octets 2 to 6
// echoed.
void ReadSerialByProgMode(const std::uint8_t* pReq)
{
    if (!KnxMgm_CheckApduLength(pReq, 6) || !KnxPrg_IsProgMode()) {
        return;
    }
    std::uint8_t* pResp = KnxMsg_GetDelayedDnBufferFree();
    if (pResp == nullptr) {
        Trace("KnxMgmBc_ReadSerialByPrgMode() No buffer\n");
        return;
    }
    QueueSerialAnswer(pReq, pResp, 5, GetRandomDelayMs());
}

// Operands 2 and 3: answered after r × the request's wait factor when bCondition holds; a
// repeated search with the wait factor 255 cancels the waiting answer.
void ReadSerialDelayed(const std::uint8_t* pReq, bool bCondition, const char* sNoBuffer, const char* sNoUsedBuffer)
{
    // The search carries its wait factor in octet 7, hence L = 7; for example, r = 400 ms and
    // factor 3 give a 1200 ms delay.
    if (!KnxMgm_CheckApduLength(pReq, 7)) {
        return;
    }
    std::uint8_t* pResp = KnxMsg_GetDelayedDnBufferFree();
    if (pResp != nullptr) {
        if (bCondition) {
            QueueSerialAnswer(pReq, pResp, 6, GetRandomDelayMs() * pReq[Oct(7)]);
        }
        return;
    }
    // When no buffer is free, an answer is already waiting; only it can be cancelled.
    const std::uint8_t* pWaiting = KnxMsg_GetDelayedDnBufferUsed();
    if (pWaiting == nullptr) {
        Trace(sNoUsedBuffer);
        return;
    }
    // The waiting answer matches when it is a serial-number answer whose echoed octets 2 to 6
    // equal the new request's.
    const bool bSameSearch = KnxMgm_GetApci(pWaiting) == APCI_SYS_NET_PARAM_RESPONSE &&
                             std::memcmp(pWaiting + Oct(2), pReq + Oct(2), 5) == 0;
    if (bSameSearch && pReq[Oct(7)] == g_cnCancelWait) {
        KnxMsg_CancelDelayedDnMsg();
        return;
    }
    Trace(sNoBuffer);
}

// Factory state means individual address 0xFFFF and a domain address of all 0xFF octets; an
// unreadable domain address counts as not factory.
bool IsFactoryState()
{
    if (KnxMem_GetIndAddr() != 0xFFFF) {
        return false;
    }
    std::uint8_t pDomain[KNX_DOMAIN_ADDR_SIZE] = {};
    if (!KnxMem_GetDomainAddr(pDomain)) {
        return false;
    }
    for (std::uint8_t n : pDomain) {
        if (n != 0xFF) {
            return false;
        }
    }
    return true;
}

void OnSystemNetworkParameterRead(const std::uint8_t* pReq)
{
    // The operand sits in octet 6, so L must be at least 6.
    if (pReq[KNXMSG_POS_L] < 6) {
        Trace("Error: Invalid length of APDU\n");
        return;
    }
    // Only object type 0 with the serial-number PID is searched.
    if (pReq[Oct(2)] != 0) {
        Trace("KnxMgmBc_OnSystemNetworkParameterRead() wrong obj type hi\n");
        return;
    }
    if (pReq[Oct(3)] != 0) {
        Trace("KnxMgmBc_OnSystemNetworkParameterRead() wrong obj type lo\n");
        return;
    }
    const std::uint16_t nPid = GetPid(pReq);
    if (nPid != g_cnPidSerialNumber) {
        FwkTrace_Printf(stderr, "KnxMgmBc_OnSystemNetworkParameterRead() wrong PID%u\n", static_cast<unsigned>(nPid));
        return;
    }
    const std::uint8_t nOperand = pReq[Oct(6)];
    switch (nOperand) {
    case g_cnOperandProgMode:
        ReadSerialByProgMode(pReq);
        break;
    case g_cnOperandFactoryState:
        ReadSerialDelayed(pReq, IsFactoryState(), "KnxMgmBc_ReadSerialByExFacState() No buffer\n",
                          "KnxMgmBc_ReadSerialByExFacState() No used buffer\n");
        break;
    case g_cnOperandPoweredUp:
        // Elapsed whole seconds since KnxMgmBc_Init, compared against the 239-second window.
        ReadSerialDelayed(pReq, FwkTm_GetDelaySec(m_nStartSec) <= g_cnPoweredUpWindowSec,
                          "KnxMgmBc_ReadSerialByPoweredUp() No buffer\n",
                          "KnxMgmBc_ReadSerialByPoweredUp() No used buffer\n");
        break;
    case g_cnOperandIgnored:
        break;
    default:
        FwkTrace_Printf(stderr, "KnxMgmBc_OnSystemNetworkParameterRead() unknown operand %u\n",
                        static_cast<unsigned>(nOperand));
        break;
    }
}

}  // namespace

// Must run at start: the powered-up search counts from this stamp.
void KnxMgmBc_Init() { m_nStartSec = FwkTm_GetTimeSec(); }

void KnxMgmBc_OnBroadcastInd(std::uint8_t* pBuffer)
{
    // Responses from other devices, and network parameter reads, are ignored without a trace.
    switch (KnxMgm_GetApci(pBuffer)) {
    case APCI_IND_ADDR_WRITE: OnIndAddrWrite(pBuffer); break;
    case APCI_IND_ADDR_READ: OnIndAddrRead(pBuffer); break;
    case APCI_IND_ADDR_RESPONSE:
    case APCI_NET_PARAM_READ:
    case APCI_IND_ADDR_SN_RESPONSE: break;
    case APCI_IND_ADDR_SN_READ: OnIndAddrSerialRead(pBuffer); break;
    case APCI_IND_ADDR_SN_WRITE: OnIndAddrSerialWrite(pBuffer); break;
    case APCI_NET_PARAM_WRITE: Trace("KnxMgmBc_OnNetworkParameterWrite() unknown object\n"); break;
    default: Trace("Error: Unknown broadcast APCI\n"); break;
    }
}

// Domain-address services and the serial-number searches arrive here; responses seen on the bus
// are dropped.
void KnxMgmBc_OnSysBroadcastInd(std::uint8_t* pBuffer)
{
    const std::uint16_t nApci = KnxMgm_GetApci(pBuffer);
    switch (nApci) {
    case APCI_SYS_NET_PARAM_READ: OnSystemNetworkParameterRead(pBuffer); break;
    case APCI_SYS_NET_PARAM_WRITE: OnSystemNetworkParameterWrite(pBuffer); break;
    case APCI_SYS_NET_PARAM_RESPONSE:
    case APCI_DEVICE_DESC_RESPONSE:
    case APCI_DOA_RESPONSE:
    case APCI_DOA_SN_RESPONSE: break;
    case APCI_NET_PARAM_READ: Trace("APCI_NETWORK_PARAM_READ\n"); break;
    case APCI_DOA_WRITE: OnDomainAddrWrite(pBuffer); break;
    case APCI_DOA_READ: OnDomainAddrRead(pBuffer); break;
    case APCI_DOA_SELECTIVE_READ: OnDomainAddrSelectiveRead(pBuffer); break;
    case APCI_DOA_SN_READ: OnDomainAddrSerialRead(pBuffer); break;
    case APCI_DOA_SN_WRITE: OnDomainAddrSerialWrite(pBuffer); break;
    default:
        FwkTrace_Printf(stderr, "Error: Unknown sys broadcast APCI: %02X\n", static_cast<unsigned>(nApci));
        break;
    }
}

// Used for answers held in the delayed buffer, which KnxMgm_CompleteRespRequ cannot finish because
// it works on the AL buffer only.
void KnxMgmBc_CompleteRespRequ(const std::uint8_t* pRequest, std::uint8_t* pResponse)
{
    pResponse[KNXMSG_POS_CODE] = MC_T_DATA_SYSTEMBROADCAST_REQ;
    pResponse[KNXMSG_POS_ADDINFO_LEN] = 0;
    // Only bits 0x0C of the request's control field are kept; all other control bits are cleared.
    pResponse[KNXMSG_POS_CTRL1] = pRequest[KNXMSG_POS_CTRL1] & 0x0C;
    KnxMsg_SetAddr(pResponse, KNXMSG_POS_SRC, 0);
    KnxMsg_SetAddr(pResponse, KNXMSG_POS_DST, 0);
    pResponse[KNXMSG_POS_MEDIUM] = pRequest[KNXMSG_POS_MEDIUM];
    // The frame length is derived from L, so the caller must write L first; StartResponse does so.
    pResponse[KNXMSG_POS_LEN] = static_cast<std::uint8_t>(pResponse[KNXMSG_POS_L] + KNXMSG_LEN_BASE);
}
