// What the generator writes and prints for natives headers of every shape,
// compared with the generator's own tables line by line.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "expected.h"
#include "gen_fixture.h"

namespace fs = std::filesystem;

namespace {

// The header of the edge cases: comments, an empty line, a preprocessor
// line, a trailing comment with parentheses, a lower-case name, an empty and
// a (void) list, a Z line, and parameters that are const, pointers,
// references and of a type of two words.
const std::string kEdgeHeader =
    "// Natives of the sample host\n"
    "\n"
    "#include \"types.h\"\n"
    "NIMBO_NATIVE void NIMBO_NATIVE_CALL TakeDamage(int damage); // reports (in the pane)\n"
    "NIMBO_NATIVE int NIMBO_NATIVE_CALL getValue(int a, int b);\n"
    "NIMBO_NATIVE void NIMBO_NATIVE_CALL NoArguments();\n"
    "NIMBO_NATIVE void NIMBO_NATIVE_CALL VoidArguments(void);\n"
    "  Z NIMBO_NATIVE void NIMBO_NATIVE_CALL Skipped(int z);\n"
    "NIMBO_NATIVE const char* NIMBO_NATIVE_CALL Describe(const char* text, unsigned long n, int& r);\n"
    "NIMBO_NATIVE void* NIMBO_NATIVE_CALL GetBuffer();\n";

// A message header whose first paragraph is a comment block.
const std::string kCommentFirstMessages =
    "\n\n// Messages of the sample host.\n// Only this block is taken.\n\n" + kPlainMessages;
// What must be taken from kCommentFirstMessages: the two empty lines at its start are skipped, and
// the first block is kept with the one empty line that ends it. The three defines come after that
// line and are left out.
const std::string kCommentBlock = "// Messages of the sample host.\n// Only this block is taken.\n\n";

// Six typedefs for the seven declarations of kEdgeHeader, as the Z line gives none. The first
// letter after "lpfn" is made a capital, so getValue becomes lpfnGetValue, while an empty list and
// a (void) list each stay as they were written.
const std::string kEdgeTypedefs =
    "typedef NIMBO_NATIVE void   (NIMBO_NATIVE_CALL* lpfnTakeDamage)(int damage);\n"
    "typedef NIMBO_NATIVE int   (NIMBO_NATIVE_CALL* lpfnGetValue)(int a, int b);\n"
    "typedef NIMBO_NATIVE void   (NIMBO_NATIVE_CALL* lpfnNoArguments)();\n"
    "typedef NIMBO_NATIVE void   (NIMBO_NATIVE_CALL* lpfnVoidArguments)(void);\n"
    "typedef NIMBO_NATIVE const char*   (NIMBO_NATIVE_CALL* lpfnDescribe)(const char* text, unsigned long n, int& r);\n"
    "typedef NIMBO_NATIVE void*   (NIMBO_NATIVE_CALL* lpfnGetBuffer)();\n";
// One member for each typedef, in the same order, with the same capital in both names.
const std::string kEdgeMembers =
    "\tlpfnTakeDamage fnTakeDamage;\n"
    "\tlpfnGetValue fnGetValue;\n"
    "\tlpfnNoArguments fnNoArguments;\n"
    "\tlpfnVoidArguments fnVoidArguments;\n"
    "\tlpfnDescribe fnDescribe;\n"
    "\tlpfnGetBuffer fnGetBuffer;\n";
// The prototypes keep each name as the host wrote it, so getValue stays in lower case here.
// TakeDamage keeps the blank that stood before its trailing comment.
const std::string kEdgeProtos =
    "NIMBO_NATIVE void NIMBO_NATIVE_CALL TakeDamage(int damage); \n"
    "NIMBO_NATIVE int NIMBO_NATIVE_CALL getValue(int a, int b);\n"
    "NIMBO_NATIVE void NIMBO_NATIVE_CALL NoArguments();\n"
    "NIMBO_NATIVE void NIMBO_NATIVE_CALL VoidArguments(void);\n"
    "NIMBO_NATIVE const char* NIMBO_NATIVE_CALL Describe(const char* text, unsigned long n, int& r);\n"
    "NIMBO_NATIVE void* NIMBO_NATIVE_CALL GetBuffer();\n";
// The member on the left has the generated capital, but the function on the right must keep the
// host's own spelling, or getValue would not name the function declared above it.
const std::string kEdgeAssignments =
    "\tnatives.fnTakeDamage = TakeDamage;\n"
    "\tnatives.fnGetValue = getValue;\n"
    "\tnatives.fnNoArguments = NoArguments;\n"
    "\tnatives.fnVoidArguments = VoidArguments;\n"
    "\tnatives.fnDescribe = Describe;\n"
    "\tnatives.fnGetBuffer = GetBuffer;\n";
// Only parameter names are forwarded: "unsigned long n" gives "n", "int& r" gives "r", and (void)
// gives no argument at all. The wrapper getValue keeps its lower-case name and calls fnGetValue.
// The lines are held as a set because their order may differ from run to run.
const std::set<std::string> kEdgeWrappers = {
    "inline void  TakeDamage(int damage) { if (g_bRegistered) g_natives.fnTakeDamage(damage); }",
    "inline int  getValue(int a, int b) { if (g_bRegistered) return g_natives.fnGetValue(a, b); return {}; }",
    "inline void  NoArguments() { if (g_bRegistered) g_natives.fnNoArguments(); }",
    "inline void  VoidArguments(void) { if (g_bRegistered) g_natives.fnVoidArguments(); }",
    "inline const char*  Describe(const char* text, unsigned long n, int& r) { if (g_bRegistered) "
    "return g_natives.fnDescribe(text, n, r); return {}; }",
    "inline void*  GetBuffer() { if (g_bRegistered) return g_natives.fnGetBuffer(); return {}; }",
};

// The wrapper lines of a "nimbo.h" that begins with head: each but the last
// ends in " \\\n", the last in "\n", and two line ends close the file. Adds
// a failure and gives nothing when the tail has another form.
std::vector<std::string> WrapperLines(const std::string& header, const std::string& head)
{
    // A header shorter than head also compares unequal, so the substr below cannot start past the
    // end.
    if (header.compare(0, head.size(), head) != 0) {
        ADD_FAILURE() << "nimbo.h does not begin with lines 1 to 88";
        return {};
    }
    std::string tail = header.substr(head.size());
    // Without natives the head is followed by the two closing line ends alone, with no
    // continuation.
    if (tail == "\n\n")
        return {};
    // The tail must open with the three characters that continue the last line of head and close
    // with two line ends. The minimum of 5 keeps these two parts from overlapping: " \\\n\n" has
    // four characters and would otherwise pass both checks.
    if (tail.compare(0, 3, " \\\n") != 0 || tail.size() < 5 || tail.substr(tail.size() - 2) != "\n\n") {
        ADD_FAILURE() << "wrapper part has the wrong form: " << tail;
        return {};
    }
    // Leaves out the three opening characters and the last line end. With a tail of " \\\nW\n\n",
    // six characters long, this takes two from position 3, which is "W\n", so the last wrapper
    // still has its own line end for the loop to check.
    std::vector<std::string> lines = SplitLines(tail.substr(3, tail.size() - 4));
    for (size_t i = 0; i < lines.size(); i++) {
        // A backslash after the last wrapper would carry the macro on into the next line, so only
        // the lines before it may have one.
        const std::string end = i + 1 < lines.size() ? " \\\n" : "\n";
        std::string& line = lines[i];
        // A line with a wrong end is reported and kept as it is, so the remaining lines are still
        // checked.
        if (line.size() < end.size() || line.substr(line.size() - end.size()) != end) {
            ADD_FAILURE() << "wrapper line " << i << " ends wrongly: " << line;
            continue;
        }
        line.resize(line.size() - end.size());
    }
    return lines;
}

// The banner time of the first line of a generated file.
std::string GmtOf(const fs::path& file)
{
    std::vector<std::string> lines = SplitLines(ReadFile(file));
    // An empty or unreadable result gives an empty time instead of an access to a first line that
    // does not exist.
    return lines.empty() ? "" : BannerTime(lines[0]);
}

} // namespace

