/*
 * Keeps one process-wide bus-access port in m_nAccessPort (-1 while there is none) and the USB ids
 * of the interface it opened. KnxTesselAccess_OpenPort sets up the library's logging and error
 * callback, creates the port, then enumerates the USB interfaces and opens entry 0 on that port.
 * KnxTesselAccess_GetPort wraps it and ends the process when no interface could be enumerated or
 * opened. KnxTesselAccess_Close closes and releases the port and clears the ids, so the next open
 * starts again from port creation.
 */
#include "KnxTesselAccess.h"

#include "FwkTrace.h"

#include "brisk/tessel_brisk.h"

#include <algorithm>
#include <cstdlib>

namespace {

// Capacity of the enumeration array; nCount passes it in and is clamped to it afterwards.
constexpr std::uint32_t g_cnMaxInterfaces = 10;
constexpr std::uint32_t g_cnErrorTextSize = 128;
constexpr error_t g_cnErrorTimeout = 3;
// Levels handed to the library's logger; the port's open also sets the logger's level to the error
// value.
constexpr std::uint8_t g_cnLogError = 3;
constexpr std::uint8_t g_cnLogInfo = 6;
// The first interface enumerated is the one used: a plugged-in stick before simulated ones.
constexpr std::uint32_t g_cnUsbIndex = 0;
// The USB ids tools/rfsim gives its simulated sticks.
constexpr std::uint32_t g_cnSimVendor = 0x1209;
constexpr std::uint32_t g_cnSimProduct = 0x4B52;

// -1 means no port: OpenPort, Close and GetOpenedIds all test against it.
std::int32_t m_nAccessPort = -1;
// USB ids of the interface opened last (for the start summary); 0 when none is open.
std::uint32_t m_nOpenedVendor = 0;
std::uint32_t m_nOpenedProduct = 0;

// Logs each enumerated interface's address, media types, index and USB ids, then opens entry
// g_cnUsbIndex on the already created m_nAccessPort and records its ids. False when enumeration
// fails, when no interface is found or when the open fails; the ids are then left untouched.
bool_t KnxTesselAccess_GetUsbStick()
{
    usb_dev_t pDevices[g_cnMaxInterfaces]{};
    std::uint32_t nCount = g_cnMaxInterfaces;
    if (tessel_ap_enum_usb_ex(pDevices, &nCount) != 0) {
        FwkTrace_Printf(stderr, "%s", "KnxTesselAccess_GetUsbStick(): Unable to enumerate USB interfaces\n");
        return false;
    }
    // A reported count above the array's ten entries is cut back so the loop and the index check
    // stay inside pDevices.
    nCount = std::min(nCount, g_cnMaxInterfaces);
    tessel_logger_ex(g_cnLogInfo, "Found %d KNX USB Interfaces", static_cast<int>(nCount));
    for (std::uint32_t i = 0; i < nCount; ++i) {
        const usb_dev_t& sDevice = pDevices[i];
        tessel_logger_ex(g_cnLogInfo, "Interface %d)", static_cast<int>(i));
        tessel_logger_ex(g_cnLogInfo, "- individual address 0x%04X", static_cast<unsigned>(sDevice.ind_addr));
        tessel_logger_ex(g_cnLogInfo, "- media types 0x%04X", static_cast<unsigned>(sDevice.media_tytes));
        tessel_logger_ex(g_cnLogInfo, "- internal usb index %d", static_cast<int>(sDevice.internal_usb_index));
        tessel_logger_ex(g_cnLogInfo, "- usb vendor id 0x%04X", static_cast<unsigned>(sDevice.usb_vendor_id));
        tessel_logger_ex(g_cnLogInfo, "- usb product id 0x%04X", static_cast<unsigned>(sDevice.usb_product_id));
        tessel_logger(g_cnLogInfo, "");
    }
    // With zero interfaces the short-circuit fails here before any open is tried.
    if (nCount <= g_cnUsbIndex || tessel_ap_open_usb(m_nAccessPort, g_cnUsbIndex) != 0) {
        FwkTrace_Printf(stderr, "%s", "KnxTesselAccess_GetUsbStick(): Unable to open USB interface\n");
        return false;
    }
    m_nOpenedVendor = pDevices[g_cnUsbIndex].usb_vendor_id;
    m_nOpenedProduct = pDevices[g_cnUsbIndex].usb_product_id;
    return true;
}

}  // namespace

