// `cmake --install` of this build: the usual layout, relocatable, and what a
// host's developer builds against it: the example host with CMake, a host
// with pkg-config and NimboGen from the command line, the CMake package's
// targets, version and components, and the NimboSetup command.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "child.h"
#include "sdk_probe.h"

namespace fs = std::filesystem;

namespace {

// Joined to a prefix with the path operator /, so it must stay relative: an absolute path on the
// right-hand side would replace the prefix.
const std::string kLibDir = NIMBO_INSTALL_LIBDIR;

// What the layout holds, relative to the prefix.
std::vector<std::string> Layout()
{
    std::vector<std::string> files = {
        "bin/NimboGen",
        "bin/NimboSetup",
        "include/nimbo/Nimbo.h",
        "include/nimbo/Redirect.h",
        "include/nimbo/Reloader.h",
        "include/nimbo/win32/windows.h",
        "include/nimbo/win32/shlwapi.h",
        "include/nimbo/win32/io.h",
        "include/nimbo/win32/nimbo_abi.h",
        kLibDir + "/NimboLib.lib",
        kLibDir + "/NimboLib-d.lib",
        kLibDir + "/pkgconfig/nimbo.pc",
        kLibDir + "/pkgconfig/nimbo-d.pc",
        kLibDir + "/cmake/Nimbo/NimboConfig.cmake",
        kLibDir + "/cmake/Nimbo/NimboConfigVersion.cmake",
        kLibDir + "/cmake/Nimbo/NimboFunctions.cmake",
        kLibDir + "/nimbo/NimboGen",
        kLibDir + "/nimbo/NimboSetup",
        kLibDir + "/nimbo/messages.h",
        kLibDir + "/nimbo/template.cpp",
        kLibDir + "/nimbo/NimboLib.lib",
        kLibDir + "/nimbo/NimboLib-d.lib",
        kLibDir + "/nimbo/Nimbo.h",
        kLibDir + "/nimbo/Redirect.h",
        kLibDir + "/nimbo/MinGW/bin/g++",
        kLibDir + "/nimbo/MinGW/bin/dllwrap",
        kLibDir + "/nimbo/MinGW/bin/g++.flags",
        kLibDir + "/nimbo/MinGW/include/windows.h",
        kLibDir + "/nimbo/MinGW/include/nimbo_abi.h",
        kLibDir + "/nimbo/MinGW/lib/nimbo_module.o",
        kLibDir + "/nimbo/MinGW/include/nimbo_state.h",
        kLibDir + "/libNimboLib.a",
        kLibDir + "/libNimboLib-d.a",
        "share/doc/nimbo-sdk/README.md",
        "share/doc/nimbo-sdk/copyright",
        "share/doc/nimbo-sdk/changelog.Debian.gz",
        "share/doc/nimbo-sdk/examples/hello/CMakeLists.txt",
        "share/man/man1/NimboGen.1.gz",
        "share/man/man1/NimboSetup.1.gz",
    };
    if (NIMBO_HAS_RUN) {
        files.push_back("share/man/man1/nimbo-run.1.gz");
        files.push_back("bin/nimbo-run");
        files.push_back(kLibDir + "/nimbo/nimbo-run");
        files.push_back(kLibDir + "/nimbo/scripts/counter.cpp");
    }
    return files;
}

// Changes the first occurrence and leaves later ones alone. A text that is not found is a test
// failure, because an edit that silently did nothing would let the steps after it test the
// unchanged example.
void Replace(const fs::path& file, const std::string& from, const std::string& to)
{
    std::string text = ReadText(file);
    const size_t at = text.find(from);
    // The assertion leaves this function but not the calling test, which goes on with the file as
    // it was. It also keeps replace() from being called with npos, which would throw.
    ASSERT_NE(at, std::string::npos) << from << " in " << file;
    WriteText(file, text.replace(at, from.size(), to));
}

TEST(InstalledSdk, LayoutIsTheUsualOneAndNamesNothingOfTheBuildTree)
{
    TempDir dir;
    const fs::path sdk = dir.path() / "sdk";
    ASSERT_TRUE(InstallSdk(sdk));
    // exists() follows links, so a link whose target is missing is reported here as a missing
    // file.
    for (const std::string& file : Layout())
        EXPECT_TRUE(fs::exists(sdk / file)) << file;
    // Of the platform layer, only what a host uses.
    EXPECT_EQ(TreeOf(sdk / "include/nimbo/win32"),
              (std::vector<std::string>{"io.h", "nimbo_abi.h", "shlwapi.h", "windows.h"}));
    // Links name their targets relative to themselves, inside the prefix.
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(sdk)) {
        // The iterator does not descend into linked directories by default, so a link to a
        // directory is checked as a link and its contents are not walked twice.
        if (!entry.is_symlink())
            continue;
        EXPECT_TRUE(fs::read_symlink(entry.path()).is_relative()) << entry.path();
        std::error_code ec;
        // Resolves the whole chain of links. With the error code a broken link becomes a failed
        // expectation with its name, instead of an exception that would end the loop.
        const fs::path target = fs::canonical(entry.path(), ec);
        EXPECT_FALSE(ec) << entry.path() << " is broken";
        // A target outside the prefix gives a relative path that starts with "..", such as
        // "../other/file", while one inside gives "bin/NimboGen". The prefix is made canonical
        // too, since the temporary directory may itself lie behind a link.
        EXPECT_EQ(fs::relative(target, fs::canonical(sdk)).native().rfind("..", 0), std::string::npos)
            << entry.path() << " leaves the prefix";
    }
    // The skip returns from the test, so it has to stand after the layout and link checks, which
    // hold for a sanitizer build as well.
    if (!std::string(NIMBO_HOST_SANITIZE).empty())
        GTEST_SKIP() << "the sanitizers record the path of every source file in the code they add";
    // Nothing refers to the build or source tree (debugging information aside).
    EXPECT_EQ(FilesHolding(sdk, {NIMBO_BUILD_DIR, NIMBO_SOURCE_DIR}), std::vector<std::string>{});
}

