#include "KnxRfLl.h"

#include "FwkPwrMgm.h"
#include "FwkTrace.h"
#include "KnxMem.h"
#include "KnxMsg.h"
#include "KnxRfBuf.h"
#include "KnxRo.h"
#include "KnxTesselAccess.h"

#include "brisk/tessel_brisk.h"

#include <pthread.h>
#include <sched.h>

#include <array>
#include <atomic>
#include <cstring>
#include <system_error>
#include <thread>

namespace {

constexpr std::uint8_t g_cnModeLinkLayer = 0x00;
constexpr std::uint8_t g_cnModeClosed = 0xFF;
constexpr std::uint16_t g_cnTesselLayerLink = 1;
constexpr std::uint8_t g_cnLogInfo = 6;
constexpr std::uint8_t g_cnRfInfoSend = 0x00;
constexpr std::uint8_t g_cnLfnSend = 0xFF;
// Write results: handed to the library and confirmed, busy while the stick opens, or refused
// or failed.
constexpr std::uint8_t g_cnWriteDone = 0;
constexpr std::uint8_t g_cnWriteBusy = 1;
constexpr std::uint8_t g_cnWriteError = 2;
// cEMI local device management above M_Reset.ind (0xF0): requests and confirmations of the
// library's own property and function-property transactions with the stick. The library
// collects them itself; the link passes them to nobody.
constexpr std::uint8_t g_cnFirstLocalMgmtCode = 0xF1;

// Event names by event code; null: nothing is logged.
constexpr std::array<const char*, 13> g_cpEventNames{
    "Access Port Error",
    "Access Port Opening",
    "Access Port Opened",
    "Access Port Closing",
    "Access Port Closed",
    "Access Port Terminated",
    "KNX Bus Connected",
    "KNX Bus Disconnected",
    "Local Device Reset",
    "Telegram Indication",
    "Telegram Confirm",
    "Telegram Confirm Timeout",
    nullptr,
};

std::uint8_t m_nRfCommMode = g_cnModeClosed;
std::int32_t m_nAccessPort = -1;
std::uint32_t m_nCallbackKey = 0;
std::uint16_t m_nLocalIndAddr = 0xFFFF;
std::uint8_t m_pDomainAddr[KNX_DOMAIN_ADDR_SIZE] = {};
std::uint8_t m_pRfSndBuffer[KNXMSG_SIZE] = {};

// Shared with the library's callback thread. The receive handler only touches the ring while
// m_bReceiving is set, and counts itself in m_nInReceiveHandler; a close clears the flag
// first and waits for the count to drop to 0 before it resets the ring, so a handler waiting
// for a free slot gives up instead of holding the close, and no frame lands in a ring being
// reset. Both are sequentially consistent: either the close sees the handler's count or the
// handler sees the cleared flag.
std::atomic<bool> m_bReceiving{false};
std::atomic<std::uint32_t> m_nInReceiveHandler{0};

// An open of the port: what it starts from (the device's domain address, read on the main
// loop) and what it found. The same steps run on the caller (KnxRfLl_Init) or on a thread of their
// own (KnxRfLl_BeginOpen); the device memory is only read before and written after them, on
// the main loop.
struct TAG_OPEN_JOB {
    std::uint8_t pDomainAddr[KNX_DOMAIN_ADDR_SIZE];
    std::uint8_t pSerialNo[KNX_SERIAL_NO_SIZE];
    bool_t bNoStick;
    bool_t bOpened;
};
TAG_OPEN_JOB m_sOpenJob{};
// The opening thread, while one runs or has ended and is not yet joined (main thread only).
std::thread m_openThread;
bool m_bOpening = false;
// Set by the opening thread when it is done, before it ends the main loop's wait.
std::atomic<bool> m_bOpenEnded{false};

// The stick's serial number becomes the device's: it lives in the read-only segment, written
// directly rather than through the production-mode gate.
bool_t KnxRfLl_StoreSerialNumber(const std::uint8_t* pSerialNo)
{
    if (KnxMem_IsSerialNum(pSerialNo)) {
        return true;
    }
    if (!KnxRo_WriteArea(REF_SERIAL_NO, pSerialNo, KNX_SERIAL_NO_SIZE)) {
        FwkTrace_Printf(stderr, "%s", "KnxRfLl_GetSerialNumber(): Unable to set serial number\n");
        return false;
    }
    return true;
}

bool_t KnxRfLl_SetIA(std::uint16_t nIndAddr)
{
    m_nLocalIndAddr = nIndAddr;
    if (tessel_ap_set_ind_addr(m_nAccessPort, m_nLocalIndAddr) != 0) {
        FwkTrace_Printf(stderr, "%s", "KnxRfLl_SetIA(): Failed to set local IA.\n");
        return false;
    }
    return true;
}

bool_t KnxRfLl_SetDoA(const std::uint8_t* pDomainAddr)
{
    std::memcpy(m_pDomainAddr, pDomainAddr, sizeof m_pDomainAddr);
    if (tessel_ap_set_rf_domain_addr(m_nAccessPort, m_pDomainAddr) != 0) {
        FwkTrace_Printf(stderr, "%s", "KnxRfLl_Init(): Failed to set local DoA.\n");
        return false;
    }
    return true;
}

bool_t KnxRfLl_RegisterReceiveHandler()
{
    m_bReceiving = true;
    if (tessel_ap_register_telegram_callback(m_nAccessPort, KnxRfLl_OnTelegramReceived, nullptr, &m_nCallbackKey) != 0) {
        m_bReceiving = false;
        FwkTrace_Printf(stderr, "%s", "KnxRfLl_Init(): Failed to register telegram callback\n");
        return false;
    }
    return true;
}

// Stops the receive handler from touching the ring and waits until no call is inside it.
void KnxRfLl_StopReceiving()
{
    m_bReceiving = false;
    KnxRfBuf_WakeWaiters();
    while (m_nInReceiveHandler.load() != 0) {
        sched_yield();
    }
}

// Gives up the port: a failed open releases what it got, so the link reads as closed and the
// next open starts from a fresh port.
void KnxRfLl_ReleasePort()
{
    KnxRfLl_StopReceiving();
    KnxTesselAccess_Close();
    m_nAccessPort = -1;
    m_nCallbackKey = 0;
}

// Reads what the open starts from; false when the device memory cannot tell its domain address.
bool_t KnxRfLl_PrepareOpen(TAG_OPEN_JOB* pJob)
{
    *pJob = {};
    if (!KnxMem_GetDomainAddr(pJob->pDomainAddr)) {
        FwkTrace_Printf(stderr, "%s", "KnxRfLl_Init(): Failed to get DoA.\n");
        return false;
    }
    return true;
}

// The open's steps with the stick up to the individual address: port (enumeration, USB open,
// the library's local management at open), serial number, link layer, domain address, receive
// handler. Touches the library, the port's handles and the addresses last sent to the stick,
// never the device memory; a failed step releases the port.
void KnxRfLl_RunOpen(TAG_OPEN_JOB* pJob)
{
    m_nCallbackKey = 0;
    m_nAccessPort = KnxTesselAccess_OpenPort(&pJob->bNoStick);
    if (pJob->bNoStick) {
        return;
    }
    if (tessel_set_event_callback(m_nAccessPort, KnxRfLl_OnEvent, nullptr) != 0) {
        FwkTrace_Printf(stderr, "%s", "KnxRfLl_Init(): Unable to set event callback\n");
        m_nAccessPort = -1;
    }
    if (tessel_ap_get_serial_no(m_nAccessPort, pJob->pSerialNo) != 0) {
        FwkTrace_Printf(stderr, "%s", "KnxRfLl_GetSerialNumber(): Unable to get serial number\n");
        KnxRfLl_ReleasePort();
        return;
    }
    if (tessel_ap_set_layer(m_nAccessPort, g_cnTesselLayerLink) != 0) {
        FwkTrace_Printf(stderr, "%s", "KnxRfLl_Init(): Unable to set interface to link layer mode\n");
        KnxRfLl_ReleasePort();
        return;
    }
    if (!KnxRfLl_SetDoA(pJob->pDomainAddr) || !KnxRfLl_RegisterReceiveHandler()) {
        KnxRfLl_ReleasePort();
        return;
    }
    pJob->bOpened = true;
}

// Completes an open on the main loop: no stick ends the process as at any open; otherwise the
// serial number goes into the device memory, a domain address changed meanwhile reaches the
// stick, and the stick gets the device's individual address last. So once the stick carries
// the device's address, the device's serial number is the stick's, the domain address is set
// and the receive handler is in: whoever sees the address on the stick (a tool, a test, the
// simulator) finds the device receiving what is addressed to it. Open only then: a failed open
// stays visible as a closed link and is tried again.
bool_t KnxRfLl_CompleteOpen(const TAG_OPEN_JOB& sJob)
{
    if (sJob.bNoStick) {
        KnxTesselAccess_ExitNoStick();
    }
    if (!sJob.bOpened) {
        return false;
    }
    std::uint8_t pDomainAddr[KNX_DOMAIN_ADDR_SIZE];
    if (!KnxRfLl_StoreSerialNumber(sJob.pSerialNo) ||
        (KnxMem_GetDomainAddr(pDomainAddr) && !KnxRfLl_SetDomainAddress(pDomainAddr)) ||
        !KnxRfLl_SetIA(KnxMem_GetIndAddr())) {
        KnxRfLl_ReleasePort();
        return false;
    }
    m_nRfCommMode = g_cnModeLinkLayer;
    return true;
}

// Waits for an opening thread and takes its result; true when one ran.
bool KnxRfLl_JoinOpen()
{
    if (!m_bOpening) {
        return false;
    }
    m_openThread.join();
    m_bOpening = false;
    return true;
}

bool_t OpenEnded() { return m_bOpening && m_bOpenEnded.load(); }

void KnxRfLl_OpenThread()
{
    pthread_setname_np(pthread_self(), "StickOpen");
    KnxRfLl_RunOpen(&m_sOpenJob);
    // Published before the wake-up: the loop that wakes finds the open ended.
    m_bOpenEnded.store(true);
    FwkPwrMgm_EndYield();
}

bool_t KnxRfLl_PrepareLDataReq(const std::uint8_t* pBuffer)
{
    if (pBuffer[KNXMSG_POS_ADDINFO_TYPE] != KNXMSG_ADDINFO_RF_TYPE) {
        FwkTrace_Printf(stderr, "%s", "KnxRfLl_PrepareLDataReq(): Unexpected add. info type\n");
        return false;
    }
    std::memcpy(m_pRfSndBuffer, pBuffer, KNXMSG_SIZE);
    m_pRfSndBuffer[KNXMSG_POS_RF_INFO] = g_cnRfInfoSend;
    m_pRfSndBuffer[KNXMSG_POS_LFN] = g_cnLfnSend;
    return true;
}

}  // namespace

