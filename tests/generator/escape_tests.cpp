// The two directories reach Nimbo_Init byte for byte, whatever they hold,
// while the script files go to the directory as entered.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "expected.h"
#include "gen_fixture.h"

namespace fs = std::filesystem;

namespace {

// A C array initialiser of the bytes of text, NUL included.
std::string ByteArray(const std::string& text)
{
    std::string out = "{";
    for (unsigned char c : text) {
        char sz[8];
        std::snprintf(sz, sizeof sz, "%u,", c);
        out += sz;
    }
    return out + "0}";
}

// Compiles the Nimbo_Init of a generated MyNimbo.cpp with the host's
// compiler, trigraphs on and every warning an error, and runs it: true when
// it copies exactly nimboDir and mingwDir.
bool NimboInitCopies(const std::string& glue, const std::string& nimboDir, const std::string& mingwDir,
                     const fs::path& dir, std::string& strLog)
{
    size_t at = glue.find("void Nimbo_Init(");
    if (at == std::string::npos) {
        strLog = "no Nimbo_Init";
        return false;
    }
    WriteFile(dir / "init.cpp",
              "#include <cstring>\n" + glue.substr(at) +
                  "int main()\n{\n"
                  "\tstatic const unsigned char nimbo[] = " + ByteArray(nimboDir) + ";\n"
                  "\tstatic const unsigned char mingw[] = " + ByteArray(mingwDir) + ";\n"
                  "\tchar szNimbo[260], szMinGW[260];\n"
                  "\tNimbo_Init(szNimbo, szMinGW);\n"
                  "\treturn std::memcmp(szNimbo, nimbo, sizeof nimbo) != 0 || "
                  "std::memcmp(szMinGW, mingw, sizeof mingw) != 0;\n}\n");
    RUNRESULT build = RunProgram({NIMBO_HOST_CXX, "-std=c++20", "-trigraphs", "-Wall", "-Wextra", "-Werror",
                                  "-Wno-missing-declarations", "-o", "init", "init.cpp"},
                                 dir);
    strLog = build.strOut + build.strErr;
    if (build.nExit != 0)
        return false;
    RUNRESULT run = RunProgram({(dir / "init").string()}, dir);
    return run.nExit == 0;
}

} // namespace

TEST_F(GenFixture, DirectoriesAreEscapedCompletelyForNimboInit)
{
    // A backslash, a double quote, a trigraph, a tab and a control character
    // each followed by a digit, and bytes beyond ASCII; then a second name.
    const std::string first = "a\"b\\c?\?=d\t7\x01" "2\xc3\xa9";
    const std::string nimboDir = first + "/sub";
    const std::string mingwDir = "Min\"GW\\bin?\n0";
    WriteFile(Project() / "nimbo.natives.h", "NIMBO_NATIVE void NIMBO_NATIVE_CALL TakeDamage(int damage);\n");
    const fs::path scripts = Output() / first / "sub";
    fs::create_directories(scripts);

    RUNRESULT run = Generate(nimboDir, mingwDir);
    ASSERT_EQ(run.nExit, 0) << run.strErr;
    // The messages and the files name the directory as entered.
    EXPECT_EQ(run.strOut, ExpectedProgress(Project().string(), scripts.string(), 1));
    EXPECT_TRUE(fs::exists(scripts / "nimbo.h"));
    EXPECT_TRUE(fs::exists(scripts / "nimbo.def"));
    EXPECT_TRUE(fs::exists(scripts / "template.cpp"));

    const std::string glue = ReadFile(Project() / "MyNimbo.cpp");
    EXPECT_NE(glue.find("\tstrcpy(nimbodir, \"a\\\"b\\\\c\\?\\?=d\\0117\\0012\\303\\251/sub\");\n"
                        "\tstrcpy(mingwdir, \"Min\\\"GW\\\\bin\\?\\0120\");\n"),
              std::string::npos)
        << glue;
    TempDir build;
    std::string strLog;
    EXPECT_TRUE(NimboInitCopies(glue, nimboDir, mingwDir, build.path(), strLog)) << strLog;
}

TEST_F(GenFixture, DirectoryOfTheLongestLengthThatFitsIsAccepted)
{
    // 259 characters and the NUL fill Nimbo_Init's buffer exactly.
    const std::string nimboDir = std::string(200, 'd') + "/" + std::string(58, 'e');
    const std::string mingwDir(259, 'm');
    WriteFile(Project() / "nimbo.natives.h", "// no natives\n");
    fs::create_directories(Output() / nimboDir);

    RUNRESULT run = Generate(nimboDir, mingwDir);
    ASSERT_EQ(run.nExit, 0) << run.strErr;
    EXPECT_TRUE(fs::exists(Output() / nimboDir / "nimbo.h"));
    TempDir build;
    std::string strLog;
    EXPECT_TRUE(NimboInitCopies(ReadFile(Project() / "MyNimbo.cpp"), nimboDir, mingwDir, build.path(), strLog))
        << strLog;
}
