// vardo-image: looks into a device's memory image files the way the daemon loads them.
//
//   vardo-image [--machine-id FILE] verify DIR          each image: valid, missing, or why not
//   vardo-image [--machine-id FILE] dump DIR REF LEN    memory as loaded (defaults where no file)
//   vardo-image [--machine-id FILE] decrypt FILE        the plain image as hexadecimal lines
//
// Images decrypt only with the identity of the machine that wrote them; --machine-id names
// a copy of that machine's /etc/machine-id.
#include "KnxMask.h"
#include "KnxMem.h"
#include "KnxRam.h"
#include "KnxRo.h"
#include "KnxRw.h"
#include "PfiRw.h"
#include "PfiTrace.h"
#include "PfiVmm.h"
#include "VmmSeg.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace {

struct TAG_IMAGE {
    const char* sName;
    std::uint32_t nSize;
    std::uint32_t nBaseRef;
};
constexpr TAG_IMAGE g_cpImages[] = {
    {"Mem_KnxRo.json", VMM_RO_SIZE, VMM_RO_FIRST},
    {"Mem_KnxRw.json", VMM_RW_SIZE, VMM_RW_USR_FIRST},
    {"Mem_KnxEe.json", VMM_EEPROM_SIZE, 0},
};

std::string m_sTrace;

// The stack's trace lines are the reasons this tool reports; they are collected, not printed.
void CollectTrace(FILE*, const char* pText, std::size_t nLength)
{
    m_sTrace.append(pText, nLength);
}

std::string TakeReasons()
{
    std::string s;
    std::size_t nStart = 0;
    while (nStart < m_sTrace.size()) {
        std::size_t nEnd = m_sTrace.find('\n', nStart);
        if (nEnd == std::string::npos) {
            nEnd = m_sTrace.size();
        }
        const std::string sLine = m_sTrace.substr(nStart, nEnd - nStart);
        if (!sLine.empty() && sLine.find("Opening Id file failed") == std::string::npos) {
            s += (s.empty() ? "" : "; ") + sLine;
        }
        nStart = nEnd + 1;
    }
    m_sTrace.clear();
    return s;
}

int Usage()
{
    std::fprintf(stderr,
                 "Usage: vardo-image [--machine-id FILE] verify DIR\n"
                 "       vardo-image [--machine-id FILE] dump DIR REF LEN\n"
                 "       vardo-image [--machine-id FILE] decrypt FILE\n");
    return 2;
}

bool ParseNumber(const char* s, std::uint32_t& nValue)
{
    char* pEnd = nullptr;
    const unsigned long long n = std::strtoull(s, &pEnd, 0);
    if (s[0] == '\0' || s[0] == '-' || *pEnd != '\0' || n > 0xFFFFFFFFull) {
        return false;
    }
    nValue = static_cast<std::uint32_t>(n);
    return true;
}

bool CheckDirectory(const char* sDir)
{
    if (!std::filesystem::is_directory(sDir)) {
        std::fprintf(stderr, "%s is not a directory.\n", sDir);
        return false;
    }
    PfiVmm_SetDirectory(sDir);
    return true;
}

int Verify(const char* sDir)
{
    if (!CheckDirectory(sDir)) {
        return 1;
    }
    int nResult = 0;
    for (const TAG_IMAGE& sImage : g_cpImages) {
        std::vector<std::uint8_t> buffer(sImage.nSize);
        TakeReasons();
        switch (PfiVmm_Read(sImage.sName, buffer.data(), sImage.nSize)) {
        case eOK:
            std::printf("%s: valid\n", sImage.sName);
            break;
        case eFILE_NOT_FOUND:
            std::printf("%s: missing, the daemon uses the built-in defaults\n", sImage.sName);
            break;
        default:
            std::printf("%s: invalid (%s)\n", sImage.sName, TakeReasons().c_str());
            nResult = 1;
            break;
        }
        if (std::strcmp(sImage.sName, "Mem_KnxEe.json") == 0 && nResult == 0) {
            const std::uint8_t nStatus = buffer[0] == 0xFF ? PFI_RW_STATUS_NONE : buffer[0];
            if (std::filesystem::exists(std::string(sDir) + "/" + sImage.sName) && nStatus != PFI_RW_STATUS_SAVED &&
                nStatus != PFI_RW_STATUS_NONE) {
                std::printf("Status byte 0x%02X: changes were not written back; the next start performs a master "
                            "reset.\n",
                            nStatus);
            }
        }
    }
    return nResult;
}