bool_t KnxRfLl_Init(std::uint8_t nCommMode)
{
    if (nCommMode != g_cnModeLinkLayer) {
        FwkTrace_Printf(stderr, "%s", "KnxRfLl_Init(): Comm mode not valid\n");
        return false;
    }
    if (KnxRfLl_JoinOpen() && KnxRfLl_CompleteOpen(m_sOpenJob)) {
        return true;
    }
    if (m_nRfCommMode == g_cnModeLinkLayer) {
        return true;
    }
    if (!KnxRfBuf_Init() || !KnxRfLl_PrepareOpen(&m_sOpenJob)) {
        return false;
    }
    KnxRfLl_RunOpen(&m_sOpenJob);
    return KnxRfLl_CompleteOpen(m_sOpenJob);
}

bool_t KnxRfLl_BeginOpen(std::uint8_t nCommMode)
{
    if (nCommMode != g_cnModeLinkLayer) {
        FwkTrace_Printf(stderr, "%s", "KnxRfLl_Init(): Comm mode not valid\n");
        return false;
    }
    if (m_nRfCommMode == g_cnModeLinkLayer || m_bOpening) {
        return true;
    }
    if (!KnxRfBuf_Init() || !KnxRfLl_PrepareOpen(&m_sOpenJob)) {
        return false;
    }
    FwkPwrMgm_RegisterWork({"the stick's open", OpenEnded, nullptr});
    m_bOpenEnded.store(false);
    try {
        m_openThread = std::thread(KnxRfLl_OpenThread);
    } catch (const std::system_error&) {
        // No thread to be had: the open runs here, as KnxRfLl_Init's does.
        KnxRfLl_RunOpen(&m_sOpenJob);
        return KnxRfLl_CompleteOpen(m_sOpenJob);
    }
    m_bOpening = true;
    return true;
}

