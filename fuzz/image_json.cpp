// The image reader: a file of any content under one of the three image names, loaded as the
// start loads it (JSON, signature object, hexadecimal lines, decryption, checksum). The first
// byte picks the image; the rest is the file.
#include "FuzzSupport.h"

#include "PfiVmm.h"
#include "VmmSeg.h"

#include <cstdio>
#include <string>
#include <vector>

namespace {
struct Image {
    const char* sName;
    std::uint32_t nSize;
};
constexpr Image g_cpImages[] = {
    {"Mem_KnxEe.json", VMM_EEPROM_SIZE}, {"Mem_KnxRo.json", VMM_RO_SIZE}, {"Mem_KnxRw.json", VMM_RW_SIZE}};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* pData, std::size_t nSize)
{
    Fuzz_Start(false);
    // Every input is decoded, also one that repeats an image read before.
    PfiVmm_SetReadMemoForTest(false);
    if (nSize == 0) {
        return 0;
    }
    const Image& sImage = g_cpImages[pData[0] % 3];
    // Written under the image's own name: this target never uses memory after its start.
    const std::string sPath = Fuzz_Dir() + "/" + sImage.sName;
    std::FILE* pFile = std::fopen(sPath.c_str(), "wb");
    if (pFile == nullptr) {
        return 0;
    }
    std::fwrite(pData + 1, 1, nSize - 1, pFile);
    std::fclose(pFile);
    static std::vector<std::uint8_t> buffer(VMM_RW_SIZE);
    PfiVmm_Read(sImage.sName, buffer.data(), sImage.nSize);
    (void)PfiVmm_DeclaredType(sPath.c_str());
    return 0;
}
