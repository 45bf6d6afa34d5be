// Diagnostics as data: g++'s plain text parsed line by line into file,
// line, column, severity and message, with the lines that belong to each
// diagnostic kept with it; from texts that g++ 12 and the linker wrote, fed
// whole and cut into every chunk size, and from real compiles through the
// OnCompilerDiagnostic hook.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>

#include "Diagnostics.h"
#include "natives.h"
#include "scripts.h"

namespace {

// An owning copy of one diagnostic. The strings are copied out, so a recorded value stays readable
// after the callback that delivered it has returned.
struct Expected
{
    // The file as the tool printed it, or the name of the tool itself when no source is named,
    // such as "cc1plus" or "collect2".
    std::string strFile;
    DWORD dwLine, dwColumn;
    // strText holds the whole lines, context and source excerpt included, each ended by a plain
    // "\n"; colour sequences and carriage returns are not part of it.
    std::string strSeverity, strMessage, strText;
};

// Lets EXPECT_EQ compare whole vectors, element by element and in order. A field added to Expected
// has to be compared here too, or a difference in it goes unnoticed.
bool operator==(const Expected& a, const Expected& b)
{
    return a.strFile == b.strFile && a.dwLine == b.dwLine && a.dwColumn == b.dwColumn &&
           a.strSeverity == b.strSeverity && a.strMessage == b.strMessage &&
           a.strText == b.strText;
}

// googletest prints a failed comparison through this. The brackets show where the text ends, so a
// missing or extra last line end can be seen.
std::ostream& operator<<(std::ostream& os, const Expected& e)
{
    return os << e.strFile << ":" << e.dwLine << ":" << e.dwColumn << ": " << e.strSeverity
              << ": " << e.strMessage << "\n[" << e.strText << "]";
}

// The fields are filled by position, so the order here must follow the declaration of Expected.
// The four text pointers must not be null, since a std::string is built from each.
Expected From(const NIMBO_DIAGNOSTIC& d)
{
    return Expected{d.lpszFile, d.dwLine, d.dwColumn, d.lpszSeverity, d.lpszMessage, d.lpszText};
}

// The text in chunks of nChunk bytes (0: whole).
std::vector<Expected> Parse(const std::string& text, size_t nChunk)
{
    std::vector<Expected> out;
    CDiagnosticParser parser;
    auto sink = [&out](const NIMBO_DIAGNOSTIC& d) { out.push_back(From(d)); };
    // A step of 0 would never move the loop on. One more than the length makes a single pass, and
    // substr stops at the end of the text by itself.
    if (nChunk == 0)
        nChunk = text.size() + 1;
    // With 10 bytes and nChunk 3 the parser gets 3, 3, 3 and 1. A cut may fall inside a line, an
    // escape sequence or a UTF-8 character. The temporary string lives until Feed returns, no
    // longer.
    for (size_t i = 0; i < text.size(); i += nChunk)
        parser.Feed(text.substr(i, nChunk).c_str(), sink);
    // More lines could still belong to the last diagnostic, so only the end of the input settles
    // it. A last line without a line end is completed here as well: "   12 |   int x;" is expected
    // back with "\n" added.
    parser.Finish(sink);
    return out;
}

struct Case
{
    // Becomes part of the test's name, so it must be unique and made of letters, digits and
    // underscores.
    const char* pszName;
    std::string strText;
    // In the order in which the parser must deliver them; empty when the text must yield nothing.
    std::vector<Expected> expected;
};

// Real texts, as g++ 12.2 (Debian, C.UTF-8) and GNU ld wrote them.
const std::vector<Case>& Cases()
{
    // Lines ahead of a diagnostic belong to it, as do the excerpts after it, while a note starts a
    // diagnostic of its own. The linker's "undefined reference" line carries no severity word and
    // counts as an error; its "(.text+0x5)" is no line number, so both numbers are 0. In
    // "/tmp/a:b/s.cpp:12:3" the file ends before the 12, not at the first colon. When adding
    // texts, mind that a \x escape swallows every hex digit after it: a quoted name starting with
    // a to f needs the literal split there.
    static const std::vector<Case> cases = {
        {"ErrorInFunction",
         "d.cpp: In function \xe2\x80\x98int h(int)\xe2\x80\x99:\n"
         "d.cpp:4:35: error: \xe2\x80\x98undeclared\xe2\x80\x99 was not declared in this scope\n"
         "    4 | int h(int a) { int unused; return undeclared + a; }\n"
         "      |                                   ^~~~~~~~~~\n",
         {{"d.cpp", 4, 35, "error",
           "\xe2\x80\x98undeclared\xe2\x80\x99 was not declared in this scope",
           "d.cpp: In function \xe2\x80\x98int h(int)\xe2\x80\x99:\n"
           "d.cpp:4:35: error: \xe2\x80\x98undeclared\xe2\x80\x99 was not declared in this scope\n"
           "    4 | int h(int a) { int unused; return undeclared + a; }\n"
           "      |                                   ^~~~~~~~~~\n"}}},
        {"WarningFromAHeader",
         "In file included from d.cpp:1:\n"
         "d.h:1:2: warning: #warning \"from a header\" [-Wcpp]\n"
         "    1 | #warning \"from a header\"\n"
         "      |  ^~~~~~~\n",
         {{"d.h", 1, 2, "warning", "#warning \"from a header\" [-Wcpp]",
           "In file included from d.cpp:1:\n"
           "d.h:1:2: warning: #warning \"from a header\" [-Wcpp]\n"
           "    1 | #warning \"from a header\"\n"
           "      |  ^~~~~~~\n"}}},
        {"ErrorWithNote",
         "d.cpp: In function 'void m()':\n"
         "d.cpp:6:14: error: invalid conversion from 'const char*' to 'int' [-fpermissive]\n"
         "    6 | void m() { k(\"x\"); }\n"
         "      |              ^~~\n"
         "      |              |\n"
         "      |              const char*\n"
         "d.cpp:5:8: note:   initializing argument 1 of 'void k(int)'\n"
         "    5 | void k(int); void k(double);\n"
         "      |        ^~~\n",
         {{"d.cpp", 6, 14, "error", "invalid conversion from 'const char*' to 'int' [-fpermissive]",
           "d.cpp: In function 'void m()':\n"
           "d.cpp:6:14: error: invalid conversion from 'const char*' to 'int' [-fpermissive]\n"
           "    6 | void m() { k(\"x\"); }\n"
           "      |              ^~~\n"
           "      |              |\n"
           "      |              const char*\n"},
          {"d.cpp", 5, 8, "note", "initializing argument 1 of 'void k(int)'",
           "d.cpp:5:8: note:   initializing argument 1 of 'void k(int)'\n"
           "    5 | void k(int); void k(double);\n"
           "      |        ^~~\n"}}},
        {"RequiredFrom",
         "d.cpp: In instantiation of 'int f(T) [with T = int]':\n"
         "d.cpp:3:19:   required from here\n"
         "d.cpp:2:42: error: request for member 'nope' in 't', which is of non-class type 'int'\n"
         "    2 | template <class T> int f(T t) { return t.nope; }\n"
         "      |                                        ~~^~~~\n",
         {{"d.cpp", 2, 42, "error", "request for member 'nope' in 't', which is of non-class type 'int'",
           "d.cpp: In instantiation of 'int f(T) [with T = int]':\n"
           "d.cpp:3:19:   required from here\n"
           "d.cpp:2:42: error: request for member 'nope' in 't', which is of non-class type 'int'\n"
           "    2 | template <class T> int f(T t) { return t.nope; }\n"
           "      |                                        ~~^~~~\n"}}},
        {"NoColumn",
         "e2.cpp: In function 'int f()':\n"
         "e2.cpp:7: error: 'y' was not declared in this scope\n",
         {{"e2.cpp", 7, 0, "error", "'y' was not declared in this scope",
           "e2.cpp: In function 'int f()':\ne2.cpp:7: error: 'y' was not declared in this scope\n"}}},
        {"FatalErrorOfAProgram",
         "cc1plus: fatal error: nothere.cpp: No such file or directory\n"
         "compilation terminated.\n",
         {{"cc1plus", 0, 0, "fatal error", "nothere.cpp: No such file or directory",
           "cc1plus: fatal error: nothere.cpp: No such file or directory\n"
           "compilation terminated.\n"}}},
        {"DriverError",
         "g++: error: unrecognized command-line option '-Wfoo'\n",
         {{"g++", 0, 0, "error", "unrecognized command-line option '-Wfoo'",
           "g++: error: unrecognized command-line option '-Wfoo'\n"}}},
        {"Linker",
         "/usr/bin/ld: /tmp/s/l.o: in function `bar()':\n"
         "l.cpp:(.text+0x5): undefined reference to `foo()'\n"
         "collect2: error: ld returned 1 exit status\n",
         {{"l.cpp", 0, 0, "error", "undefined reference to `foo()'",
           "/usr/bin/ld: /tmp/s/l.o: in function `bar()':\n"
           "l.cpp:(.text+0x5): undefined reference to `foo()'\n"},
          {"collect2", 0, 0, "error", "ld returned 1 exit status",
           "collect2: error: ld returned 1 exit status\n"}}},
        {"PathWithAColonCrLfColoursAndNoLastLineEnd",
         "/tmp/a:b/s.cpp:12:3: \x1b[01;35m\x1b[Kwarning: \x1b[m\x1b[Kunused variable 'x' "
         "[\x1b[01;35m\x1b[K-Wunused-variable\x1b[m\x1b[K]\r\n"
         "   12 |   int x;",
         {{"/tmp/a:b/s.cpp", 12, 3, "warning", "unused variable 'x' [-Wunused-variable]",
           "/tmp/a:b/s.cpp:12:3: warning: unused variable 'x' [-Wunused-variable]\n"
           "   12 |   int x;\n"}}},
        {"ContextWithoutADiagnostic", "In file included from d.cpp:1:\n", {}},
    };
    return cases;
}

class DiagnosticText : public ::testing::TestWithParam<Case>
{
};

TEST_P(DiagnosticText, ParsesWholeAndInEveryChunkSize)
{
    const Case& c = GetParam();
    // The result must not depend on where the cuts fall. Size 1 cuts between all bytes, the small
    // sizes shift the cuts through the lines, and 64 can hold the end of one line and the start of
    // the next.
    for (size_t nChunk : {size_t(0), size_t(1), size_t(2), size_t(3), size_t(7), size_t(64)})
        EXPECT_EQ(Parse(c.strText, nChunk), c.expected) << "chunk " << nChunk;
}

INSTANTIATE_TEST_SUITE_P(Diagnostics, DiagnosticText, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<Case>& info) {
                             return std::string(info.param.pszName);
                         });

