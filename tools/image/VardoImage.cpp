// vardo-image: looks into a device's memory image files the way the daemon loads them.
//
//   vardo-image [--machine-id FILE] verify DIR          each image: valid, missing, or why not
//   vardo-image [--machine-id FILE] dump DIR REF LEN    memory as loaded (defaults where no file)
//   vardo-image [--machine-id FILE] decrypt FILE        the plain image as hexadecimal lines (any file
//                                                       name, a kept .rejected copy too)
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
#include "VardoVersion.h"
#include "VmmSeg.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace {

// One memory store: its image file name, its size in bytes and the reference at which it starts.
struct TAG_IMAGE {
    const char* sName;
    std::uint32_t nSize;
    std::uint32_t nBaseRef;
};
// The order matters: Verify needs Mem_KnxEe.json last so that the validity of the other two is
// known when it judges the status byte, and FindImage returns the first entry that matches.
constexpr TAG_IMAGE g_cpImages[] = {
    {"Mem_KnxRo.json", VMM_RO_SIZE, VMM_RO_FIRST},
    {"Mem_KnxRw.json", VMM_RW_SIZE, VMM_RW_USR_FIRST},
    {"Mem_KnxEe.json", VMM_EEPROM_SIZE, 0},
};

// The buffer CollectTrace fills once main installs it as the trace writer; TakeReasons empties it,
// so callers call TakeReasons before an operation to drop stale text.
std::string m_sTrace;

// The stack's trace lines are the reasons this tool reports; they are collected, not printed.
void CollectTrace(FILE*, const char* pText, std::size_t nLength)
{
    // The text is not zero-terminated, so exactly nLength bytes are copied; the stream argument is
    // ignored.
    m_sTrace.append(pText, nLength);
}

// What each reason the loader traces means to someone looking after a device.
struct TAG_REASON {
    const char* sTrace;
    const char* sSentence;
};
// Sentence scans these entries in order and takes the first one whose trace text occurs anywhere
// in the line.
constexpr TAG_REASON g_cpReasons[] = {
    {"Json file too large", "The file is far too large to be an image."},
    {"Reading Json file failed", "The file could not be read completely."},
    {"type not array", "Its \"data\" member is not a list of lines."},
    {"String length not even", "A data line has an odd number of digits."},
    {"Data exceed the store size", "Its data lines hold more bytes than the memory store."},
    {"Not a hexadecimal digit", "A data line holds a character that is not a hexadecimal digit."},
    {"Illegal length", "Its data lines do not add up to the declared size."},
    {"Malformed string", "A text member holds a zero character."},
    {"Unknown type", "It declares another image type than its file name."},
    {"Malformed version", "Its format version is not three numbers like 2.5.2."},
    {"Unknown version", "Its format version is not 2.5, the one the daemon reads."},
    {"Malformed mask version", "Its mask version is not a hexadecimal number."},
    {"Unknown mask version", "It was written for another kind of device (its mask version is not 0x27B0)."},
    {"Nesting too deep", "It nests deeper than any image does."},
    {"More than one data array", "It holds more than one list of data lines."},
    {"vmm_size does not match", "Its declared size (\"vmm_size\") is not the size of this memory store."},
    {"Incomplete image", "Its size, its data lines or its checksum is missing."},
    {"Wrong checksum",
     "Its checksum does not match its data: the file is damaged, or it was written on a machine with another "
     "identity (see --machine-id)."},
    {"No TvImg signature", "It has no \"TvImg\" signature, so it is not an image file."},
};

// For example, "PfiJson: unexpected end" becomes "It is not valid JSON (unexpected end).";
// substr(9) skips the nine characters of the prefix, and a line that matches nothing is quoted
// whole.
std::string Sentence(const std::string& sLine)
{
    if (sLine.rfind("PfiJson: ", 0) == 0) {
        return "It is not valid JSON (" + sLine.substr(9) + ").";
    }
    for (const TAG_REASON& sReason : g_cpReasons) {
        if (sLine.find(sReason.sTrace) != std::string::npos) {
            return sReason.sSentence;
        }
    }
    return "It cannot be loaded (" + sLine + ").";
}