std::uint8_t KnxRfLl_FinishOpen()
{
    if (!OpenEnded()) {
        return m_bOpening ? MDIS_OPEN_PENDING : MDIS_OPEN_NONE;
    }
    KnxRfLl_JoinOpen();
    if (m_sOpenJob.bNoStick) {
        KnxTesselAccess_TraceNoStick();
        return MDIS_OPEN_NO_MEDIUM;
    }
    return KnxRfLl_CompleteOpen(m_sOpenJob) ? MDIS_OPEN_DONE : MDIS_OPEN_FAILED;
}

bool_t KnxRfLl_IsOpening() { return m_bOpening; }

bool_t KnxRfLl_Close()
{
    // An open still on its way is waited for and then undone; no stick found meanwhile is
    // nothing to close.
    KnxRfLl_JoinOpen();
    // A link that holds no port (never opened, a failed open, already closed) has no handler
    // to remove: closing it again is not an error, as at the end after a suspend.
    bool_t bRemoved = true;
    if (m_nAccessPort != -1) {
        KnxRfLl_StopReceiving();
        bRemoved = tessel_ap_remove_telegram_callback(m_nAccessPort, m_nCallbackKey) == 0;
        if (!bRemoved) {
            FwkTrace_Printf(stderr, "%s", "KnxRfLl_Close(): Unable to remove telegram callback\n");
        }
    }
    KnxRfLl_ReleasePort();
    const bool_t bRingReset = KnxRfBuf_Init();
    m_nRfCommMode = g_cnModeClosed;
    return bRemoved && bRingReset;
}

