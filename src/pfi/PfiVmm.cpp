/*
 * Reads and writes memory images as JSON text files. Each file holds a "TvImg" object with type,
 * version, size, base reference, mask version, an encryption flag, hex data lines of 16-byte
 * blocks, and a checksum. Reading waits for any queued write of the path, reads the whole file,
 * and optionally reuses a memo. It then parses the document and walks it with recursive handlers.
 * These handlers share file-scope parser state, so decodes must not overlap. Hex lines go into a
 * scratch image, which is decrypted with AES ECB under keys derived from a static key seeded by
 * the machine identity file. After the checksum check the image is copied to the caller and the
 * file stamp is set. A rejected file is copied beside itself. Writing checks the size and hands an
 * image object to PfiVmmWrite_Put; PfiVmm_MakeText formats such an image, encrypting it run by
 * run.
 */
#include "PfiVmm.h"

#include "FwkTrace.h"
#include "PfiCrc.h"
#include "PfiJson.h"
#include "PfiSecAes.h"
#include "PfiVmmWrite.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

constexpr int g_cnExitEncryption = 51;
// This is the AES block size; each data line carries exactly one block.
constexpr std::uint32_t g_cnBlock = 16;
// A data line: three tabs, a quoted block in hex, a comma and the line end.
constexpr std::size_t g_cnLineLength = 3 + 1 + 2 * g_cnBlock + 1 + 1 + 1;
// Room for the text before and after the data lines.
constexpr std::size_t g_cnTextFrame = 1024;
// The version is written as major.minor.patch; on reading, only major and minor must match.
constexpr int g_cnVersionMajor = 2;
constexpr int g_cnVersionMinor = 5;
constexpr int g_cnVersionPatch = 2;
// Seed of the key where no machine identity can be read; images depend on it.
constexpr std::uint32_t g_cnBuiltInSeed = 0x5641524Fu;
// No image file nests deeper than three levels; deeper documents are refused.
constexpr int g_cnMaxDepth = 16;
// The largest image file is about 235 kB; anything far beyond is not an image.
constexpr std::int64_t g_cnMaxFileSize = 4 * 1024 * 1024;

// This names the member whose value is being walked. It is set for each object entry, so eSTART
// holds only before the first object.
enum ParserState : std::uint8_t {
    eSTART, eTVIMG, eTYPE, eVERSION, eVMM_SIZE, eVMM_REF, eMASK_VERSION, eENCRYPTION, eDATA, eCHECKSUM, eUNKNOWN
};

struct TAG_MEMBER_NAME {
    const char* sName;
    ParserState eState;
};
// Names must match exactly; any other name sets eUNKNOWN, so its value is still walked but nothing
// is stored from it.
constexpr TAG_MEMBER_NAME g_cpMemberNames[] = {
    {"TvImg", eTVIMG},
    {"type", eTYPE},
    {"version", eVERSION},
    {"vmm_size", eVMM_SIZE},
    {"vmm_ref", eVMM_REF},
    {"mask_version", eMASK_VERSION},
    {"encryption", eENCRYPTION},
    {"data", eDATA},
    {"checksum", eCHECKSUM},
};

// These fields are reset at the start of each decode and read after the walk to judge the result.
ParserState m_eParserState = eSTART;
bool_t m_bTvImg = false;
bool_t m_bEncryption = false;
bool_t m_bParserError = false;
bool_t m_bVmmSizeSeen = false;
bool_t m_bDataSeen = false;
bool_t m_bChecksumSeen = false;
// Signed 64-bit, as the JSON integers are, so that a size or checksum outside 32 bits is compared
// rather than cut short.
std::int64_t m_nVmmSize = 0;
std::int64_t m_nChecksum = 0;
// This bounds every hex write into m_pDest, which is non-null only during a decode.
std::uint32_t m_nStoreSize = 0;
std::uint8_t* m_pDest = nullptr;
std::string m_sType;

// All zero until PfiVmm_GenerateStaticCryptKey fills it; m_bStaticKeyCreated tells which.
PfiVmmWrite_Key m_pStaticKey{};
bool_t m_bStaticKeyCreated = false;

std::string m_sDir;
// On by default, so a rejected file is copied aside before the next write-back replaces it.
bool_t m_bKeepRejected = true;

// Fuzzing puts the same images back after most inputs: with the memo on, a file whose content
// is what was last decoded under its name gives that result again without decoding.
struct ReadMemo {
    std::string sName;
    std::vector<char> content;
    std::vector<std::uint8_t> image;
};
// Off unless PfiVmm_SetReadMemoForTest turns it on; that call also empties the memos.
bool_t m_bReadMemo = false;
std::vector<ReadMemo> m_pReadMemos;
std::string m_sIdFile;
bool_t m_bIdFileSet = false;

