// A checkout is built whole or not at all: a folder that is missing stops
// the configure step with its name, instead of a smaller build that passes.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "child.h"
#include "sdk_probe.h"

namespace fs = std::filesystem;

namespace {

// The folders that the top-level CMakeLists.txt builds.
std::vector<std::string> BuiltFolders(const std::string& text)
{
    std::smatch m;
    const std::regex list(R"(set\(nimbo_dirs([^)]*)\))");
    std::vector<std::string> dirs;
    if (!std::regex_search(text, m, list))
        return dirs;
    std::istringstream words(m[1].str());
    for (std::string w; words >> w;)
        dirs.push_back(w);
    return dirs;
}

class MissingFolder : public ::testing::TestWithParam<const char*>
{
};

// The top level as it is, every folder present with nothing in its
// CMakeLists.txt but the one that is left out.
TEST_P(MissingFolder, StopsTheConfigureStepWithItsName)
{
    const std::string missing = GetParam();
    const fs::path source = NIMBO_SOURCE_DIR;
    const std::string top = ReadText(source / "CMakeLists.txt");
    const std::vector<std::string> dirs = BuiltFolders(top);
    ASSERT_NE(std::find(dirs.begin(), dirs.end(), missing), dirs.end()) << "not a built folder";

    TempDir tmp;
    const fs::path tree = tmp.path() / "src";
    fs::create_directories(tree);
    fs::copy_file(source / "CMakeLists.txt", tree / "CMakeLists.txt");
    fs::copy(source / "cmake", tree / "cmake", fs::copy_options::recursive);
    for (const std::string& dir : dirs) {
        if (dir == missing)
            continue;
        fs::create_directories(tree / dir);
        WriteText(tree / dir / "CMakeLists.txt", "");
    }

    RUNRESULT run = RunProgram({NIMBO_CMAKE, "-S", tree.string(), "-B", (tmp.path() / "build").string(),
                                "-G", "Ninja", "-DCMAKE_MAKE_PROGRAM=" NIMBO_NINJA},
                               tmp.path());
    EXPECT_NE(0, run.nExit) << Describe(run);
    EXPECT_NE(std::string::npos, run.strErr.find(missing + "/CMakeLists.txt is missing")) << Describe(run);
    EXPECT_FALSE(fs::exists(tmp.path() / "build" / "build.ninja"));
}

INSTANTIATE_TEST_SUITE_P(Checkout, MissingFolder, ::testing::Values("tests", "win32"));

}  // namespace
