// How a generator run ends when something is missing or refused: what it
// printed, its death text, and which files it left in which state.
#include <gtest/gtest.h>

#include <cerrno>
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
enum GLUESTATE { GLUE_UNTOUCHED, GLUE_EMPTIED, GLUE_COMPLETE, GLUE_ANY };

// The table fills this by position, so a new field in the middle shifts the values of every row.
struct FAILCASE
{
    const char* pszName;
    // Runs once the good layout is complete, so it only has to spoil one thing. Null leaves the
    // layout as it is.
    std::function<void(GenFixture&)> prepare;  // changes to the good layout
    std::string strProject;                    // "<proj>" for the project directory
    std::string strOutput;                     // "<out>" for the output directory
    std::string strNimboDir;
    std::string strMinGWDir;
    int nExit;
    // May hold "<proj>" or "<out>", which the test replaces before it looks for the marker in the
    // full progress text.
    const char* pszProgressUpTo;  // the last line printed (marker), or "" for nothing
    // The number form keeps the table free of the system's wording, which the test fetches with
    // strerror.
    std::string strDeath;         // exact death text, or "errno:N" for the system error N
    GLUESTATE cpp, h;
    std::function<void(GenFixture&)> check;  // what else must (not) exist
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

// The rows also pin down the order of a run. Errors in the arguments, the natives header or
// messages.h leave the old glue alone. The script directory and the files to copy come after the
// glue, so failures there find it complete.
const FAILCASE kFailCases[] = {
    {"ProjectPathEmpty", nullptr, "", "<out>", "Scripts", "MinGW/bin", 1, "",
     "Project path not defined.\n", GLUE_UNTOUCHED, GLUE_UNTOUCHED, nullptr},
    {"OutputPathEmpty", nullptr, "<proj>", "", "Scripts", "MinGW/bin", 1, "",
     "Output path not defined.\n", GLUE_UNTOUCHED, GLUE_UNTOUCHED, nullptr},
    {"GlueFileCannotBeCreated",
     [](GenFixture& f) {
         // A directory in place of the file makes opening it for writing fail with EISDIR. The old
         // file has to go first, since a directory cannot be created over it. The header's state
         // is GLUE_ANY because there is no file left to read, while MyNimbo.cpp must still hold
         // its old text.
         fs::remove(f.Project() / "MyNimbo.h");
         fs::create_directory(f.Project() / "MyNimbo.h");
     },
     "<proj>", "<out>", "Scripts", "MinGW/bin", 1, "/MyNimbo.h'", "errno:" + std::to_string(EISDIR),
     GLUE_UNTOUCHED, GLUE_ANY, nullptr},
    {"NativesHeaderMissing", [](GenFixture& f) { fs::remove(f.Project() / "nimbo.natives.h"); },
     "<proj>", "<out>", "Scripts", "MinGW/bin", 1, "opening '<proj>/nimbo.natives.h'",
     "errno:" + std::to_string(ENOENT), GLUE_UNTOUCHED, GLUE_UNTOUCHED, nullptr},
    {"MessagesMissing", [](GenFixture& f) { fs::remove(f.Work() / "messages.h"); }, "<proj>", "<out>",
     "Scripts", "MinGW/bin", 1, "reading 'messages.h'", "errno:" + std::to_string(ENOENT), GLUE_UNTOUCHED,
     GLUE_UNTOUCHED, nullptr},
    {"ScriptDirectoryMissing", nullptr, "<proj>", "<out>", "NoSuchDir", "MinGW/bin", 1,
     "writing '<out>/NoSuchDir/nimbo.h'", "errno:" + std::to_string(ENOENT), GLUE_COMPLETE,
     GLUE_COMPLETE, [](GenFixture& f) { EXPECT_FALSE(fs::exists(f.Output() / "nimbo.def")); }},
    {"LibraryToCopyMissing", [](GenFixture& f) { fs::remove(f.Work() / "NimboLib-d.lib"); }, "<proj>",
     "<out>", "Scripts", "MinGW/bin", 1, "copying NimboLib-d.lib", "errno:" + std::to_string(ENOENT),
     GLUE_COMPLETE, GLUE_COMPLETE,
     [](GenFixture& f) {
         // NimboLib.lib is copied before the missing library and stays in place; Nimbo.h would
         // come after it and so must not exist.
         EXPECT_EQ(ReadFile(f.Project() / "NimboLib.lib"), kLibBytes);
         EXPECT_FALSE(fs::exists(f.Project() / "NimboLib-d.lib"));
         EXPECT_FALSE(fs::exists(f.Project() / "Nimbo.h"));
     }},
    {"HeaderToCopyMissing", [](GenFixture& f) { fs::remove(f.Work() / "Redirect.h"); }, "<proj>",
     "<out>", "Scripts", "MinGW/bin", 1, "copying CNimbo class header", "errno:" + std::to_string(ENOENT),
     GLUE_COMPLETE, GLUE_COMPLETE,
     [](GenFixture& f) {
         // Of the two headers, Nimbo.h is copied first and is kept when Redirect.h fails.
         EXPECT_EQ(ReadFile(f.Project() / "Nimbo.h"), kNimboHBytes);
         EXPECT_FALSE(fs::exists(f.Project() / "Redirect.h"));
     }},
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
         // A good native comes first, so the glue must stay untouched even when the error is found
         // later in the header. The type of two words checks that "long" is not taken for the
         // parameter's name.
         WriteFile(f.Project() / "nimbo.natives.h",
                   kNatives + "NIMBO_NATIVE void NIMBO_NATIVE_CALL Scale(int factor, unsigned long);\n");
     },
     "<proj>", "<out>", "Scripts", "MinGW/bin", 1, "parsing '",
     "Native 'Scale': parameter 'unsigned long' has no name to forward; name every parameter.\n",
     GLUE_UNTOUCHED, GLUE_UNTOUCHED, nullptr},
    {"UnnamedPointerParameter",
     [](GenFixture& f) {
         WriteFile(f.Project() / "nimbo.natives.h", "NIMBO_NATIVE int NIMBO_NATIVE_CALL Length(const char*);\n");
     },
     "<proj>", "<out>", "Scripts", "MinGW/bin", 1, "parsing '",
     "Native 'Length': parameter 'const char*' has no name to forward; name every parameter.\n",
     GLUE_UNTOUCHED, GLUE_UNTOUCHED, nullptr},
    {"ReferenceResult",
     [](GenFixture& f) {
         WriteFile(f.Project() / "nimbo.natives.h", "NIMBO_NATIVE int& NIMBO_NATIVE_CALL Slot(int index);\n");
     },
     "<proj>", "<out>", "Scripts", "MinGW/bin", 1, "parsing '",
     "Native 'Slot' returns a reference, which its wrapper cannot give while no natives are "
     "registered.\n",
     GLUE_UNTOUCHED, GLUE_UNTOUCHED, nullptr},
};