std::string PfiVmm_Path(const char* sName)
{
    // With no directory set, the name is used as it stands, relative to the working directory.
    return m_sDir.empty() ? std::string(sName) : m_sDir + "/" + sName;
}

// The type is the name up to its first dot; for example, "Mem_KnxRw.json" gives "Mem_KnxRw".
std::string PfiVmm_AllocType(const char* sName)
{
    const char* pDot = std::strchr(sName, '.');
    return pDot == nullptr ? std::string(sName) : std::string(sName, static_cast<std::size_t>(pDot - sName));
}

// Both seconds and nanoseconds must match exactly.
bool_t PfiVmm_SameTime(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

const std::string& PfiVmm_IdFile()
{
    // The environment variable is read once and cached; when it is unset or empty,
    // "/etc/machine-id" is used. PfiVmm_SetMachineIdFile overrides both.
    if (!m_bIdFileSet) {
        const char* sEnv = std::getenv("VARDO_MACHINE_ID_FILE");
        m_sIdFile = (sEnv != nullptr && sEnv[0] != '\0') ? sEnv : "/etc/machine-id";
        m_bIdFileSet = true;
    }
    return m_sIdFile;
}

void PfiVmm_GenerateStaticCryptKey()
{
    // Without a readable id file the built-in seed is used unchanged, so every such machine
    // derives the same key.
    std::uint32_t nSeed = g_cnBuiltInSeed;
    FILE* pFile = std::fopen(PfiVmm_IdFile().c_str(), "rb");
    if (pFile == nullptr) {
        FwkTrace_Printf(stderr, "%s", "PfiVmm_GenerateStaticCryptKey(): Opening Id file failed\n");
    } else {
        // Up to the first eight characters are read as four hex bytes, and byte k replaces bits 8k
        // to 8k+7 of the seed. For example, a file starting "1a2b3c4d" gives 0x4D3C2B1A. A shorter
        // file keeps the built-in bits for the bytes it lacks.
        for (unsigned k = 0; k < 4; ++k) {
            const int nHigh = std::fgetc(pFile);
            if (nHigh == EOF) {
                break;
            }
            const int nLow = std::fgetc(pFile);
            if (nLow == EOF) {
                break;
            }
            const std::uint8_t nByte = static_cast<std::uint8_t>((PfiVmm_HexChar(static_cast<char>(nHigh)) << 4) |
                                                                 PfiVmm_HexChar(static_cast<char>(nLow)));
            nSeed = (nSeed & ~(0xFFu << (8 * k))) | (static_cast<std::uint32_t>(nByte) << (8 * k));
        }
        std::fclose(pFile);
    }
    // The key bytes are the low bytes of successive rand() values from this seed, so an image
    // written under another machine id decrypts to other bytes and fails its checksum.
    std::srand(nSeed);
    for (auto& nKeyByte : m_pStaticKey) {
        nKeyByte = static_cast<std::uint8_t>(std::rand() & 0xFF);
    }
    nSeed = 0;
    m_bStaticKeyCreated = true;
}

// The key of the blocks at nBlockOffset, from the static key.
void PfiVmm_GenerateCryptKey(const PfiVmmWrite_Key& pStaticKey, std::uint32_t nBlockOffset, PfiVmmWrite_Key& pKey)
{
    // Each key byte is XORed with the low byte of the offset; offsets 0x10 and 0x110 get the same
    // key, and offset 0 gets the static key itself.
    for (std::size_t i = 0; i < pKey.size(); ++i) {
        pKey[i] = static_cast<std::uint8_t>(pStaticKey[i] ^ (nBlockOffset & 0xFF));
    }
}

// Every block whose offset has the same low byte has the same key, so the blocks are taken key
// by key (16 keys) rather than in order, gathered into runs that go through the cipher in one
// call each: the cipher sets up 16 keys per image instead of one per block. pfnRun gets each
// run with the offset of its first block; the run's blocks lie 256 bytes apart in the image.
// The image starts at offset 0 (a multiple of 256). Any thread: the keys are the caller's.
template <typename RunFn>
void PfiVmm_CryptRuns(bool bEncrypt, const PfiVmmWrite_Key& pStaticKey, const std::uint8_t* pIn, std::uint32_t nSize,
                      RunFn pfnRun)
{
    // A run holds up to 64 blocks, so the scratch buffer is 1024 bytes.
    constexpr std::uint32_t g_cnRun = 64;
    std::uint8_t pRun[g_cnRun * g_cnBlock];
    PfiVmmWrite_Key pKey{};
    // Sixteen key offsets, 0x00 to 0xF0 in steps of 16, one per block position within each 256
    // bytes.
    for (std::uint32_t nKeyOffset = 0; nKeyOffset < 0x100; nKeyOffset += g_cnBlock) {
        PfiVmm_GenerateCryptKey(pStaticKey, nKeyOffset, pKey);
        // Runs for one key start 64 × 256 = 16384 bytes apart. For example, with nSize 0x300 and
        // key offset 0x10, the blocks at 0x10, 0x110 and 0x210 form one run of 3; 0x310 lies past
        // the end.
        for (std::uint32_t nFirst = nKeyOffset; nFirst + g_cnBlock <= nSize; nFirst += g_cnRun * 0x100) {
            std::uint32_t nBlocks = 0;
            for (std::uint32_t p = nFirst; nBlocks < g_cnRun && p + g_cnBlock <= nSize; p += 0x100) {
                std::memcpy(pRun + nBlocks++ * g_cnBlock, pIn + p, g_cnBlock);
            }
            // The run is ciphered in place in the scratch buffer before pfnRun sees it.
            PfiSecAes_ECB_CryptBlocks(bEncrypt, pRun, pKey.data(), pRun, nBlocks);
            pfnRun(static_cast<const std::uint8_t*>(pRun), nFirst, nBlocks);
        }
    }
    // The derived key is wiped once all runs are done.
    pKey.fill(0);
}

// In and out may be the same buffer.
void PfiVmm_CryptBlocks(bool bEncrypt, const std::uint8_t* pIn, std::uint8_t* pOut, std::uint32_t nSize)
{
    // Each block is copied into the run buffer before any output is written, and each block
    // belongs to exactly one run, so writing back into the input buffer is fine.
    PfiVmm_CryptRuns(bEncrypt, m_pStaticKey, pIn, nSize, [pOut](const std::uint8_t* pRun, std::uint32_t nFirst, std::uint32_t nBlocks) {
        for (std::uint32_t n = 0; n < nBlocks; ++n) {
            std::memcpy(pOut + nFirst + n * 0x100, pRun + n * g_cnBlock, g_cnBlock);
        }
    });
}

void PfiVmm_InitOrExit()
{
    // The process ends with status 51 when the cipher cannot be set up.
    if (!PfiVmm_Init()) {
        FwkTrace_Printf(stderr, "%s", "Failure: Initializing Encryption\n");
        std::exit(g_cnExitEncryption);
    }
}

// Whole file in binary mode: eOK, eFILE_NOT_FOUND when it cannot be opened or read
// completely, eFAILURE when it is far too large to be an image.
PfiVmm_ReadResult PfiVmm_ReadFile(const std::string& sPath, std::vector<char>& content, struct stat& sStat)
{
    FILE* pFile = std::fopen(sPath.c_str(), "rb");
    if (pFile == nullptr) {
        return eFILE_NOT_FOUND;
    }
    bool_t bOk = false;
    // More than 4 MiB is treated as a bad file (eFAILURE), not as a missing one, so the read is
    // rejected rather than ignored.
    if (fstat(fileno(pFile), &sStat) == 0 && sStat.st_size > g_cnMaxFileSize) {
        FwkTrace_Printf(stderr, "%s", "PfiVmm_ReadFile(): Json file too large\n");
        std::fclose(pFile);
        return eFAILURE;
    }
    // An empty file reads as eOK with empty content; the parse then rejects it.
    if (fstat(fileno(pFile), &sStat) == 0 && sStat.st_size >= 0) {
        const std::size_t nLength = static_cast<std::size_t>(sStat.st_size);
        content.assign(nLength, '\0');
        bOk = std::fread(content.data(), 1, nLength, pFile) == nLength;
        if (!bOk) {
            FwkTrace_Printf(stderr, "%s", "PfiVmm_ReadFile(): Reading Json file failed\n");
        }
    }
    std::fclose(pFile);
    // A short read is reported like a missing file.
    return bOk ? eOK : eFILE_NOT_FOUND;
}

PfiVmm_ReadResult PfiVmm_ReadFile(const std::string& sPath, std::vector<char>& content)
{
    struct stat sStat {};
    return PfiVmm_ReadFile(sPath, content, sStat);
}

void PfiVmm_SetParserError(const char* sText)
{
    FwkTrace_Printf(stderr, "%s", sText);
    m_bParserError = true;
}

bool_t PfiVmm_ProcessHexArray(const json_value* pValue, std::uint32_t nExpected, std::uint8_t* pDest)
{
    if (pValue->type != json_array) {
        PfiVmm_SetParserError("PfiVmm_ProcessHexArray: type not array\n");
        return false;
    }
    std::uint32_t nTotal = 0;
    for (const json_value* pLine : pValue->u.array) {
        // Non-string elements are skipped without error. Odd-length strings are only traced and
        // skipped, and only the final total decides.
        if (pLine->type != json_string) {
            continue;
        }
        const std::uint32_t nChars = pLine->u.string.length;
        if (nChars % 2 != 0) {
            FwkTrace_Printf(stderr, "%s", "PfiVmm_ProcessHexArray: String length not even\n");
            continue;
        }
        const std::uint32_t nBytes = nChars / 2;
        // The destination is the caller's store: never write past it.
        if (nBytes > m_nStoreSize - nTotal) {
            PfiVmm_SetParserError("PfiVmm_ProcessHexArray: Data exceed the store size\n");
            return false;
        }
        const char* pChars = pLine->u.string.ptr;
        for (std::uint32_t i = 0; i < nBytes; ++i) {
            const std::uint8_t nHigh = PfiVmm_HexChar(pChars[2 * i]);
            const std::uint8_t nLow = PfiVmm_HexChar(pChars[2 * i + 1]);
            // 0xFF is what PfiVmm_HexChar returns for a character that is not a hex digit.
            if (nHigh == 0xFF || nLow == 0xFF) {
                PfiVmm_SetParserError("PfiVmm_ProcessHexArray: Not a hexadecimal digit\n");
                return false;
            }
            pDest[nTotal + i] = static_cast<std::uint8_t>((nHigh << 4) | nLow);
        }
        nTotal += nBytes;
    }
    // The hex lines must add up to exactly the vmm_size passed in, which itself must equal the
    // store size.
    if (nTotal != nExpected) {
        // A short image is never a valid image of the store.
        PfiVmm_SetParserError("PfiVmm_ProcessHexArray: Illegal length\n");
        return false;
    }
    return true;
}

bool_t PfiVmm_ParseVersion(const char* s, unsigned& nMajor, unsigned& nMinor)
{
    unsigned nPatch = 0;
    int nUsed = 0;
    // "2.5.2" passes. "2.5" (two fields) and "2.5.2x" (trailing text) fail. The first-character
    // test rejects the leading blanks and signs that %u would otherwise accept.
    return std::sscanf(s, "%u.%u.%u%n", &nMajor, &nMinor, &nPatch, &nUsed) == 3 && s[nUsed] == '\0' &&
           s[0] >= '0' && s[0] <= '9';
}

bool_t PfiVmm_ParseMaskVersion(const char* s, unsigned long& nValue)
{
    // An optional 0x prefix, then one to eight hex digits, so the value fits in 32 bits; "0x"
    // alone fails.
    if (s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        s += 2;
    }
    if (s[0] == '\0' || std::strlen(s) > 8) {
        return false;
    }
    nValue = 0;
    for (; *s != '\0'; ++s) {
        const std::uint8_t nDigit = PfiVmm_HexChar(*s);
        if (nDigit == 0xFF) {
            return false;
        }
        nValue = (nValue << 4) | nDigit;
    }
    return true;
}

void PfiVmm_JsonProcessString(const json_value* pValue)
{
    const char* s = pValue->u.string.ptr;
    // A string with an embedded NUL has a shorter strlen than its length and is refused.
    if (std::strlen(s) != pValue->u.string.length) {
        PfiVmm_SetParserError("PfiVmm_Json: Malformed string\n");
        return;
    }
    switch (m_eParserState) {
    case eTYPE:
        // The type must equal the one derived from the file name, so an RW image cannot be loaded
        // under the RO name.
        if (m_sType != s) {
            PfiVmm_SetParserError("PfiVmm_Json: Unknown type\n");
        }
        break;
    case eVERSION: {
        unsigned nMajor = 0;
        unsigned nMinor = 0;
        if (!PfiVmm_ParseVersion(s, nMajor, nMinor)) {
            PfiVmm_SetParserError("PfiVmm_Json: Malformed version\n");
        } else if (nMajor != g_cnVersionMajor || nMinor != g_cnVersionMinor) {
            PfiVmm_SetParserError("PfiVmm_Json: Unknown version\n");
        }
        break;
    }
    case eMASK_VERSION: {
        unsigned long nMask = 0;
        if (!PfiVmm_ParseMaskVersion(s, nMask)) {
            PfiVmm_SetParserError("PfiVmm_Json: Malformed mask version\n");
        } else if (nMask != PFI_VMM_MASK_VERSION) {
            PfiVmm_SetParserError("PfiVmm_Json: Unknown mask version\n");
        }
        break;
    }
    default:
        break;
    }
}

void PfiVmm_JsonProcessValue(const json_value* pValue, int nDepth);

void PfiVmm_JsonProcessObject(const json_value* pValue, int nDepth)
{
    // The flag is set for an object that is the value of a "TvImg" member, at any depth of the
    // walk.
    if (m_eParserState == eTVIMG) {
        m_bTvImg = true;
    }
    for (const json_object_entry& sEntry : pValue->u.object) {
        // The state is reset for every entry, so the value after an unknown name is never taken
        // for an earlier member.
        m_eParserState = eUNKNOWN;
        for (const auto& sName : g_cpMemberNames) {
            if (std::strcmp(sEntry.name, sName.sName) == 0) {
                m_eParserState = sName.eState;
            }
        }
        // Each level adds one to the depth, and nested objects set their own state, so a member
        // name applies only to its own value.
        PfiVmm_JsonProcessValue(sEntry.value, nDepth + 1);
    }
}

void PfiVmm_JsonProcessArray(const json_value* pValue, int nDepth)
{
    for (const json_value* pElement : pValue->u.array) {
        PfiVmm_JsonProcessValue(pElement, nDepth + 1);
    }
}

void PfiVmm_JsonProcessValue(const json_value* pValue, int nDepth)
{
    // The first error stops the rest of the walk.
    if (m_bParserError) {
        return;
    }
    if (nDepth > g_cnMaxDepth) {
        PfiVmm_SetParserError("PfiVmm_Json: Nesting too deep\n");
        return;
    }
    // This is tested before the value's type, so whatever follows "data" goes to
    // PfiVmm_ProcessHexArray, which refuses anything but an array.
    if (m_eParserState == eDATA) {
        if (m_bDataSeen) {
            PfiVmm_SetParserError("PfiVmm_Json: More than one data array\n");
            return;
        }
        m_bDataSeen = true;
        // "vmm_size" must come first: it is the length the lines must add up to.
        PfiVmm_ProcessHexArray(pValue, static_cast<std::uint32_t>(m_nVmmSize), m_pDest);
        m_eParserState = eUNKNOWN;
        return;
    }
    switch (pValue->type) {
    case json_object:
        PfiVmm_JsonProcessObject(pValue, nDepth);
        break;
    case json_array:
        PfiVmm_JsonProcessArray(pValue, nDepth);
        break;
    case json_integer:
        if (m_eParserState == eVMM_SIZE) {
            m_nVmmSize = pValue->u.integer;
            m_bVmmSizeSeen = true;
            // A size that differs from the store, larger or smaller, is refused.
            if (m_nVmmSize != static_cast<std::int64_t>(m_nStoreSize)) {
                PfiVmm_SetParserError("PfiVmm_Json: vmm_size does not match the store size\n");
            }
        } else if (m_eParserState == eCHECKSUM) {
            // Stored for comparison with the checksum computed over the decrypted image.
            m_nChecksum = pValue->u.integer;
            m_bChecksumSeen = true;
        }
        break;
    case json_string:
        PfiVmm_JsonProcessString(pValue);
        break;
    case json_boolean:
        if (m_eParserState == eENCRYPTION) {
            // When "encryption" is false or missing, the data are taken as plain bytes.
            m_bEncryption = pValue->u.boolean != 0;
        }
        break;
    default:
        break;
    }
}

// Two hex digits per byte value, upper case.
constexpr std::array<std::array<char, 2>, 256> MakeHexPairs()
{
    constexpr char g_cpHex[] = "0123456789ABCDEF";
    std::array<std::array<char, 2>, 256> pairs{};
    for (unsigned v = 0; v < 256; ++v) {
        pairs[v] = {g_cpHex[v >> 4], g_cpHex[v & 0x0F]};
    }
    return pairs;
}
// Built at compile time; for example, entry 0xA7 is 'A', '7'.
constexpr std::array<std::array<char, 2>, 256> g_cpHexPairs = MakeHexPairs();

// One data line: the block in hex, quoted, with a comma after every block but the last.
void PfiVmm_FormatBlockLine(char* pLine, const std::uint8_t* pBlock, bool bLast)
{
    // The layout is 3 tabs, a quote, 32 hex digits, a quote, a comma and a newline, which is
    // g_cnLineLength = 39. The last line drops the comma and has 38 characters.
    pLine[0] = '\t';
    pLine[1] = '\t';
    pLine[2] = '\t';
    pLine[3] = '"';
    for (std::uint32_t i = 0; i < g_cnBlock; ++i) {
        std::memcpy(pLine + 4 + 2 * i, g_cpHexPairs[pBlock[i]].data(), 2);
    }
    pLine[4 + 2 * g_cnBlock] = '"';
    if (bLast) {
        pLine[5 + 2 * g_cnBlock] = '\n';
    } else {
        pLine[5 + 2 * g_cnBlock] = ',';
        pLine[6 + 2 * g_cnBlock] = '\n';
    }
}

}  // namespace