std::uint8_t KnxRfLl_Write(const std::uint8_t* pBuffer)
{
    // Held while the stick opens: the message stays with the sender and goes out once it is open.
    if (m_bOpening) {
        return g_cnWriteBusy;
    }
    if (!KnxRfLl_IsOpen()) {
        FwkTrace_Printf(stderr, "%s", "KnxRfLl_Write(): Port not open\n");
        return g_cnWriteError;
    }
    if (pBuffer[KNXMSG_POS_CODE] != MC_L_DATA_REQ) {
        FwkTrace_Printf(stderr, "%s", "KnxRfLl_Write(): Ill. service in RF LL\n");
        return g_cnWriteError;
    }
    if (pBuffer[KNXMSG_POS_LEN] > KNXMSG_LEN_MAX_SEND) {
        FwkTrace_Printf(stderr, "%s", "KnxRfLl_Write(): Ill. length in L_Data.req\n");
        return g_cnWriteError;
    }
    if (pBuffer[KNXMSG_POS_ADDINFO_LEN] != KNXMSG_ADDINFO_RF_LEN) {
        FwkTrace_Printf(stderr, "%s", "KnxRfLl_Write: Wrong add. info length for L_Data\n");
        return g_cnWriteError;
    }
    if (!KnxRfLl_PrepareLDataReq(pBuffer)) {
        return g_cnWriteError;
    }
    const error_t nResult =
        tessel_ap_send(m_nAccessPort, m_pRfSndBuffer + KNXMSG_POS_CODE, m_pRfSndBuffer[KNXMSG_POS_LEN]);
    return nResult == 0 ? g_cnWriteDone : g_cnWriteError;
}