// The prefix is moved after the install: the example host, built with CMake
// against it, generates its glue, stages its script and the kit, compiles
// the script and runs it.
TEST(InstalledSdk, MovedPrefixBuildsTheExampleAndRunsItsScript)
{
    TempDir dir;
    const fs::path first = dir.path() / "first", sdk = dir.path() / "moved" / "sdk";
    ASSERT_TRUE(InstallSdk(first));
    fs::create_directories(sdk.parent_path());
    fs::rename(first, sdk);

    // A cache that an older kit's compiles left in the kit is no part of it.
    const fs::path oldCache = sdk / kLibDir / "nimbo" / "MinGW" / "cache" / "pch-0";
    fs::create_directories(oldCache);
    WriteText(oldCache / "nimbo-pch.h.gch", "");

    const fs::path src = dir.path() / "hello", bld = dir.path() / "hello-build";
    CopyExample(src);
    const std::vector<std::string> sources = TreeOf(src);
    ASSERT_TRUE(BuildWithCMake(src, bld, sdk));
    EXPECT_EQ(TreeOf(src), sources) << "the build wrote into the source tree";
    EXPECT_TRUE(fs::exists(bld / "MinGW" / "bin" / "g++"));
    EXPECT_FALSE(fs::exists(bld / "MinGW" / "cache"));
    // The glue links the libraries where they are: no copies of them.
    for (const char* pszLibrary : {"NimboLib.lib", "NimboLib-d.lib"})
        EXPECT_FALSE(fs::exists(bld / "nimbo" / "hello" / "glue" / pszLibrary)) << pszLibrary;
    RUNRESULT run = RunExample(bld);
    EXPECT_EQ(run.nExit, 0) << Describe(run);
    EXPECT_EQ(run.strOut, kExampleOutput);
    EXPECT_TRUE(fs::exists(bld / "scripts" / "hello.nmb"));

    // A new native in the header and a message of the host's own: the glue
    // is generated again; the script, changed to call the native, is staged
    // again and compiled afresh.
    std::string messages = ReadText(sdk / kLibDir / "nimbo" / "messages.h");
    messages.insert(messages.find("#define NM_REGISTER_NATIVES 3\n") + 30, "#define NM_BONUS 4\n");
    WriteText(src / "messages.h", messages);
    Replace(src / "CMakeLists.txt", "nimbo_add_glue(hello NATIVES nimbo.natives.h",
            "nimbo_add_glue(hello MESSAGES messages.h NATIVES nimbo.natives.h");
    AppendText(src / "nimbo.natives.h", "NIMBO_NATIVE int NIMBO_NATIVE_CALL Bonus(int points); // twice the points\n");
    AppendText(src / "natives.cpp", "\nNIMBO_NATIVE int NIMBO_NATIVE_CALL Bonus(int points)\n{\n    return 2 * points;\n}\n");
    Replace(src / "scripts" / "hello.cpp", "\tPrint(\"the player is down\");",
            "\tsnprintf(text, sizeof text, \"bonus %d\", Bonus(21));\n\tPrint(text);\n\tPrint(\"the player is down\");");
    run = RunProgram({NIMBO_CMAKE, "--build", bld.string()}, bld, 300);
    ASSERT_EQ(run.nExit, 0) << Describe(run);
    // The generator ran, quietly: the build's own line, none of its progress.
    EXPECT_NE(run.strOut.find("Generating the Nimbo glue of hello"), std::string::npos) << run.strOut;
    for (const char* pszProgress : {"opening", "All Done!", "Don't forget"})
        EXPECT_EQ(run.strOut.find(pszProgress), std::string::npos) << pszProgress << " in " << run.strOut;
    EXPECT_NE(ReadText(bld / "scripts" / "nimbo.h").find("lpfnBonus"), std::string::npos);
    EXPECT_NE(ReadText(bld / "scripts" / "nimbo.h").find("#define NM_BONUS 4\n"), std::string::npos);
    EXPECT_NE(ReadText(bld / "nimbo" / "hello" / "glue" / "MyNimbo.h").find("#define NM_BONUS 4\n"), std::string::npos);
    run = RunExample(bld);
    EXPECT_EQ(run.nExit, 0) << Describe(run);
    std::string expected = kExampleOutput;
    expected.insert(expected.rfind("the player"), "bonus 42\n");
    EXPECT_EQ(run.strOut, expected);
}