TEST_F(GenFixture, EdgeCasesGiveTheTablesOutputLineByLine)
{
    WriteFile(Project() / "nimbo.natives.h", kEdgeHeader);
    WriteFile(Work() / "messages.h", kCommentFirstMessages);
    const fs::path scripts = Output() / "MyNimboDir" / "Scripts";
    fs::create_directories(scripts);

    RUNRESULT run = Generate("MyNimboDir/Scripts");
    ASSERT_EQ(run.nExit, 0) << run.strErr;
    EXPECT_EQ(run.strErr, "");
    EXPECT_EQ(run.strOut, ExpectedProgress(Project().string(), scripts.string(), 6));

    const std::string gmt = GmtOf(Project() / "MyNimbo.h");
    EXPECT_TRUE(IsRecentGmtime(gmt)) << gmt;
    EXPECT_EQ(ReadFile(Project() / "MyNimbo.h"), ExpectedHostHeader(gmt, kCommentBlock, "#include \"types.h\"\n"));
    EXPECT_EQ(ReadFile(Project() / "MyNimbo.cpp"),
              ExpectedHostGlue(gmt, kEdgeTypedefs, kEdgeMembers, kEdgeProtos, kEdgeAssignments,
                               "MyNimboDir/Scripts", "MinGW/bin"));

    const std::string header = ReadFile(scripts / "nimbo.h");
    std::vector<std::string> wrappers =
        WrapperLines(header, ExpectedScriptHeaderHead(gmt, kCommentBlock, kEdgeTypedefs, kEdgeMembers,
                                                      "#include \"types.h\"\n"));
    EXPECT_EQ(wrappers.size(), kEdgeWrappers.size());
    EXPECT_EQ(std::set<std::string>(wrappers.begin(), wrappers.end()), kEdgeWrappers);

    EXPECT_EQ(ReadFile(scripts / "nimbo.def"),
              "EXPORTS\nProcessMessage = _Z14ProcessMessagejml\n_Z14ProcessMessagejml");
    EXPECT_EQ(ReadFile(scripts / "template.cpp"), kTemplateBytes);
    EXPECT_EQ(ReadFile(Project() / "NimboLib.lib"), kLibBytes);
    EXPECT_EQ(ReadFile(Project() / "NimboLib-d.lib"), kLibDebugBytes);
    EXPECT_EQ(ReadFile(Project() / "Nimbo.h"), kNimboHBytes);
    EXPECT_EQ(ReadFile(Project() / "Redirect.h"), kRedirectHBytes);
    // The script directory's two names joined by one separator, and nothing
    // written beside it.
    EXPECT_FALSE(fs::exists(Output() / "nimbo.h"));
    EXPECT_FALSE(fs::exists(Output() / "MyNimboDir" / "nimbo.h"));
}

