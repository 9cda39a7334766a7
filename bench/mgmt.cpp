// Management over the simulated RF medium, with a commissioning tool as the foreign device:
// (1) a property value read over an open transport connection, from the request on the medium
// to the response on the medium (median, p99), beside the time one such frame takes on air;
// (2) the full download of a configuration with 100 group objects: the daemon's share (request
// on the medium to its answer on the medium, summed) against the air time of every frame of the
// download.
// Usage: vardo-bench-mgmt [READS]
#include "Stats.h"
#include "KnxMem.h"
#include "KnxStack.h"
#include "PfiVmm.h"
#include "RfSim.h"
#include "e2e/Daemon.h"
#include "support/CommissioningTool.h"
#include "support/FreePort.h"
#include "support/SimulatedMedium.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>

using namespace std::chrono;

namespace {

constexpr vmmref_t REF_OBJSRV_TCP_PORT = 0x13F02;
constexpr std::uint16_t IA_DEVICE = 0x1101;
constexpr std::uint16_t IA_NEW = 0x1177;
constexpr double g_cdRfBitsPerSecond = 16384.0;

// Air time of one KNX RF frame: preamble and sync (4 bytes), the first block (10 bytes and its
// CRC), then control field, addresses, length and the TPDU in blocks of up to 16 bytes, each
// with its CRC.
double AirTimeMs(std::size_t nTpdu)
{
    std::size_t nData = 6 + nTpdu;
    std::size_t nBytes = 4 + 12;
    while (nData > 0) {
        const std::size_t nBlock = std::min<std::size_t>(nData, 16);
        nBytes += nBlock + 2;
        nData -= nBlock;
    }
    return 1000.0 * 8.0 * static_cast<double>(nBytes) / g_cdRfBitsPerSecond;
}

Daemon::Prepare Device(std::uint16_t nPort)
{
    return [=](const std::string& sDir, const std::string& sMachineIdFile) {
        PfiVmm_SetDirectory(sDir.c_str());
        PfiVmm_SetMachineIdFile(sMachineIdFile.c_str());
        KnxMem_Init();
        KnxMem_WriteUint16(REF_OBJSRV_TCP_PORT, nPort);
        KnxMem_WriteUint16(REF_IND_ADDR, IA_DEVICE);
        KnxMem_Flush();
        PfiVmm_SetDirectory(nullptr);
    };
}

CommissioningConfig HundredObjects(std::uint16_t nPort)
{
    CommissioningConfig c;
    for (std::uint16_t n = 1; n <= 100; ++n) {
        c.tables.addrs.push_back(EtsGroupAddr(2, n / 256, n % 256));
        c.tables.assocs.push_back({n, n});
        c.tables.gos.push_back({0xDC, static_cast<std::uint8_t>(n % 3 == 0 ? 8 : 7)});
        c.dpts.push_back(static_cast<std::uint8_t>(n % 3 == 0 ? 9 : 5));
    }
    c.params.assign(200, 0x5A);
    c.nObjSrvPort = nPort;
    return c;
}

bool Open(rfsim::Simulator& sim, Daemon& daemon, CommissioningTool& tool)
{
    if (!sim.waitState(0, [](const rfsim::StickState& s) { return s.commMode == 0x00 && s.individualAddress == IA_DEVICE; },
                       10000)) {
        std::fprintf(stderr, "the daemon did not open its stick\n%s", daemon.Trace().c_str());
        return false;
    }
    for (int i = 0; i < 20; ++i) {
        if (!tool.ReadIndividualAddresses(milliseconds(300)).empty()) {
            return true;
        }
    }
    std::fprintf(stderr, "the daemon does not answer on the medium\n%s", daemon.Trace().c_str());
    return false;
}

}  // namespace

int main(int argc, char** argv)
{
    KnxStack_Connect();
    const int nReads = argc > 1 ? std::atoi(argv[1]) : 300;
    if (nReads <= 0) {
        std::fprintf(stderr, "usage: vardo-bench-mgmt [READS], at least 1\n");
        return 2;
    }
    SimulatedMedium medium;
    rfsim::Simulator& sim = medium.Sim();
    if (!medium.Started()) {
        return 1;
    }
    const std::uint16_t nPort = FreePort();
    Daemon daemon({"prog"}, Device(nPort), medium.Dir());
    CommissioningTool tool(sim);
    if (!Open(sim, daemon, tool)) {
        return 1;
    }

    // (1) Reads over one connection: the device object's type (object 0, PID 1, one element).
    tool.Connect(IA_DEVICE);
    const std::vector<std::uint8_t> read = {0x03, 0xD5, 0x00, 0x01, 0x10, 0x01};
    std::vector<double> latenciesUs;
    std::size_t nTpduIn = 0, nTpduOut = 0;
    for (int i = 0; i < nReads; ++i) {
        const auto resp = tool.Request(read, 0x3D6);
        if (!resp) {
            std::fprintf(stderr, "property read %d: %s\n%s", i, tool.Error().c_str(), daemon.Trace().c_str());
            return 1;
        }
        const auto& x = tool.Exchanges().back();
        latenciesUs.push_back(static_cast<double>(x.latency.count()));
        nTpduIn = x.nRequestTpdu;
        nTpduOut = x.nResponseTpdu;
    }
    tool.Disconnect();
    std::printf("property value read, request on the medium to response on the medium: median %.0f us, p99 %.0f us "
                "over %d reads\n",
                Percentile(latenciesUs, 0.5), Percentile(latenciesUs, 0.99), nReads);
    std::printf("  on air: request %.1f ms, T_ACK %.1f ms, response %.1f ms (16.384 kbit/s)\n", AirTimeMs(nTpduIn),
                AirTimeMs(1), AirTimeMs(nTpduOut));

    // (2) The whole commissioning of a 100-object configuration.
    CommissioningTool loader(sim);
    const auto tStart = steady_clock::now();
    if (!loader.Commission(IA_DEVICE, IA_NEW, HundredObjects(nPort))) {
        std::fprintf(stderr, "download: %s\n%s", loader.Error().c_str(), daemon.Trace().c_str());
        return 1;
    }
    const double dWallMs = duration<double, std::milli>(steady_clock::now() - tStart).count();
    double dDaemonMs = 0;
    for (const auto& x : loader.Exchanges()) {
        dDaemonMs += static_cast<double>(x.latency.count()) / 1000.0;
    }
    double dAirMs = 0;
    const auto frames = loader.TpduLengthsOnMedium();
    for (std::size_t n : frames) {
        dAirMs += AirTimeMs(n);
    }
    std::printf("download of 100 objects: %zu answered requests, %zu frames on the medium\n",
                loader.Exchanges().size(), frames.size());
    std::printf("  daemon time %.1f ms, air time %.1f ms: the daemon's share is %.2f %% of the air time "
                "(wall time on the simulated medium %.0f ms)\n",
                dDaemonMs, dAirMs, 100.0 * dDaemonMs / dAirMs, dWallMs);
    return 0;
}