// Several texts one after the other give their diagnostics in order; a
// parser that was reset forgets a half line.
TEST(Diagnostics, ConcatenatedTextsAndReset)
{
    std::string all;
    // The ten texts add up to 11 diagnostics: two each from ErrorWithNote and Linker, none from
    // the last case, one from each of the others.
    std::vector<Expected> expected;
    for (const Case& c : Cases()) {
        all += c.strText;
        // One text ends in the middle of a line. Without this the first line of the next text
        // would be glued to it.
        if (all.back() != '\n')
            all += '\n';
        expected.insert(expected.end(), c.expected.begin(), c.expected.end());
    }
    // The context line of the last case now has no diagnostic either.
    EXPECT_EQ(Parse(all, 5).size(), expected.size());

    CDiagnosticParser parser;
    std::vector<Expected> out;
    auto sink = [&out](const NIMBO_DIAGNOSTIC& d) { out.push_back(From(d)); };
    // No line end yet, so the parser has to hold this back.
    parser.Feed("s.cpp:1:1: error: half", sink);
    parser.Reset();
    parser.Feed("g++: error: whole\n", sink);
    parser.Finish(sink);
    ASSERT_EQ(out.size(), 1u);
    // The count alone would not prove the reset: the glued line "s.cpp:1:1: error: halfg++: error:
    // whole" could also pass as one diagnostic, but with another message.
    EXPECT_EQ(out[0].strMessage, "whole");
}

