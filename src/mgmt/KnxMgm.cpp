/*
 * Serves the application-layer management services of frames coming up from the transport layer
 * and keeps the one response they may produce. KnxMgm_OnUpFrame checks a request's length, then
 * Dispatch routes it by service code, and OnConnected or OnConnectionless by APCI, to the memory,
 * user memory, extended memory, descriptor, restart and ADC handlers here, or to the property,
 * authorization and broadcast modules. Handlers build the response in m_pAlBuffer with
 * StartResponse, fill it, and finish it with KnxMgm_CompleteRespRequ. KnxMgm_GetDownFrame hands
 * that response down, then serves a request parked in m_pDeferred while the buffer was busy. A
 * master reset is answered first and carried out only when the confirmation of its response comes
 * back up.
 */
#include "KnxMgm.h"

#include "FwkTrace.h"
#include "KnxAuth.h"
#include "KnxLc.h"
#include "KnxMem.h"
#include "KnxMgmBc.h"
#include "KnxMsg.h"
#include "KnxProd.h"
#include "KnxPropBus.h"
#include "KnxPropExtBus.h"
#include "KnxRun.h"

#include <array>
#include <cstring>

namespace {

// The single outgoing response; the code treats it as free while its length octet is 0, and every
// handler that answers overwrites it.
std::array<std::uint8_t, KNXMSG_SIZE> m_pAlBuffer{};
// A request that arrived while a response still waited in the AL buffer: served once the
// response has gone down, so neither is lost.
std::array<std::uint8_t, KNXMSG_SIZE> m_pDeferred{};
// Bit 0x02 is set by a link-service indication with control field 3; bit 0x04 makes memory and
// user memory writes answer with a verify response and is cleared at disconnect.
std::uint8_t m_nDeviceControl = 0;
// The erase code accepted by the last valid master reset, held until its response is confirmed;
// 255 means no reset is pending.
std::uint8_t m_nEraseCode = 255;

// The priority bits of a request's control field, copied into its response.
constexpr std::uint8_t g_cnPriorityMask = 0x0C;
// Added to the response's control field for every response except a system broadcast.
constexpr std::uint8_t g_cnCtrl1Standard = 0x10;
constexpr std::uint8_t g_cnDevCtrlLinkService = 0x02;
constexpr std::uint8_t g_cnDevCtrlVerify = 0x04;
constexpr std::uint8_t g_cnEraseNone = 255;

// APCIs served here.
enum : std::uint16_t {
    // Compared against the values KnxMgm_GetApci returns, so each one is the code in the form that
    // function yields for its group.
    APCI_ADC_READ = 0x180,
    APCI_ADC_RESPONSE = 0x1C0,
    APCI_EXT_PROP_VALUE_READ = 0x1CC,
    APCI_EXT_PROP_VALUE_RESP = 0x1CD,
    APCI_EXT_PROP_VALUE_WRITECON = 0x1CE,
    APCI_EXT_PROP_VALUE_WRITECON_RES = 0x1CF,
    APCI_EXT_PROP_VALUE_WRITEUNCON = 0x1D0,
    APCI_EXT_PROP_VALUE_INFO_REPORT = 0x1D1,
    APCI_EXT_PROP_DESC_READ = 0x1D2,
    APCI_EXT_PROP_DESC_RESP = 0x1D3,
    APCI_EXT_PROP_FNCT_CMD = 0x1D4,
    APCI_EXT_PROP_FNCT_READ = 0x1D5,
    APCI_EXT_PROP_FNCT_RESP = 0x1D6,
    APCI_EXT_MEMORY_WRITE = 0x1FB,
    APCI_EXT_MEMORY_WRITE_RESP = 0x1FC,
    APCI_EXT_MEMORY_READ = 0x1FD,
    APCI_EXT_MEMORY_READ_RESP = 0x1FE,
    APCI_MEMORY_READ = 0x200,
    APCI_MEMORY_RESPONSE = 0x240,
    APCI_MEMORY_WRITE = 0x280,
    APCI_USER_MEMORY_READ = 0x2C0,
    APCI_USER_MEMORY_RESPONSE = 0x2C1,
    APCI_USER_MEMORY_WRITE = 0x2C2,
    APCI_FNCT_PROP_CMD = 0x2C7,
    APCI_FNCT_PROP_STATE_READ = 0x2C8,
    APCI_USER_MSG_FIRST = 0x2F8,
    APCI_USER_MSG_LAST = 0x2FE,
    APCI_DEVICE_DESC_READ = 0x300,
    APCI_DEVICE_DESC_RESPONSE = 0x340,
    APCI_RESTART_BASIC = 0x380,
    APCI_RESTART_MASTER = 0x381,
    APCI_RESTART_RESPONSE = 0x3A1,
    APCI_AUTHORIZE_REQUEST = 0x3D1,
    APCI_KEY_WRITE = 0x3D3,
    APCI_PROP_VALUE_READ = 0x3D5,
    APCI_PROP_VALUE_WRITE = 0x3D7,
    APCI_PROP_DESC_READ = 0x3D8,
};

// APDU octet n of a message; octet 0 is the TPCI.
constexpr std::size_t Oct(std::size_t n) { return KNXMSG_POS_TPCI + n; }

// What a memory response can carry: 52 data octets behind the count and the address keep the
// frame clear of the medium tag.
constexpr std::uint8_t g_cnMaxMemCount = 52;
// The extended response puts 6 octets before its data instead of 4, so 50 + 6 ends at the same
// octet as 52 + 4.
constexpr std::uint8_t g_cnMaxExtMemCount = 50;
// The user memory count is a 4-bit field, so 15 is the most it can hold.
constexpr std::uint8_t g_cnMaxUserMemCount = 15;

// Return codes in octet 2 of an extended memory response; a refusal by load control is sent as its
// own LC_ACCESS code instead.
constexpr std::uint8_t EXT_RC_OK = 0x00;
constexpr std::uint8_t EXT_RC_MEMORY = 0xF1;
constexpr std::uint8_t EXT_RC_LENGTH = 0xF4;
constexpr std::uint8_t EXT_RC_ILLEGAL = 0xFF;

constexpr std::uint8_t g_cnMaskVersionHi = 0x27;
constexpr std::uint8_t g_cnMaskVersionLo = 0xB0;
// ORed into the low 6 bits of the descriptor response APCI to report a type that is not served.
constexpr std::uint8_t g_cnDevDescUnsupported = 63;
// A restart request from an authorization level above 2 is refused with error 1.
constexpr std::uint8_t g_cnRestartMaxLevel = 2;

void Trace(const char* sText) { FwkTrace_Printf(stderr, "%s", sText); }

// APCIs in this range are handed to the application instead of being served here.
bool IsUserMessage(std::uint16_t nApci) { return nApci >= APCI_USER_MSG_FIRST && nApci <= APCI_USER_MSG_LAST; }

// A clean AL buffer with the APCI in octets 0 and 1 and the given L.
std::uint8_t* StartResponse(std::uint16_t nApci, std::uint8_t nL)
{
    // Always the AL buffer, so a response still waiting there is overwritten.
    return KnxMgm_StartResponse(m_pAlBuffer.data(), nApci, nL);
}

// Big-endian: APDU octets 0x12, 0x34 give reference 0x1234.
vmmref_t GetRef16(const std::uint8_t* pMsg, std::size_t nOct)
{
    return static_cast<vmmref_t>(pMsg[Oct(nOct)] << 8 | pMsg[Oct(nOct + 1)]);
}

// Big-endian over three octets: 0x01, 0x02, 0x00 give 0x010200.
vmmref_t GetRef24(const std::uint8_t* pMsg, std::size_t nOct)
{
    return static_cast<vmmref_t>(pMsg[Oct(nOct)] << 16 | pMsg[Oct(nOct + 1)] << 8 | pMsg[Oct(nOct + 2)]);
}

// Load control may refuse the area and production mode still open it; either one is enough.
bool IsReadable(vmmref_t nRef, std::uint8_t nCount)
{
    return KnxLc_IsReadingAllowed(nRef, nCount) == LC_ACCESS_ALLOWED || KnxProd_IsProdModeAccessible(nRef, nCount);
}

bool IsWritable(vmmref_t nRef, std::uint8_t nCount)
{
    return KnxLc_IsWritingAllowed(nRef, nCount) == LC_ACCESS_ALLOWED || KnxProd_IsProdModeAccessible(nRef, nCount);
}

// A_Memory_Response with what memory holds now; count 0 when it cannot be read.
void SendMemoryResponse(const std::uint8_t* pReq, std::uint8_t nCount, vmmref_t nRef)
{
    // The APCI's second octet is 0x40, and the count goes into its low 6 bits below; the data
    // starts after the two address octets.
    std::uint8_t* pResp = StartResponse(APCI_MEMORY_RESPONSE, 3);
    // On a failed read the count drops to 0 and the whole data area is zeroed.
    if (nCount != 0 && !KnxMem_ReadArea(nRef, pResp + Oct(4), nCount)) {
        nCount = 0;
        std::memset(pResp + Oct(4), 0, g_cnMaxMemCount);
    }
    // The count is at most 52, so it fits the 6-bit field: 0x40 | 4 gives 0x44.
    pResp[Oct(1)] |= nCount;
    pResp[Oct(2)] = static_cast<std::uint8_t>(nRef >> 8);
    pResp[Oct(3)] = static_cast<std::uint8_t>(nRef);
    // The final L covers the APCI octet, the two address octets and the data: a count of 4 gives L
    // 7.
    pResp[KNXMSG_POS_L] = static_cast<std::uint8_t>(nCount + 3);
    KnxMgm_CompleteRespRequ(pReq);
}

void OnMemoryRead(const std::uint8_t* pReq)
{
    // Octet 1 carries the count and octets 2 and 3 the address; any other L is ignored without an
    // answer.
    if (pReq[KNXMSG_POS_L] != 3) {
        Trace("KnxMgm_OnMemoryRead() Illegal length\n");
        return;
    }
    std::uint8_t nCount = pReq[Oct(1)] & 0x3F;
    const vmmref_t nRef = GetRef16(pReq, 2);
    // A count above 52 or an area that may not be read is still answered, with count 0.
    if (nCount > g_cnMaxMemCount) {
        Trace("Error: Ill. length in MemRead\n");
        nCount = 0;
    } else if (!IsReadable(nRef, nCount)) {
        nCount = 0;
    }
    SendMemoryResponse(pReq, nCount, nRef);
}

void OnMemoryWrite(const std::uint8_t* pReq)
{
    std::uint8_t nCount = pReq[Oct(1)] & 0x3F;
    // L must be exactly the count plus 3, so the data octets from Oct(4) are all present.
    if (!KnxMgm_CheckApduLength(pReq, static_cast<std::uint8_t>(nCount + 3))) {
        return;
    }
    // The verify answer carries the written bytes: more than it can hold is refused like a bad
    // length, rather than answered with a frame that runs into the medium tag.
    if (nCount > g_cnMaxMemCount) {
        Trace("Error: Ill. length in MemWrite\n");
        return;
    }
    const vmmref_t nRef = GetRef16(pReq, 2);
    // A refused or failed write reports count 0 in the verify answer.
    if (!IsWritable(nRef, nCount) || !KnxMem_WriteArea(nRef, pReq + Oct(4), nCount)) {
        nCount = 0;
    }
    // Without the verify bit a memory write gets no response at all.
    if ((m_nDeviceControl & g_cnDevCtrlVerify) != 0) {
        SendMemoryResponse(pReq, nCount, nRef);
    }
}

// The 4-bit extension is the top of a 24-bit reference: extension 1 and address 0x0200 give
// 0x010200.
void SendUserMemoryResponse(const std::uint8_t* pReq, std::uint8_t nCount, std::uint8_t nExt, std::uint16_t nAddr)
{
    std::uint8_t* pResp = StartResponse(APCI_USER_MEMORY_RESPONSE, 4);
    const vmmref_t nRef = static_cast<vmmref_t>(nExt) << 16 | nAddr;
    if (nCount != 0 && !KnxMem_ReadArea(nRef, pResp + Oct(5), nCount)) {
        nCount = 0;
        std::memset(pResp + Oct(5), 0, g_cnMaxUserMemCount);
    }
    // Octet 2 packs the extension into the high nibble and the count into the low one.
    pResp[Oct(2)] = static_cast<std::uint8_t>(nExt << 4 | nCount);
    pResp[Oct(3)] = static_cast<std::uint8_t>(nAddr >> 8);
    pResp[Oct(4)] = static_cast<std::uint8_t>(nAddr);
    pResp[KNXMSG_POS_L] = static_cast<std::uint8_t>(nCount + 4);
    KnxMgm_CompleteRespRequ(pReq);
}

void OnUserMemoryRead(const std::uint8_t* pReq)
{
    // Octet 2 holds extension and count and octets 3 and 4 the address; any other L is ignored.
    if (pReq[KNXMSG_POS_L] != 4) {
        Trace("KnxMgm_OnUserMemoryRead() Illegal length\n");
        return;
    }
    const std::uint8_t nExt = pReq[Oct(2)] >> 4;
    std::uint8_t nCount = pReq[Oct(2)] & 0x0F;
    const auto nAddr = static_cast<std::uint16_t>(GetRef16(pReq, 3));
    // A refused area is answered with count 0 rather than with silence.
    if (!IsReadable(static_cast<vmmref_t>(nExt) << 16 | nAddr, nCount)) {
        nCount = 0;
    }
    SendUserMemoryResponse(pReq, nCount, nExt, nAddr);
}

void OnUserMemoryWrite(const std::uint8_t* pReq)
{
    const std::uint8_t nExt = pReq[Oct(2)] >> 4;
    std::uint8_t nCount = pReq[Oct(2)] & 0x0F;
    // L must be exactly the count plus 4, so the data from Oct(5) is complete.
    if (!KnxMgm_CheckApduLength(pReq, static_cast<std::uint8_t>(nCount + 4))) {
        return;
    }
    const auto nAddr = static_cast<std::uint16_t>(GetRef16(pReq, 3));
    const vmmref_t nRef = static_cast<vmmref_t>(nExt) << 16 | nAddr;
    if (!IsWritable(nRef, nCount) || !KnxMem_WriteArea(nRef, pReq + Oct(5), nCount)) {
        nCount = 0;
    }
    // As with memory writes, only the verify bit makes this write answer.
    if ((m_nDeviceControl & g_cnDevCtrlVerify) != 0) {
        SendUserMemoryResponse(pReq, nCount, nExt, nAddr);
    }
}

void OnExtMemoryRead(const std::uint8_t* pReq)
{
    // Octet 2 is a full count octet and octets 3 to 5 a 24-bit address, which the response echoes.
    const std::uint8_t nCount = pReq[Oct(2)];
    const vmmref_t nRef = GetRef24(pReq, 3);
    std::uint8_t* pResp = StartResponse(APCI_EXT_MEMORY_READ_RESP, 5);
    std::memcpy(pResp + Oct(3), pReq + Oct(3), 3);
    std::uint8_t nCode = EXT_RC_OK;
    // Every outcome is answered. The checks run in order (length, zero count, count above 50,
    // access, read), and the first one that fails picks the code.
    if (pReq[KNXMSG_POS_L] != 5) {
        Trace("KnxMgm_OnExtMemoryRead() Illegal length\n");
        nCode = EXT_RC_ILLEGAL;
    } else if (nCount == 0) {
        Trace("Error: null length in ExtMemRead\n");
        nCode = EXT_RC_ILLEGAL;
    } else if (nCount > g_cnMaxExtMemCount) {
        Trace("Error: Ill. length in plain ExtMemRead\n");
        nCode = EXT_RC_LENGTH;
    } else if (const std::uint8_t nLc = KnxLc_IsReadingAllowed(nRef, nCount);
               nLc != LC_ACCESS_ALLOWED && !KnxProd_IsProdModeAccessible(nRef, nCount)) {
        // The load-control code goes out as the return code.
        nCode = nLc;
    } else if (!KnxMem_ReadArea(nRef, pResp + Oct(6), nCount)) {
        std::memset(pResp + Oct(6), 0, g_cnMaxExtMemCount);
        nCode = EXT_RC_MEMORY;
    } else {
        // Only a successful read lengthens L past the 5 header octets to carry the data.
        pResp[KNXMSG_POS_L] = static_cast<std::uint8_t>(5 + nCount);
    }
    pResp[Oct(2)] = nCode;
    KnxMgm_CompleteRespRequ(pReq);
}

// Always answered, whether or not the verify bit is set; the code stays 0xFF unless L equals the
// count plus 5.
void OnExtMemoryWrite(const std::uint8_t* pReq)
{
    const std::uint8_t nCount = pReq[Oct(2)];
    const vmmref_t nRef = GetRef24(pReq, 3);
    std::uint8_t nCode = EXT_RC_ILLEGAL;
    // The sum is computed as an int, so a count of 255 gives 260 and can never match L.
    if (pReq[KNXMSG_POS_L] == nCount + 5) {
        const std::uint8_t nLc = KnxLc_IsWritingAllowed(nRef, nCount);
        if (nLc == LC_ACCESS_ALLOWED || KnxProd_IsProdModeAccessible(nRef, nCount)) {
            nCode = KnxMem_WriteArea(nRef, pReq + Oct(6), nCount) ? EXT_RC_OK : EXT_RC_MEMORY;
        } else {
            nCode = nLc;
        }
    }
    std::uint8_t* pResp = StartResponse(APCI_EXT_MEMORY_WRITE_RESP, 5);
    pResp[Oct(2)] = nCode;
    std::memcpy(pResp + Oct(3), pReq + Oct(3), 3);
    KnxMgm_CompleteRespRequ(pReq);
}

void OnDeviceDescriptorRead(const std::uint8_t* pReq)
{
    if (!KnxMgm_CheckApduLength(pReq, 1)) {
        return;
    }
    // The descriptor type is the low 6 bits of octet 1; type 0 is answered with the two mask
    // version octets and L 3.
    const std::uint8_t nType = pReq[Oct(1)] & 0x3F;
    if (nType == 0) {
        std::uint8_t* pResp = StartResponse(APCI_DEVICE_DESC_RESPONSE, 3);
        pResp[Oct(2)] = g_cnMaskVersionHi;
        pResp[Oct(3)] = g_cnMaskVersionLo;
    } else {
        Trace("Error: Unsupported DevDesc. type\n");
        // Any other type is answered with type 63 and no data.
        StartResponse(APCI_DEVICE_DESC_RESPONSE | g_cnDevDescUnsupported, 1);
    }
    KnxMgm_CompleteRespRequ(pReq);
}

void OnRestartBasic(const std::uint8_t* pReq)
{
    // A basic restart has no response and restarts at once.
    if (pReq[KNXMSG_POS_L] != 1) {
        Trace("KnxMgm_OnRestartTyp0() Illegal length\n");
        return;
    }
    KnxRun_RestartDevice(0);
}

// Octet 2 is the erase code and octet 3 the channel. The reset itself waits for the response's
// confirmation.
void OnRestartMasterReset(const std::uint8_t* pReq)
{
    if (pReq[KNXMSG_POS_L] != 3) {
        Trace("KnxMgm_OnRestartTyp1() Illegal length\n");
        return;
    }
    const std::uint8_t nEraseCode = pReq[Oct(2)];
    const std::uint8_t nChannel = pReq[Oct(3)];
    std::uint8_t nError = 0;
    std::uint8_t nTime = 0;
    // Only channel 0 is served (error 3). Erase codes 1, 2, 5, 6 and 7 get a value of 1, 3 or 2
    // for the response; any other code gives error 2.
    if (nChannel != 0) {
        Trace("KnxMgm_OnRestartTyp1() Unsupported channel\n");
        nError = 3;
    } else {
        switch (nEraseCode) {
        case 1: nTime = 1; break;
        case 2:
        case 7: nTime = 3; break;
        case 5:
        case 6: nTime = 2; break;
        default:
            Trace("KnxMgm_OnRestartTyp1() Unsupported erase code\n");
            nError = 2;
            break;
        }
    }
    // The level is checked only when the request is otherwise valid, so a bad channel or code
    // keeps its own error.
    if (nError == 0 && KnxAuth_GetLevel() > g_cnRestartMaxLevel) {
        Trace("KnxMgm_OnRestartTyp1() Access violation\n");
        nError = 1;
    }
    // A refused request clears any pending reset, so an earlier accepted one is not carried out.
    if (nError != 0) {
        m_nEraseCode = g_cnEraseNone;
        nTime = 0;
    } else {
        m_nEraseCode = nEraseCode;
    }
    // Octet 2 is the error, and octets 3 and 4 the 16-bit value 0, nTime.
    std::uint8_t* pResp = StartResponse(APCI_RESTART_RESPONSE, 4);
    pResp[Oct(2)] = nError;
    pResp[Oct(3)] = 0;
    pResp[Oct(4)] = nTime;
    KnxMgm_CompleteRespRequ(pReq);
}

// A master reset writes the addresses behind the events' back; the stick must learn them too.
void AnnounceChangedAddresses(std::uint16_t nIndAddrBefore, const std::uint8_t* pDomainBefore)
{
    std::uint16_t nIndAddr = KnxMem_GetIndAddr();
    if (nIndAddr != nIndAddrBefore) {
        KnxRun_CallAppEntry(CB_SYS_PAR_IND, &nIndAddr);
    }
    std::uint8_t pDomain[KNX_DOMAIN_ADDR_SIZE] = {};
    // The domain address is compared only when it can be read.
    if (KnxMem_GetDomainAddr(pDomain) && std::memcmp(pDomain, pDomainBefore, sizeof pDomain) != 0) {
        KnxRun_CallAppEntry(CB_SYS_PAR_DOA, pDomain);
    }
}

// The addresses are read before the reset so AnnounceChangedAddresses can tell what changed. Erase
// code 2 passes true, code 7 false, and both then restart with type 1.
void MasterResetAndRestart(bool_t bResetIndAddr)
{
    const std::uint16_t nIndAddr = KnxMem_GetIndAddr();
    std::uint8_t pDomain[KNX_DOMAIN_ADDR_SIZE] = {};
    KnxMem_GetDomainAddr(pDomain);
    KnxRun_MasterReset(bResetIndAddr);
    AnnounceChangedAddresses(nIndAddr, pDomain);
    Trace("KnxMgm_OnRestartDoReset: APCI_RESTART > FW\n");
    KnxRun_RestartDevice(1);
}

void OnRestartDoReset()
{
    // The pending code is taken and cleared first, so a second confirmation does nothing.
    const std::uint8_t nEraseCode = m_nEraseCode;
    m_nEraseCode = g_cnEraseNone;
    switch (nEraseCode) {
    case g_cnEraseNone:
        return;
    case 1:
        Trace("KnxMgm_OnRestartDoReset: APCI_RESTART > FW\n");
        KnxRun_RestartDevice(0);
        return;
    case 2:
        MasterResetAndRestart(true);
        return;
    // Code 5 lets the application reset its parameters before the restart; code 6 resets the links
    // instead.
    case 5:
        KnxRun_CallAppEntry(CB_MEM_PARAM_RESET, nullptr);
        Trace("KnxMgm_OnRestartDoReset: APCI_RESTART > FW\n");
        KnxRun_RestartDevice(0);
        return;
    case 6:
        KnxMem_ResetLinks();
        Trace("KnxMgm_OnRestartDoReset: APCI_RESTART > FW\n");
        KnxRun_RestartDevice(0);
        return;
    case 7:
        MasterResetAndRestart(false);
        return;
    default:
        Trace("KnxMgm_OnRestartDoReset() Unsupported erase code\n");
        return;
    }
}

void OnAdcRead(const std::uint8_t* pReq)
{
    // The port is the low 6 bits of octet 1 and the count is octet 2.
    if (!KnxMgm_CheckApduLength(pReq, 2)) {
        return;
    }
    TAG_CB_ADC_PAR sAdc{};
    sAdc.nPort = pReq[Oct(1)] & 0x3F;
    sAdc.nCount = pReq[Oct(2)];
    sAdc.nValue = 0;
    // A non-zero return from the application entry answers with count and value 0.
    if (KnxRun_CallAppEntry(CB_MGM_GET_ADC_VALUE, &sAdc) != 0) {
        sAdc.nCount = 0;
        sAdc.nValue = 0;
    }
    // The response echoes the port in its APCI and carries the count and a big-endian 16-bit
    // value.
    std::uint8_t* pResp = StartResponse(APCI_ADC_RESPONSE | (pReq[Oct(1)] & 0x3F), 4);
    pResp[Oct(2)] = sAdc.nCount;
    pResp[Oct(3)] = static_cast<std::uint8_t>(sAdc.nValue >> 8);
    pResp[Oct(4)] = static_cast<std::uint8_t>(sAdc.nValue);
    KnxMgm_CompleteRespRequ(pReq);
}

// The services served with and without a connection. The request is freed by the caller
// unless it was re-coded for the application.
void OnConnectionless(std::uint8_t* pReq, std::uint16_t nApci)
{
    switch (nApci) {
    case APCI_EXT_PROP_VALUE_READ: KnxPropExtBus_OnPropValueRead(pReq); break;
    // Responses that arrive as requests are only traced, then freed.
    case APCI_EXT_PROP_VALUE_RESP: Trace("Error: APCI_EXT_PROP_VALUE_RESP\n"); break;
    case APCI_EXT_PROP_VALUE_WRITECON:
    case APCI_EXT_PROP_VALUE_WRITEUNCON: KnxPropExtBus_OnPropValueWrite(pReq); break;
    case APCI_EXT_PROP_VALUE_WRITECON_RES: Trace("Error: APCI_EXT_PROP_VALUE_WRITECON_RES\n"); break;
    case APCI_EXT_PROP_VALUE_INFO_REPORT: KnxPropExtBus_OnPropValueInfoReport(pReq); break;
    case APCI_EXT_PROP_DESC_READ: KnxPropExtBus_OnPropDescriptionRead(pReq); break;
    case APCI_EXT_PROP_DESC_RESP: Trace("Error: APCI_EXT_PROP_DESC_RESP\n"); break;
    case APCI_EXT_PROP_FNCT_CMD: KnxPropExtBus_OnPropFunctionCmd(pReq); break;
    case APCI_EXT_PROP_FNCT_READ: KnxPropExtBus_OnPropFunctionRead(pReq); break;
    case APCI_EXT_PROP_FNCT_RESP: Trace("Error: APCI_EXT_PROP_FNCT_RESP\n"); break;
    case APCI_EXT_MEMORY_WRITE: OnExtMemoryWrite(pReq); break;
    case APCI_EXT_MEMORY_READ: OnExtMemoryRead(pReq); break;
    case APCI_FNCT_PROP_CMD: KnxPropBus_OnPropFunctionCmd(pReq); break;
    case APCI_FNCT_PROP_STATE_READ: KnxPropBus_OnPropFunctionRead(pReq); break;
    case APCI_DEVICE_DESC_READ: OnDeviceDescriptorRead(pReq); break;
    case APCI_RESTART_BASIC: OnRestartBasic(pReq); break;
    case APCI_RESTART_MASTER: OnRestartMasterReset(pReq); break;
    case APCI_PROP_VALUE_READ: KnxPropBus_OnPropValueRead(pReq); break;
    case APCI_PROP_VALUE_WRITE: KnxPropBus_OnPropValueWrite(pReq); break;
    case APCI_PROP_DESC_READ: KnxPropBus_OnPropDescriptionRead(pReq); break;
    default:
        if (IsUserMessage(nApci)) {
            // Re-coded for the application and left unfreed; the application takes it over.
            pReq[KNXMSG_POS_CODE] = MC_M_USER_DATA_INDIVIDUAL_IND;
            return;
        }
        Trace("Error: Unknown APCI #2\n");
        break;
    }
    KnxMsg_Free(pReq);
}

// Memory, user memory, ADC and authorization are served only on a connection; every other APCI
// falls through to OnConnectionless.
void OnConnected(std::uint8_t* pReq)
{
    const std::uint16_t nApci = KnxMgm_GetApci(pReq);
    switch (nApci) {
    case APCI_ADC_READ: OnAdcRead(pReq); break;
    case APCI_MEMORY_READ: OnMemoryRead(pReq); break;
    case APCI_MEMORY_WRITE: OnMemoryWrite(pReq); break;
    case APCI_USER_MEMORY_READ: OnUserMemoryRead(pReq); break;
    case APCI_USER_MEMORY_WRITE: OnUserMemoryWrite(pReq); break;
    case APCI_AUTHORIZE_REQUEST: KnxAuth_OnAuthorize(pReq); break;
    case APCI_KEY_WRITE: KnxAuth_OnKeyWrite(pReq); break;
    default:
        if (IsUserMessage(nApci)) {
            pReq[KNXMSG_POS_CODE] = MC_M_USER_DATA_CONNECTED_IND;
            return;
        }
        OnConnectionless(pReq, nApci);
        return;
    }
    KnxMsg_Free(pReq);
}

// Confirms a frame sent from here. User message confirmations are re-coded for the application,
// and all others are freed.
void OnConfirmation(std::uint8_t* pMsg, std::uint8_t nUserCode)
{
    const std::uint16_t nApci = KnxMgm_GetApci(pMsg);
    if (IsUserMessage(nApci)) {
        pMsg[KNXMSG_POS_CODE] = nUserCode;
        return;
    }
    KnxMsg_Free(pMsg);
    // The reset runs only once the restart response has been confirmed, so the answer has left
    // before the device restarts.
    if (nApci == APCI_RESTART_RESPONSE) {
        OnRestartDoReset();
    }
}

// A response for a connection that is gone can never be delivered.
void DropConnectedWork()
{
    if (m_pAlBuffer[KNXMSG_POS_LEN] != 0 && m_pAlBuffer[KNXMSG_POS_CODE] == MC_T_DATA_CONNECTED_REQ) {
        KnxMsg_Free(m_pAlBuffer.data());
    }
    if (m_pDeferred[KNXMSG_POS_LEN] != 0 && m_pDeferred[KNXMSG_POS_CODE] == MC_T_DATA_CONNECTED_IND) {
        Trace("KnxMgm_OnUpFrame() Deferred request dropped at disconnect\n");
        KnxMsg_Free(m_pDeferred.data());
    }
}

// Requests carry an APDU of L + 1 octets that must fit the message.
bool HasSoundApdu(std::uint8_t* pMsg)
{
    // L 0 is rejected, LEN must equal L plus the base, and LEN may not exceed the largest received
    // frame. A rejected message is freed, so the caller must not touch it again.
    const std::uint8_t nL = pMsg[KNXMSG_POS_L];
    if (nL == 0 || pMsg[KNXMSG_POS_LEN] != nL + KNXMSG_LEN_BASE || pMsg[KNXMSG_POS_LEN] > KNXMSG_LEN_MAX_RECEIVED) {
        Trace("Error: Invalid length of APDU\n");
        KnxMsg_Free(pMsg);
        return false;
    }
    return true;
}

// True for an indication whose service may build a response in the AL buffer.
bool MayRespond(const std::uint8_t* pMsg)
{
    // User messages go to the application without using the AL buffer, and confirmations never
    // respond, so neither needs to wait.
    switch (pMsg[KNXMSG_POS_CODE]) {
    case MC_T_DATA_CONNECTED_IND:
    case MC_T_DATA_INDIVIDUAL_IND:
        return !IsUserMessage(KnxMgm_GetApci(pMsg));
    case MC_T_DATA_BROADCAST_IND:
    case MC_T_DATA_SYSTEMBROADCAST_IND:
        return true;
    default:
        return false;
    }
}

void Dispatch(std::uint8_t* pMsg)
{
    switch (pMsg[KNXMSG_POS_CODE]) {
    case MC_L_SERVICE_IND:
        // Control field 3 of a link-service indication sets the link-service bit.
        if (pMsg[KNXMSG_POS_CTRL1] == 3) {
            m_nDeviceControl |= g_cnDevCtrlLinkService;
        }
        KnxMsg_Free(pMsg);
        break;
    case MC_T_DATA_SYSTEMBROADCAST_CON:
    case MC_T_CONNECT_CON:
    case MC_T_DISCONNECT_CON:
    case MC_T_DATA_BROADCAST_CON:
        KnxMsg_Free(pMsg);
        break;
    case MC_T_CONNECT_IND:
        pMsg[KNXMSG_POS_CODE] = MC_M_CONNECT_IND;
        break;
    case MC_T_DISCONNECT_IND:
        // At disconnect the verify bit and the authorization level are reset, memory writing is
        // completed and connected work is dropped. The frame is then re-coded for the application.
        m_nDeviceControl &= static_cast<std::uint8_t>(~g_cnDevCtrlVerify);
        KnxAuth_SetLevel(nullptr);
        KnxMem_WriteComplete();
        DropConnectedWork();
        pMsg[KNXMSG_POS_CODE] = MC_M_DISCONNECT_IND;
        break;
    case MC_T_DATA_CONNECTED_IND:
        OnConnected(pMsg);
        break;
    case MC_T_DATA_SYSTEMBROADCAST_IND:
        KnxMgmBc_OnSysBroadcastInd(pMsg);
        KnxMsg_Free(pMsg);
        break;
    case MC_T_DATA_BROADCAST_IND:
        KnxMgmBc_OnBroadcastInd(pMsg);
        KnxMsg_Free(pMsg);
        break;
    case MC_T_DATA_CONNECTED_CON:
        OnConfirmation(pMsg, MC_M_USER_DATA_CONNECTED_CON);
        break;
    case MC_T_DATA_INDIVIDUAL_IND:
        OnConnectionless(pMsg, KnxMgm_GetApci(pMsg));
        break;
    case MC_T_DATA_INDIVIDUAL_CON:
        OnConfirmation(pMsg, MC_M_USER_DATA_INDIVIDUAL_CON);
        break;
    default:
        FwkTrace_Printf(stderr, "Error: Ill. serv. code in KnxMgm_Up: %02X\n",
                        static_cast<unsigned>(pMsg[KNXMSG_POS_CODE]));
        KnxMsg_Free(pMsg);
        break;
    }
}

bool IsRequestCode(std::uint8_t nCode)
{
    // The codes whose frames carry an APDU, confirmations included.
    return nCode == MC_T_DATA_CONNECTED_IND || nCode == MC_T_DATA_INDIVIDUAL_IND || nCode == MC_T_DATA_BROADCAST_IND ||
           nCode == MC_T_DATA_SYSTEMBROADCAST_IND || nCode == MC_T_DATA_CONNECTED_CON ||
           nCode == MC_T_DATA_INDIVIDUAL_CON;
}

// Serves a deferred request once the AL buffer is free again.
void ServeDeferred()
{
    // Runs only when a request is parked and the AL buffer is free, because the dispatched handler
    // may write its response there.
    if (m_pDeferred[KNXMSG_POS_LEN] == 0 || m_pAlBuffer[KNXMSG_POS_LEN] != 0) {
        return;
    }
    Dispatch(m_pDeferred.data());
    // The slot is freed after dispatch whatever the handler did with it, so the next busy moment
    // can park another request.
    KnxMsg_Free(m_pDeferred.data());
}

}  // namespace