// Replaces every occurrence of both placeholders. The search starts from the beginning again after
// each replacement, so a path must not itself contain its placeholder, or the loop would not end.
std::string Substitute(std::string text, const GenFixture& f)
{
    for (const auto& [key, value] : {std::pair<std::string, std::string>{"<proj>", f.Project().string()},
                                     {"<out>", f.Output().string()}}) {
        for (size_t at; (at = text.find(key)) != std::string::npos;)
            text.replace(at, key.size(), value);
    }
    return text;
}

} // namespace

TEST_P(GenFailure, StopsWithItsTextAndLeavesTheFilesAsDesigned)
{
    const FAILCASE& c = GetParam();
    WriteFile(Project() / "nimbo.natives.h", kNatives);
    WriteFile(Project() / "MyNimbo.cpp", kOldGlue);
    WriteFile(Project() / "MyNimbo.h", kOldGlue);
    fs::create_directories(Output() / "Scripts");
    // Comes last in the set-up, so that a case can remove or overwrite what the lines above have
    // written.
    if (c.prepare)
        c.prepare(*this);

    RUNRESULT run = RunNimboGen(GenArgs(Substitute(c.strProject, *this), Substitute(c.strOutput, *this),
                                        c.strNimboDir, c.strMinGWDir, Work().string()),
                                m_root.path());
    EXPECT_EQ(run.nExit, c.nExit);

    // Built from the case's own script directory, not from "Scripts", so that the line about
    // NoSuchDir matches.
    const std::string progress =
        ExpectedProgress(Project().string(), (Output() / c.strNimboDir).string(), 1);
    // An empty marker means that nothing at all was printed, as for arguments refused at the
    // start.
    const std::string expectedOut =
        *c.pszProgressUpTo ? ProgressUpTo(progress, Substitute(c.pszProgressUpTo, *this)) : "";
    EXPECT_EQ(run.strOut, expectedOut);

    // For "errno:2", substr(6) leaves "2". Only the start and the end of such a text are compared,
    // as the place named between them is not fixed by the table.
    if (c.strDeath.rfind("errno:", 0) == 0) {
        // The system's text, then the interpreter's note of the place.
        const std::string text = std::strerror(std::stoi(c.strDeath.substr(6)));
        EXPECT_EQ(run.strErr.rfind(text + " at ", 0), 0u) << run.strErr;
        EXPECT_EQ(run.strErr.substr(run.strErr.size() - 2), ".\n") << run.strErr;
    } else {
        EXPECT_EQ(run.strErr, c.strDeath);
    }

    auto checkGlue = [this](const char* name, GLUESTATE state) {
        const fs::path path = Project() / name;
        switch (state) {
        case GLUE_UNTOUCHED: EXPECT_EQ(ReadFile(path), kOldGlue) << name; break;
        case GLUE_EMPTIED: EXPECT_EQ(ReadFile(path), "") << name; break;
        case GLUE_COMPLETE:
            // The copy into mingwdir is the last statement of Nimbo_Init and "#endif" closes the
            // header, so finding them shows that writing got that far. Comparing with a
            // std::string compares the text, not the pointers.
            EXPECT_NE(ReadFile(path).find(name == std::string("MyNimbo.cpp") ? "strcpy(mingwdir" : "#endif\n"),
                      std::string::npos)
                << name;
            break;
        case GLUE_ANY: break;
        }
    };
    checkGlue("MyNimbo.cpp", c.cpp);
    checkGlue("MyNimbo.h", c.h);
    // The script's nimbo.h is written only after the glue, so it must be missing when the glue was
    // not finished.
    if (c.cpp != GLUE_COMPLETE) {
        EXPECT_FALSE(fs::exists(Output() / "Scripts" / "nimbo.h"));
    }
    if (c.check)
        c.check(*this);
}

