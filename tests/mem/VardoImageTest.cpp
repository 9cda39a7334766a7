/*
 * Runs the image tool as a child process against the image directory the fixture's memory library
 * writes, and checks its exit status and text for the verify, dump and decrypt commands. Each test
 * first changes memory through KnxMem_* and flushes it so the files on disk hold that change, then
 * optionally damages, replaces or removes a file, then calls RunTool and compares the captured
 * output. RunTool always passes the fixture's machine-id file, which the verify messages tie to
 * the checksum. The parameterised suites feed one broken file per case for verify, and several
 * file names and contents for decrypt.
 */
#include "MemFixture.h"

#include <array>
#include <cstdio>
#include <sys/wait.h>

namespace {

// Exit status of the tool, or -1 when it did not end by exiting, plus everything it wrote to
// stdout and stderr.
struct ToolResult {
    int nStatus;
    std::string sOut;
};

// Runs the tool through the shell with the fixture's machine-id file and the given arguments, and
// blocks until the tool ends.
ToolResult RunTool(const MemTestDir& dir, const std::string& sArgs)
{
    // "2>&1" merges stderr into the pipe, so error sentences and usage text end up in sOut next to
    // normal output.
    const std::string sCommand = std::string(VARDO_IMAGE_PATH) + " --machine-id " + dir.Path("machine-id") + " " +
                                 sArgs + " 2>&1";
    FILE* pPipe = popen(sCommand.c_str(), "r");
    ToolResult r{-1, ""};
    std::array<char, 4096> buffer{};
    std::size_t n = 0;
    // Reads in 4096-byte chunks until fread returns 0 at end of output, appending exactly n bytes
    // each time.
    while ((n = std::fread(buffer.data(), 1, buffer.size(), pPipe)) > 0) {
        r.sOut.append(buffer.data(), n);
    }
    // pclose waits for the child and returns its wait status, which WIFEXITED and WEXITSTATUS
    // unpack.
    const int nWait = pclose(pPipe);
    r.nStatus = WIFEXITED(nWait) ? WEXITSTATUS(nWait) : -1;
    return r;
}

using VardoImageTest = MemFixture;

TEST_F(VardoImageTest, VerifyDumpAndDecryptWhatTheDaemonWrote)
{
    // The four bytes land big-endian at 0x23500..0x23503, which the dump below shows as CA FE F0
    // 0D.
    ASSERT_TRUE(KnxMem_WriteUint32(0x23500, 0xCAFEF00D));
    // Without the flush the tool would read the older image from disk.
    ASSERT_TRUE(KnxMem_Flush());

    ToolResult r = RunTool(m_dir, "verify " + m_dir.Dir());
    EXPECT_EQ(r.nStatus, 0) << r.sOut;
    // Only the read-write and EEPROM images exist at this point, so the read-only image is
    // reported as missing, not invalid.
    EXPECT_EQ(r.sOut, "Mem_KnxRo.json: missing, the daemon uses the built-in defaults\n"
                      "Mem_KnxRw.json: valid\nMem_KnxEe.json: valid\n");

    // Starting two bytes early shows that 0x234FE and 0x234FF stay zero and the change begins
    // exactly at 0x23500.
    r = RunTool(m_dir, "dump " + m_dir.Dir() + " 0x234FE 6");
    EXPECT_EQ(r.nStatus, 0) << r.sOut;
    EXPECT_EQ(r.sOut, "234FE: 00 00 CA FE F0 0D\n");
    // A range nothing in this test touched, so it shows the values the daemon uses when no changed
    // image covers them.
    r = RunTool(m_dir, "dump " + m_dir.Dir() + " 0x13F02 2");
    EXPECT_EQ(r.sOut, "13F02: 2E E4\n") << "defaults where memory was not changed";

    r = RunTool(m_dir, "decrypt " + m_dir.Path("Mem_KnxRw.json"));
    EXPECT_EQ(r.nStatus, 0);
    // Line 0x3500 / 16 of the plain image holds the change at its start.
    const std::size_t nLine = (0x23500 - 0x10000) / 16;
    ASSERT_GT(r.sOut.size(), (nLine + 1) * 33);
    EXPECT_EQ(r.sOut.substr(nLine * 33, 33), "CAFEF00D000000000000000000000000\n");
}

// Changes one hexadecimal digit of the first data line into another digit: the file stays
// well formed and only its checksum fails.
std::string WithOneDigitChanged(std::string sText)
{
    // find returns the first of three tabs. +3 is the opening quote and +5 is the second character
    // inside that string. A '0' becomes '1', and any other digit becomes '0', so the digit always
    // changes.
    char& c = sText[sText.find("\t\t\t\"") + 5];
    c = c == '0' ? '1' : '0';
    return sText;
}

TEST_F(VardoImageTest, ReportsDamageAndBadArguments)
{
    // One non-default byte makes the flush write a read-write image with data lines to damage.
    ASSERT_TRUE(KnxMem_WriteByte(0x23500, 1));
    ASSERT_TRUE(KnxMem_Flush());
    m_dir.Write("Mem_KnxRw.json", WithOneDigitChanged(m_dir.Read("Mem_KnxRw.json")));

    ToolResult r = RunTool(m_dir, "verify " + m_dir.Dir());
    EXPECT_NE(r.nStatus, 0);
    EXPECT_NE(r.sOut.find("Mem_KnxRw.json: invalid, the daemon uses the built-in defaults. Its checksum does not "
                          "match its data: the file is damaged, or it was written on a machine with another "
                          "identity (see --machine-id).\n"),
              std::string::npos)
        << r.sOut;
    // The tool must explain in sentences and must not pass through the memory library's own trace
    // output.
    EXPECT_EQ(r.sOut.find("PfiVmm"), std::string::npos) << "sentences, not trace lines: " << r.sOut;
    // 0x233FF and 0x23400 sit on either side of a segment boundary, so a two-byte read there is
    // refused.
    r = RunTool(m_dir, "dump " + m_dir.Dir() + " 0x233FF 2");
    EXPECT_NE(r.nStatus, 0);
    EXPECT_NE(r.sOut.find("does not lie within one memory segment"), std::string::npos) << r.sOut;
    // A non-numeric address and an unknown command are argument errors with exit status 2. Image
    // problems give other non-zero codes.
    r = RunTool(m_dir, "dump " + m_dir.Dir() + " x 2");
    EXPECT_EQ(r.nStatus, 2);
    // A path under the directory that was never created.
    r = RunTool(m_dir, "verify " + m_dir.Path("nowhere"));
    EXPECT_NE(r.nStatus, 0);
    EXPECT_NE(r.sOut.find("is not a directory."), std::string::npos);
    r = RunTool(m_dir, "frobnicate");
    EXPECT_EQ(r.nStatus, 2);
    EXPECT_NE(r.sOut.find("Usage:"), std::string::npos);
}

struct VerifyCase {
    const char* sFile;
    const char* sText;
    const char* sSentence;
};

class VardoImageVerifyTest : public MemFixture, public ::testing::WithParamInterface<VerifyCase> {};

TEST_P(VardoImageVerifyTest, SaysWhyAnImageIsInvalid)
{
    // Only this one file is replaced. The others stay as the fixture left them, so exit status 1
    // comes from this file.
    m_dir.Write(GetParam().sFile, GetParam().sText);
    const ToolResult r = RunTool(m_dir, "verify " + m_dir.Dir());
    EXPECT_EQ(r.nStatus, 1);
    EXPECT_NE(r.sOut.find(std::string(GetParam().sFile) + ": invalid, the daemon uses the built-in defaults. " +
                          GetParam().sSentence),
              std::string::npos)
        << r.sOut;
}

INSTANTIATE_TEST_SUITE_P(
    Files, VardoImageVerifyTest,
    ::testing::Values(
        VerifyCase{"Mem_KnxRo.json", "", "The file is empty.\n"},
        VerifyCase{"Mem_KnxRo.json", "{\"TvImg\": {\"type\": ", "It is not valid JSON ("},
        VerifyCase{"Mem_KnxEe.json", "{\"other\": 1}", "It has no \"TvImg\" signature, so it is not an image file.\n"},
        VerifyCase{"Mem_KnxRw.json", "{\"TvImg\": {\"type\": \"Mem_KnxRw\", \"version\": \"2.6.0\"}}",
                   "Its format version is not 2.5, the one the daemon reads.\n"},
        VerifyCase{"Mem_KnxRw.json", "{\"TvImg\": {\"type\": \"Mem_KnxRo\"}}",
                   "It declares another image type than its file name.\n"},
        VerifyCase{"Mem_KnxEe.json", "{\"TvImg\": {\"type\": \"Mem_KnxEe\", \"vmm_size\": 512}}",
                   "Its size, its data lines or its checksum is missing.\n"}),
    [](const auto& info) { return "Case" + std::to_string(info.index); });

TEST_F(VardoImageTest, StatusWarningStaysWhenAnotherImageIsInvalid)
{
    // Flushing first gives a valid read-write image on disk before the status byte is left at
    // "changed".
    ASSERT_TRUE(KnxMem_WriteByte(0x23500, 1));
    ASSERT_TRUE(KnxMem_Flush());
    // A change not yet written back leaves the status byte at "changed" on disk.
    ASSERT_TRUE(KnxMem_WriteByte(0x23500, 2));
    ASSERT_EQ(Status(), PFI_RW_STATUS_CHANGED);
    // The damaged read-write image must not hide the status byte line, which verify prints after
    // the EEPROM result.
    m_dir.Write("Mem_KnxRw.json", WithOneDigitChanged(m_dir.Read("Mem_KnxRw.json")));

    const ToolResult r = RunTool(m_dir, "verify " + m_dir.Dir());
    EXPECT_EQ(r.nStatus, 1);
    EXPECT_NE(r.sOut.find("Mem_KnxRw.json: invalid"), std::string::npos) << r.sOut;
    EXPECT_NE(r.sOut.find("Mem_KnxEe.json: valid\nStatus byte 0xF0: changes were not written back before the daemon "
                          "ended; the next start performs a master reset.\n"),
              std::string::npos)
        << r.sOut;
}

TEST_F(VardoImageTest, DumpSaysWhenTheStartWouldResetTheMemory)
{
    ASSERT_TRUE(KnxMem_WriteUint32(0x23500, 0xCAFEF00D));
    ASSERT_TRUE(KnxMem_Flush());
    // The flushed image holds CAFEF00D, and a dump with a clean status has no note before it.
    const std::string sDump = "23500: CA FE F0 0D\n";
    ToolResult r = RunTool(m_dir, "dump " + m_dir.Dir() + " 0x23500 4");
    EXPECT_EQ(r.sOut, sDump) << "a saved image starts as it is";

    // Not written back, but every image complete: the start keeps them.
    ASSERT_TRUE(KnxMem_WriteByte(0x23600, 1));
    // The unflushed byte at 0x23600 is not in the range. The dump still shows the stored bytes,
    // and the note comes first.
    r = RunTool(m_dir, "dump " + m_dir.Dir() + " 0x23500 4");
    EXPECT_EQ(r.nStatus, 0);
    EXPECT_NE(r.sOut.find("Note: status byte 0xF0: changes were not written back before the daemon ended; the "
                          "daemon keeps the stored images at start"),
              std::string::npos)
        << r.sOut;
    EXPECT_NE(r.sOut.find(sDump), std::string::npos) << r.sOut;
    r = RunTool(m_dir, "verify " + m_dir.Dir());
    EXPECT_NE(r.sOut.find("Status byte 0xF0: changes were not written back before the daemon ended; the next start "
                          "keeps the stored images"),
              std::string::npos)
        << r.sOut;

    // Without the read-write image the start resets the memory.
    m_dir.Remove("Mem_KnxRw.json");
    // The status byte stays "changed", but with an image missing the predicted start changes from
    // keeping the images to a master reset.
    r = RunTool(m_dir, "dump " + m_dir.Dir() + " 0x23500 4");
    EXPECT_NE(r.sOut.find("Note: status byte 0xF0: changes were not written back before the daemon ended, so the "
                          "daemon performs a master reset at start"),
              std::string::npos)
        << r.sOut;
}

// One decrypt case. sName is the file given to the tool. eContent says what goes into it: the
// flushed image, that image with one digit changed, unrelated JSON, or nothing. nStatus is the
// expected exit code. bLines says whether the plain line holding CAFEF00D must appear. sMessage
// must occur somewhere in the output.
struct DecryptCase {
    const char* sName;
    enum { eCOPY, eDAMAGED, eOTHER_TEXT, eNONE } eContent;
    int nStatus;
    bool bLines;
    const char* sMessage;
};

class VardoImageDecryptTest : public MemFixture, public ::testing::WithParamInterface<DecryptCase> {};

TEST_P(VardoImageDecryptTest, TakesAnyFileName)
{
    ASSERT_TRUE(KnxMem_WriteUint32(0x23500, 0xCAFEF00D));
    ASSERT_TRUE(KnxMem_Flush());
    // The flushed read-write image is the source that each case copies under its own name.
    const std::string sImage = m_dir.Read("Mem_KnxRw.json");
    switch (GetParam().eContent) {
    case DecryptCase::eCOPY:
        m_dir.Write(GetParam().sName, sImage);
        break;
    case DecryptCase::eDAMAGED:
        m_dir.Write(GetParam().sName, WithOneDigitChanged(sImage));
        break;
    case DecryptCase::eOTHER_TEXT:
        m_dir.Write(GetParam().sName, "{\"notes\": \"not an image\"}\n");
        break;
    case DecryptCase::eNONE:
        break;
    }
    // The file name never has to match an image type. decrypt identifies the image from the
    // content.
    const ToolResult r = RunTool(m_dir, "decrypt " + m_dir.Path(GetParam().sName));
    EXPECT_EQ(r.nStatus, GetParam().nStatus) << r.sOut;
    const std::size_t nLine = (0x23500 - 0x10000) / 16;
    // A damaged image still decrypts, because its checksum failure only sets the exit code. Files
    // that are not images or cannot be read must print no data.
    if (GetParam().bLines) {
        ASSERT_GT(r.sOut.size(), (nLine + 1) * 33) << r.sOut.substr(0, 200);
        EXPECT_EQ(r.sOut.substr(nLine * 33, 33), "CAFEF00D000000000000000000000000\n");
    } else {
        EXPECT_EQ(r.sOut.find("CAFEF00D"), std::string::npos);
    }
    // Only the last 400 characters are printed on failure, because the full decrypted output runs
    // to over 160000 characters.
    const std::string sTail = r.sOut.substr(r.sOut.size() > 400 ? r.sOut.size() - 400 : 0);
    EXPECT_NE(r.sOut.find(GetParam().sMessage), std::string::npos) << sTail;
}

INSTANTIATE_TEST_SUITE_P(
    Files, VardoImageDecryptTest,
    ::testing::Values(DecryptCase{"Mem_KnxRw.json.rejected", DecryptCase::eCOPY, 0, true, "\n"},
                      DecryptCase{"rw-backup.img", DecryptCase::eCOPY, 0, true, "\n"},
                      DecryptCase{"Mem_KnxRw.json.rejected", DecryptCase::eDAMAGED, 1, true,
                                  "Mem_KnxRw.json.rejected: the checksum does not match"},
                      DecryptCase{"notes.json", DecryptCase::eOTHER_TEXT, 1, false,
                                  "notes.json is not an image of Mem_KnxRo, Mem_KnxRw or Mem_KnxEe."},
                      DecryptCase{"absent.json", DecryptCase::eNONE, 1, false, "absent.json cannot be read."}),
    [](const auto& info) { return "Case" + std::to_string(info.index); });

}  // namespace