void KnxTesselAccess_OnError(int nErrorCode, void*)
{
    // Confirmation and management timeouts come back as send results; logging each would
    // flood the log while the stick is away.
    if (nErrorCode == g_cnErrorTimeout) {
        return;
    }
    // Other codes are turned into text by the library, into a 128-byte buffer, and logged at the
    // error level.
    char sText[g_cnErrorTextSize];
    tessel_get_error_message(nErrorCode, sText, sizeof sText);
    tessel_logger_ex(g_cnLogError, "tessel error: %s", sText);
}

// *pbNoStick is cleared first, so it reads true only on the enumerate-or-open failure. While a
// port is open the stored handle is returned with no library call; each fresh open repeats the
// logging setup and callback registration.
std::int32_t KnxTesselAccess_OpenPort(bool_t* pbNoStick)
{
    *pbNoStick = false;
    if (m_nAccessPort != -1) {
        return m_nAccessPort;
    }
    tessel_logger_set_level(g_cnLogError);
    tessel_logger_console();
    tessel_register_error_callback(KnxTesselAccess_OnError, nullptr);
    const std::int32_t nPort = tessel_ap_create();
    // A failed create is not a missing stick: *pbNoStick stays false, so GetPort returns -1
    // instead of ending the process.
    if (nPort < 0) {
        FwkTrace_Printf(stderr, "%s", "KnxTesselAccess_GetPort(): Unable to create access port\n");
        return -1;
    }
    // Stored before the stick is looked for, because GetUsbStick opens on m_nAccessPort and Close
    // needs it to release the port when that fails.
    m_nAccessPort = nPort;
    if (!KnxTesselAccess_GetUsbStick()) {
        KnxTesselAccess_Close();
        *pbNoStick = true;
        return -1;
    }
    return m_nAccessPort;
}

void KnxTesselAccess_TraceNoStick()
{
    FwkTrace_Printf(stderr, "%s",
                    "Fatal Error: no KNX USB stick: plug in a KNX RF USB stick (the udev rule "
                    "60-vardo-knx-usb.rules gives the daemon access to it), or start vardo-rfsim and name "
                    "its directory in VARDO_RFSIM (default /tmp/vardo-rfsim)\n");
    FwkTrace_Flush();
}

void KnxTesselAccess_ExitNoStick()
{
    KnxTesselAccess_TraceNoStick();
    std::exit(KNX_EXIT_NO_USB_STICK);
}

std::int32_t KnxTesselAccess_GetPort()
{
    bool_t bNoStick = false;
    const std::int32_t nPort = KnxTesselAccess_OpenPort(&bNoStick);
    if (bNoStick) {
        KnxTesselAccess_ExitNoStick();
    }
    return nPort;
}

// Release is tried even after a failed close, and the handle and ids are reset in every case, so a
// failed close still leaves the module ready for a fresh open.
bool_t KnxTesselAccess_Close()
{
    if (m_nAccessPort == -1) {
        return true;
    }
    const error_t nClosed = tessel_ap_close(m_nAccessPort);
    if (nClosed != 0) {
        FwkTrace_Printf(stderr, "%s", "KnxTesselAccess_Close(): Unable to close access point\n");
    }
    const bool_t bReleased = tessel_ap_release(m_nAccessPort);
    const bool_t bStatus = nClosed == 0 && bReleased != 0;
    if (!bStatus) {
        FwkTrace_Printf(stderr, "%s", "KnxTesselAccess_Close(): Unable to release access point\n");
    }
    m_nAccessPort = -1;
    m_nOpenedVendor = 0;
    m_nOpenedProduct = 0;
    return bStatus;
}

bool_t KnxTesselAccess_GetOpenedIds(std::uint32_t* pnVendor, std::uint32_t* pnProduct)
{
    *pnVendor = m_nOpenedVendor;
    *pnProduct = m_nOpenedProduct;
    // False with no port open, and also when both ids are zero, the value kept when none was
    // recorded.
    return m_nAccessPort != -1 && (m_nOpenedVendor != 0 || m_nOpenedProduct != 0);
}

bool_t KnxTesselAccess_IsSimulatedIds(std::uint32_t nVendor, std::uint32_t nProduct)
{
    return nVendor == g_cnSimVendor && nProduct == g_cnSimProduct;
}