// The collected reasons as sentences, each once, in the order they arose.
std::string TakeReasons()
{
    std::string s;
    std::size_t nStart = 0;
    // The buffer is split at newlines, and a last line without a newline is still taken; empty
    // lines and lines about the Id file are skipped.
    while (nStart < m_sTrace.size()) {
        std::size_t nEnd = m_sTrace.find('\n', nStart);
        if (nEnd == std::string::npos) {
            nEnd = m_sTrace.size();
        }
        const std::string sLine = m_sTrace.substr(nStart, nEnd - nStart);
        if (!sLine.empty() && sLine.find("Opening Id file failed") == std::string::npos) {
            const std::string sSentence = Sentence(sLine);
            // Repeats are dropped by searching the sentences so far, so two "Not a hexadecimal
            // digit" traces yield one sentence.
            if (s.find(sSentence) == std::string::npos) {
                s += (s.empty() ? "" : " ") + sSentence;
            }
        }
        nStart = nEnd + 1;
    }
    // The buffer is cleared so that the next call reports only newer traces.
    m_sTrace.clear();
    return s;
}

// Why a file that was read is not a valid image, in sentences.
std::string InvalidReasons(const std::string& sPath)
{
    std::error_code ec;
    const std::string sReasons = TakeReasons();
    // A file of size 0 is reported as empty instead of by its traces, which are still taken and so
    // cleared; if the size cannot be read, ec is set and the traces are used.
    return std::filesystem::file_size(sPath, ec) == 0 && !ec ? "The file is empty." : sReasons;
}

// Changes not written back when the daemon ended: their status byte and whether the start resets
// the memory for it (only when an image is missing or invalid) or keeps the stored images.
bool StatusNeedsNote(std::uint8_t nStatus)
{
    // True for CHANGED, FAILED and any unknown value.
    return nStatus != PFI_RW_STATUS_SAVED && nStatus != PFI_RW_STATUS_NONE;
}

const char* StatusMeaning(std::uint8_t nStatus)
{
    return nStatus == PFI_RW_STATUS_CHANGED ? "changes were not written back before the daemon ended"
           : nStatus == PFI_RW_STATUS_FAILED ? "the last write-back failed"
                                              : "the value is not a known status";
}

int Usage(std::FILE* pOut)
{
    std::fprintf(pOut,
                 "Usage: vardo-image [--machine-id FILE] verify DIR\n"
                 "       vardo-image [--machine-id FILE] dump DIR REF LEN\n"
                 "       vardo-image [--machine-id FILE] decrypt FILE\n"
                 "       vardo-image --help | --version\n");
    // Returns 2 as the exit status for wrong arguments; main ignores it and returns 0 for --help.
    return 2;
}

bool ParseNumber(const char* s, std::uint32_t& nValue)
{
    char* pEnd = nullptr;
    // Base 0 accepts decimal, 0x hexadecimal and octal with a leading 0 ("010" is 8); a leading
    // '-' is refused separately because strtoull would accept and wrap it, and an empty string
    // leaves *pEnd at '\0', so it is refused by the first test.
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
    // Later image reads look in this directory.
    PfiVmm_SetDirectory(sDir);
    return true;
}

