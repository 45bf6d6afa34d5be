// Up to date over every input: the key file records, beside the source's
// key, the script's own headers that the compile read, nimbo.h and
// nimbo.def, the kit's g++.flags, headers and run-time part, the compiler's
// identity and programs, the environment that steers it and the header
// names beside the script; a change to
// any of them makes the module stale, and putting it back makes it up to
// date again. An older key file (the key alone) is stale; a header that
// changes during the compile leaves no key.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "natives.h"
#include "run.h"
#include "scripts.h"

namespace fs = std::filesystem;

namespace {

// The script reads a header of its own, which reads another one in a
// directory of its own, and a system header and the kit's, which are not
// recorded.
const char kHeaderScript[] =
    "#include \"nimbo.h\"\n#include <string>\n#include <nimbo_state.h>\n#include \"answer.h\"\n"
    "DECLARE_NATIVE_FUNCTIONS\nBEGIN_MESSAGE_MAP\nON_MESSAGE_INLINE(100)\n    return ANSWER;\n"
    "END_MESSAGE_MAP\n";

void WriteHeaders(const ScriptDir& dir, int nAnswer)
{
    fs::create_directories(fs::path(dir.str()) / "inc");
    dir.Write("answer.h", "#include \"inc/deeper.h\"\n#define ANSWER (DEEPER + 0)\n");
    dir.Write("inc/deeper.h", "#define DEEPER " + std::to_string(nAnswer) + "\n");
}

void Append(const std::string& path, const std::string& text)
{
    std::ofstream(path, std::ios::binary | std::ios::app) << text;
}

std::string ReadText(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The key file: the design's [Nimbo] section with the key first, then the
// inputs, the headers with their digests and paths; the compile's
// dependency file is gone with the object file; the header's value is what
// the module answers.
TEST(Inputs, KeyFileRecordsTheOwnHeadersBesideTheKey)
{
    ScriptDir dir;
    WriteHeaders(dir, 42);
    CNimbo nimbo;
    ASSERT_TRUE(BuildScript(nimbo, dir, "answer", kHeaderScript));
    const std::string ini = dir.Read("answer.ini");
    EXPECT_EQ(ini.find("[Nimbo]\nKey="), 0u) << ini;
    const size_t nInputs = ini.find("\n[Inputs]\n");
    ASSERT_NE(nInputs, std::string::npos) << ini;
    const std::string inputs = ini.substr(nInputs);
    for (const char* psz : {"\nCompiler=", "\nFlags=", "\nnimbo.h=", "\nnimbo.def=", "\nHeaders=2\n"})
        EXPECT_NE(inputs.find(psz), std::string::npos) << psz << inputs;
    EXPECT_NE(inputs.find(" " + dir.file("answer.h") + "\n"), std::string::npos) << inputs;
    EXPECT_NE(inputs.find(" " + dir.str() + "/inc/deeper.h\n"), std::string::npos) << inputs;
    for (const char* psz : {"windows.h", "nimbo_state.h", "/string", "answer.cpp"})
        EXPECT_EQ(inputs.find(psz), std::string::npos) << psz << inputs;
    EXPECT_FALSE(dir.Exists("answer.d"));
    EXPECT_TRUE(nimbo.IsUpToDate("answer"));
    ASSERT_TRUE(nimbo.Load("answer"));
    EXPECT_EQ(nimbo.nmbSendMessage(100, 0), 42);

    std::vector<std::string> files;
    ASSERT_TRUE(nimbo.GetScriptInputs("answer", files));
    EXPECT_EQ(files, (std::vector<std::string>{dir.file("answer.cpp"), dir.file("nimbo.h"), dir.file("nimbo.def"),
                                               KitDir() + "/g++.flags", dir.file("answer.h"),
                                               dir.str() + "/inc/deeper.h"}));
}

struct Change
{
    const char* pszName;
    // Changes an input (the script directory, the kit copy's bin), and
    // puts it back; restore may be empty when there is no way back.
    std::function<void(const ScriptDir&, const KitCopy&)> change, restore;
};

class InputChange : public ::testing::TestWithParam<Change>
{
};

TEST_P(InputChange, MakesTheModuleStaleAndBackUpToDate)
{
    const Change& c = GetParam();
    ScriptDir dir;
    KitCopy kit;
    g_strMinGWDir = kit.Bin();
    WriteHeaders(dir, 42);
    CNimbo nimbo;
    ASSERT_TRUE(BuildScript(nimbo, dir, "answer", kHeaderScript));
    ASSERT_TRUE(nimbo.IsUpToDate("answer"));
    c.change(dir, kit);
    EXPECT_FALSE(nimbo.IsUpToDate("answer"));
    if (c.restore) {
        c.restore(dir, kit);
        EXPECT_TRUE(nimbo.IsUpToDate("answer"));
    }
}

std::string g_strSaved;  // what a change put aside for its restore

INSTANTIATE_TEST_SUITE_P(
    Inputs, InputChange,
    ::testing::Values(
        Change{"OwnHeader", [](const ScriptDir& d, const KitCopy&) { WriteHeaders(d, 43); },
               [](const ScriptDir& d, const KitCopy&) { WriteHeaders(d, 42); }},
        Change{"OwnHeaderRemoved", [](const ScriptDir& d, const KitCopy&) { fs::remove(d.file("inc/deeper.h")); },
               [](const ScriptDir& d, const KitCopy&) { WriteHeaders(d, 42); }},
        Change{"NimboH",
               [](const ScriptDir& d, const KitCopy&) {
                   g_strSaved = d.Read("nimbo.h");
                   Append(d.file("nimbo.h"), "// edited\n");
               },
               [](const ScriptDir& d, const KitCopy&) { d.Write("nimbo.h", g_strSaved); }},
        Change{"NimboDef",
               [](const ScriptDir& d, const KitCopy&) {
                   g_strSaved = d.Read("nimbo.def");
                   Append(d.file("nimbo.def"), "\n");
               },
               [](const ScriptDir& d, const KitCopy&) { d.Write("nimbo.def", g_strSaved); }},
        Change{"FlagsToDebug",
               [](const ScriptDir&, const KitCopy& k) {
                   g_strSaved = ReadText(k.Bin() + "/g++.flags");
                   std::ofstream(k.Bin() + "/g++.flags") << "-O0 -g\n";
               },
               [](const ScriptDir&, const KitCopy& k) { std::ofstream(k.Bin() + "/g++.flags") << g_strSaved; }},
        Change{"CompilerIdentity",
               [](const ScriptDir&, const KitCopy& k) {
                   // Another compiler behind the same driver name: one that
                   // calls itself another version and passes everything else
                   // to the real driver.
                   fs::rename(k.Bin() + "/g++", k.Bin() + "/g++.real");
                   const std::string source = k.str() + "/fake.cpp";
                   std::ofstream(source) << "#include <string.h>\n#include <stdio.h>\n#include <unistd.h>\n"
                                            "int main(int argc, char** argv) {\n"
                                            "  if (argc == 2 && strcmp(argv[1], \"--version\") == 0) {\n"
                                            "    puts(\"g++ (Another) 99.1.0\"); return 0; }\n"
                                            "  execv(\"" + k.Bin() + "/g++.real\", argv); return 127; }\n";
                   ASSERT_EQ(RunChild("g++ -o " + QuoteArgument(k.Bin() + "/g++") + " " + QuoteArgument(source),
                                      120000),
                             0u);
               },
               [](const ScriptDir&, const KitCopy& k) {
                   fs::rename(k.Bin() + "/g++.real", k.Bin() + "/g++");
               }},
        Change{"KitHeader",
               [](const ScriptDir&, const KitCopy& k) {
                   g_strSaved = ReadText(k.str() + "/include/windows.h");
                   Append(k.str() + "/include/windows.h", "/* edited */\n");
               },
               [](const ScriptDir&, const KitCopy& k) {
                   std::ofstream(k.str() + "/include/windows.h", std::ios::binary) << g_strSaved;
               }},
        Change{"KitRunTimePart",
               [](const ScriptDir&, const KitCopy& k) {
                   g_strSaved = ReadText(k.str() + "/lib/nimbo_module.o");
                   Append(k.str() + "/lib/nimbo_module.o", std::string(1, '\0'));
               },
               [](const ScriptDir&, const KitCopy& k) {
                   std::ofstream(k.str() + "/lib/nimbo_module.o", std::ios::binary) << g_strSaved;
               }},
        Change{"KitLinkerReplaced",
               [](const ScriptDir&, const KitCopy& k) {
                   // The same program written anew: another file all the same.
                   fs::copy_file(k.Bin() + "/dllwrap", k.str() + "/dllwrap.new");
                   fs::rename(k.str() + "/dllwrap.new", k.Bin() + "/dllwrap");
               },
               nullptr},
        Change{"CplusIncludePath", [](const ScriptDir& d, const KitCopy&) { setenv("CPLUS_INCLUDE_PATH", d.str().c_str(), 1); },
               [](const ScriptDir&, const KitCopy&) { unsetenv("CPLUS_INCLUDE_PATH"); }},
        Change{"Cpath", [](const ScriptDir& d, const KitCopy&) { setenv("CPATH", d.str().c_str(), 1); },
               [](const ScriptDir&, const KitCopy&) { unsetenv("CPATH"); }},
        Change{"CIncludePath", [](const ScriptDir& d, const KitCopy&) { setenv("C_INCLUDE_PATH", d.str().c_str(), 1); },
               [](const ScriptDir&, const KitCopy&) { unsetenv("C_INCLUDE_PATH"); }},
        Change{"SourceDateEpoch", [](const ScriptDir&, const KitCopy&) { setenv("SOURCE_DATE_EPOCH", "86400", 1); },
               [](const ScriptDir&, const KitCopy&) { unsetenv("SOURCE_DATE_EPOCH"); }},
        Change{"ShadowingHeader",
               // A header beside the script by the name of one the build
               // found later in the search.
               [](const ScriptDir& d, const KitCopy&) { d.Write("nimbo_state.h", "#error shadowed\n"); },
               [](const ScriptDir& d, const KitCopy&) { fs::remove(d.file("nimbo_state.h")); }}),
    [](const ::testing::TestParamInfo<Change>& info) { return std::string(info.param.pszName); });

// A key file of an older engine (the key, no inputs) is stale; the next
// compile writes the inputs, and the module is up to date again.
TEST(Inputs, OlderKeyFileIsStaleAndRebuiltOnce)
{
    ScriptDir dir;
    CNimbo nimbo;
    ASSERT_TRUE(BuildScript(nimbo, dir, "old", kProbeScript));
    const std::string key = dir.Read("old.ini").substr(0, dir.Read("old.ini").find("\n[Inputs]") + 1);
    dir.Write("old.ini", key);
    EXPECT_EQ(key.find("[Nimbo]\nKey="), 0u);
    EXPECT_FALSE(nimbo.IsUpToDate("old"));
    ASSERT_TRUE(nimbo.Compile("old"));
    EXPECT_TRUE(nimbo.IsUpToDate("old"));
}

// A header of the last build changed while the compile runs (here: as the
// link step starts, after the compiler has read it): no key, the module is
// not up to date; the next compile, of the header as it is, is.
class EditAtLink : public CNimbo
{
public:
    std::function<void()> m_edit;
    void OnCompilerStarted(LPCSTR lpszCmdLine) override
    {
        if (m_edit && std::string(lpszCmdLine).find("dllwrap") != std::string::npos)
            m_edit();
    }
};

TEST(Inputs, HeaderEditedDuringTheCompileLeavesNoKey)
{
    ScriptDir dir;
    WriteHeaders(dir, 42);
    EditAtLink nimbo;
    ASSERT_TRUE(BuildScript(nimbo, dir, "answer", kHeaderScript));
    nimbo.m_edit = [&dir] { WriteHeaders(dir, 44); };
    Append(dir.file("answer.cpp"), "// again\n");
    const std::string key = dir.Read("answer.ini");
    EXPECT_TRUE(nimbo.Compile("answer"));
    EXPECT_EQ(dir.Read("answer.ini"), key);  // none published; the old one is not the new module's
    EXPECT_FALSE(nimbo.IsUpToDate("answer"));
    nimbo.m_edit = nullptr;
    ASSERT_TRUE(nimbo.Compile("answer"));
    EXPECT_TRUE(nimbo.IsUpToDate("answer"));
    ASSERT_TRUE(nimbo.Load("answer"));
    EXPECT_EQ(nimbo.nmbSendMessage(100, 0), 44);
}

// A header saved while the first compile runs (as the link starts, after
// the compiler has read it), with no key file yet to tell its old digest:
// no key, so the module built from its old bytes is not up to date.
TEST(Inputs, HeaderSavedDuringTheFirstCompileLeavesNoKey)
{
    ScriptDir dir;
    WriteHeaders(dir, 42);
    EditAtLink nimbo;
    nimbo.m_edit = [&dir] { WriteHeaders(dir, 44); };
    EXPECT_TRUE(BuildScript(nimbo, dir, "answer", kHeaderScript));
    EXPECT_FALSE(dir.Exists("answer.ini"));
    EXPECT_FALSE(nimbo.IsUpToDate("answer"));
    nimbo.m_edit = nullptr;
    ASSERT_TRUE(nimbo.Compile("answer"));
    EXPECT_TRUE(nimbo.IsUpToDate("answer"));
    ASSERT_TRUE(nimbo.Load("answer"));
    EXPECT_EQ(nimbo.nmbSendMessage(100, 0), 44);
}

// The compiler proper replaced by another copy of it (the same --version
// and -dumpmachine lines): another compiler all the same. The kit's
// settings make g++ take cc1plus from a directory of the test's.
TEST(Inputs, CompilerProperReplacedIsAnotherCompiler)
{
    ScriptDir dir;
    KitCopy kit;
    g_strMinGWDir = kit.Bin();
    const RUNRESULT where = RunProgram({kit.Bin() + "/g++", "-print-prog-name=cc1plus"}, fs::path(dir.str()));
    ASSERT_EQ(where.nExit, 0) << where.strErr;
    const std::string cc1plus = where.strOut.substr(0, where.strOut.find('\n'));
    fs::create_directories(kit.str() + "/cc");
    fs::copy_file(cc1plus, kit.str() + "/cc/cc1plus");
    std::ofstream(kit.Bin() + "/g++.flags") << "-B" << kit.str() << "/cc/\n";
    CNimbo nimbo;
    ASSERT_TRUE(BuildScript(nimbo, dir, "probe", kProbeScript));
    ASSERT_TRUE(nimbo.IsUpToDate("probe"));
    fs::copy_file(cc1plus, kit.str() + "/cc/cc1plus.new");
    fs::rename(kit.str() + "/cc/cc1plus.new", kit.str() + "/cc/cc1plus");
    EXPECT_FALSE(nimbo.IsUpToDate("probe"));
    ASSERT_TRUE(nimbo.Compile("probe"));
    EXPECT_TRUE(nimbo.IsUpToDate("probe"));
}

// With CPLUS_INCLUDE_PATH naming a directory with a <vector> of the user's,
// the kit's precompiled header gives that one too, as plain g++ does.
TEST(Inputs, PrecompiledHeaderFollowsTheIncludePath)
{
    ScriptDir dir;
    TempDir inc;
    // The user's own <vector> under the library's guard: read only where
    // the library's was not read first.
    std::ofstream(inc.file("vector")) << "#ifndef _GLIBCXX_VECTOR\n#define _GLIBCXX_VECTOR 1\n"
                                         "#define USERS_VECTOR 1\n#endif\n";
    CNimbo nimbo;
    ASSERT_TRUE(BuildScript(nimbo, dir, "plain", kProbeScript));  // the header built without it
    setenv("CPLUS_INCLUDE_PATH", inc.str().c_str(), 1);
    const bool bBuilt = BuildScript(nimbo, dir, "vec",
                                    "#include \"nimbo.h\"\n#include <vector>\n#ifndef USERS_VECTOR\n"
                                    "#error the system's vector\n#endif\nDECLARE_NATIVE_FUNCTIONS\n"
                                    "BEGIN_MESSAGE_MAP\nEND_MESSAGE_MAP\n");
    unsetenv("CPLUS_INCLUDE_PATH");
    EXPECT_TRUE(bBuilt);
}

// A source whose build rests on what no dependency file names: data pulled
// in with .incbin, a branch on __has_include. It compiles, the host hears
// why it has no key, and it is never up to date.
TEST(Inputs, InputsTheKeyCannotNameGiveNoKey)
{
    const struct
    {
        const char* pszName;
        const char* pszSource;
        const char* pszWhy;
    } cases[] = {
        {"incbin",
         "#include \"nimbo.h\"\nDECLARE_NATIVE_FUNCTIONS\n"
         "asm(\".section .rodata\\n.global g_data\\ng_data: .incbin \\\"@DATA@\\\"\\n.previous\");\n"
         "BEGIN_MESSAGE_MAP\nEND_MESSAGE_MAP\n",
         ".incbin"},
        {"has_include",
         "#include \"nimbo.h\"\n#if __has_include(\"extra.h\")\n#include \"extra.h\"\n#endif\n"
         "DECLARE_NATIVE_FUNCTIONS\nBEGIN_MESSAGE_MAP\nEND_MESSAGE_MAP\n",
         "__has_include"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pszName);
        ScriptDir dir;
        dir.Write("data.bin", "0123");
        struct CErrHost : CNimbo
        {
            void OnCompilerStdErrWrite(LPCSTR lpszOutput) override { m_strErr += lpszOutput; }
            std::string m_strErr;
        } nimbo;
        std::string source = c.pszSource;
        const size_t nAt = source.find("@DATA@");
        if (nAt != std::string::npos)
            source.replace(nAt, 6, dir.file("data.bin"));
        EXPECT_TRUE(BuildScript(nimbo, dir, "s", source)) << nimbo.m_strErr;
        EXPECT_NE(nimbo.m_strErr.find(c.pszWhy), std::string::npos) << nimbo.m_strErr;
        EXPECT_NE(nimbo.m_strErr.find("no key"), std::string::npos) << nimbo.m_strErr;
        EXPECT_FALSE(dir.Exists("s.ini"));
        EXPECT_FALSE(nimbo.IsUpToDate("s"));
    }
}

// Header names that the dependency file must quote: a tab, a backslash
// before a blank, a '#', a '$'. Each is read back as its own name, so a
// change to it makes the module stale.
TEST(Inputs, HeaderNamesWithQuotingInTheDependencyFile)
{
    ScriptDir dir;
    const std::vector<std::string> names = {"tab\tname.h", "back\\ space.h", "hash#name.h", "dollar$name.h"};
    std::string source = "#include \"nimbo.h\"\n";
    for (size_t i = 0; i < names.size(); ++i) {
        dir.Write(names[i], "#define VALUE" + std::to_string(i) + " " + std::to_string(i) + "\n");
        source += "#include \"" + names[i] + "\"\n";
    }
    source += "DECLARE_NATIVE_FUNCTIONS\nBEGIN_MESSAGE_MAP\nEND_MESSAGE_MAP\n";
    CNimbo nimbo;
    ASSERT_TRUE(BuildScript(nimbo, dir, "quoted", source));
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(nimbo.IsUpToDate("quoted"));
        const std::string saved = dir.Read(name);
        Append(dir.file(name), "// edited\n");
        EXPECT_FALSE(nimbo.IsUpToDate("quoted"));
        dir.Write(name, saved);
    }
}

}  // namespace