// Whether a cache directory holds a built precompiled header.
bool HoldsHeader(const fs::path& cache)
{
    std::error_code ec;
    for (const fs::directory_entry& entry : fs::directory_iterator(cache / "nimbo", ec))
        if (fs::exists(entry.path() / "nimbo-pch.h.gch"))
            return true;
    return false;
}

// Root compiles a script with the installed kit (nimbo-run's, as from the
// package): nothing appears in the install, and the precompiled header goes
// into root's cache directory. Another user then builds the example against
// the same install (nimbo_stage copies its kit) and runs its script.
TEST(InstalledSdk, RootCompileLeavesTheInstallAsItIsForAnotherUser)
{
    if (!NIMBO_HAS_RUN)
        GTEST_SKIP() << "the SDK has no nimbo-run";
    TempDir dir;
    const fs::path home = dir.path() / "home";
    std::string whyNot;
    const std::vector<std::string> asUser = AsOtherUser(home, &whyNot);
    if (asUser.empty())
        GTEST_SKIP() << whyNot;
    const fs::path sdk = dir.path() / "sdk", scripts = dir.path() / "scripts", cache = dir.path() / "cache";
    ASSERT_TRUE(InstallSdk(sdk));
    const std::vector<std::string> installed = TreeOf(sdk);

    fs::create_directories(scripts);
    fs::copy_file(sdk / kLibDir / "nimbo" / "scripts" / "hello.cpp", scripts / "hello.cpp");
    RUNRESULT run = RunProgram({"/usr/bin/env", "XDG_CACHE_HOME=" + cache.string(),
                                (sdk / "bin" / "nimbo-run").string(), "--dir", scripts.string(), "hello"},
                               scripts);
    EXPECT_EQ(run.nExit, 3) << Describe(run);
    EXPECT_TRUE(HoldsHeader(cache));
    EXPECT_EQ(TreeOf(sdk), installed);

    const fs::path src = home / "hello", bld = home / "hello-build";
    CopyExample(src);
    ASSERT_TRUE(BuildWithCMake(src, bld, sdk, {}, asUser));
    run = RunExample(bld, asUser);
    EXPECT_EQ(run.nExit, 0) << Describe(run);
    EXPECT_EQ(run.strOut, kExampleOutput);
    EXPECT_TRUE(HoldsHeader(home / ".cache"));
    EXPECT_EQ(TreeOf(sdk), installed);
}

