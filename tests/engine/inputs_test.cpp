// Up to date over every input: the key file records, beside the source's
// key, the script's own headers that the compile read, nimbo.h and
// nimbo.def, the kit's g++.flags and the compiler's identity; a change to
// any of them makes the module stale, and putting it back makes it up to
// date again. An older key file (the key alone) is stale; a header that
// changes during the compile leaves no key.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "natives.h"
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
               }}),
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
    EXPECT_TRUE(nimbo.Compile("answer"));
    EXPECT_EQ(dir.Read("answer.ini").find("Key="), std::string::npos) << dir.Read("answer.ini");
    EXPECT_FALSE(nimbo.IsUpToDate("answer"));
    nimbo.m_edit = nullptr;
    ASSERT_TRUE(nimbo.Compile("answer"));
    EXPECT_TRUE(nimbo.IsUpToDate("answer"));
    ASSERT_TRUE(nimbo.Load("answer"));
    EXPECT_EQ(nimbo.nmbSendMessage(100, 0), 44);
}

}  // namespace