// A host that records the diagnostics and the raw error text of each step.
class DiagnosticRecorder : public CNimbo
{
public:
    void OnCompilerStdErrWrite(LPCSTR lpszOutput) override
    {
        // Hooks may come from different threads, so each one takes the lock before it touches the
        // records. The test reads them without it, which relies on no hook running once
        // BuildScript has returned.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_strErr += lpszOutput;
    }
    void OnCompilerDiagnostic(const NIMBO_DIAGNOSTIC* pDiagnostic) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_diagnostics.push_back(From(*pDiagnostic));
    }
    void OnCompilerTerminate(DWORD) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // One entry for each step that ended, holding how many diagnostics had arrived by then. A
        // diagnostic delivered late would leave this number too small.
        m_nDiagnosticsAtEnd.push_back(m_diagnostics.size());
    }

    std::mutex m_mutex;
    std::string m_strErr;
    std::vector<Expected> m_diagnostics;
    std::vector<size_t> m_nDiagnosticsAtEnd;
};

struct RealCase
{
    const char* pszName;
    const char* pszSource;
    // severity, line, column and a part of the message of each diagnostic
    std::vector<std::tuple<std::string, DWORD, DWORD, std::string>> expected;
    // Looked up in the first diagnostic, so a row needs at least one expected entry.
    const char* pszContext;  // a context line of the first diagnostic's text
    const char* pszFlags = nullptr;  // the kit's settings, when not its own
};