// The example host shipped with nimbo_install: `cmake --install` of its
// build puts the program, its script directory and the kit into one
// directory, and the host, started there, compiles its script and runs it.
TEST(InstalledSdk, InstalledHostCompilesItsScriptFromItsInstallDirectory)
{
    TempDir dir;
    const fs::path sdk = dir.path() / "sdk", src = dir.path() / "hello", bld = dir.path() / "hello-build",
                   shipped = dir.path() / "shipped";
    ASSERT_TRUE(InstallSdk(sdk));
    CopyExample(src);
    ASSERT_TRUE(BuildWithCMake(src, bld, sdk));
    RUNRESULT install = RunProgram({NIMBO_CMAKE, "--install", bld.string(), "--prefix", shipped.string()}, bld, 300);
    ASSERT_EQ(install.nExit, 0) << Describe(install);
    const fs::path home = shipped / "hello";
    for (const char* pszFile : {"hello", "scripts/hello.cpp", "scripts/nimbo.h", "scripts/nimbo.def",
                                "scripts/template.cpp", "MinGW/bin/g++", "MinGW/bin/dllwrap", "MinGW/bin/g++.flags",
                                "MinGW/include/windows.h", "MinGW/lib/nimbo_module.o"})
        EXPECT_TRUE(fs::exists(home / pszFile)) << pszFile;
    EXPECT_FALSE(fs::exists(home / "scripts" / "hello.nmb"));

    // Away from the build and the SDK's own kit: the shipped kit is used.
    fs::remove_all(bld);
    RUNRESULT run = RunProgram({(home / "hello").string()}, home, 120);
    EXPECT_EQ(run.nExit, 0) << Describe(run);
    EXPECT_EQ(run.strOut, kExampleOutput);
    EXPECT_TRUE(fs::exists(home / "scripts" / "hello.nmb"));
}

// The pkg-config route of an installed SDK: NimboGen from bin/, the host
// built with the flags of nimbo.pc or nimbo-d.pc, the kit copied by hand.
class InstalledPkgConfig : public ::testing::TestWithParam<std::pair<const char*, const char*>>
{
};

// Splits at white space and knows no quoting, so a path with a blank in it would come apart. A
// text without words gives an empty list, which adds nothing to a command line.
std::vector<std::string> Words(const std::string& text)
{
    std::istringstream in(text);
    std::vector<std::string> words;
    for (std::string word; in >> word;)
        words.push_back(word);
    return words;
}