int Verify(const char* sDir)
{
    if (!CheckDirectory(sDir)) {
        return 1;
    }
    int nResult = 0;
    bool bImagesValid = true;
    for (const TAG_IMAGE& sImage : g_cpImages) {
        std::vector<std::uint8_t> buffer(sImage.nSize);
        // Drops the traces of the previous image, so that only this file's reasons are printed.
        TakeReasons();
        const PfiVmm_ReadResult eResult = PfiVmm_Read(sImage.sName, buffer.data(), sImage.nSize);
        // As the start judges them: the read-write image must be there, no image may be invalid.
        bImagesValid &= eResult == eOK || (eResult == eFILE_NOT_FOUND && std::strcmp(sImage.sName, "Mem_KnxRw.json") != 0);
        switch (eResult) {
        case eOK:
            std::printf("%s: valid\n", sImage.sName);
            break;
        case eFILE_NOT_FOUND:
            std::printf("%s: missing, the daemon uses the built-in defaults\n", sImage.sName);
            break;
        default:
            std::printf("%s: invalid, the daemon uses the built-in defaults. %s\n", sImage.sName,
                        InvalidReasons(std::string(sDir) + "/" + sImage.sName).c_str());
            // Only an invalid image sets the exit status to 1; a missing one counts as success.
            nResult = 1;
            break;
        }
        // The EEPROM image comes last: with the state of the others it decides the next start.
        if (std::strcmp(sImage.sName, "Mem_KnxEe.json") == 0 && eResult == eOK) {
            // The first byte of the EEPROM image is the status byte; the value 0xFF is read as
            // PFI_RW_STATUS_NONE.
            const std::uint8_t nStatus = buffer[0] == 0xFF ? PFI_RW_STATUS_NONE : buffer[0];
            // bImagesValid covers all three images at this point because this image is the last in
            // the list.
            if (KnxMem_StartNeedsMasterReset(nStatus, bImagesValid)) {
                std::printf("Status byte 0x%02X: %s; the next start performs a master reset.\n", nStatus,
                            StatusMeaning(nStatus));
            } else if (StatusNeedsNote(nStatus)) {
                std::printf("Status byte 0x%02X: %s; the next start keeps the stored images (changes of the last "
                            "seconds may be lost).\n",
                            nStatus, StatusMeaning(nStatus));
            }
        }
    }
    return nResult;
}

int Dump(const char* sDir, const char* sRef, const char* sLen)
{
    std::uint32_t nRef = 0;
    std::uint32_t nLen = 0;
    // The numbers are checked before the directory, and a LEN of 0 is refused; these errors return
    // 2, as wrong usage does.
    if (!ParseNumber(sRef, nRef) || !ParseNumber(sLen, nLen) || nLen == 0) {
        std::fprintf(stderr, "REF and LEN must be numbers (decimal or 0x...), LEN at least 1.\n");
        return 2;
    }
    if (!CheckDirectory(sDir)) {
        return 1;
    }
    // The bitwise & makes both Init calls run even when the first one fails; bLoaded is false if
    // either fails.
    const bool bLoaded = KnxRw_Init() & KnxRo_Init();
    // The traces are taken even on success, so that the buffer is empty before the range check and
    // the read.
    const std::string sReasons = TakeReasons();
    if (!bLoaded) {
        std::fprintf(stderr, "Warning: an image is invalid, the daemon would use the defaults for it. %s\n",
                     sReasons.c_str());
    }
    const std::uint8_t nStatus = KnxRw_GetStatus();
    if (KnxMem_StartNeedsMasterReset(nStatus, bLoaded && PfiRw_ImageLoaded())) {
        std::fprintf(stderr,
                     "Note: status byte 0x%02X: %s, so the daemon performs a master reset at start (keeping the "
                     "individual and domain address). The memory below is as stored, before that reset.\n",
                     nStatus, StatusMeaning(nStatus));
    } else if (StatusNeedsNote(nStatus)) {
        std::fprintf(stderr,
                     "Note: status byte 0x%02X: %s; the daemon keeps the stored images at start (changes of the "
                     "last seconds may be lost).\n",
                     nStatus, StatusMeaning(nStatus));
    }
    // RAM is initialised as well, so that a range within RAM can also be dumped.
    KnxRam_Init();
    // KNX_MEM_TYPE_NONE means that the range does not lie within one segment; the traces from the
    // check are thrown away.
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
    // Lines of 16 bytes, each after its reference; for example, REF 0x100 with LEN 20 prints 16
    // bytes at 00100 and 4 bytes at 00110.
    for (std::uint32_t i = 0; i < nLen; i += 16) {
        std::printf("%05X:", nRef + i);
        for (std::uint32_t k = i; k < nLen && k < i + 16; ++k) {
            std::printf(" %02X", data[k]);
        }
        std::printf("\n");
    }
    return 0;
}

