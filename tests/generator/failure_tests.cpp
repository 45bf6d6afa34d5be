// How a generator run ends when something is missing or refused: what it
// printed, its death text, and which files it left in which state.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>

#include "expected.h"
#include "gen_fixture.h"

namespace fs = std::filesystem;

namespace {

// Stands in both glue files before each failing run, so a file that still equals it was not opened
// for writing with truncation or rewritten.
const std::string kOldGlue = "// glue of an earlier run\n";
const std::string kNatives = "NIMBO_NATIVE void NIMBO_NATIVE_CALL TakeDamage(int damage);\n";

// What a glue file holds after the run.
enum GLUESTATE { GLUE_UNTOUCHED, GLUE_COMPLETE, GLUE_ANY };

struct FAILCASE
{
    const char* pszName;
    std::function<void(GenFixture&)> prepare;  // changes to the good layout
    std::string strProject;                    // "<proj>" for the project directory
    std::string strOutput;                     // "<out>" for the output directory
    std::string strNimboDir;
    std::string strMinGWDir;
    int nExit;
    const char* pszProgressUpTo;  // the last line printed (marker), or "" for nothing
    std::string strDeath;         // exact death text; <proj>, <out> and <ENOENT> (its text) put in
    GLUESTATE cpp, h;
    std::function<void(GenFixture&)> check;  // what else must (not) exist
    bool bDeathIsPrefix = false;             // strDeath begins the death text
};

// The case's name, for the test's name.
void PrintTo(const FAILCASE& c, std::ostream* os)
{
    *os << c.pszName;
}

class GenFailure : public GenFixture, public ::testing::WithParamInterface<FAILCASE>
{
};

// One character more than fits: 259 and the NUL fill the 260 bytes. It must stand above the table,
// because objects in one source file are initialised in the order of their definitions.
const std::string kLong260(260, 'd');

// Nothing of the project's engine files was copied.
void NoEngineFiles(GenFixture& f)
{
    for (const char* name : {"NimboLib.lib", "NimboLib-d.lib", "Nimbo.h", "Redirect.h"})
        EXPECT_FALSE(fs::exists(f.Project() / name)) << name;
}

// Every failure leaves every file as it was: the glue untouched, nothing in
// the script directory, no engine file copied.
const FAILCASE kFailCases[] = {
    // NimboGen cannot run the generator without its four inputs.
    {"ProjectPathEmpty", nullptr, "", "<out>", "Scripts", "MinGW/bin", 2, "",
     "NimboGen: --project is required\n\nUsage: NimboGen --project DIR", GLUE_UNTOUCHED, GLUE_UNTOUCHED, nullptr,
     true},
    {"OutputPathEmpty", nullptr, "<proj>", "", "Scripts", "MinGW/bin", 2, "",
     "NimboGen: --output is required\n\nUsage: NimboGen --project DIR", GLUE_UNTOUCHED, GLUE_UNTOUCHED, nullptr,
     true},
    {"MinGWDirectoryEmpty", nullptr, "<proj>", "<out>", "Scripts", "", 2, "",
     "NimboGen: --mingw-dir is required\n\nUsage: NimboGen --project DIR", GLUE_UNTOUCHED, GLUE_UNTOUCHED,
     nullptr, true},
    {"GlueFileIsADirectory",
     [](GenFixture& f) {
         // A directory in place of the file makes opening it for writing fail with EISDIR. The old
         // file has to go first, since a directory cannot be created over it. The header's state
         // is GLUE_ANY because there is no file left to read, while MyNimbo.cpp must still hold
         // its old text.
         fs::remove(f.Project() / "MyNimbo.h");
         fs::create_directory(f.Project() / "MyNimbo.h");
     },
     "<proj>", "<out>", "Scripts", "MinGW/bin", 1, "opening '<proj>/MyNimbo.h'",
     "<proj>/MyNimbo.h: Not a regular file\n", GLUE_UNTOUCHED, GLUE_ANY, nullptr},
    // A full disk behind a link: a device is no file the glue can replace.
    {"GlueFileIsAFullDisk",
     [](GenFixture& f) {
         fs::remove(f.Project() / "MyNimbo.cpp");
         fs::create_symlink("/dev/full", f.Project() / "MyNimbo.cpp");
     },
     "<proj>", "<out>", "Scripts", "MinGW/bin", 1, "opening '<proj>/MyNimbo.cpp'",
     "<proj>/MyNimbo.cpp: Not a regular file\n", GLUE_ANY, GLUE_UNTOUCHED, nullptr},
    // A link that points into no directory: MyNimbo.cpp, written before it,
    // stays as it was.
    {"GlueLinkPointsNowhere",
     [](GenFixture& f) {
         fs::remove(f.Project() / "MyNimbo.h");
         fs::create_symlink(f.m_root.path() / "no-such-dir" / "MyNimbo.h", f.Project() / "MyNimbo.h");
     },
     "<proj>", "<out>", "Scripts", "MinGW/bin", 1, "writing '<proj>/MyNimbo.h'",
     "<proj>/MyNimbo.h: <ENOENT>\n", GLUE_UNTOUCHED, GLUE_ANY, nullptr},
    {"NativesHeaderMissing", [](GenFixture& f) { fs::remove(f.Project() / "nimbo.natives.h"); },
     "<proj>", "<out>", "Scripts", "MinGW/bin", 1, "opening '<proj>/nimbo.natives.h'",
     "<proj>/nimbo.natives.h: <ENOENT>\n", GLUE_UNTOUCHED, GLUE_UNTOUCHED, nullptr},
    {"NativesHeaderIsADirectory",
     [](GenFixture& f) {
         fs::remove(f.Project() / "nimbo.natives.h");
         fs::create_directory(f.Project() / "nimbo.natives.h");
     },
     "<proj>", "<out>", "Scripts", "MinGW/bin", 1, "opening '<proj>/nimbo.natives.h'",
     "<proj>/nimbo.natives.h: Not a regular file\n", GLUE_UNTOUCHED, GLUE_UNTOUCHED, nullptr},
    {"NativesHeaderEmpty", [](GenFixture& f) { WriteFile(f.Project() / "nimbo.natives.h", ""); }, "<proj>",
     "<out>", "Scripts", "MinGW/bin", 1, "opening '<proj>/nimbo.natives.h'",
     "<proj>/nimbo.natives.h:1: error: the header is empty: declare the natives in it (a header with only a "
     "comment gives glue without natives)\n",
     GLUE_UNTOUCHED, GLUE_UNTOUCHED, nullptr},
    {"MessagesMissing", [](GenFixture& f) { fs::remove(f.Work() / "messages.h"); }, "<proj>", "<out>",
     "Scripts", "MinGW/bin", 1, "reading 'messages.h'", "messages.h: <ENOENT>\n", GLUE_UNTOUCHED,
     GLUE_UNTOUCHED, nullptr},
    {"ScriptDirectoryMissing", nullptr, "<proj>", "<out>", "NoSuchDir", "MinGW/bin", 1,
     "writing '<out>/NoSuchDir/nimbo.h'", "<out>/NoSuchDir/nimbo.h: <ENOENT>\n", GLUE_UNTOUCHED,
     GLUE_UNTOUCHED, [](GenFixture& f) { EXPECT_FALSE(fs::exists(f.Output() / "nimbo.def")); }},
    {"LibraryToCopyMissing", [](GenFixture& f) { fs::remove(f.Work() / "NimboLib-d.lib"); }, "<proj>",
     "<out>", "Scripts", "MinGW/bin", 1, "copying NimboLib-d.lib", "NimboLib-d.lib: <ENOENT>\n",
     GLUE_UNTOUCHED, GLUE_UNTOUCHED, NoEngineFiles},
    {"HeaderToCopyMissing", [](GenFixture& f) { fs::remove(f.Work() / "Redirect.h"); }, "<proj>",
     "<out>", "Scripts", "MinGW/bin", 1, "copying CNimbo class header", "Redirect.h: <ENOENT>\n",
     GLUE_UNTOUCHED, GLUE_UNTOUCHED, NoEngineFiles},
    // A directory that Nimbo_Init's buffers cannot hold is refused before
    // any file is touched.
    {"ScriptDirectoryTooLong", nullptr, "<proj>", "<out>", kLong260, "MinGW/bin", 1, "",
     "Script directory too long: 260 characters, at most 259 fit.\n", GLUE_UNTOUCHED, GLUE_UNTOUCHED,
     nullptr},
    {"MinGWDirectoryTooLong", nullptr, "<proj>", "<out>", "Scripts", std::string(300, 'm'), 1, "",
     "MinGW directory too long: 300 characters, at most 259 fit.\n", GLUE_UNTOUCHED, GLUE_UNTOUCHED,
     nullptr},
    // A parameter without a name cannot be forwarded by a wrapper.
    {"UnnamedParameter",
     [](GenFixture& f) {
         WriteFile(f.Project() / "nimbo.natives.h",
                   kNatives + "NIMBO_NATIVE void NIMBO_NATIVE_CALL Scale(int factor, unsigned long);\n");
     },
     "<proj>", "<out>", "Scripts", "MinGW/bin", 1, "parsing '",
     "<proj>/nimbo.natives.h:2: error: native 'Scale': parameter 'unsigned long' has no name to forward; name "
     "every parameter\n",
     GLUE_UNTOUCHED, GLUE_UNTOUCHED, nullptr},
    {"UnnamedPointerParameter",
     [](GenFixture& f) {
         WriteFile(f.Project() / "nimbo.natives.h", "NIMBO_NATIVE int NIMBO_NATIVE_CALL Length(const char*);\n");
     },
     "<proj>", "<out>", "Scripts", "MinGW/bin", 1, "parsing '",
     "<proj>/nimbo.natives.h:1: error: native 'Length': parameter 'const char*' has no name to forward; name "
     "every parameter\n",
     GLUE_UNTOUCHED, GLUE_UNTOUCHED, nullptr},
    {"ReferenceResult",
     [](GenFixture& f) {
         WriteFile(f.Project() / "nimbo.natives.h", "NIMBO_NATIVE int& NIMBO_NATIVE_CALL Slot(int index);\n");
     },
     "<proj>", "<out>", "Scripts", "MinGW/bin", 1, "parsing '",
     "<proj>/nimbo.natives.h:1: error: native 'Slot' returns a reference, which its wrapper cannot give while "
     "no natives are registered\n",
     GLUE_UNTOUCHED, GLUE_UNTOUCHED, nullptr},
};

std::string Substitute(std::string text, const GenFixture& f)
{
    for (const auto& [key, value] : {std::pair<std::string, std::string>{"<proj>", f.Project().string()},
                                     {"<out>", f.Output().string()},
                                     {"<ENOENT>", std::strerror(ENOENT)}}) {
        for (size_t at; (at = text.find(key)) != std::string::npos;)
            text.replace(at, key.size(), value);
    }
    return text;
}

// The files a run left in dir beside the outputs (its staged copies).
std::vector<std::string> LeftOver(const fs::path& dir)
{
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dir, ec))
        if (entry.path().extension() == ".tmp")
            names.push_back(entry.path().filename().string());
    return names;
}

} // namespace