bool_t KnxRfLl_Read(std::uint8_t* pBuffer)
{
    if (!KnxRfBuf_HaveInTel()) {
        return false;
    }
    std::memcpy(pBuffer, KnxRfBuf_GetInQBegin(), KNXMSG_SIZE);
    KnxRfBuf_DecInQueue();
    return true;
}

std::uint8_t KnxRfLl_GetMode() { return m_nRfCommMode; }

bool_t KnxRfLl_IsOpen() { return m_nRfCommMode != g_cnModeClosed; }

bool_t KnxRfLl_IsIdle() { return !KnxRfBuf_HaveInTel(); }

bool_t KnxRfLl_IsSendBufferFree() { return true; }

bool_t KnxRfLl_CheckBuffer() { return KnxRfBuf_CheckBuffer(); }

bool_t KnxRfLl_SetRetransMode(bool_t) { return false; }

bool_t KnxRfLl_GetRetransMode() { return false; }

bool_t KnxRfLl_SetIndividualAddress(std::uint16_t nIndividualAddress)
{
    // While the stick opens, the open's completion sends the address the memory holds then.
    if (m_bOpening || nIndividualAddress == m_nLocalIndAddr) {
        return true;
    }
    if (tessel_ap_set_ind_addr(m_nAccessPort, nIndividualAddress) != 0) {
        FwkTrace_Printf(stderr, "%s", "KnxRfLl_SetIndividualAddress(): Failed to set local IA.\n");
        return false;
    }
    m_nLocalIndAddr = nIndividualAddress;
    return true;
}

bool_t KnxRfLl_SetDomainAddress(const std::uint8_t* pDoa)
{
    if (m_bOpening || std::memcmp(pDoa, m_pDomainAddr, sizeof m_pDomainAddr) == 0) {
        return true;
    }
    if (tessel_ap_set_rf_domain_addr(m_nAccessPort, pDoa) != 0) {
        FwkTrace_Printf(stderr, "%s", "KnxRfLl_SetDomainAddress(): Failed to set local DA.\n");
        return false;
    }
    std::memcpy(m_pDomainAddr, pDoa, sizeof m_pDomainAddr);
    return true;
}

void KnxRfLl_OnTelegramReceived(const std::uint8_t* pTelegram, std::uint32_t nRfFrameLength, void*)
{
    if (nRfFrameLength > KNXMSG_LEN_MAX_RECEIVED) {
        FwkTrace_Printf(stderr, "%s", "KnxRfLl_OnTelegramReceived(): Ill. length\n");
        return;
    }
    if (nRfFrameLength > 0 && pTelegram[0] >= g_cnFirstLocalMgmtCode) {
        return;
    }
    ++m_nInReceiveHandler;
    // Back-pressure: the library thread waits for the main loop to take a frame, unless the
    // link is closing, which would otherwise wait for this thread.
    if (KnxRfBuf_WaitForFreeIn(m_bReceiving)) {
        std::uint8_t* pSlot = KnxRfBuf_GetInQEnd();
        std::memcpy(pSlot + KNXMSG_POS_CODE, pTelegram, nRfFrameLength);
        // No bytes of an earlier frame behind this one.
        std::memset(pSlot + KNXMSG_POS_CODE + nRfFrameLength, 0, KNXMSG_LEN_MAX_RECEIVED - nRfFrameLength);
        pSlot[KNXMSG_POS_LEN] = static_cast<std::uint8_t>(nRfFrameLength);
        KnxRfBuf_IncInQueue();
    }
    --m_nInReceiveHandler;
}

void KnxRfLl_OnEvent(std::int32_t, std::uint32_t nEvent, void*)
{
    if (nEvent >= g_cpEventNames.size()) {
        tessel_logger(g_cnLogInfo, "Unknown tessel event");
        return;
    }
    if (g_cpEventNames[nEvent] != nullptr) {
        tessel_logger(g_cnLogInfo, g_cpEventNames[nEvent]);
    }
}