// Returns 0xFF for any character that is not a hex digit; callers test for that value.
std::uint8_t PfiVmm_HexChar(char c)
{
    if (c >= '0' && c <= '9') {
        return static_cast<std::uint8_t>(c - '0');
    }
    if (c >= 'a' && c <= 'f') {
        return static_cast<std::uint8_t>(c - 'a' + 10);
    }
    if (c >= 'A' && c <= 'F') {
        return static_cast<std::uint8_t>(c - 'A' + 10);
    }
    return 0xFF;
}

// Every line but the last has the same length, so each run of blocks the cipher gives out is
// formatted straight into its lines.
PfiVmmWrite_Pages PfiVmm_MakeText(const PfiVmmWrite_Image& image)
{
    const auto* pSource = reinterpret_cast<const std::uint8_t*>(image.bytes.Data());
    const auto nSize = static_cast<std::uint32_t>(image.bytes.Size());
    // A size that is not a multiple of 16 would drop its tail here; PfiVmm_WriteFile refuses such
    // sizes first.
    const std::uint32_t nLines = nSize / g_cnBlock;
    // The capacity is sized for the header, all lines and the trailer, so the appends below fit in
    // the reserved pages.
    PfiVmmWrite_Pages text(g_cnTextFrame + nLines * g_cnLineLength);
    char sText[g_cnTextFrame / 2];
    int nLength = std::snprintf(sText, sizeof sText,
                                "{\n\t\"TvImg\":\n\t{\n\t\t\"type\": \"%s\",\n\t\t\"version\": \"%d.%d.%d\",\n\t\t"
                                "\"vmm_size\": %d,\n\t\t\"vmm_ref\": %d,\n\t\t\"mask_version\": \"0x%x\",\n\t\t"
                                "\"encryption\": true,\n\t\t\"data\":\n\t\t[\n",
                                image.sType.c_str(), g_cnVersionMajor, g_cnVersionMinor, g_cnVersionPatch,
                                static_cast<int>(nSize), static_cast<int>(image.nBaseRef), PFI_VMM_MASK_VERSION);
    // A header that does not fit the 512-byte buffer yields empty text.
    if (nLength < 0 || nLength >= static_cast<int>(sizeof sText)) {
        return PfiVmmWrite_Pages(0);
    }
    text.Append(sText, static_cast<std::size_t>(nLength));
    // One character is subtracted because the last line has no comma; for example, two lines
    // reserve 2 × 39 − 1 = 77 characters.
    char* pLines = nLines > 0 ? text.Reserve(nLines * g_cnLineLength - 1) : nullptr;
    if (pLines != nullptr) {
        PfiVmm_CryptRuns(true, image.pKey, pSource, nSize,
                         [pLines, nLines](const std::uint8_t* pRun, std::uint32_t nFirst, std::uint32_t nBlocks) {
                             for (std::uint32_t n = 0; n < nBlocks; ++n) {
                                 const std::uint32_t nLine = nFirst / g_cnBlock + n * (0x100 / g_cnBlock);
                                 PfiVmm_FormatBlockLine(pLines + nLine * g_cnLineLength, pRun + n * g_cnBlock,
                                                        nLine + 1 == nLines);
                             }
                         });
    }
    // The checksum covers the plain source, and the reader compares it only after decrypting.
    nLength = std::snprintf(sText, sizeof sText, "\t\t],\n\t\t\"checksum\": %d\n\t}\n}\n",
                            static_cast<int>(PfiCrc_CalcChecksum(pSource, nSize)));
    text.Append(sText, static_cast<std::size_t>(nLength));
    return text;
}