// A header with only a comment, an empty line and a directive is no error: every table is empty,
// and the files are still written in full around them.
TEST_F(GenFixture, HeaderWithoutDeclarationsGivesAnEmptyStructure)
{
    WriteFile(Project() / "nimbo.natives.h", "// nothing for scripts yet\n\n#pragma once\n");
    fs::create_directories(Output() / "Scripts");

    RUNRESULT run = Generate("Scripts");
    ASSERT_EQ(run.nExit, 0) << run.strErr;
    EXPECT_EQ(run.strOut, ExpectedProgress(Project().string(), (Output() / "Scripts").string(), 0));
    // Checked literally besides the full comparison, so the wording for zero does not depend on
    // the helper that builds the expected progress.
    EXPECT_NE(run.strOut.find("done. 0 natives found.\n"), std::string::npos);

    const std::string gmt = GmtOf(Project() / "MyNimbo.h");
    EXPECT_EQ(ReadFile(Project() / "MyNimbo.cpp"),
              ExpectedHostGlue(gmt, "", "", "", "", "Scripts", "MinGW/bin"));
    // The two line ends directly after the head are the form that WrapperLines takes as having no
    // wrappers.
    EXPECT_EQ(ReadFile(Output() / "Scripts" / "nimbo.h"),
              ExpectedScriptHeaderHead(gmt, kPlainMessages, "", "") + "\n\n");
}

