// A daemon on a simulated RF medium: latency from a group write injected on the medium to the
// value indication at an object-server client, and the highest rate of group reads the daemon
// answers without losing one (each read is answered with a response on the medium, so every
// telegram's way in and out is counted).
// Usage: vardo-bench-rf [ROUND-TRIPS]
#include "Stats.h"
#include "e2e/Daemon.h"
#include "KnxMem.h"
#include "ObjSrvClient.h"
#include "e2e/ObjSrvConnect.h"
#include "PfiVmm.h"
#include "RfSim.h"
#include "support/EtsConfig.h"
#include "support/FreePort.h"
#include "support/SimulatedMedium.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>

using namespace std::chrono;
using namespace vardo::objsrv;

namespace {

constexpr vmmref_t REF_OBJSRV_TCP_PORT = 0x13F02;
constexpr std::uint16_t GA = EtsGroupAddr(1, 0, 1);
constexpr std::uint16_t IA_DEVICE = 0x1101;
constexpr std::uint16_t IA_FOREIGN = 0x1207;
// Frame bytes on air of a group write with one data byte: preamble and sync, the first block
// (10 bytes with its 2-byte CRC), the second block with the rest and its CRC, postamble.
constexpr double g_cdRfFrameBits = 8.0 * (4 + 12 + 10 + 1);
constexpr double g_cdRfBitsPerSecond = 16384.0;

// A group telegram from the foreign device: TPCI 0, the APCI byte, the data.
std::vector<std::uint8_t> ForeignGroupFrame(std::uint8_t nApci, std::vector<std::uint8_t> data)
{
    data.insert(data.begin(), {0x00, nApci});
    return ForeignFrame(IA_FOREIGN, 0xE0, GA, data);
}

// Injects nCount reads at the given rate and counts the responses of the device on the medium.
std::size_t AnsweredReads(rfsim::Simulator& sim, std::atomic<std::size_t>& nResponses, std::size_t nCount, double dRate)
{
    const std::size_t nBefore = nResponses.load();
    const auto tStep = duration<double>(1.0 / dRate);
    const auto tStart = steady_clock::now();
    for (std::size_t i = 0; i < nCount; ++i) {
        std::this_thread::sleep_until(tStart + duration_cast<steady_clock::duration>(tStep * static_cast<double>(i)));
        sim.inject(ForeignGroupFrame(0x00, {}));
    }
    const double dSeconds = duration<double>(steady_clock::now() - tStart).count();
    std::printf("  injected %zu reads in %.3f s (%.0f/s)\n", nCount, dSeconds, nCount / dSeconds);
    const auto tDeadline = steady_clock::now() + seconds(5);
    while (nResponses.load() - nBefore < nCount && steady_clock::now() < tDeadline) {
        std::this_thread::sleep_for(milliseconds(10));
    }
    return nResponses.load() - nBefore;
}

}  // namespace

int main(int argc, char** argv)
{
    const int nRoundTrips = argc > 1 ? std::atoi(argv[1]) : 500;
    if (nRoundTrips <= 0) {
        std::fprintf(stderr, "usage: vardo-bench-rf [ROUND-TRIPS], at least 1\n");
        return 2;
    }
    SimulatedMedium medium;
    rfsim::Simulator& sim = medium.Sim();
    if (!medium.Started()) {
        return 1;
    }
    std::atomic<std::size_t> nResponses{0};
    sim.setMonitor([&](const rfsim::MediumFrame& m) {
        const auto& f = m.frame;
        if (m.origin == 0 && f.size() > 20 && (f[20] & 0xC0) == 0x40) {
            ++nResponses;
        }
    });
    const std::uint16_t nPort = FreePort();
    Daemon daemon({}, [&](const std::string& sDir, const std::string& sMachineIdFile) {
        EtsConfig sConfig;
        sConfig.addrs = {GA};
        sConfig.assocs = {{1, 1}};
        sConfig.gos = {{0xDC, 7}};
        sConfig.nRatePeriodMs = 0;  // no telegram rate limit: the bench wants the daemon's own pace
        EtsConfig_WriteImages(sConfig, sDir, sMachineIdFile);
        KnxMem_WriteUint16(REF_OBJSRV_TCP_PORT, nPort);
        KnxMem_WriteUint16(REF_IND_ADDR, IA_DEVICE);
        KnxMem_Flush();
        PfiVmm_SetDirectory(nullptr);
    }, medium.Dir());
    if (!sim.waitState(0, [](const rfsim::StickState& s) { return s.commMode == 0x00 && s.individualAddress == IA_DEVICE; }, 10000)) {
        std::fprintf(stderr, "the daemon did not open its stick\n%s", daemon.Trace().c_str());
        return 1;
    }
    auto client = ConnectObjSrv(nPort);
    if (!client) {
        std::fprintf(stderr, "no object-server connection\n");
        return 1;
    }

    std::vector<double> latenciesUs;
    for (int i = 0; i < nRoundTrips; ++i) {
        const std::uint8_t nValue = static_cast<std::uint8_t>(i & 0xFF);
        const auto t0 = steady_clock::now();
        sim.inject(ForeignGroupFrame(0x80, {nValue}));
        std::optional<Message> indication;
        while ((indication = client->NextIndication(seconds(5)))) {
            const auto records = ParseValueRecords(*indication);
            if (indication->nSubService == ObjValueInd && !records.empty() && records[0].value == Bytes{nValue}) {
                break;
            }
        }
        if (!indication) {
            std::fprintf(stderr, "no indication for value %u\n", nValue);
            return 1;
        }
        latenciesUs.push_back(duration<double, std::micro>(steady_clock::now() - t0).count());
    }
    std::printf("write to indication: median %.0f us, p99 %.0f us over %d round trips\n",
                Percentile(latenciesUs, 0.5), Percentile(latenciesUs, 0.99), nRoundTrips);

    const double dPhysical = g_cdRfBitsPerSecond / g_cdRfFrameBits;
    double dBest = 0;
    for (double dRate = 500; dRate <= 64000; dRate *= 2) {
        const std::size_t nCount = static_cast<std::size_t>(std::max(500.0, dRate));
        const std::size_t nAnswered = AnsweredReads(sim, nResponses, nCount, dRate);
        std::printf("reads at %6.0f/s: %zu of %zu answered\n", dRate, nAnswered, nCount);
        if (nAnswered < nCount) {
            break;
        }
        dBest = dRate;
    }
    std::printf("highest rate without loss: %.0f telegrams/s; RF medium at 16.384 kbit/s carries %.0f/s (%.0fx)\n",
                dBest, dPhysical, dBest / dPhysical);
    return 0;
}