// The store an image file belongs to: by the type it declares, else by its name's start
// (a kept "Mem_KnxRw.json.rejected", say).
const TAG_IMAGE* FindImage(const char* sPath)
{
    // The declared type is compared with each file name up to its first dot, so "Mem_KnxRw"
    // matches "Mem_KnxRw.json".
    const std::string sDeclared = PfiVmm_DeclaredType(sPath);
    const std::string sFileName = std::filesystem::path(sPath).filename().string();
    for (const TAG_IMAGE& sImage : g_cpImages) {
        const std::string sType(sImage.sName, std::strchr(sImage.sName, '.'));
        if (sDeclared == sType) {
            return &sImage;
        }
    }
    // The name is used only when the file declares no type; a file that declares an unknown type
    // gets nullptr. "Mem_KnxRw.json.rejected" begins with "Mem_KnxRw.json", so it maps to the
    // read-write store.
    for (const TAG_IMAGE& sImage : g_cpImages) {
        if (sDeclared.empty() && sFileName.rfind(sImage.sName, 0) == 0) {
            return &sImage;
        }
    }
    return nullptr;
}

int Decrypt(const char* sPath)
{
    if (!std::filesystem::is_regular_file(sPath)) {
        std::fprintf(stderr, "%s cannot be read.\n", sPath);
        return 1;
    }
    // Clears stale traces, because the traces FindImage leaves are printed when no store matches.
    TakeReasons();
    const TAG_IMAGE* pImage = FindImage(sPath);
    if (pImage == nullptr) {
        const std::string sReasons = TakeReasons();
        std::fprintf(stderr, "%s is not an image of Mem_KnxRo, Mem_KnxRw or Mem_KnxEe.%s%s\n", sPath,
                     sReasons.empty() ? "" : " ", sReasons.c_str());
        return 1;
    }
    const std::string sType(pImage->sName, std::strchr(pImage->sName, '.'));
    std::vector<std::uint8_t> buffer(pImage->nSize);
    bool_t bOnlyChecksum = false;
    const PfiVmm_ReadResult eResult =
        PfiVmm_Inspect(sPath, sType.c_str(), buffer.data(), pImage->nSize, &bOnlyChecksum);
    if (eResult == eFILE_NOT_FOUND) {
        std::fprintf(stderr, "%s cannot be read.\n", sPath);
        return 1;
    }
    // When bOnlyChecksum is set, the data is printed even though the read failed, and a warning
    // follows.
    if (eResult != eOK && !bOnlyChecksum) {
        std::fprintf(stderr, "%s is not a valid image. %s\n", sPath, InvalidReasons(sPath).c_str());
        return 1;
    }
    // Each line holds 16 bytes as hexadecimal digits, with no address and no spaces.
    for (std::uint32_t i = 0; i < pImage->nSize; i += 16) {
        for (std::uint32_t k = i; k < i + 16; ++k) {
            std::printf("%02X", buffer[k]);
        }
        std::printf("\n");
    }
    if (bOnlyChecksum) {
        // Flushes standard output first so that the warning comes after the lines when both
        // streams go to the same place.
        std::fflush(stdout);
        std::fprintf(stderr,
                     "%s: the checksum does not match: the lines above are damaged, or the image was written on a "
                     "machine with another identity and they are not its plain data (see --machine-id).\n",
                     sPath);
        // Exits with 1 even though the data was printed.
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    // --version and --help count only as the sole argument, and they are handled before the trace
    // writer is installed.
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        std::printf("vardo-image %s\n", Vardo_Version());
        return 0;
    }
    if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        Usage(stdout);
        return 0;
    }
    // Traces must go into m_sTrace before any image is read, or the reasons would be lost.
    PfiTrace_SetWriterForTest(&CollectTrace);
    PfiVmm_SetKeepRejected(false);
    int i = 1;
    // --machine-id is recognised only as the first argument, and its file must be a regular file.
    if (i + 1 < argc && std::strcmp(argv[i], "--machine-id") == 0) {
        if (!std::filesystem::is_regular_file(argv[i + 1])) {
            std::fprintf(stderr, "%s is not a readable machine identity file.\n", argv[i + 1]);
            return 1;
        }
        PfiVmm_SetMachineIdFile(argv[i + 1]);
        i += 2;
    }
    // Dispatches on the number of arguments left after the options; any other form prints the
    // usage to standard error and exits with 2.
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
    return Usage(stderr);
}