// The case's name becomes part of the test's name, so it must be unique and made of letters and
// digits only.
INSTANTIATE_TEST_SUITE_P(Generator, GenFailure, ::testing::ValuesIn(kFailCases),
                         [](const ::testing::TestParamInfo<FAILCASE>& info) { return info.param.pszName; });

// Without a MinGW directory the run goes on, and Nimbo_Init copies an empty
// one.
TEST_F(GenFixture, MissingMinGWDirectoryIsReportedAndTheRunGoesOn)
{
    WriteFile(Project() / "nimbo.natives.h", kNatives);
    fs::create_directories(Output() / "Scripts");
    RUNRESULT run = Generate("Scripts", "");
    EXPECT_EQ(run.nExit, 0) << run.strErr;
    EXPECT_EQ(run.strErr, "");
    // The notice goes to stdout ahead of the usual progress lines, and stderr stays empty, since
    // this is not a failure.
    EXPECT_EQ(run.strOut, "MinGW directory not defined.\n" +
                              ExpectedProgress(Project().string(), (Output() / "Scripts").string(), 1));
    const std::string glue = ReadFile(Project() / "MyNimbo.cpp");
    EXPECT_NE(glue.find("\tstrcpy(mingwdir, \"\");\n}\n"), std::string::npos);
}