// Clears both slots and any pending reset, recomputes the cached load states and resets the
// authorization level.
bool_t KnxMgm_Init()
{
    m_pAlBuffer.fill(0);
    m_pDeferred.fill(0);
    m_nDeviceControl = 0;
    m_nEraseCode = g_cnEraseNone;
    KnxLc_CheckLoadStates();
    KnxAuth_SetLevel(nullptr);
    KnxMgmBc_Init();
    return true;
}

// Idle means no response waiting and no request parked.
bool_t KnxMgm_IsIdle() { return m_pAlBuffer[KNXMSG_POS_LEN] == 0 && m_pDeferred[KNXMSG_POS_LEN] == 0; }

void KnxMgm_OnUpFrame(std::uint8_t* pBufferUp)
{
    // A request with an unsound APDU has already been freed by HasSoundApdu.
    if (IsRequestCode(pBufferUp[KNXMSG_POS_CODE]) && !HasSoundApdu(pBufferUp)) {
        return;
    }
    // A response that waits for the transport layer's acknowledgement is never dropped for a
    // newer request: the request waits in its own slot, and only a third one is lost.
    if (m_pAlBuffer[KNXMSG_POS_LEN] != 0 && MayRespond(pBufferUp)) {
        Trace("KnxMgm_OnUpFrame() AL buffer not free\n");
        if (m_pDeferred[KNXMSG_POS_LEN] == 0) {
            // The copy keeps the request; the original message is freed either way.
            std::memcpy(m_pDeferred.data(), pBufferUp, KNXMSG_SIZE);
        } else {
            Trace("KnxMgm_OnUpFrame() Request dropped\n");
        }
        KnxMsg_Free(pBufferUp);
        return;
    }
    Dispatch(pBufferUp);
}