class DiagnosticCompile : public ::testing::TestWithParam<RealCase>
{
};

// What the real compiler says reaches the hook as data, all of it before the
// step's end, and the texts of the diagnostics together are the raw text.
TEST_P(DiagnosticCompile, ReachesTheHook)
{
    const RealCase& c = GetParam();
    ScriptDir dir;
    std::optional<KitCopy> kit;
    if (c.pszFlags) {
        kit.emplace();
        std::ofstream(kit->Bin() + "/g++.flags") << c.pszFlags;
        g_strMinGWDir = kit->Bin();
    }
    DiagnosticRecorder nimbo;
    // A warning fails nothing: the module is built, and both steps end.
    bool bBuilt = true;
    for (const auto& e : c.expected)
        bBuilt = bBuilt && std::get<0>(e) != "error";
    EXPECT_EQ(BuildScript(nimbo, dir, "diag", c.pszSource), bBuilt);
    const std::string source = dir.file("diag.cpp");
    ASSERT_EQ(nimbo.m_diagnostics.size(), c.expected.size()) << nimbo.m_strErr;
    std::string joined;
    for (size_t i = 0; i < c.expected.size(); ++i) {
        const Expected& d = nimbo.m_diagnostics[i];
        EXPECT_EQ(d.strFile, source);
        EXPECT_EQ(d.strSeverity, std::get<0>(c.expected[i]));
        EXPECT_EQ(d.dwLine, std::get<1>(c.expected[i]));
        EXPECT_EQ(d.dwColumn, std::get<2>(c.expected[i]));
        EXPECT_NE(d.strMessage.find(std::get<3>(c.expected[i])), std::string::npos) << d.strMessage;
        joined += d.strText;
    }
    EXPECT_NE(nimbo.m_diagnostics[0].strText.find(c.pszContext), std::string::npos)
        << nimbo.m_diagnostics[0].strText;
    EXPECT_EQ(joined, nimbo.m_strErr);
    const std::vector<size_t> ends(bBuilt ? 2 : 1, c.expected.size());
    EXPECT_EQ(nimbo.m_nDiagnosticsAtEnd, ends);
}

INSTANTIATE_TEST_SUITE_P(
    Diagnostics, DiagnosticCompile,
    ::testing::Values(
        RealCase{"Error", kErrorScript, {{"error", 5, 12, "undeclared_name"}}, ": In function "},
        RealCase{"Warning", kWarningScript, {{"warning", 3, 2, "a script that warns"}}, "#warning"},
        RealCase{"ErrorAndNote",
                 "#include \"nimbo.h\"\nDECLARE_NATIVE_FUNCTIONS\nvoid k(int);\nvoid k(char, int);\n"
                 "void m() { k(\"x\"); }\nBEGIN_MESSAGE_MAP\nEND_MESSAGE_MAP\n",
                 {{"error", 5, 14, "invalid conversion"}, {"note", 3, 8, "initializing argument 1"}},
                 ": In function "},
        RealCase{"RequiredFrom",
                 "#include \"nimbo.h\"\nDECLARE_NATIVE_FUNCTIONS\n"
                 "template <class T> int f(T t) { return t.nope; }\nint g() { return f(3); }\n"
                 "BEGIN_MESSAGE_MAP\nEND_MESSAGE_MAP\n",
                 {{"error", 3, 42, "nope"}},
                 "required from here"},
        RealCase{"NoColumn", kErrorScript, {{"error", 5, 0, "undeclared_name"}}, ": In function ",
                 "-O2 -fno-show-column\n"}),
    [](const ::testing::TestParamInfo<RealCase>& info) { return std::string(info.param.pszName); });

}  // namespace
