/*
 * Writes a short start-up report to the trace. It covers the device's individual address and
 * serial number, the opened stick, the KNXnet/IP and object-server endpoints (or the reason each
 * is not served), and the working directory. Each part queries its own module and formats the
 * result; nothing is changed.
 */
#include "AppSummary.h"

#include "DpsvSock.h"
#include "FwkTrace.h"
#include "KnxMem.h"
#include "KnxTesselAccess.h"
#include "PfiIpSock.h"

#include <climits>
#include <cstdint>
#include <cstdio>
#include <unistd.h>

namespace {

void TraceDevice()
{
    const std::uint16_t nIa = KnxMem_GetIndAddr();
    std::uint8_t pSerial[KNX_SERIAL_NO_SIZE] = {};
    KnxMem_GetSerialNum(pSerial);
    // The address splits into 4, 4 and 8 bits, so 0x1103 prints 1.1.3; the serial prints as two
    // hex bytes, a colon, then four more.
    FwkTrace_Printf(stderr, "vardod: individual address %u.%u.%u, serial number %02X%02X:%02X%02X%02X%02X\n",
                    static_cast<unsigned>(nIa >> 12), static_cast<unsigned>((nIa >> 8) & 0x0F),
                    static_cast<unsigned>(nIa & 0xFF), pSerial[0], pSerial[1], pSerial[2], pSerial[3], pSerial[4],
                    pSerial[5]);
}

void TraceStick()
{
    std::uint32_t nVendor = 0;
    std::uint32_t nProduct = 0;
    // Without an opened stick only "none open" is printed, with no ids.
    if (!KnxTesselAccess_GetOpenedIds(&nVendor, &nProduct)) {
        FwkTrace_Printf(stderr, "%s", "vardod: stick none open\n");
        return;
    }
    FwkTrace_Printf(stderr, "vardod: stick %s, USB %04x:%04x\n",
                    KnxTesselAccess_IsSimulatedIds(nVendor, nProduct) ? "simulated" : "real",
                    static_cast<unsigned>(nVendor), static_cast<unsigned>(nProduct));
}

void TraceAddress(const char* sWhat, std::uint32_t nAddress, std::uint16_t nPort, const char* sInterface)
{
    // The address is read most significant byte first: 0xC0A80001 prints 192.168.0.1. The
    // interface part appears only when a name is given.
    FwkTrace_Printf(stderr, "vardod: %s %u.%u.%u.%u port %u%s%s\n", sWhat, static_cast<unsigned>(nAddress >> 24),
                    static_cast<unsigned>((nAddress >> 16) & 0xFF), static_cast<unsigned>((nAddress >> 8) & 0xFF),
                    static_cast<unsigned>(nAddress & 0xFF), static_cast<unsigned>(nPort),
                    sInterface != nullptr ? ", interface " : "", sInterface != nullptr ? sInterface : "");
}

// What is not served is named with the reason, as an error so the journal shows it.
void TraceNotServed(const char* sWhat, const char* sWhy)
{
    FwkTrace_Printf(stderr, "vardod: Error: %s not served: %s\n", sWhat, sWhy);
}

}  // namespace

void AppSummary_Trace()
{
    TraceDevice();
    TraceStick();
    std::uint32_t nIpAddress = 0;
    // A non-null result is the reason the endpoint is not served; null means nIpAddress was filled
    // in.
    if (const char* sWhy = PfiIpSock_GetTcpEndpoint(&nIpAddress)) {
        TraceNotServed("KNXnet/IP", sWhy);
    } else {
        TraceAddress("KNXnet/IP", nIpAddress, PfiIpSock_GetPort(), PfiIpSock_GetInterfaceName());
    }
    // Port 0 is taken to mean not bound, and the failure text is printed instead.
    if (DpsvSock_GetBoundPort() == 0) {
        TraceNotServed("object server", DpsvSock_GetFailure());
    } else {
        TraceAddress("object server", DpsvSock_GetBoundAddress(), DpsvSock_GetBoundPort(), nullptr);
    }
    char sDir[PATH_MAX];
    // If getcwd fails, for example for a path longer than PATH_MAX, "(unknown)" is printed.
    FwkTrace_Printf(stderr, "vardod: working directory %s\n", getcwd(sDir, sizeof sDir) != nullptr ? sDir : "(unknown)");
}
