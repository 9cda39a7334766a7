/*
 * Gives each test a fresh directory under /tmp with its own machine-id file, and points PfiVmm's
 * image directory and id file into it on construction. The destructor clears the directory setting
 * with nullptr and deletes the tree. Both the constructor and the destructor make these calls, so
 * a second live instance would redirect or reset the first one's setting.
 */
#pragma once

#include "PfiVmm.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

// A temporary image directory with its own machine identity, used by every memory test so
// that no test reads /etc or writes into the source tree.
class MemTestDir {
public:
    explicit MemTestDir(const std::string& sMachineId = "0123456789abcdef0123456789abcdef\n")
    {
        // mkdtemp replaces the XXXXXX in place, so the template must be a writable array rather
        // than a string literal.
        char sTemplate[] = "/tmp/vardo-mem-XXXXXX";
        m_sDir = mkdtemp(sTemplate);
        SetMachineId(sMachineId);
        PfiVmm_SetDirectory(m_sDir.c_str());
    }
    ~MemTestDir()
    {
        PfiVmm_SetDirectory(nullptr);
        // The error_code overload keeps remove_all from throwing out of a destructor.
        std::error_code ec;
        std::filesystem::remove_all(m_sDir, ec);
    }
    MemTestDir(const MemTestDir&) = delete;
    MemTestDir& operator=(const MemTestDir&) = delete;

    // Writes the file first and then registers its path, so a test can call this mid-test to
    // switch identity, as OtherMachineGivesOtherLinesAndTheSameChecksum does.
    void SetMachineId(const std::string& sMachineId)
    {
        Write("machine-id", sMachineId);
        PfiVmm_SetMachineIdFile(Path("machine-id").c_str());
    }
    std::string Path(const std::string& sName) const { return m_sDir + "/" + sName; }
    const std::string& Dir() const { return m_sDir; }
    bool Exists(const std::string& sName) const { return std::filesystem::exists(Path(sName)); }
    void Remove(const std::string& sName) const { std::filesystem::remove(Path(sName)); }
    std::string Read(const std::string& sName) const
    {
        // A missing file leaves the stream unopened, so the result is an empty string.
        std::ifstream f(Path(sName), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(f), {});
    }
    void Write(const std::string& sName, const std::string& sText) const
    {
        // trunc replaces earlier content, which tests rely on to plant hand-built or altered
        // images.
        std::ofstream f(Path(sName), std::ios::binary | std::ios::trunc);
        f << sText;
    }

private:
    std::string m_sDir;
};