void PfiVmm_BeginInit() { PfiSecAes_BeginInit(); }

// The static key is made once and is made again only after PfiVmm_SetMachineIdFile clears the
// flag.
bool_t PfiVmm_Init()
{
    if (!PfiSecAes_Init()) {
        FwkTrace_Printf(stderr, "%s", "Failure: Initializing AES\n");
        return false;
    }
    if (!m_bStaticKeyCreated) {
        PfiVmm_GenerateStaticCryptKey();
    }
    return true;
}

void PfiVmm_SetDirectory(const char* sDir)
{
    // Null means no directory, so names are used as they stand.
    m_sDir = sDir == nullptr ? "" : sDir;
}

void PfiVmm_SetReadMemoForTest(bool_t bMemo)
{
    m_bReadMemo = bMemo;
    m_pReadMemos.clear();
}

void PfiVmm_SetKeepRejected(bool_t bKeep)
{
    m_bKeepRejected = bKeep;
}

void PfiVmm_SetMachineIdFile(const char* sPath)
{
    m_sIdFile = sPath == nullptr ? "/etc/machine-id" : sPath;
    m_bIdFileSet = true;
    // Clearing the flag makes the next PfiVmm_Init derive the key from the new file.
    m_bStaticKeyCreated = false;
}

namespace {

// Decodes a file's content as an image of type sType into image (nStoreSize bytes).
// eFAILURE with *pbOnlyChecksum set means the file is well formed and fully decrypted, and
// only its checksum does not match.
PfiVmm_ReadResult PfiVmm_Decode(const std::vector<char>& content, const std::string& sType, std::uint32_t nStoreSize,
                                std::vector<std::uint8_t>& image, bool_t* pbOnlyChecksum)
{
    PfiVmm_ReadResult eResult = eFAILURE;
    *pbOnlyChecksum = false;
    m_eParserState = eSTART;
    m_bTvImg = false;
    m_bEncryption = false;
    m_nChecksum = 0;
    m_nVmmSize = 0;
    m_bVmmSizeSeen = false;
    m_bDataSeen = false;
    m_bChecksumSeen = false;
    m_sType = sType;

    // Decoded into a scratch image first: the caller's store changes only for a valid file.
    image.assign(nStoreSize, 0);
    m_nStoreSize = nStoreSize;
    m_pDest = image.data();
    m_bParserError = false;
    json_value* pDoc = PfiJson_Parse(content.data(), content.size());
    if (pDoc != nullptr) {
        PfiVmm_JsonProcessValue(pDoc, 0);
        PfiJson_Free(pDoc);
        eResult = eOK;
    } else {
        // A document that cannot be parsed counts as a parser error.
        m_bParserError = true;
    }
    m_pDest = nullptr;

    if (m_bParserError) {
        eResult = eFAILURE;
    } else if (m_bTvImg) {
        if (!m_bVmmSizeSeen || !m_bDataSeen || !m_bChecksumSeen) {
            FwkTrace_Printf(stderr, "%s", "PfiVmm_Read(): Incomplete image in Json file\n");
            eResult = eFAILURE;
        } else {
            const std::uint32_t nSize = static_cast<std::uint32_t>(m_nVmmSize);
            if (m_bEncryption) {
                // The cipher is set up only now, when a decrypted block is needed; failure ends
                // the process.
                PfiVmm_InitOrExit();
                // The image is decrypted in place over vmm_size bytes, which the walk has already
                // required to equal the store size.
                PfiVmm_CryptBlocks(false, image.data(), image.data(), nSize);
            }
            if (PfiCrc_CalcChecksum(image.data(), nSize) != m_nChecksum) {
                FwkTrace_Printf(stderr, "%s", "PfiVmm_Read(): Wrong checksum in Json file\n");
                eResult = eFAILURE;
                *pbOnlyChecksum = true;
            }
        }
    } else {
        FwkTrace_Printf(stderr, "%s", "PfiVmm_Init(): No TvImg signature found\n");
        eResult = eFAILURE;
    }
    return eResult;
}

// The first string member "type" of the document, at any depth.
const json_value* PfiVmm_FindType(const json_value* pValue, int nDepth)
{
    // Capped at the same depth as the walk.
    if (nDepth > g_cnMaxDepth) {
        return nullptr;
    }
    if (pValue->type == json_object) {
        for (const json_object_entry& sEntry : pValue->u.object) {
            // The search is depth-first, so the first string "type" in document order wins.
            if (std::strcmp(sEntry.name, "type") == 0 && sEntry.value->type == json_string) {
                return sEntry.value;
            }
            if (const json_value* pFound = PfiVmm_FindType(sEntry.value, nDepth + 1)) {
                return pFound;
            }
        }
    }
    return nullptr;
}

}  // namespace