TEST_P(GenFailure, StopsWithItsTextAndLeavesTheFilesAsDesigned)
{
    const FAILCASE& c = GetParam();
    WriteFile(Project() / "nimbo.natives.h", kNatives);
    WriteFile(Project() / "MyNimbo.cpp", kOldGlue);
    WriteFile(Project() / "MyNimbo.h", kOldGlue);
    fs::create_directories(Output() / "Scripts");
    if (c.prepare)
        c.prepare(*this);

    RUNRESULT run = RunNimboGen(GenArgs(Substitute(c.strProject, *this), Substitute(c.strOutput, *this),
                                        c.strNimboDir, c.strMinGWDir, Work().string()),
                                m_root.path());
    EXPECT_EQ(run.nExit, c.nExit);

    const std::string progress =
        ExpectedProgress(Project().string(), (Output() / c.strNimboDir).string(), 1);
    const std::string expectedOut =
        *c.pszProgressUpTo ? ProgressUpTo(progress, Substitute(c.pszProgressUpTo, *this)) : "";
    EXPECT_EQ(run.strOut, expectedOut);

    const std::string death = Substitute(c.strDeath, *this);
    if (c.bDeathIsPrefix)
        EXPECT_EQ(run.strErr.rfind(death, 0), 0u) << run.strErr;
    else
        EXPECT_EQ(run.strErr, death);

    auto checkGlue = [this](const char* name, GLUESTATE state) {
        const fs::path path = Project() / name;
        switch (state) {
        case GLUE_UNTOUCHED: EXPECT_EQ(ReadFile(path), kOldGlue) << name; break;
        case GLUE_COMPLETE:
            EXPECT_NE(ReadFile(path).find(name == std::string("MyNimbo.cpp") ? "strcpy(mingwdir" : "#endif\n"),
                      std::string::npos)
                << name;
            break;
        case GLUE_ANY: break;
        }
    };
    checkGlue("MyNimbo.cpp", c.cpp);
    checkGlue("MyNimbo.h", c.h);
    if (c.cpp != GLUE_COMPLETE) {
        EXPECT_FALSE(fs::exists(Output() / "Scripts" / "nimbo.h"));
    }
    EXPECT_EQ(LeftOver(Project()), std::vector<std::string>());
    EXPECT_EQ(LeftOver(Output() / "Scripts"), std::vector<std::string>());
    if (c.check)
        c.check(*this);
}

