/*
 * Installs the built SDK into a prefix, builds the example host against it and runs that host,
 * with helpers to read, write and list files. A test calls InstallSdk, then CopyExample and
 * BuildWithCMake, then RunExample on the same build directory. Steps that can fail return an
 * assertion result carrying the child's output, so the caller decides whether to stop. No state is
 * kept between calls; everything passes through the directories.
 */
#include "sdk_probe.h"

#include <algorithm>
#include <fstream>
#include <iterator>

#include "child.h"

namespace fs = std::filesystem;

// Four hits of 30 from a health of 100: 70, 40, 10, -20. Tests compare the whole text, and one
// inserts a line before "the player", so the last line must keep that start.
const char kExampleOutput[] =
    "hit for 30, health now 70\n"
    "hit for 30, health now 40\n"
    "hit for 30, health now 10\n"
    "hit for 30, health now -20\n"
    "the player is down\n";

std::string Describe(const RUNRESULT& run)
{
    return "exit " + std::to_string(run.nExit) + "\n--- stdout\n" + run.strOut + "--- stderr\n" + run.strErr;
}

::testing::AssertionResult InstallSdk(const fs::path& prefix)
{
    // Copies what is already in the build tree and builds nothing, so the build must be finished
    // before.
    RUNRESULT install = RunProgram({NIMBO_CMAKE, "--install", NIMBO_BUILD_DIR, "--prefix", prefix.string()},
                                   NIMBO_BUILD_DIR, 300);
    if (install.nExit != 0)
        return ::testing::AssertionFailure() << "cmake --install: " << Describe(install);
    return ::testing::AssertionSuccess();
}

void CopyExample(const fs::path& dir)
{
    fs::copy(fs::path(NIMBO_SOURCE_DIR) / "examples" / "hello", dir, fs::copy_options::recursive);
}

::testing::AssertionResult BuildWithCMake(const fs::path& src, const fs::path& bld, const fs::path& prefix,
                                          const std::vector<std::string>& options)
{
    // The sanitizer flags go to the compiler and the linker, as the link needs their runtime
    // library too.
    std::vector<std::string> configure{NIMBO_CMAKE,
                                       "-S",
                                       src.string(),
                                       "-B",
                                       bld.string(),
                                       "-G",
                                       "Ninja",
                                       "-DCMAKE_MAKE_PROGRAM=" NIMBO_NINJA,
                                       "-DCMAKE_CXX_COMPILER=" NIMBO_HOST_CXX,
                                       "-DCMAKE_CXX_FLAGS=" NIMBO_HOST_SANITIZE,
                                       "-DCMAKE_EXE_LINKER_FLAGS=" NIMBO_HOST_SANITIZE,
                                       "-DCMAKE_FIND_PACKAGE_NO_PACKAGE_REGISTRY=ON",
                                       "-DCMAKE_PREFIX_PATH=" + prefix.string()};
    // Added last, so a caller's -D overrides a setting of the same name above.
    configure.insert(configure.end(), options.begin(), options.end());
    RUNRESULT run = RunProgram(configure, src, 300);
    if (run.nExit != 0)
        return ::testing::AssertionFailure() << "configuring: " << Describe(run);
    // The package found is the one below prefix, not one of the system's.
    const std::string cache = ReadText(bld / "CMakeCache.txt");
    // The closing newline makes the whole path count, so a longer one with the same beginning does
    // not match.
    const std::string expected = "Nimbo_DIR:PATH=" + (prefix / NIMBO_INSTALL_LIBDIR / "cmake" / "Nimbo").string() + "\n";
    if (cache.find(expected) == std::string::npos)
        return ::testing::AssertionFailure() << "not the SDK below " << prefix << ": " << expected;
    run = RunProgram({NIMBO_CMAKE, "--build", bld.string()}, src, 300);
    if (run.nExit != 0)
        return ::testing::AssertionFailure() << "building: " << Describe(run);
    return ::testing::AssertionSuccess();
}

RUNRESULT RunExample(const fs::path& bld)
{
    return RunProgram({(bld / "hello").string()}, bld, 120);
}

std::vector<std::string> FilesHolding(const fs::path& root, const std::vector<std::string>& texts)
{
    // One entry for each file and text found, however often it occurs; an empty list means no hit.
    std::vector<std::string> found;
    TempDir scratch;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(root)) {
        // is_regular_file() follows links, hence the second test.
        if (!entry.is_regular_file() || entry.is_symlink())
            continue;
        std::string bytes = ReadText(entry.path());
        // The literal is split because E is a hex digit and would otherwise be read as part of the
        // \x7f escape.
        if (bytes.compare(0, 4, "\x7f" "ELF") == 0 || bytes.compare(0, 8, "!<arch>\n") == 0) {
            const fs::path stripped = scratch.path() / "stripped";
            RUNRESULT strip = RunProgram({NIMBO_OBJCOPY, "--strip-debug", entry.path().string(), stripped.string()},
                                         scratch.path());
            // A file that could not be examined counts as a find, so it cannot pass unnoticed.
            if (strip.nExit != 0) {
                found.push_back(entry.path().string() + ": objcopy failed: " + strip.strErr);
                continue;
            }
            bytes = ReadText(stripped);
        }
        for (const std::string& text : texts)
            if (bytes.find(text) != std::string::npos)
                found.push_back(entry.path().string() + ": " + text);
    }
    return found;
}

std::vector<std::string> TreeOf(const fs::path& root)
{
    // Directories are listed too, and relative() resolves links, so a link appears under its
    // target's path.
    std::vector<std::string> files;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(root))
        files.push_back(fs::relative(entry.path(), root).string());
    // Directory iteration has no fixed order; sorting makes two listings comparable.
    std::sort(files.begin(), files.end());
    return files;
}

std::string ReadText(const fs::path& path)
{
    // A file that cannot be opened gives an empty text, not an error.
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteText(const fs::path& path, const std::string& text)
{
    // Replaces an existing file; the directory must already exist.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

void AppendText(const fs::path& path, const std::string& text)
{
    std::ofstream(path, std::ios::binary | std::ios::app) << text;
}
