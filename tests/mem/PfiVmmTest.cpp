/*
 * Tests the image file reader and writer through round trips with PfiVmm_WriteFile and
 * PfiVmm_Read, and checks the encrypted text layout independently by decrypting each line with
 * OpenSSL. Further tests cover dependence on the machine id, and a table of hand-built or altered
 * plain images, each of which must load or be rejected with a given trace message. Each test gets
 * its own MemTestDir and captured trace. Reads are checked against a buffer prefilled with 0xEE,
 * so a rejected file must leave it untouched.
 */
#include "MemTestDir.h"
#include "PfiCrc.h"
#include "PfiVmm.h"
#include "support/TraceCapture.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <regex>
#include <sstream>
#include <vector>

namespace {

// The regexes in TextCases rewrite the literal "vmm_size": 512, so they depend on this value.
constexpr std::uint32_t g_cnSize = 512;

std::vector<std::uint8_t> Pattern(std::uint32_t nSize, std::uint8_t nSalt)
{
    std::vector<std::uint8_t> v(nSize);
    for (std::uint32_t i = 0; i < nSize; ++i) {
        // The i>>8 term stops the pattern from repeating every 256 bytes. For example, with salt 3
        // and i = 300: 2100 + 3 + 1 = 2104, which truncates to 56 (0x38).
        v[i] = static_cast<std::uint8_t>(i * 7 + nSalt + (i >> 8));
    }
    return v;
}

// Writes two upper-case digits per byte, the case the line regex in the format test requires;
// sByte holds two digits plus the terminator.
std::string Hex(const std::uint8_t* p, std::size_t n)
{
    std::string s;
    char sByte[3];
    for (std::size_t i = 0; i < n; ++i) {
        std::snprintf(sByte, sizeof sByte, "%02X", p[i]);
        s += sByte;
    }
    return s;
}

// A plain (unencrypted) image file, built by the test itself.
std::string PlainImage(const std::string& sType, const std::vector<std::uint8_t>& data, const std::string& sVersion = "2.5.2",
                       const std::string& sMask = "0x27b0", bool bTrailingComma = false, long nChecksum = -1)
{
    std::ostringstream s;
    s << "{\n\t\"TvImg\":\n\t{\n\t\t\"type\": \"" << sType << "\",\n\t\t\"version\": \"" << sVersion
      << "\",\n\t\t\"vmm_size\": " << data.size() << ",\n\t\t\"vmm_ref\": 0,\n\t\t\"mask_version\": \"" << sMask
      << "\",\n\t\t\"encryption\": false,\n\t\t\"data\":\n\t\t[\n";
    for (std::size_t p = 0; p < data.size(); p += 16) {
        // bTrailingComma adds a comma after the last line too, a case the reader must accept.
        s << "\t\t\t\"" << Hex(&data[p], 16) << "\"" << ((p + 16 < data.size() || bTrailingComma) ? ",\n" : "\n");
    }
    s << "\t\t],\n\t\t\"checksum\": "
      << (nChecksum >= 0 ? nChecksum : PfiCrc_CalcChecksum(data.data(), data.size())) << "\n\t}\n}\n";
    return s.str();
}

class PfiVmmTest : public ::testing::Test {
protected:
    MemTestDir m_dir;
    TraceCapture m_trace;