// The case's name becomes part of the test's name, so it must be unique and made of letters and
// digits only.
INSTANTIATE_TEST_SUITE_P(Generator, GenFailure, ::testing::ValuesIn(kFailCases),
                         [](const ::testing::TestParamInfo<FAILCASE>& info) { return info.param.pszName; });


// NimboGen run with no file of its process allowed beyond argv[1] bytes: a
// write that does not fit fails (EFBIG, the signal ignored), as on a full
// disk.
NIMBO_CHILD(fsizelimit)
{
    if (argc < 3)
        return 125;
    const rlim_t nBytes = std::strtoul(argv[1], nullptr, 10);
    const struct rlimit limit = {nBytes, nBytes};
    std::signal(SIGXFSZ, SIG_IGN);
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0)
        return 125;
    execv(argv[2], argv + 2);
    return 126;
}

// A write that does not reach the disk whole fails the run, naming the file,
// and every output stays as it was.
TEST_F(GenFixture, WriteThatFailsLeavesEveryFileAsItWas)
{
    WriteFile(Project() / "nimbo.natives.h", kNatives);
    WriteFile(Project() / "MyNimbo.cpp", kOldGlue);
    WriteFile(Project() / "MyNimbo.h", kOldGlue);
    fs::create_directories(Output() / "Scripts");
    std::vector<std::string> argv{SelfPath(), "--nimbo-child", "fsizelimit", "300", NIMBOGEN_PATH};
    for (const std::string& arg : GenArgs(Project().string(), Output().string(), "Scripts", "MinGW/bin", Work().string()))
        argv.push_back(arg);
    RUNRESULT run = RunProgram(argv, m_root.path());
    EXPECT_EQ(run.nExit, 1);
    EXPECT_EQ(run.strErr, Project().string() + "/MyNimbo.cpp: " + std::strerror(EFBIG) + "\n");
    EXPECT_EQ(run.strOut.find("All Done!"), std::string::npos) << run.strOut;
    EXPECT_EQ(ReadFile(Project() / "MyNimbo.cpp"), kOldGlue);
    EXPECT_EQ(ReadFile(Project() / "MyNimbo.h"), kOldGlue);
    EXPECT_TRUE(fs::is_empty(Output() / "Scripts"));
    EXPECT_EQ(LeftOver(Project()), std::vector<std::string>());
}