TEST_P(InstalledPkgConfig, HostBuildsWithNimboGenAndRunsItsScript)
{
    const auto [pszPackage, pszLibrary] = GetParam();
    TempDir dir;
    const fs::path sdk = dir.path() / "sdk", project = dir.path() / "hello", out = project / "out";
    ASSERT_TRUE(InstallSdk(sdk));
    CopyExample(project);
    fs::create_directories(out / "scripts");
    WriteText(project / "stdafx.h", "");

    RUNRESULT gen = RunProgram({(sdk / "bin" / "NimboGen").string(), "--project", project.string(), "--output",
                                out.string(), "--nimbo-dir", "scripts", "--mingw-dir", "MinGW/bin"},
                               dir.path());
    ASSERT_EQ(gen.nExit, 0) << Describe(gen);

    RUNRESULT flags = RunProgram({"/usr/bin/env", "PKG_CONFIG_PATH=" + (sdk / kLibDir / "pkgconfig").string(),
                                  NIMBO_PKG_CONFIG, "--cflags", "--libs", pszPackage},
                                 dir.path());
    ASSERT_EQ(flags.nExit, 0) << Describe(flags);
    const std::vector<std::string> words = Words(flags.strOut);
    bool bLibrary = false;
    for (const std::string& word : words) {
        std::error_code ec;
        bLibrary = bLibrary || fs::equivalent(word, sdk / kLibDir / pszLibrary, ec);
    }
    EXPECT_TRUE(bLibrary) << flags.strOut;
    RUNRESULT cflags = RunProgram({"/usr/bin/env", "PKG_CONFIG_PATH=" + (sdk / kLibDir / "pkgconfig").string(),
                                   NIMBO_PKG_CONFIG, "--cflags", pszPackage},
                                  dir.path());
    // Include directories and definitions only: the host's language level
    // and warnings are its own.
    for (const std::string& word : Words(cflags.strOut))
        EXPECT_TRUE(word.rfind("-I", 0) == 0 || word.rfind("-D", 0) == 0) << word << " in " << cflags.strOut;

    // MyNimbo.h's "#pragma comment(lib, ...)" lines are MSVC's, which g++
    // reports under -Wall: the host's build says it knows them.
    std::vector<std::string> build = {NIMBO_HOST_CXX, "-Wall", "-Wextra", "-Werror", "-Wno-unknown-pragmas"};
    for (const std::string& word : Words(NIMBO_HOST_SANITIZE))
        build.push_back(word);
    for (const char* source : {"main.cpp", "natives.cpp", "MyNimbo.cpp"})
        build.push_back((project / source).string());
    build.push_back("-o");
    build.push_back((out / "hello").string());
    build.insert(build.end(), words.begin(), words.end());
    RUNRESULT compile = RunProgram(build, project, 300);
    ASSERT_EQ(compile.nExit, 0) << Describe(compile);

    fs::copy(sdk / kLibDir / "nimbo" / "MinGW", out / "MinGW", fs::copy_options::recursive);
    fs::copy_file(project / "scripts" / "hello.cpp", out / "scripts" / "hello.cpp");
    RUNRESULT run = RunExample(out);
    EXPECT_EQ(run.nExit, 0) << Describe(run);
    EXPECT_EQ(run.strOut, kExampleOutput);
}

INSTANTIATE_TEST_SUITE_P(Packages, InstalledPkgConfig,
                         ::testing::Values(std::make_pair("nimbo", "NimboLib.lib"),
                                           std::make_pair("nimbo-d", "NimboLib-d.lib")),
                         [](const auto& info) {
                             // The names of parameterized tests may hold letters, digits and
                             // underscores, so "nimbo-d" with its hyphen cannot be used as it is.
                             std::string name = info.param.first;
                             return name == "nimbo" ? std::string("release") : std::string("debug");
                         });

// The installed headers, alone, at the language levels a host may choose:
// below C++11 they stop with an #error that says what they need.
TEST(InstalledSdk, HeadersSayTheLanguageLevelTheyNeed)
{
    TempDir dir;
    const fs::path sdk = dir.path() / "sdk", include = sdk / "include" / "nimbo";
    ASSERT_TRUE(InstallSdk(sdk));
    for (const char* pszHeader : {"Nimbo.h", "Redirect.h", "Reloader.h"}) {
        WriteText(dir.path() / "probe.cpp", std::string("#include \"") + pszHeader + "\"\n");
        for (const char* pszStd : {"-std=c++98", "-std=c++11", "-std=c++17", "-std=c++23"}) {
            RUNRESULT run = RunProgram({NIMBO_HOST_CXX, pszStd, "-Wall", "-Wextra", "-pedantic", "-Werror",
                                        "-fsyntax-only", "-I" + include.string(), "-I" + (include / "win32").string(),
                                        (dir.path() / "probe.cpp").string()},
                                       dir.path());
            if (std::string(pszStd) == "-std=c++98") {
                EXPECT_NE(run.nExit, 0) << pszHeader;
                EXPECT_NE(run.strErr.find("#error \"Nimbo's headers need C++11 or later"), std::string::npos)
                    << pszHeader << ": " << run.strErr;
            } else {
                EXPECT_EQ(run.nExit, 0) << pszHeader << " " << pszStd << ": " << Describe(run);
            }
        }
    }
}

