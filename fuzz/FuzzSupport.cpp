#include "FuzzSupport.h"

#include "FwkArgs.h"
#include "KnxAl.h"
#include "KnxLc.h"
#include "KnxMgm.h"
#include "KnxMsg.h"
#include "KnxPrg.h"
#include "KnxRfBuf.h"
#include "KnxTlc.h"
#include "FwkTm.h"
#include "KnxMem.h"
#include "KnxRam.h"
#include "KnxRw.h"
#include "KnxStack.h"
#include "PfiRo.h"
#include "PfiTm.h"
#include "PfiTrace.h"
#include "PfiVmm.h"
#include "support/EtsConfig.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <sys/stat.h>

namespace {

bool m_bStarted = false;
std::string m_sDir;
// The EEPROM image file of the start: every change of an EEPROM byte writes a new file in its
// place (a new inode), so one look at the file tells whether an input changed the EEPROM.
ino_t m_nEepromInode = 0;
char m_sArg0[] = "vardod";
char m_sArg1[] = "interface";
char m_sArg2[] = "lo";
char* m_pArgv[] = {m_sArg0, m_sArg1, m_sArg2, nullptr};

void DropTrace(FILE*, const char*, std::size_t) {}

ino_t EepromInode()
{
    struct stat sStat {};
    return stat((m_sDir + "/Mem_KnxEe.json").c_str(), &sStat) == 0 ? sStat.st_ino : 0;
}

// The images of the start, written back over whatever an input left in the directory.
std::array<std::string, 3> m_pImages;
constexpr const char* g_cpNames[] = {"Mem_KnxRo.json", "Mem_KnxRw.json", "Mem_KnxEe.json"};

std::string ReadFile(const std::string& sPath)
{
    std::ifstream f(sPath, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

}  // namespace

void Fuzz_Start(bool bConfigured)
{
    if (m_bStarted) {
        return;
    }
    m_bStarted = true;
    KnxStack_Connect();
    PfiTrace_SetWriterForTest(DropTrace);
    // Traces are formatted and dropped; nothing is held back, so no repeat table is kept.
    PfiTrace_SetRepeatLimitForTest(false);
    FwkArgs_Init(3, m_pArgv);
    PfiTm_UseManualClockForTest(0xFFFFF000u);
    FwkTm_Init();
    // In memory where there is a tmpfs: inputs that restart the stack write the images back,
    // each synced, and on a busy disk the syncs would take most of the time.
    char sTemplate[] = "/dev/shm/vardo-fuzz-XXXXXX";
    char sFallback[] = "/tmp/vardo-fuzz-XXXXXX";
    const char* sDir = mkdtemp(sTemplate);
    m_sDir = sDir != nullptr ? sDir : mkdtemp(sFallback);
    {
        std::ofstream f(m_sDir + "/machine-id");
        f << "0123456789abcdef0123456789abcdef\n";
    }
    PfiVmm_SetMachineIdFile((m_sDir + "/machine-id").c_str());
    PfiVmm_SetDirectory(m_sDir.c_str());
    PfiVmm_SetKeepRejected(false);
    // Inputs that changed memory get the start's images back; those are decoded only once.
    PfiVmm_SetReadMemoForTest(true);
    KnxRam_Close();
    if (!KnxMem_Init()) {
        std::fprintf(stderr, "fuzz: memory does not start\n");
        std::abort();
    }
    if (bConfigured) {
        EtsConfig sConfig;
        sConfig.addrs = {EtsGroupAddr(1, 0, 1), EtsGroupAddr(1, 0, 2), EtsGroupAddr(1, 0, 3)};
        sConfig.assocs = {{1, 1}, {2, 2}, {3, 3}, {1, 3}};
        sConfig.gos = {{0xDC, 7}, {0xDC, 8}, {0xDC, 10}, {0xDC, 0}};
        std::string sError;
        if (!EtsConfig_Plant(sConfig, &sError) || !KnxMem_WriteUint16(REF_IND_ADDR, 0x1101)) {
            std::fprintf(stderr, "fuzz: cannot plant the configuration: %s\n", sError.c_str());
            std::abort();
        }
    }
    KnxMem_Flush();
    // The images are kept as a start leaves them (with the tables it builds written back), so
    // that the start after an input that changed memory finds nothing to write back.
    KnxRam_Close();
    KnxMem_Init();
    KnxMem_Flush();
    for (std::size_t n = 0; n < 3; ++n) {
        m_pImages[n] = ReadFile(m_sDir + "/" + g_cpNames[n]);
    }
    m_nEepromInode = EepromInode();
    // The directory goes when the process ends, however the fuzzer ends it.
    std::atexit([] {
        std::error_code ec;
        std::filesystem::remove_all(m_sDir, ec);
    });
}

void Fuzz_RestoreMemory()
{
    if (!KnxRw_IsDirty() && !PfiRo_IsChanged() && EepromInode() == m_nEepromInode) {
        return;
    }
    for (std::size_t n = 0; n < 3; ++n) {
        if (!m_pImages[n].empty()) {
            std::ofstream f(m_sDir + "/" + g_cpNames[n], std::ios::binary | std::ios::trunc);
            f << m_pImages[n];
        }
    }
    KnxRam_Close();
    KnxMem_Init();
    m_nEepromInode = EepromInode();
}

void Fuzz_StartStackLayers()
{
    KnxPrg_Init();
    KnxLc_Init();
    KnxMgm_Init();
    KnxMsg_Init();
    KnxAl_Init();
    KnxTlc_Init();
    KnxRfBuf_Init();
}

const std::string& Fuzz_Dir() { return m_sDir; }