// A working directory that is the project or the script directory: the
// files that would be copied onto themselves are left as they are (a copy
// would empty them first).
TEST_F(GenFixture, CopyOfAFileOntoItselfIsSkipped)
{
    const fs::path scripts = Output() / "Scripts";
    for (const fs::path& work : {Project(), scripts}) {
        SCOPED_TRACE(work.string());
        fs::create_directories(scripts);
        WriteFile(Project() / "nimbo.natives.h", kNatives);
        for (const char* name : {"messages.h", "template.cpp", "NimboLib.lib", "NimboLib-d.lib", "Nimbo.h", "Redirect.h"})
            fs::copy_file(Work() / name, work / name, fs::copy_options::overwrite_existing);
        RUNRESULT run = RunNimboGen(GenArgs(Project().string(), Output().string(), "Scripts", "MinGW/bin", work.string()),
                                    m_root.path());
        EXPECT_EQ(run.nExit, 0) << run.strErr;
        EXPECT_EQ(ReadFile(scripts / "template.cpp"), kTemplateBytes);
        EXPECT_EQ(ReadFile(Project() / "NimboLib.lib"), kLibBytes);
        EXPECT_EQ(ReadFile(Project() / "NimboLib-d.lib"), kLibDebugBytes);
        EXPECT_EQ(ReadFile(Project() / "Nimbo.h"), kNimboHBytes);
        EXPECT_EQ(ReadFile(Project() / "Redirect.h"), kRedirectHBytes);
        fs::remove_all(scripts);
    }
}

