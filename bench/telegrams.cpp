// In-process throughput of received group writes through the application layer into the
// update queue, for a small and a large configuration, to show that a telegram's cost does
// not grow with the table sizes.
// Usage: vardo-bench-telegrams [TELEGRAMS]
#include "FwkPwrMgm.h"
#include "FwkTm.h"
#include "KnxAl.h"
#include "KnxLc.h"
#include "KnxMem.h"
#include "KnxMsg.h"
#include "KnxRam.h"
#include "KnxStack.h"
#include "KnxTbl.h"
#include "PfiTm.h"
#include "PfiTrace.h"
#include "PfiVmm.h"
#include "support/EtsConfig.h"

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

// Each connection number has two group objects: 1000 objects, 2000 associations at the
// large size.
EtsConfig Configuration(std::uint16_t nAddresses)
{
    EtsConfig sConfig;
    for (std::uint16_t i = 0; i < nAddresses; ++i) {
        sConfig.addrs.push_back(static_cast<std::uint16_t>(0x0800 + i));
    }
    const std::uint16_t nObjects = nAddresses;
    for (std::uint16_t g = 1; g <= nObjects; ++g) {
        sConfig.gos.push_back({0x14, 8});  // communication, write; 2 bytes
    }
    // Download order scattered, as ETS writes it.
    for (std::uint16_t c = 1; c <= nAddresses; ++c) {
        sConfig.assocs.push_back({c, c});
    }
    // The descending pass maps each connection to the next object: with 10 addresses, c = 10 gives
    // 10 % 10 + 1 = 1 and c = 1 gives 2, so every object gets a second connection.
    for (std::uint16_t c = nAddresses; c >= 1; --c) {
        sConfig.assocs.push_back({c, static_cast<std::uint16_t>(c % nObjects + 1)});
    }
    sConfig.nRatePeriodMs = 0;
    return sConfig;
}

// Installed as the trace writer so trace text is dropped instead of written out.
void DropTrace(FILE*, const char*, std::size_t) {}

// A group write as the group transport layer hands it up: destination = connection number.
void GroupWrite(std::array<std::uint8_t, KNXMSG_SIZE>& m, std::uint16_t nConnNo, std::uint16_t nValue)
{
    m.fill(0);
    // The length counts three bytes past the base, matching L = 3: the APCI byte and two data
    // bytes.
    m[KNXMSG_POS_LEN] = KNXMSG_LEN_BASE + 3;
    m[KNXMSG_POS_CODE] = MC_T_DATA_GROUP_IND;
    m[KNXMSG_POS_CTRL1] = 0xBC;
    m[KNXMSG_POS_CTRL2] = 0xE0;
    m[KNXMSG_POS_SRC] = 0x12;
    m[KNXMSG_POS_SRC + 1] = 0x01;
    m[KNXMSG_POS_DST] = static_cast<std::uint8_t>(nConnNo >> 8);
    m[KNXMSG_POS_DST + 1] = static_cast<std::uint8_t>(nConnNo);
    m[KNXMSG_POS_L] = 3;
    m[KNXMSG_POS_APCI] = 0x80;
    // The value goes high byte first: 0x1234 becomes 0x12, 0x34.
    m[KNXMSG_POS_DATA] = static_cast<std::uint8_t>(nValue >> 8);
    m[KNXMSG_POS_DATA + 1] = static_cast<std::uint8_t>(nValue);
}

double NanosecondsPerTelegram(std::uint16_t nAddresses, int nTelegrams)
{
    std::string sError;
    // Planting writes the configuration into memory; RAM is then closed and the tables, RAM, link
    // layer and application layer are started again in that order, so they run on the new tables
    // and any failing start ends the run.
    if (!EtsConfig_Plant(Configuration(nAddresses), &sError)) {
        std::fprintf(stderr, "cannot plant the configuration: %s\n", sError.c_str());
        std::exit(1);
    }
    KnxRam_Close();
    if (!KnxTbl_Init() || !KnxRam_Init() || !KnxLc_Init() || !KnxAl_Init()) {
        std::fprintf(stderr, "cannot start the application layer\n");
        std::exit(1);
    }
    std::array<std::uint8_t, KNXMSG_SIZE> m{};
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < nTelegrams; ++i) {
        // Multiplying by 7919 scatters the connection numbers over 1..nAddresses: with 10
        // addresses, i = 1 gives 7919 % 10 = 9, so connection 10, and i = 2 gives connection 9.
        GroupWrite(m, static_cast<std::uint16_t>(1 + (i * 7919) % nAddresses), static_cast<std::uint16_t>(i));
        KnxAl_OnUpFrame(m.data());
        // Pending updates are cleared once more than 16 collect, so the queue cannot grow over the
        // whole run.
        if (KnxAl_GetUpdateCount() > 16) {
            KnxAl_ClearAllUpdate();
        }
    }
    const std::chrono::duration<double, std::nano> elapsed = std::chrono::steady_clock::now() - start;
    // The layer is closed so the next size starts from its own tables.
    KnxAl_Close();
    // Average cost: total elapsed nanoseconds divided by the telegram count.
    return elapsed.count() / nTelegrams;
}

}  // namespace

int main(int argc, char** argv)
{
    KnxStack_Connect();
    const int nTelegrams = argc > 1 ? std::atoi(argv[1]) : 1000000;
    char sTemplate[] = "/tmp/vardo-bench-XXXXXX";
    const std::string sDir = mkdtemp(sTemplate);
    std::ofstream(sDir + "/machine-id") << "0123456789abcdef0123456789abcdef\n";
    PfiVmm_SetDirectory(sDir.c_str());
    PfiVmm_SetMachineIdFile((sDir + "/machine-id").c_str());
    PfiTrace_SetWriterForTest(DropTrace);
    PfiTm_UseManualClockForTest(0);
    FwkTm_Init();
    FwkPwrMgm_Init();
    if (!KnxMem_Init()) {
        std::fprintf(stderr, "cannot start memory\n");
        return 1;
    }
    // Both sizes get the same telegram count, so equal results show the cost does not grow with
    // the tables.
    for (std::uint16_t nAddresses : {10, 1000}) {
        const double dNs = NanosecondsPerTelegram(nAddresses, nTelegrams);
        // Associations are twice the addresses; the rate is 1e9 / ns, so 250 ns gives 4,000,000
        // telegrams/s.
        std::printf("%4u addresses, %4u objects, %4u associations: %6.0f ns per telegram, %9.0f telegrams/s\n",
                    nAddresses, nAddresses, 2 * nAddresses, dNs, 1e9 / dNs);
    }
    std::filesystem::remove_all(sDir);
    return 0;
}