// Re-codes the application's user data requests as transport requests; any other code is freed.
void KnxMgm_OnDownFrame(std::uint8_t* pBufferDn)
{
    switch (pBufferDn[KNXMSG_POS_CODE]) {
    case MC_M_USER_DATA_INDIVIDUAL_REQ:
        pBufferDn[KNXMSG_POS_CODE] = MC_T_DATA_INDIVIDUAL_REQ;
        break;
    case MC_M_USER_DATA_CONNECTED_REQ:
        pBufferDn[KNXMSG_POS_CODE] = MC_T_DATA_CONNECTED_REQ;
        break;
    default:
        Trace("Error: Ill. serv. code in KnxMgm_Dn\n");
        KnxMsg_Free(pBufferDn);
        break;
    }
}

bool_t KnxMgm_GetDownFrame(std::uint8_t* pBufferDn)
{
    // Serving first lets a parked request produce its response in this call. Serving again after
    // the copy prepares the next response.
    ServeDeferred();
    if (m_pAlBuffer[KNXMSG_POS_LEN] == 0) {
        return false;
    }
    std::memcpy(pBufferDn, m_pAlBuffer.data(), KNXMSG_SIZE);
    KnxMsg_Free(m_pAlBuffer.data());
    ServeDeferred();
    return true;
}