// NimboGen copies the libraries only when asked, and --quiet leaves only
// errors to print.
TEST_F(GenFixture, LibrariesOnlyWhenAskedAndQuietBuilds)
{
    WriteFile(Project() / "nimbo.natives.h", kNatives);
    fs::create_directories(Output() / "Scripts");
    const std::vector<std::string> base{"--project", Project().string(), "--output", Output().string(),
                                        "--nimbo-dir", "Scripts", "--mingw-dir", "MinGW/bin", "--work-dir",
                                        Work().string()};
    RUNRESULT run = RunNimboGen(base, m_root.path());
    EXPECT_EQ(run.nExit, 0) << run.strErr;
    std::string progress = ExpectedProgress(Project().string(), (Output() / "Scripts").string(), 1);
    for (const char* lib : {"NimboLib.lib", "NimboLib-d.lib"}) {
        const std::string line = std::string("copying ") + lib + " to '" + (Project() / lib).string() + "'\n";
        progress.erase(progress.find(line), line.size());
        EXPECT_FALSE(fs::exists(Project() / lib)) << lib;
    }
    EXPECT_EQ(run.strOut, progress);
    EXPECT_EQ(ReadFile(Project() / "Nimbo.h"), kNimboHBytes);

    std::vector<std::string> quiet = base;
    quiet.push_back("--quiet");
    run = RunNimboGen(quiet, m_root.path());
    EXPECT_EQ(run.nExit, 0) << run.strErr;
    EXPECT_EQ(run.strOut, "");
    fs::remove(Project() / "nimbo.natives.h");
    run = RunNimboGen(quiet, m_root.path());
    EXPECT_EQ(run.nExit, 1);
    EXPECT_EQ(run.strOut, "");
    EXPECT_EQ(run.strErr, (Project() / "nimbo.natives.h").string() + ": " + std::strerror(ENOENT) + "\n");
}
