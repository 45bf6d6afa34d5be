// The Debian package of the SDK, as cpack makes it from this build: its
// control data, its contents, an install with dpkg into a throwaway root
// whose dependencies dpkg checks, and the example host built against it.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "child.h"
#include "sdk_probe.h"

namespace fs = std::filesystem;

namespace {

std::string Trimmed(std::string text)
{
    while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
        text.pop_back();
    size_t start = text.find_first_not_of(' ');
    return start == std::string::npos ? "" : text.substr(start);
}

std::string Field(const fs::path& deb, const char* pszField)
{
    RUNRESULT run = RunProgram({NIMBO_DPKG_DEB, "--field", deb.string(), pszField}, deb.parent_path());
    EXPECT_EQ(run.nExit, 0) << Describe(run);
    return Trimmed(run.strOut);
}

// The package names of a Depends field, without versions; of alternatives
// the first.
std::set<std::string> PackageNames(const std::string& depends)
{
    std::set<std::string> names;
    std::istringstream in(depends);
    for (std::string item; std::getline(in, item, ',');) {
        item = Trimmed(item);
        names.insert(item.substr(0, item.find_first_of(" (|:")));
    }
    return names;
}

// The stanzas of this machine's package database for the named packages:
// a database in which exactly what the package depends on is installed as
// it is here.
std::string StatusOf(const std::set<std::string>& names)
{
    std::istringstream in(ReadText("/var/lib/dpkg/status"));
    std::string status, stanza, name;
    for (std::string line;;) {
        const bool bMore = static_cast<bool>(std::getline(in, line));
        if (!bMore || line.empty()) {
            if (names.count(name) != 0)
                status += stanza + "\n";
            stanza.clear();
            name.clear();
            if (!bMore)
                break;
            continue;
        }
        if (line.rfind("Package: ", 0) == 0)
            name = line.substr(9);
        stanza += line + "\n";
    }
    return status;
}

// The package, made by cpack from this build into dir; its path, or an
// empty one (with the failure reported).
fs::path MakePackage(const TempDir& dir, std::string& arch)
{
    const fs::path out = dir.path() / "package";
    RUNRESULT pack = RunProgram({NIMBO_CPACK, "-G", "DEB", "--config",
                                 (fs::path(NIMBO_BUILD_DIR) / "CPackConfig.cmake").string(), "-B", out.string()},
                                dir.path(), 600);
    EXPECT_EQ(pack.nExit, 0) << Describe(pack);
    RUNRESULT machine = RunProgram({NIMBO_DPKG, "--print-architecture"}, dir.path());
    EXPECT_EQ(machine.nExit, 0) << Describe(machine);
    arch = Trimmed(machine.strOut);
    const fs::path deb = out / ("nimbo-sdk_" NIMBO_VERSION "-1_" + arch + ".deb");
    EXPECT_TRUE(fs::exists(deb)) << Describe(pack);
    return fs::exists(deb) ? deb : fs::path();
}

// lintian, Debian's package checker, finds no error in the package, and
// every warning it gives is one that the SDK's README explains.
TEST(DebianPackage, LintianFindsNoErrorAndOnlyExplainedWarnings)
{
    if (std::string(NIMBO_LINTIAN).empty())
        GTEST_SKIP() << "lintian is not installed (./nimbo.sh installs it)";
    TempDir dir;
    std::string arch;
    const fs::path deb = MakePackage(dir, arch);
    ASSERT_FALSE(deb.empty());
    RUNRESULT lintian = RunProgram({NIMBO_LINTIAN, "--tag-display-limit", "0", deb.string()}, dir.path(), 300);
    const std::string readme = ReadText(fs::path(NIMBO_SOURCE_DIR) / "sdk" / "README.md");
    std::istringstream lines(lintian.strOut);
    for (std::string line; std::getline(lines, line);) {
        EXPECT_NE(line.rfind("E: ", 0), 0u) << line;
        if (line.rfind("W: nimbo-sdk: ", 0) == 0) {
            const std::string tag = line.substr(14, line.find(' ', 14) - 14);
            EXPECT_NE(readme.find("`" + tag + "`"), std::string::npos) << "not explained in sdk/README.md: " << line;
        }
    }
    // Exit status 2: lintian itself failed (its tags give 0 or 1).
    EXPECT_LT(lintian.nExit, 2) << Describe(lintian);
}

TEST(DebianPackage, InstallsIntoAThrowawayRootAndTheExampleBuildsAgainstIt)
{
    TempDir dir;
    std::string arch;
    const fs::path deb = MakePackage(dir, arch);
    ASSERT_FALSE(deb.empty());

    EXPECT_EQ(Field(deb, "Package"), "nimbo-sdk");
    EXPECT_EQ(Field(deb, "Version"), NIMBO_VERSION "-1");
    EXPECT_EQ(Field(deb, "Architecture"), arch);
    const std::set<std::string> depends = PackageNames(Field(deb, "Depends"));
    // The programs' shared libraries, and what the kit and the libraries
    // run or link on the host.
    for (const char* pszName : {"libc6", "libstdc++6", "libperl5.36", "libqt6widgets6", "g++", "binutils"})
        EXPECT_EQ(depends.count(pszName), 1u) << pszName << " in " << Field(deb, "Depends");
    // The engine has its own DES crypt: a host links no libcrypto.
    EXPECT_EQ(depends.count("libssl-dev"), 0u) << Field(deb, "Depends");
    // The kit's dllwrap links with lld where it is installed.
    EXPECT_EQ(PackageNames(Field(deb, "Recommends")).count("lld"), 1u) << Field(deb, "Recommends");
    EXPECT_EQ(PackageNames(Field(deb, "Suggests")).count("gdb"), 1u) << Field(deb, "Suggests");

    RUNRESULT contents = RunProgram({NIMBO_DPKG_DEB, "--contents", deb.string()}, dir.path());
    ASSERT_EQ(contents.nExit, 0) << Describe(contents);
    const std::string lib = " ./usr/" NIMBO_INSTALL_LIBDIR "/";
    const std::vector<std::string> entries = {" ./usr/bin/NimboGen -> ../" NIMBO_INSTALL_LIBDIR "/nimbo/NimboGen\n",
                                              " ./usr/bin/NimboSetup\n",
                                              " ./usr/include/nimbo/Nimbo.h\n",
                                              lib + "libNimboLib.a\n",
                                              lib + "NimboLib.lib -> libNimboLib.a\n",
                                              " ./usr/share/doc/nimbo-sdk/copyright\n",
                                              " ./usr/share/doc/nimbo-sdk/changelog.Debian.gz\n",
                                              " ./usr/share/man/man1/NimboGen.1.gz\n",
                                              lib + "cmake/Nimbo/NimboConfig.cmake\n",
                                              lib + "pkgconfig/nimbo.pc\n",
                                              lib + "nimbo/MinGW/bin/g++\n"};
    for (const std::string& entry : entries)
        EXPECT_NE(contents.strOut.find(entry), std::string::npos) << entry;

    // dpkg -i into a root of its own, its dependencies checked against a
    // database that holds them as this machine has them.
    const fs::path root = dir.path() / "root", admin = root / "var" / "lib" / "dpkg";
    fs::create_directories(admin / "info");
    fs::create_directories(admin / "updates");
    WriteText(admin / "available", "");
    WriteText(admin / "status", StatusOf(depends));
    // dpkg looks for the system's tools (ldconfig) on PATH.
    std::vector<std::string> install = {"/usr/bin/env", "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
                                        NIMBO_DPKG, "--root=" + root.string(), "--log=/dev/null"};
    if (geteuid() != 0)
        install.push_back("--force-not-root");
    install.push_back("--install");
    install.push_back(deb.string());
    RUNRESULT installed = RunProgram(install, dir.path(), 300);
    ASSERT_EQ(installed.nExit, 0) << Describe(installed);
    RUNRESULT status = RunProgram({NIMBO_DPKG, "--root=" + root.string(), "--status", "nimbo-sdk"}, dir.path());
    EXPECT_NE(status.strOut.find("Status: install ok installed"), std::string::npos) << Describe(status);

    const fs::path src = dir.path() / "hello", bld = dir.path() / "hello-build";
    CopyExample(src);
    ASSERT_TRUE(BuildWithCMake(src, bld, root / "usr"));
    RUNRESULT run = RunExample(bld);
    EXPECT_EQ(run.nExit, 0) << Describe(run);
    EXPECT_EQ(run.strOut, kExampleOutput);

    // A script compiled with the packaged kit itself writes nothing under
    // /usr, so removing the package leaves nothing of it behind.
    if (NIMBO_HAS_RUN) {
        const fs::path scripts = dir.path() / "scripts";
        fs::create_directories(scripts);
        fs::copy_file(root / "usr" / NIMBO_INSTALL_LIBDIR / "nimbo" / "scripts" / "hello.cpp", scripts / "hello.cpp");
        run = RunProgram({"/usr/bin/env", "XDG_CACHE_HOME=" + (dir.path() / "cache").string(),
                          (root / "usr" / "bin" / "nimbo-run").string(), "--dir", scripts.string(), "hello"},
                         scripts);
        EXPECT_EQ(run.nExit, 3) << Describe(run);
    }
    install.back() = "nimbo-sdk";
    install[install.size() - 2] = "--remove";
    RUNRESULT removed = RunProgram(install, dir.path(), 300);
    ASSERT_EQ(removed.nExit, 0) << Describe(removed);
    for (const char* pszDir : {"usr/" NIMBO_INSTALL_LIBDIR "/nimbo", "usr/include/nimbo",
                               "usr/" NIMBO_INSTALL_LIBDIR "/cmake/Nimbo", "usr/share/doc/nimbo-sdk"})
        EXPECT_FALSE(fs::exists(root / pszDir)) << pszDir;
}

} // namespace