PfiVmm_ReadResult PfiVmm_Read(const char* sName, std::uint8_t* pBuffer, std::uint32_t nStoreSize,
                              PfiVmm_FileStamp* pStamp)
{
    // The cipher is waited for only when a decrypted block is needed, after the parse.
    std::vector<char> content;
    struct stat sStat {};
    const std::string sPath = PfiVmm_Path(sName);
    // A write of this file still queued would make what is read here stale.
    PfiVmmWrite_WaitForPath(sPath);
    const PfiVmm_ReadResult eFile = PfiVmm_ReadFile(sPath, content, sStat);
    // The stamp gets no file data here; only a successful read below sets it from the file's stat.
    PfiVmmWrite_SetStamp(pStamp, nullptr);
    if (eFile != eOK) {
        return eFile;
    }
    ReadMemo* pMemo = nullptr;
    if (m_bReadMemo) {
        for (ReadMemo& s : m_pReadMemos) {
            // If more than one memo has this name, the last one wins.
            pMemo = s.sName == sName ? &s : pMemo;
        }
        // A memo is used only when the bytes are identical and the store size is the same.
        if (pMemo != nullptr && pMemo->content == content && pMemo->image.size() == nStoreSize) {
            std::memcpy(pBuffer, pMemo->image.data(), nStoreSize);
            PfiVmmWrite_SetStamp(pStamp, &sStat);
            return eOK;
        }
    }
    std::vector<std::uint8_t> image;
    bool_t bOnlyChecksum = false;
    const PfiVmm_ReadResult eResult =
        PfiVmm_Decode(content, PfiVmm_AllocType(sName), nStoreSize, image, &bOnlyChecksum);
    if (eResult == eOK) {
        std::memcpy(pBuffer, image.data(), nStoreSize);
        PfiVmmWrite_SetStamp(pStamp, &sStat);
        if (m_bReadMemo) {
            // A memo with this name is overwritten; otherwise a new one is appended.
            pMemo = pMemo != nullptr ? pMemo : &m_pReadMemos.emplace_back();
            *pMemo = ReadMemo{sName, content, image};
        }
    } else if (m_bKeepRejected) {
        // The store falls back to its defaults and its next write-back replaces the file; a
        // copy keeps what was there for inspection (an image from another machine, say).
        const std::string sCopy = sPath + ".rejected";
        FILE* pCopy = std::fopen(sCopy.c_str(), "wb");
        // An empty file still counts as copied once the copy is opened.
        const bool_t bCopied = pCopy != nullptr && (content.empty() || std::fwrite(content.data(), 1, content.size(),
                                                                                   pCopy) == content.size());
        if (pCopy != nullptr) {
            std::fclose(pCopy);
        }
        // The trace names the file, not its full path.
        FwkTrace_Printf(stderr, bCopied ? "PfiVmm_Read(): Rejected image kept as %s.rejected\n"
                                        : "PfiVmm_Read(): Rejected image could not be kept as %s.rejected\n",
                        sName);
    }
    return eResult;
}