std::uint8_t* KnxMgm_GetAlDownBuffer() { return m_pAlBuffer.data(); }

std::uint16_t KnxMgm_GetApci(const std::uint8_t* pBuffer)
{
    // Takes the low 2 bits of the TPCI and octet 1 as a 10-bit value. Groups 0x2C0, 0x380 and
    // 0x3C0 keep all 10 bits; 0x180 and 0x1C0 keep them only when bits 0x38 of octet 1 are set;
    // every other group keeps only its 4-bit code. So 0x01 0xCC gives 0x1CC, 0x01 0xC5 gives
    // 0x1C0, and 0x02 0x43 gives 0x240.
    const std::uint8_t nOctet0 = pBuffer[KNXMSG_POS_TPCI];
    const std::uint8_t nOctet1 = pBuffer[KNXMSG_POS_APCI];
    const auto nFull = static_cast<std::uint16_t>((nOctet0 & 0x03) << 8 | nOctet1);
    const auto nCode = static_cast<std::uint16_t>(nFull & 0x3C0);
    switch (nCode) {
    case 0x2C0:
    case 0x380:
    case 0x3C0:
        return nFull;
    case 0x180:
    case 0x1C0:
        return (nOctet1 & 0x38) != 0 ? nFull : nCode;
    default:
        return nCode;
    }
}