// A project that only asks the package: which library each build type
// links, with what definitions, the version and the components.
const char kProbeProject[] = R"(cmake_minimum_required(VERSION 3.20)
project(probe LANGUAGES CXX)
function(probe name)
  find_package(Nimbo ${ARGN} CONFIG QUIET)
  file(APPEND ${CMAKE_BINARY_DIR}/found.txt "${name}=${Nimbo_FOUND}\n")
endfunction()
probe(plain)
probe(1.0 1.0)
probe(1 1)
probe(1.0-exact 1.0 EXACT)
probe(0.9 0.9)
probe(2.0 2.0)
probe(components COMPONENTS NimboLib NimboGen NimboSetup Kit)
probe(nimbo-run COMPONENTS nimbo-run)
probe(unknown COMPONENTS NoSuchPart)
probe(optional OPTIONAL_COMPONENTS NoSuchPart)
find_package(Nimbo 1.0 CONFIG REQUIRED)
file(WRITE ${CMAKE_BINARY_DIR}/version.txt "${Nimbo_VERSION}")
file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/lib-$<CONFIG>.txt
  CONTENT "$<TARGET_FILE_NAME:Nimbo::NimboLib> [$<TARGET_PROPERTY:Nimbo::NimboLib,INTERFACE_COMPILE_DEFINITIONS>]")
get_target_property(features Nimbo::NimboLib INTERFACE_COMPILE_FEATURES)
get_target_property(options Nimbo::NimboLib INTERFACE_COMPILE_OPTIONS)
file(WRITE ${CMAKE_BINARY_DIR}/usage.txt "${features} ${options}")
)";

TEST(InstalledSdk, PackageGivesTheLibraryOfEachBuildTypeItsVersionAndComponents)
{
    TempDir dir;
    const fs::path sdk = dir.path() / "sdk", src = dir.path() / "probe", bld = dir.path() / "probe-build";
    ASSERT_TRUE(InstallSdk(sdk));
    fs::create_directories(src);
    WriteText(src / "CMakeLists.txt", kProbeProject);
    RUNRESULT run = RunProgram({NIMBO_CMAKE, "-S", src.string(), "-B", bld.string(), "-G", "Ninja Multi-Config",
                                "-DCMAKE_MAKE_PROGRAM=" NIMBO_NINJA, "-DCMAKE_CXX_COMPILER=" NIMBO_HOST_CXX,
                                "-DCMAKE_CONFIGURATION_TYPES=Debug;Release;RelWithDebInfo;MinSizeRel",
                                "-DCMAKE_FIND_PACKAGE_NO_PACKAGE_REGISTRY=ON", "-DCMAKE_PREFIX_PATH=" + sdk.string()},
                               dir.path(), 300);
    ASSERT_EQ(run.nExit, 0) << Describe(run);

    const std::string run_found = NIMBO_HAS_RUN ? "1" : "0";
    EXPECT_EQ(ReadText(bld / "found.txt"), "plain=1\n"
                                           "1.0=1\n"
                                           "1=1\n"
                                           "1.0-exact=1\n"
                                           "0.9=0\n"
                                           "2.0=0\n"
                                           "components=1\n"
                                           "nimbo-run=" + run_found + "\n"
                                           "unknown=0\n"
                                           "optional=1\n");
    EXPECT_EQ(ReadText(bld / "version.txt"), NIMBO_VERSION);
    // What the headers need, as a feature; no flags of the library's own.
    EXPECT_EQ(ReadText(bld / "usage.txt"), "cxx_std_11 options-NOTFOUND");
    const struct
    {
        const char* pszConfig;
        const char* pszExpected;
    } configs[] = {
        {"Debug", "NimboLib-d.lib [_DEBUG]"},
        {"Release", "NimboLib.lib []"},
        {"RelWithDebInfo", "NimboLib.lib []"},
        {"MinSizeRel", "NimboLib.lib []"},
    };
    for (const auto& config : configs)
        EXPECT_EQ(ReadText(bld / (std::string("lib-") + config.pszConfig + ".txt")), config.pszExpected)
            << config.pszConfig;
}

