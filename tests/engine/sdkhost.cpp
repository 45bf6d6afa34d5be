/*
 * Lays out a script folder and a host source in the caller's directory, builds them with one shell
 * line, and turns its exit status into a gtest result.
 */
#include "sdkhost.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "natives.h"

::testing::AssertionResult BuildSdkHost(const TempDir& dir, const char* pszScript, const char* pszScriptText,
                                        const char* pszHostProgram)
{
    const std::filesystem::path sdk = NIMBO_TEST_SDK_DIR;
    // Each call needs a fresh directory: copy_file throws when its target already exists.
    std::filesystem::create_directory(dir.path() / "scripts");
    for (const char* name : {"nimbo.h", "nimbo.def"})
        std::filesystem::copy_file(std::filesystem::path(ScriptFilesDir()) / name,
                                   dir.path() / "scripts" / name);
    // The temporary streams close at the end of their statements, so both files are complete
    // before g++ starts.
    std::ofstream(dir.file(std::string("scripts/") + pszScript)) << pszScriptText;
    std::ofstream(dir.file("host.cpp")) << pszHostProgram;

    // The single quotes keep the inner double quotes from the shell, so MINGW_DIR reaches the host
    // as a string literal.
    const std::string build = "cd " + QuoteArgument(dir.str()) + " && export PKG_CONFIG_PATH=" +
                              QuoteArgument(sdk.string()) + " && g++ " NIMBO_TEST_HOST_FLAGS
                              " -DMINGW_DIR='\"" + (sdk / "MinGW/bin").string() +
                              "\"' host.cpp -o host $(pkg-config --cflags --libs nimbo) > build.txt 2>&1";
    if (std::system(build.c_str()) == 0)
        return ::testing::AssertionSuccess();
    std::stringstream output;
    output << std::ifstream(dir.file("build.txt")).rdbuf();
    return ::testing::AssertionFailure() << "the host did not build:\n" << output.str();
}