bool_t KnxMgm_CheckApduLength(const std::uint8_t* pBuffer, std::uint8_t nLength)
{
    // Demands the exact L; the message is not freed on a mismatch.
    if (pBuffer[KNXMSG_POS_L] != nLength) {
        FwkTrace_Printf(stderr, "%s", "Error: Invalid length of APDU\n");
        return false;
    }
    return true;
}

void KnxMgm_CompleteRespRequ(const std::uint8_t* pRequest)
{
    std::uint8_t* pResp = m_pAlBuffer.data();
    std::uint8_t nCode = 0;
    // Maps each indication to its request; for any other code the response being built is freed
    // and nothing is sent.
    switch (pRequest[KNXMSG_POS_CODE]) {
    case MC_T_DATA_CONNECTED_IND: nCode = MC_T_DATA_CONNECTED_REQ; break;
    case MC_T_DATA_SYSTEMBROADCAST_IND: nCode = MC_T_DATA_SYSTEMBROADCAST_REQ; break;
    case MC_T_DATA_BROADCAST_IND: nCode = MC_T_DATA_BROADCAST_REQ; break;
    case MC_T_DATA_INDIVIDUAL_IND: nCode = MC_T_DATA_INDIVIDUAL_REQ; break;
    default:
        FwkTrace_Printf(stderr, "%s", "Unexp. service code in KnxMgm_CompleteRespRequ\n");
        KnxMsg_Free(pResp);
        return;
    }
    pResp[KNXMSG_POS_CODE] = nCode;
    pResp[KNXMSG_POS_ADDINFO_LEN] = 0;
    const std::uint8_t nPriority = pRequest[KNXMSG_POS_CTRL1] & g_cnPriorityMask;
    pResp[KNXMSG_POS_CTRL1] =
        static_cast<std::uint8_t>(nCode == MC_T_DATA_SYSTEMBROADCAST_REQ ? nPriority : nPriority | g_cnCtrl1Standard);
    // The source is always 0. The destination is the requester only for individual responses;
    // connected and broadcast responses go to 0.
    KnxMsg_SetAddr(pResp, KNXMSG_POS_SRC, 0);
    KnxMsg_SetAddr(pResp, KNXMSG_POS_DST,
                   nCode == MC_T_DATA_INDIVIDUAL_REQ ? KnxMsg_GetAddr(pRequest, KNXMSG_POS_SRC) : 0);
    // LEN is derived from L here, so a handler must set its final L before calling this.
    pResp[KNXMSG_POS_LEN] = static_cast<std::uint8_t>(pResp[KNXMSG_POS_L] + KNXMSG_LEN_BASE);
    pResp[KNXMSG_POS_MEDIUM] = pRequest[KNXMSG_POS_MEDIUM];
}