// Calls of the functions that could not work stop the configuration with a
// message that says why.
TEST(InstalledSdk, FunctionsRefuseCallsThatCannotWork)
{
    TempDir dir;
    const fs::path sdk = dir.path() / "sdk";
    ASSERT_TRUE(InstallSdk(sdk));
    const struct
    {
        const char* pszCalls;
        const char* pszMessage;
    } cases[] = {
        {"nimbo_add_glue(host SCRIPT_DIR /abs/scripts)", "SCRIPT_DIR '/abs/scripts' must be a directory below"},
        {"nimbo_add_glue(host SCRIPT_DIR ../scripts)", "SCRIPT_DIR '../scripts' must be a directory below"},
        {"nimbo_add_glue(host NATIVES missing.h)", "no natives header"},
        {"nimbo_add_glue(host BOGUS x)", "unknown argument or missing value: BOGUS"},
        {"nimbo_add_glue(nohost)", "there is no target nohost"},
        {"nimbo_add_glue(host)\nnimbo_add_glue(host)", "the target has its glue already"},
        {"nimbo_stage(host)", "call nimbo_add_glue(host) first"},
        {"nimbo_add_glue(host MINGW_DIR tools/kit)\nnimbo_stage(host)", "does not end in bin"},
        {"nimbo_add_glue(host)\nnimbo_stage(host SCRIPTS missing.cpp)", "no script"},
        {"nimbo_install(nohost)", "there is no target nohost"},
        {"nimbo_install(host)", "call nimbo_add_glue(host) first"},
        {"nimbo_add_glue(host MINGW_DIR tools/kit)\nnimbo_install(host)", "does not end in bin"},
        {"nimbo_add_glue(host)\nnimbo_install(host SCRIPTS missing.cpp)", "no script"},
        {"nimbo_add_glue(host)\nnimbo_install(host DESTINATION)", "unknown argument or missing value: DESTINATION"},
    };
    int nCase = 0;
    for (const auto& c : cases) {
        const fs::path src = dir.path() / ("src" + std::to_string(nCase)), bld = dir.path() / ("bld" + std::to_string(nCase));
        nCase++;
        fs::create_directories(src);
        WriteText(src / "nimbo.natives.h", "");
        WriteText(src / "host.cpp", "int main() { return 0; }\n");
        WriteText(src / "CMakeLists.txt", std::string("cmake_minimum_required(VERSION 3.20)\nproject(host LANGUAGES CXX)\n"
                                                      "find_package(Nimbo CONFIG REQUIRED)\n"
                                                      "add_executable(host host.cpp)\n") +
                                              c.pszCalls + "\n");
        RUNRESULT run = RunProgram({NIMBO_CMAKE, "-S", src.string(), "-B", bld.string(), "-G", "Ninja",
                                    "-DCMAKE_MAKE_PROGRAM=" NIMBO_NINJA, "-DCMAKE_CXX_COMPILER=" NIMBO_HOST_CXX,
                                    "-DCMAKE_FIND_PACKAGE_NO_PACKAGE_REGISTRY=ON", "-DCMAKE_PREFIX_PATH=" + sdk.string()},
                                   dir.path(), 300);
        EXPECT_NE(run.nExit, 0) << c.pszCalls;
        // CMake breaks long messages into lines: compare without them.
        std::string text = run.strErr;
        std::string flat;
        for (size_t i = 0; i < text.size(); i++) {
            if (text[i] == '\n') {
                while (i + 1 < text.size() && text[i + 1] == ' ')
                    i++;
                flat += ' ';
            } else {
                flat += text[i];
            }
        }
        EXPECT_NE(flat.find(c.pszMessage), std::string::npos) << c.pszCalls << "\n" << run.strErr;
    }
}

