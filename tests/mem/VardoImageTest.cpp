#include "MemFixture.h"

#include <array>
#include <cstdio>
#include <sys/wait.h>

namespace {

struct ToolResult {
    int nStatus;
    std::string sOut;
};

ToolResult RunTool(const MemTestDir& dir, const std::string& sArgs)
{
    const std::string sCommand = std::string(VARDO_IMAGE_PATH) + " --machine-id " + dir.Path("machine-id") + " " +
                                 sArgs + " 2>&1";
    FILE* pPipe = popen(sCommand.c_str(), "r");
    ToolResult r{-1, ""};
    std::array<char, 4096> buffer{};
    std::size_t n = 0;
    while ((n = std::fread(buffer.data(), 1, buffer.size(), pPipe)) > 0) {
        r.sOut.append(buffer.data(), n);
    }
    const int nWait = pclose(pPipe);
    r.nStatus = WIFEXITED(nWait) ? WEXITSTATUS(nWait) : -1;
    return r;
}

using VardoImageTest = MemFixture;

TEST_F(VardoImageTest, VerifyDumpAndDecryptWhatTheDaemonWrote)
{
    ASSERT_TRUE(KnxMem_WriteUint32(0x23500, 0xCAFEF00D));
    ASSERT_TRUE(KnxMem_Flush());

    ToolResult r = RunTool(m_dir, "verify " + m_dir.Dir());
    EXPECT_EQ(r.nStatus, 0) << r.sOut;
    EXPECT_EQ(r.sOut, "Mem_KnxRo.json: missing, the daemon uses the built-in defaults\n"
                      "Mem_KnxRw.json: valid\nMem_KnxEe.json: valid\n");

    r = RunTool(m_dir, "dump " + m_dir.Dir() + " 0x234FE 6");
    EXPECT_EQ(r.nStatus, 0) << r.sOut;
    EXPECT_EQ(r.sOut, "234FE: 00 00 CA FE F0 0D\n");
    r = RunTool(m_dir, "dump " + m_dir.Dir() + " 0x13F02 2");
    EXPECT_EQ(r.sOut, "13F02: 2E E4\n") << "defaults where memory was not changed";

    r = RunTool(m_dir, "decrypt " + m_dir.Path("Mem_KnxRw.json"));
    EXPECT_EQ(r.nStatus, 0);
    // Line 0x3500 / 16 of the plain image holds the change at its start.
    const std::size_t nLine = (0x23500 - 0x10000) / 16;
    ASSERT_GT(r.sOut.size(), (nLine + 1) * 33);
    EXPECT_EQ(r.sOut.substr(nLine * 33, 33), "CAFEF00D000000000000000000000000\n");
}

TEST_F(VardoImageTest, ReportsDamageAndBadArguments)
{
    ASSERT_TRUE(KnxMem_WriteByte(0x23500, 1));
    ASSERT_TRUE(KnxMem_Flush());
    std::string sText = m_dir.Read("Mem_KnxRw.json");
    sText[sText.find("\t\t\t\"") + 5] ^= 1;
    m_dir.Write("Mem_KnxRw.json", sText);

    ToolResult r = RunTool(m_dir, "verify " + m_dir.Dir());
    EXPECT_NE(r.nStatus, 0);
    EXPECT_NE(r.sOut.find("Mem_KnxRw.json: invalid (PfiVmm_Read(): Wrong checksum in Json file)\n"), std::string::npos)
        << r.sOut;
    r = RunTool(m_dir, "decrypt " + m_dir.Path("Mem_KnxRw.json"));
    EXPECT_NE(r.nStatus, 0);
    EXPECT_NE(r.sOut.find("is not a valid image for this machine identity"), std::string::npos) << r.sOut;
    r = RunTool(m_dir, "dump " + m_dir.Dir() + " 0x233FF 2");
    EXPECT_NE(r.nStatus, 0);
    EXPECT_NE(r.sOut.find("does not lie within one memory segment"), std::string::npos) << r.sOut;
    r = RunTool(m_dir, "dump " + m_dir.Dir() + " x 2");
    EXPECT_EQ(r.nStatus, 2);
    r = RunTool(m_dir, "verify " + m_dir.Path("nowhere"));
    EXPECT_NE(r.nStatus, 0);
    EXPECT_NE(r.sOut.find("is not a directory."), std::string::npos);
    r = RunTool(m_dir, "frobnicate");
    EXPECT_EQ(r.nStatus, 2);
    EXPECT_NE(r.sOut.find("Usage:"), std::string::npos);
}

}  // namespace