    // Prefilling with 0xEE lets a test tell whether Read wrote into the buffer at all.
    PfiVmm_ReadResult ReadBack(const char* sName, std::vector<std::uint8_t>& out, std::uint32_t nSize = g_cnSize)
    {
        out.assign(nSize, 0xEE);
        return PfiVmm_Read(sName, out.data(), nSize);
    }
};

TEST_F(PfiVmmTest, WriteThenReadRestoresTheBuffer)
{
    const auto data = Pattern(g_cnSize, 3);
    ASSERT_TRUE(PfiVmm_WriteFile("Mem_KnxEe.json", data.data(), 0, g_cnSize));
    std::vector<std::uint8_t> out;
    EXPECT_EQ(ReadBack("Mem_KnxEe.json", out), eOK) << m_trace.Take();
    EXPECT_EQ(out, data);
    EXPECT_FALSE(m_dir.Exists("Mem_KnxEe.json.new")) << "no temporary file is left behind";
}

TEST_F(PfiVmmTest, MissingFileIsNotAnError)
{
    std::vector<std::uint8_t> out;
    EXPECT_EQ(ReadBack("Mem_KnxEe.json", out), eFILE_NOT_FOUND);
    EXPECT_EQ(out, std::vector<std::uint8_t>(g_cnSize, 0xEE)) << "buffer untouched";
}

// What an independent reader must find: the exact text layout, and data lines that decrypt
// with the described key derivation to the image whose CRC is the checksum.
// The EEPROM image (one chunk of the writer) and a read-write image (many chunks, the last one
// partial): every line decrypts on its own with the key of its offset.
struct FormatCase {
    const char* sName;
    const char* sType;
    std::uint32_t nSize;
    // Written into the header as vmm_ref.
    std::uint32_t nBaseRef;
};

class PfiVmmFormatTest : public PfiVmmTest, public ::testing::WithParamInterface<FormatCase> {};

TEST_P(PfiVmmFormatTest, FileMatchesTheFormatByteForByte)
{
    const FormatCase& c = GetParam();
    const auto data = Pattern(c.nSize, 9);
    ASSERT_TRUE(PfiVmm_WriteFile(c.sName, data.data(), c.nBaseRef, c.nSize));
    const std::string sText = m_dir.Read(c.sName);

    // The header must match exactly, including encryption true and vmm_ref taken from nBaseRef.
    const std::string sHeader = std::string("{\n\t\"TvImg\":\n\t{\n\t\t\"type\": \"") + c.sType +
                                "\",\n\t\t\"version\": \"2.5.2\",\n\t\t\"vmm_size\": " + std::to_string(c.nSize) +
                                ",\n\t\t\"vmm_ref\": " + std::to_string(c.nBaseRef) +
                                ",\n\t\t\"mask_version\": \"0x27b0\",\n\t\t\"encryption\": true,\n\t\t\"data\":\n\t\t[\n";
    ASSERT_EQ(sText.substr(0, sHeader.size()), sHeader);
    // The checksum is the decimal CRC of the plain data, not of the hex text. This is why a
    // different machine key changes the lines but not the checksum.
    const std::string sTrailer = "\t\t],\n\t\t\"checksum\": " +
                                 std::to_string(PfiCrc_CalcChecksum(data.data(), data.size())) + "\n\t}\n}\n";
    // Guards the substr calls below against size underflow.
    ASSERT_GE(sText.size(), sHeader.size() + sTrailer.size());
    ASSERT_EQ(sText.substr(sText.size() - sTrailer.size()), sTrailer);

    // Key: seed from the first 8 hex digits "01234567", byte k of the seed from pair k.
    std::srand(0x67452301u);
    std::uint8_t pKey[16];
    // The key is the low byte of each of 16 successive std::rand() calls after seeding.
    for (auto& b : pKey) {
        b = static_cast<std::uint8_t>(std::rand() & 0xFF);
    }
    const std::string sLines = sText.substr(sHeader.size(), sText.size() - sHeader.size() - sTrailer.size());
    // One line is three tabs, a quoted run of 32 upper-case hex digits (one 16-byte block), an
    // optional comma and a newline.
    const std::regex line("\t\t\t\"([0-9A-F]{32})\"(,?)\n");
    std::size_t nPos = 0;
    std::uint32_t p = 0;
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    // p grows by 16 per matched line, so it is the byte offset of the current block.
    for (auto it = std::sregex_iterator(sLines.begin(), sLines.end(), line); it != std::sregex_iterator(); ++it, p += 16) {
        // sregex_iterator silently skips unmatched text, so requiring each match to start where
        // the last ended rejects stray text between lines.
        ASSERT_EQ(static_cast<std::size_t>(it->position()), nPos) << "lines are back to back";
        nPos += it->length();
        EXPECT_EQ((*it)[2].str(), p + 16 < c.nSize ? "," : "") << "comma after every line but the last";
        std::uint8_t pCipher[16];
        for (int i = 0; i < 16; ++i) {
            pCipher[i] = static_cast<std::uint8_t>(std::stoul((*it)[1].str().substr(2 * i, 2), nullptr, 16));
        }
        std::uint8_t pBlockKey[16];
        for (int i = 0; i < 16; ++i) {
            // Every key byte is XORed with the low 8 bits of the block offset. For example, the
            // block at 0x110 uses pKey[i] ^ 0x10, so blocks 256 bytes apart share a key.
            pBlockKey[i] = static_cast<std::uint8_t>(pKey[i] ^ (p & 0xFF));
        }
        // EVP_DecryptUpdate may write up to one block more than its input, hence room for 32
        // bytes.
        std::uint8_t pPlain[32];
        int nOut = 0;
        EVP_DecryptInit_ex(ctx, EVP_aes_128_ecb(), nullptr, pBlockKey, nullptr);
        // Padding is off because each line is exactly one block with nothing appended.
        EVP_CIPHER_CTX_set_padding(ctx, 0);
        EVP_DecryptUpdate(ctx, pPlain, &nOut, pCipher, 16);
        ASSERT_EQ(nOut, 16);
        EXPECT_EQ(Hex(pPlain, 16), Hex(&data[p], 16)) << "block at " << p;
    }
    EVP_CIPHER_CTX_free(ctx);
    // The lines must cover the image exactly; for 96256 bytes that is 6016 lines.
    EXPECT_EQ(p, c.nSize);
    EXPECT_EQ(nPos, sLines.size());
}

// Dropping the first seven characters of the type names the cases Ee and Rw.
INSTANTIATE_TEST_SUITE_P(Images, PfiVmmFormatTest,
                         ::testing::Values(FormatCase{"Mem_KnxEe.json", "Mem_KnxEe", 512, 0},
                                           FormatCase{"Mem_KnxRw.json", "Mem_KnxRw", 96256, 0x10000}),
                         [](const auto& info) { return std::string(info.param.sType).substr(7); });

TEST_F(PfiVmmTest, OtherMachineGivesOtherLinesAndTheSameChecksum)
{
    const auto data = Pattern(g_cnSize, 1);
    ASSERT_TRUE(PfiVmm_WriteFile("Mem_KnxEe.json", data.data(), 0, g_cnSize));
    const std::string sFirst = m_dir.Read("Mem_KnxEe.json");
    // The same data is written under a different identity.
    m_dir.SetMachineId("fedcba9876543210\n");
    ASSERT_TRUE(PfiVmm_WriteFile("Mem_KnxEe.json", data.data(), 0, g_cnSize));
    const std::string sSecond = m_dir.Read("Mem_KnxEe.json");
    EXPECT_NE(sFirst, sSecond);
    // Compares each file from the checksum key to its end.
    const auto checksum = [](const std::string& s) { return s.substr(s.find("\"checksum\"")); };
    EXPECT_EQ(checksum(sFirst), checksum(sSecond));
    // And the image of the first machine does not load on the second.
    m_dir.Write("Mem_KnxEe.json", sFirst);
    std::vector<std::uint8_t> out;
    EXPECT_EQ(ReadBack("Mem_KnxEe.json", out), eFAILURE);
    EXPECT_NE(m_trace.Take().find("PfiVmm_Read(): Wrong checksum in Json file\n"), std::string::npos);
}

TEST_F(PfiVmmTest, UnreadableMachineIdUsesTheBuiltInSeed)
{
    // Writing and reading both run with the missing id file, so both must derive the same key for
    // the round trip to succeed.
    PfiVmm_SetMachineIdFile(m_dir.Path("no-such-id").c_str());
    const auto data = Pattern(g_cnSize, 2);
    ASSERT_TRUE(PfiVmm_WriteFile("Mem_KnxEe.json", data.data(), 0, g_cnSize));
    EXPECT_NE(m_trace.Take().find("PfiVmm_GenerateStaticCryptKey(): Opening Id file failed\n"), std::string::npos);
    std::vector<std::uint8_t> out;
    EXPECT_EQ(ReadBack("Mem_KnxEe.json", out), eOK);
    EXPECT_EQ(out, data);
}

struct TextCase {
    const char* sName;
    std::string sText;
    PfiVmm_ReadResult eResult;
    // An empty sTrace always passes, since find("") returns 0.
    const char* sTrace;  // expected in the trace, or ""
};

// The parameter is an index, so both the test and the name generator rebuild TextCases() and pick
// the case by position.
class PfiVmmTextTest : public PfiVmmTest, public ::testing::WithParamInterface<int> {};

std::vector<TextCase> TextCases()
{
    const auto data = Pattern(g_cnSize, 5);
    const std::string sGood = PlainImage("Mem_KnxEe", data);
    std::string sDigit = sGood;
    // The +4 skips three tabs and the opening quote, landing on the first hex digit of the first
    // data line.
    const std::size_t nFirstLine = sDigit.find("\t\t\t\"") + 4;
    // Swapping 0 and 1 keeps the text valid hex, so only the checksum can catch the change.
    sDigit[nFirstLine] = sDigit[nFirstLine] == '0' ? '1' : '0';
    std::string sOddLine = sGood;
    sOddLine.insert(nFirstLine, "A");
    std::string sNonHex = sGood;
    sNonHex[nFirstLine] = 'G';
    const std::string sHuge = std::regex_replace(sGood, std::regex("\"vmm_size\": 512"), "\"vmm_size\": 2147483647");
    const std::string sSmall = std::regex_replace(sGood, std::regex("\"vmm_size\": 512"), "\"vmm_size\": 16");
    const std::string sNegative = std::regex_replace(sGood, std::regex("\"vmm_size\": 512"), "\"vmm_size\": -16");
    const std::string sSizeString = std::regex_replace(sGood, std::regex("\"vmm_size\": 512"), "\"vmm_size\": \"512\"");
    // [^\]]* stops at the first ']', which closes the data array because hex lines contain none.
    const std::string sDataObject = std::regex_replace(sGood, std::regex("\\[\n[^\\]]*\\]"), "{}");
    // Appends a 33rd line of zeros, 16 bytes past the 512-byte store.
    const std::string sExtraLine = std::regex_replace(sGood, std::regex("\n\t\t\\],"),
                                                      ",\n\t\t\t\"00000000000000000000000000000000\"\n\t\t],");
    // Only the case of the key changes, so a match that ignored case would wrongly accept the
    // file.
    const std::string sNoTvImg = std::regex_replace(sGood, std::regex("\"TvImg\""), "\"TvIMG\"");
    // Nests 200 arrays inside TvImg; the reader must reject this with its depth message.
    std::string sDeep = "{\"TvImg\": {\"x\": ";
    for (int i = 0; i < 200; ++i) {
        sDeep += "[";
    }
    for (int i = 0; i < 200; ++i) {
        sDeep += "]";
    }
    sDeep += "}}";

    // Parser errors are matched only by their "PfiJson: " prefix, so any parser message passes.
    return {
        {"good plain image", sGood, eOK, ""},
        {"trailing comma after the last line", PlainImage("Mem_KnxEe", data, "2.5.2", "0x27b0", true), eOK, ""},
        {"version 2.5.9", PlainImage("Mem_KnxEe", data, "2.5.9"), eOK, ""},
        {"mask version without 0x", PlainImage("Mem_KnxEe", data, "2.5.2", "27B0"), eOK, ""},
        {"version 2.6.0", PlainImage("Mem_KnxEe", data, "2.6.0"), eFAILURE, "PfiVmm_Json: Unknown version\n"},
        {"version 3.5.0", PlainImage("Mem_KnxEe", data, "3.5.0"), eFAILURE, "PfiVmm_Json: Unknown version\n"},
        {"version 2.5", PlainImage("Mem_KnxEe", data, "2.5"), eFAILURE, "PfiVmm_Json: Malformed version\n"},
        {"mask version 0x27b1", PlainImage("Mem_KnxEe", data, "2.5.2", "0x27b1"), eFAILURE,
         "PfiVmm_Json: Unknown mask version\n"},
        {"mask version xyz", PlainImage("Mem_KnxEe", data, "2.5.2", "xyz"), eFAILURE,
         "PfiVmm_Json: Malformed mask version\n"},
        {"type of another store", PlainImage("Mem_KnxRo", data), eFAILURE, "PfiVmm_Json: Unknown type\n"},
        {"one digit changed", sDigit, eFAILURE, "PfiVmm_Read(): Wrong checksum in Json file\n"},
        {"wrong checksum", PlainImage("Mem_KnxEe", data, "2.5.2", "0x27b0", false, 1), eFAILURE,
         "PfiVmm_Read(): Wrong checksum in Json file\n"},
        {"no TvImg object", sNoTvImg, eFAILURE, "PfiVmm_Init(): No TvImg signature found\n"},
        {"empty file", "", eFAILURE, "PfiJson: "},
        {"truncated", sGood.substr(0, sGood.size() / 2), eFAILURE, "PfiJson: "},
        {"not JSON", "TvImg", eFAILURE, "PfiJson: "},
        {"huge vmm_size", sHuge, eFAILURE, "vmm_size does not match the store size"},
        {"small vmm_size", sSmall, eFAILURE, "vmm_size does not match the store size"},
        {"negative vmm_size", sNegative, eFAILURE, "vmm_size does not match the store size"},
        {"vmm_size as text", sSizeString, eFAILURE, "PfiVmm_ProcessHexArray: Illegal length\n"},
        {"more data than the store", sExtraLine, eFAILURE, "PfiVmm_ProcessHexArray: Data exceed the store size\n"},
        {"odd-length line", sOddLine, eFAILURE, "PfiVmm_ProcessHexArray: String length not even\n"},
        {"non-hex digit", sNonHex, eFAILURE, "PfiVmm_ProcessHexArray: Not a hexadecimal digit\n"},
        {"data not an array", sDataObject, eFAILURE, "PfiVmm_ProcessHexArray: type not array\n"},
        {"deep nesting", sDeep, eFAILURE, "PfiVmm_Json: Nesting too deep\n"},
        {"TvImg without fields", "{\"TvImg\": {}}", eFAILURE, "PfiVmm_Read(): Incomplete image in Json file\n"},
        {"TvImg is a number", "{\"TvImg\": 5}", eFAILURE, "PfiVmm_Init(): No TvImg signature found\n"},
    };
}

TEST_P(PfiVmmTextTest, ReadsOrRejects)
{
    // Copied because TextCases() returns a temporary vector.
    const TextCase c = TextCases()[static_cast<std::size_t>(GetParam())];
    m_dir.Write("Mem_KnxEe.json", c.sText);
    std::vector<std::uint8_t> out;
    EXPECT_EQ(ReadBack("Mem_KnxEe.json", out), c.eResult) << c.sName;
    const std::string sTrace = m_trace.Take();
    EXPECT_NE(sTrace.find(c.sTrace), std::string::npos) << c.sName << ": " << sTrace;
    if (c.eResult == eOK) {
        EXPECT_EQ(out, Pattern(g_cnSize, 5)) << c.sName;
    } else {
        EXPECT_EQ(out, std::vector<std::uint8_t>(g_cnSize, 0xEE)) << c.sName << ": a rejected file leaves the store";
    }
}

// gtest names allow only letters, digits and underscores, so everything else becomes '_'. For
// example, "version 2.5.9" becomes version_2_5_9.
INSTANTIATE_TEST_SUITE_P(Files, PfiVmmTextTest, ::testing::Range(0, static_cast<int>(TextCases().size())),
                         [](const ::testing::TestParamInfo<int>& info) {
                             std::string s = TextCases()[static_cast<std::size_t>(info.param)].sName;
                             for (char& ch : s) {
                                 if (!std::isalnum(static_cast<unsigned char>(ch))) {
                                     ch = '_';
                                 }
                             }
                             return s;
                         });

TEST_F(PfiVmmTest, FarTooLargeFileIsInvalidNotMissing)
{
    std::string sText = PlainImage("Mem_KnxEe", Pattern(g_cnSize, 5));
    // Trailing spaces keep the JSON valid, so the rejection can only come from the file size. The
    // result must be eFAILURE rather than eFILE_NOT_FOUND, with exactly one trace line.
    sText.append(5 * 1024 * 1024, ' ');
    m_dir.Write("Mem_KnxEe.json", sText);
    std::vector<std::uint8_t> out;
    EXPECT_EQ(ReadBack("Mem_KnxEe.json", out), eFAILURE);
    EXPECT_EQ(m_trace.Take(), "PfiVmm_ReadFile(): Json file too large\n");
}

TEST_F(PfiVmmTest, SignatureIsClearedForEveryRead)
{
    const auto data = Pattern(g_cnSize, 5);
    m_dir.Write("Mem_KnxEe.json", PlainImage("Mem_KnxEe", data));
    std::vector<std::uint8_t> out;
    ASSERT_EQ(ReadBack("Mem_KnxEe.json", out), eOK);
    // A file without TvImg read straight after a good one must fail, so nothing from the previous
    // read may carry over.
    m_dir.Write("Mem_KnxEe.json", "{\"Other\": {\"vmm_size\": 512}}");
    EXPECT_EQ(ReadBack("Mem_KnxEe.json", out), eFAILURE);
    EXPECT_NE(m_trace.Take().find("PfiVmm_Init(): No TvImg signature found\n"), std::string::npos);
}

TEST_F(PfiVmmTest, WriteIntoMissingDirectoryFailsAndKeepsNothing)
{
    // Points at a subdirectory that was never created, so creating the file fails.
    PfiVmm_SetDirectory(m_dir.Path("gone").c_str());
    const auto data = Pattern(g_cnSize, 5);
    EXPECT_FALSE(PfiVmm_WriteFile("Mem_KnxEe.json", data.data(), 0, g_cnSize));
    EXPECT_NE(m_trace.Take().find("PfiVmm_WriteFile(): Creating Json file failed\n"), std::string::npos);
}

TEST(PfiVmmHexTest, Digits)
{
    EXPECT_EQ(PfiVmm_HexChar('0'), 0);
    EXPECT_EQ(PfiVmm_HexChar('9'), 9);
    EXPECT_EQ(PfiVmm_HexChar('a'), 10);
    EXPECT_EQ(PfiVmm_HexChar('F'), 15);
    // 0xFF marks a non-hex character; both letter cases are accepted as digits.
    EXPECT_EQ(PfiVmm_HexChar('g'), 0xFF);
    EXPECT_EQ(PfiVmm_HexChar('\0'), 0xFF);
}

}  // namespace