PfiVmm_ReadResult PfiVmm_Inspect(const char* sPath, const char* sType, std::uint8_t* pBuffer, std::uint32_t nStoreSize,
                                 bool_t* pbOnlyChecksum)
{
    *pbOnlyChecksum = false;
    // Unlike PfiVmm_Read, this sets up the cipher first, skips the memo and keeps no rejected
    // copy. It also hands out the decrypted image when only the checksum is wrong.
    PfiVmm_InitOrExit();
    std::vector<char> content;
    const PfiVmm_ReadResult eFile = PfiVmm_ReadFile(sPath, content);
    if (eFile != eOK) {
        return eFile;
    }
    std::vector<std::uint8_t> image;
    const PfiVmm_ReadResult eResult = PfiVmm_Decode(content, sType, nStoreSize, image, pbOnlyChecksum);
    if (eResult == eOK || *pbOnlyChecksum) {
        std::memcpy(pBuffer, image.data(), nStoreSize);
    }
    return eResult;
}

std::string PfiVmm_DeclaredType(const char* sPath)
{
    std::vector<char> content;
    // The result is empty when the file cannot be read or parsed, or has no string "type".
    if (PfiVmm_ReadFile(sPath, content) != eOK) {
        return {};
    }
    std::string sType;
    if (json_value* pDoc = PfiJson_Parse(content.data(), content.size())) {
        if (const json_value* pType = PfiVmm_FindType(pDoc, 0)) {
            sType.assign(pType->u.string.ptr, pType->u.string.length);
        }
        PfiJson_Free(pDoc);
    }
    return sType;
}