// Every installed command tells its version and its use, without starting
// anything (NimboSetup's dialog included).
TEST(InstalledSdk, CommandsGiveTheirVersionAndHelp)
{
    TempDir dir;
    const fs::path sdk = dir.path() / "sdk";
    ASSERT_TRUE(InstallSdk(sdk));
    std::vector<std::string> commands = {"NimboGen", "NimboSetup"};
    if (NIMBO_HAS_RUN)
        commands.push_back("nimbo-run");
    for (const std::string& command : commands) {
        RUNRESULT version = RunProgram({(sdk / "bin" / command).string(), "--version"}, dir.path());
        EXPECT_EQ(version.nExit, 0) << Describe(version);
        EXPECT_EQ(version.strOut.rfind(command + " ", 0), 0u) << version.strOut;
        EXPECT_NE(version.strOut.find(" " NIMBO_VERSION "\n"), std::string::npos) << version.strOut;
        RUNRESULT help = RunProgram({"/usr/bin/env", "-u", "DISPLAY", "-u", "WAYLAND_DISPLAY",
                                     (sdk / "bin" / command).string(), "--help"},
                                    dir.path());
        EXPECT_EQ(help.nExit, 0) << Describe(help);
        std::string first = help.strOut.substr(0, help.strOut.find(' '));
        EXPECT_TRUE(first == "Usage:" || first == "usage:") << help.strOut;
        EXPECT_EQ(help.strOut.find(command + " ", first.size() + 1), first.size() + 1) << help.strOut;
        EXPECT_NE(help.strOut.find("--version"), std::string::npos) << help.strOut;
    }
}

// Prints the working directory and then one argument to a line, so an argument with a blank in it
// can be told from two arguments.
NIMBO_CHILD(where)
{
    std::printf("%s\n", fs::current_path().c_str());
    for (int i = 1; i < argc; i++)
        std::printf("%s\n", argv[i]);
    return 0;
}

// bin/NimboSetup, started through a link of its own from anywhere, starts
// the program beside the generator's files, with the arguments it got.
TEST(InstalledSdk, NimboSetupCommandStartsTheProgramInTheToolsDirectory)
{
    TempDir dir;
    const fs::path sdk = dir.path() / "sdk";
    ASSERT_TRUE(InstallSdk(sdk));
    const fs::path tools = sdk / kLibDir / "nimbo";
    // This test binary stands in for the dialog program and reports where it
    // was started.
    fs::remove(tools / "NimboSetup");
    // copy_file without options refuses an existing target, which is why the installed program is
    // removed first.
    fs::copy_file(SelfPath(), tools / "NimboSetup");
    fs::permissions(tools / "NimboSetup", fs::perms::owner_all, fs::perm_options::add);
    fs::create_directories(dir.path() / "elsewhere");
    // The link lies outside the prefix, so the command has to follow it to its real place. The
    // directory it was called from leads nowhere near the tools.
    fs::create_symlink(sdk / "bin" / "NimboSetup", dir.path() / "elsewhere" / "setup");

    // Started from the temporary directory, so the tools directory in the output shows that the
    // command changed to it. "a b" must arrive as one argument.
    RUNRESULT run = RunProgram({(dir.path() / "elsewhere" / "setup").string(), "--nimbo-child", "where", "a b"},
                               dir.path());
    EXPECT_EQ(run.nExit, 0) << Describe(run);
    // The child reports its directory with links resolved, so the expected path is made canonical
    // as well.
    EXPECT_EQ(run.strOut, fs::canonical(tools).string() + "\na b\n");
}

} // namespace