TEST_F(GenFixture, TwoRunsDifferOnlyInBannersAndWrapperOrder)
{
    WriteFile(Project() / "nimbo.natives.h", kEdgeHeader);
    fs::create_directories(Output() / "Scripts");
    // Every file without its banner times; the wrappers of nimbo.h as a set.
    auto snapshot = [this] {
        std::vector<std::string> texts;
        for (const fs::path& file : {Project() / "MyNimbo.h", Project() / "MyNimbo.cpp",
                                     Output() / "Scripts" / "nimbo.h", Output() / "Scripts" / "nimbo.def"}) {
            std::string text;
            // A line with a banner time is replaced by a fixed one, so two runs that fall into
            // different seconds still compare equal.
            for (const std::string& line : SplitLines(ReadFile(file)))
                text += BannerTime(line).empty() ? line : "<banner>\n";
            texts.push_back(text);
        }
        const std::string head = "NATIVES g_natives; \\\n";
        // The index follows the list of files above, where nimbo.h is the third; a change of that
        // order must be made here too.
        std::string& header = texts[2];
        size_t at = header.find(head);
        EXPECT_NE(at, std::string::npos);
        // The tail is copied before the header is cut, since the sorted lines are added back to
        // the shortened header.
        std::string tail = header.substr(at + head.size());
        header.resize(at + head.size());
        std::vector<std::string> lines = SplitLines(tail);
        for (std::string& line : lines) {
            // The line end has to go first, because only then is the backslash at the end of the
            // line. Which wrapper lacks the backslash depends on the order, so without this step
            // two equal sets could still differ.
            if (!line.empty() && line.back() == '\n')
                line.pop_back();
            if (line.size() >= 2 && line.compare(line.size() - 2, 2, " \\") == 0)
                line.resize(line.size() - 2);
        }
        // Sorting removes the order of the wrappers but keeps duplicates, so a wrapper written
        // twice in one run only would show.
        std::sort(lines.begin(), lines.end());
        for (const std::string& line : lines)
            header += line + "|";
        return texts;
    };

    ASSERT_EQ(Generate("Scripts").nExit, 0);
    std::vector<std::string> first = snapshot();
    // The second run works on the files of the first, so it also shows that existing output is
    // replaced and not added to.
    ASSERT_EQ(Generate("Scripts").nExit, 0);
    EXPECT_EQ(snapshot(), first);
}

TEST_F(GenFixture, RelativePathsAreTakenFromTheCallersDirectory)
{
    WriteFile(Project() / "nimbo.natives.h", kEdgeHeader);
    fs::create_directories(Output() / "Scripts");
    // Started in proj/, with the project as "." and the output as "../out".
    RUNRESULT run = RunNimboGen(GenArgs(".", "../out", "Scripts", "MinGW/bin", "../work"), Project());
    ASSERT_EQ(run.nExit, 0) << run.strErr;
    // The progress names the full paths although the arguments were relative.
    EXPECT_EQ(run.strOut, ExpectedProgress(Project().string(), (Output() / "Scripts").string(), 6));
    EXPECT_TRUE(fs::exists(Output() / "Scripts" / "nimbo.h"));
}

// Needs no project, only an empty directory to start in. Wrong arguments end with status 2, apart
// from the 1 of a header that cannot be read.
TEST(NimboGen, HelpAndBadArguments)
{
    TempDir dir;
    RUNRESULT help = RunNimboGen({"--help"}, dir.path());
    EXPECT_EQ(help.nExit, 0);
    for (const char* word : {"--project", "--output", "--nimbo-dir", "--mingw-dir", "--work-dir", "--target",
                             "Exit status", "standard error"})
        EXPECT_NE(help.strOut.find(word), std::string::npos) << word;

    // A misspelled option must be named in the error, so the user can find it.
    RUNRESULT unknown = RunNimboGen({"--projekt", "x"}, dir.path());
    EXPECT_EQ(unknown.nExit, 2);
    EXPECT_NE(unknown.strErr.find("--projekt"), std::string::npos);
    // A known option whose value is missing.
    RUNRESULT missing = RunNimboGen({"--project"}, dir.path());
    EXPECT_EQ(missing.nExit, 2);
    // None of the three runs may leave a file where it was started.
    EXPECT_TRUE(fs::is_empty(dir.path()));
}

// Without --work-dir the generator runs in NimboGen's own directory, the
// SDK, wherever NimboGen is started from.
TEST_F(GenFixture, RunsInTheSdkByDefault)
{
    WriteFile(Project() / "nimbo.natives.h", kEdgeHeader);
    fs::create_directories(Output() / "Scripts");
    RUNRESULT run = RunNimboGen(GenArgs(Project().string(), Output().string(), "Scripts", "MinGW/bin", ""),
                                Project());
    ASSERT_EQ(run.nExit, 0) << run.strErr;
    // Only the three defines are looked for, as the SDK's message header may have more in its
    // first paragraph than the fixture's.
    EXPECT_NE(ReadFile(Project() / "MyNimbo.h").find("#define NM_RUN 1\n#define NM_ABORT 2\n#define NM_REGISTER_NATIVES 3\n"),
              std::string::npos);
    // Compared with the SDK's own files and not with the fixture's constants, since work/ must not
    // be the source here.
    EXPECT_EQ(ReadFile(Output() / "Scripts" / "template.cpp"), ReadFile(SdkDir() / "template.cpp"));
    for (const char* name : {"NimboLib.lib", "NimboLib-d.lib", "Nimbo.h", "Redirect.h"})
        EXPECT_EQ(ReadFile(Project() / name), ReadFile(SdkDir() / name)) << name;
}