int Dump(const char* sDir, const char* sRef, const char* sLen)
{
    std::uint32_t nRef = 0;
    std::uint32_t nLen = 0;
    if (!ParseNumber(sRef, nRef) || !ParseNumber(sLen, nLen) || nLen == 0) {
        std::fprintf(stderr, "REF and LEN must be numbers (decimal or 0x...), LEN at least 1.\n");
        return 2;
    }
    if (!CheckDirectory(sDir)) {
        return 1;
    }
    const bool bLoaded = KnxRw_Init() & KnxRo_Init();
    const std::string sReasons = TakeReasons();
    if (!bLoaded) {
        std::fprintf(stderr, "Warning: an image is invalid, the daemon would use the defaults for it (%s).\n",
                     sReasons.c_str());
    }
    KnxRam_Init();
    if (KnxMask_GetMemTypeOfRange(nRef, nLen) == KNX_MEM_TYPE_NONE) {
        TakeReasons();
        std::fprintf(stderr, "0x%05X + %u bytes does not lie within one memory segment.\n", nRef, nLen);
        return 1;
    }
    std::vector<std::uint8_t> data(nLen);
    if (!KnxMem_ReadArea(nRef, data.data(), nLen)) {
        std::fprintf(stderr, "Memory at 0x%05X cannot be read (%s).\n", nRef, TakeReasons().c_str());
        return 1;
    }
    for (std::uint32_t i = 0; i < nLen; i += 16) {
        std::printf("%05X:", nRef + i);
        for (std::uint32_t k = i; k < nLen && k < i + 16; ++k) {
            std::printf(" %02X", data[k]);
        }
        std::printf("\n");
    }
    return 0;
}

int Decrypt(const char* sPath)
{
    const std::filesystem::path path(sPath);
    const std::string sName = path.filename().string();
    const TAG_IMAGE* pImage = nullptr;
    for (const TAG_IMAGE& sImage : g_cpImages) {
        if (sName == sImage.sName) {
            pImage = &sImage;
        }
    }
    if (pImage == nullptr) {
        std::fprintf(stderr, "%s is not an image file name (Mem_KnxRo.json, Mem_KnxRw.json or Mem_KnxEe.json).\n",
                     sPath);
        return 2;
    }
    const std::string sDir = path.has_parent_path() ? path.parent_path().string() : ".";
    PfiVmm_SetDirectory(sDir.c_str());
    std::vector<std::uint8_t> buffer(pImage->nSize);
    TakeReasons();
    const PfiVmm_ReadResult eResult = PfiVmm_Read(sName.c_str(), buffer.data(), pImage->nSize);
    if (eResult == eFILE_NOT_FOUND) {
        std::fprintf(stderr, "%s cannot be read.\n", sPath);
        return 1;
    }
    if (eResult != eOK) {
        std::fprintf(stderr, "%s is not a valid image for this machine identity (%s).\n", sPath,
                     TakeReasons().c_str());
        return 1;
    }
    for (std::uint32_t i = 0; i < pImage->nSize; i += 16) {
        for (std::uint32_t k = i; k < i + 16; ++k) {
            std::printf("%02X", buffer[k]);
        }
        std::printf("\n");
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    PfiTrace_SetWriterForTest(&CollectTrace);
    PfiVmm_SetKeepRejected(false);
    int i = 1;
    if (i + 1 < argc && std::strcmp(argv[i], "--machine-id") == 0) {
        if (!std::filesystem::is_regular_file(argv[i + 1])) {
            std::fprintf(stderr, "%s is not a readable machine identity file.\n", argv[i + 1]);
            return 1;
        }
        PfiVmm_SetMachineIdFile(argv[i + 1]);
        i += 2;
    }
    const int nArgs = argc - i;
    if (nArgs == 2 && std::strcmp(argv[i], "verify") == 0) {
        return Verify(argv[i + 1]);
    }
    if (nArgs == 4 && std::strcmp(argv[i], "dump") == 0) {
        return Dump(argv[i + 1], argv[i + 2], argv[i + 3]);
    }
    if (nArgs == 2 && std::strcmp(argv[i], "decrypt") == 0) {
        return Decrypt(argv[i + 1]);
    }
    return Usage();
}