bool_t PfiVmm_WriteFile(const char* sName, const std::uint8_t* pSource, std::uint32_t nBaseRef, std::uint32_t nSize,
                        PfiVmm_FileStamp* pStamp)
{
    return PfiVmm_WriteFile(sName, {{pSource, nSize}}, nBaseRef, pStamp);
}

bool_t PfiVmm_WriteFile(const char* sName, std::initializer_list<PfiVmm_Part> parts, std::uint32_t nBaseRef,
                        PfiVmm_FileStamp* pStamp)
{
    PfiVmm_InitOrExit();
    std::size_t nSize = 0;
    for (const PfiVmm_Part& sPart : parts) {
        nSize += sPart.nSize;
    }
    // Images are whole cipher blocks; anything else would lose its tail.
    if (nSize % g_cnBlock != 0) {
        FwkTrace_Printf(stderr, "%s", "PfiVmm_WriteFile(): Image size is not a multiple of 16\n");
        PfiVmmWrite_Refuse(pStamp);
        return false;
    }
    // The directory, the type derived from the name, and the static key go with the parts to
    // PfiVmmWrite_Put.
    return PfiVmmWrite_Put(PfiVmm_Path(sName), m_sDir,
                           PfiVmmWrite_Image(PfiVmm_AllocType(sName), nBaseRef, parts, nSize, m_pStaticKey), pStamp);
}

bool_t PfiVmm_IsFile(const char* sName, const PfiVmm_FileStamp& sStamp)
{
    const PfiVmm_FileStamp sNow = PfiVmmWrite_CopyStamp(sStamp);
    // A write still pending counts as the file matching the stamp.
    if (sNow.nPending > 0) {
        return true;
    }
    struct stat sStat {};
    // A negative size means the stamp holds no file. Device, inode, size, modification time and
    // change time must all match, so a replaced or edited file forces a reload.
    return sNow.nSize >= 0 && stat(PfiVmm_Path(sName).c_str(), &sStat) == 0 && sStat.st_dev == sNow.nDev &&
           sStat.st_ino == sNow.nIno && sStat.st_size == sNow.nSize && PfiVmm_SameTime(sStat.st_mtim, sNow.sModified) &&
           PfiVmm_SameTime(sStat.st_ctim, sNow.sChanged);
}
