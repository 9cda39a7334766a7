/*
 * Runs the check-layers script on small temporary trees, one per entry in g_cases, and then on the
 * real source tree. Each case writes src/layers.txt as the shared layer list followed by its own
 * exception lines, then writes its files, runs the script with --root, and deletes the tree before
 * judging. The shell command appends the exit status as rc=N, so the status and the printed faults
 * are both read from one captured string.
 */
#include "support/Shell.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

namespace {

namespace fs = std::filesystem;

// A small source tree: a top and a bottom layer and a library only the top may use.
constexpr const char* g_sLayers =
    "src/top    the upper layer\n"
    "src/low    the lower layer\n"
    "lib/box    used-by src/top\n";

// sExceptions is appended to layers.txt after the layer list. An empty sFault matches any output,
// since find of an empty string returns 0.
struct LayersCase {
    const char* sName;
    std::vector<std::pair<const char*, const char*>> files;  // path, contents
    const char* sExceptions;
    bool bPasses;
    const char* sFault;  // part of the printed fault when it fails
};

const LayersCase g_cases[] = {
    {"DownwardPasses", {{"src/top/A.cpp", "#include \"B.h\"\n"}, {"src/low/B.h", ""}}, "", true, ""},
    {"UpwardFails",
     {{"src/top/A.h", ""}, {"src/low/B.cpp", "#include \"A.h\"\n"}},
     "",
     false,
     "src/low/B.cpp:1: includes A.h (src/top/A.h): src/low is below src/top"},
    {"ListedExceptionPasses",
     {{"src/top/A.h", ""}, {"src/low/B.cpp", "#include \"A.h\"\n"}},
     "except src/low/B.cpp A.h  not yet connected\n",
     true,
     ""},
    {"StaleExceptionFails",
     {{"src/low/B.cpp", ""}},
     "except src/low/B.cpp A.h  not yet connected\n",
     false,
     "exception src/low/B.cpp A.h is no longer needed"},
    {"LibraryFromItsUserPasses", {{"src/top/A.cpp", "#include \"box/Box.h\"\n"}, {"lib/box/box/Box.h", ""}}, "", true, ""},
    {"LibraryFromOtherLayerFails",
     {{"src/low/B.cpp", "#include \"box/Box.h\"\n"}, {"lib/box/box/Box.h", ""}},
     "",
     false,
     "lib/box is for src/top only"},
    {"LibraryIncludingStackFails",
     {{"src/low/B.h", ""}, {"lib/box/box/Box.cpp", "#include \"B.h\"\n"}},
     "",
     false,
     "lib/box includes only itself"},
    {"UndeclaredFolderFails", {{"src/extra/C.cpp", ""}}, "", false, "src/extra: folder not declared"},
};

class CheckLayers : public ::testing::TestWithParam<LayersCase> {};

TEST_P(CheckLayers, JudgesIncludesAgainstTheOrder)
{
    const LayersCase& c = GetParam();
    // The case name keeps each case in its own folder, and remove_all first clears any tree left
    // by an earlier run.
    const fs::path root = fs::temp_directory_path() / (std::string("vardo-layers-") + c.sName);
    fs::remove_all(root);
    fs::create_directories(root / "src/top");
    fs::create_directories(root / "src/low");
    fs::create_directories(root / "lib/box/box");
    std::ofstream(root / "src/layers.txt") << g_sLayers << c.sExceptions;
    for (const auto& [sPath, sText] : c.files) {
        // This creates folders the fixed calls above don't make, such as src/extra in
        // UndeclaredFolderFails.
        fs::create_directories((root / sPath).parent_path());
        std::ofstream(root / sPath) << sText;
    }
    const std::string sOut =
        Shell(std::string(VARDO_SOURCE_DIR "/scripts/check-layers --root ") + root.string() + "; echo rc=$?");
    // The tree is removed before the expectations run, so a failing case leaves nothing behind;
    // the output is already captured.
    fs::remove_all(root);
    EXPECT_NE(sOut.find(c.bPasses ? "rc=0" : "rc=1"), std::string::npos) << sOut;
    EXPECT_NE(sOut.find(c.sFault), std::string::npos) << sOut;
}

INSTANTIATE_TEST_SUITE_P(Trees, CheckLayers, ::testing::ValuesIn(g_cases),
                         [](const ::testing::TestParamInfo<LayersCase>& info) { return info.param.sName; });

TEST(CheckLayersSource, TheTreeFollowsItsLayers)
{
    // Without --root the whole output must be exactly rc=0 and a newline, so any printed fault or
    // extra line fails this test.
    const std::string sOut = Shell(VARDO_SOURCE_DIR "/scripts/check-layers; echo rc=$?");
    EXPECT_EQ(sOut, "rc=0\n");
}

}  // namespace