void KnxMgm_SetApci(std::uint8_t* pResp, std::uint16_t nApci)
{
    // The high byte lands in the TPCI octet, which StartResponse has just cleared.
    pResp[Oct(0)] = static_cast<std::uint8_t>(nApci >> 8);
    pResp[Oct(1)] = static_cast<std::uint8_t>(nApci);
}

std::uint8_t* KnxMgm_StartResponse(std::uint8_t* pResp, std::uint16_t nApci, std::uint8_t nL)
{
    // Clears the whole message first, so whatever the buffer held before is gone.
    std::memset(pResp, 0, KNXMSG_SIZE);
    pResp[KNXMSG_POS_L] = nL;
    KnxMgm_SetApci(pResp, nApci);
    return pResp;
}

bool_t KnxMgm_CheckMinApduLength(const std::uint8_t* pBuffer, std::uint8_t nMin, const char* sService)
{
    // Accepts an L from nMin up to the largest L a received frame can carry.
    constexpr std::uint8_t nMaxL = KNXMSG_LEN_MAX_RECEIVED - KNXMSG_LEN_BASE;
    const std::uint8_t nL = pBuffer[KNXMSG_POS_L];
    if (nL < nMin || nL > nMaxL) {
        FwkTrace_Printf(stderr, "Error: Ill. APDU length in %s\n", sService);
        return false;
    }
    return true;
}

std::uint8_t KnxMgm_GetDeviceControl() { return m_nDeviceControl; }
void KnxMgm_SetDeviceControl(std::uint8_t nDeviceControl) { m_nDeviceControl = nDeviceControl; }
