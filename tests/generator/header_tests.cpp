// Natives headers as hosts write them by hand: what the generator reads in
// them (defaults, function pointers, comments of both kinds, #if 0, a "*"
// against the name, line ends of any system), and the lines it cannot take,
// which stop the run before any file is written, naming what is wrong.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "expected.h"
#include "gen_fixture.h"

namespace fs = std::filesystem;

namespace {

// Every form the generator reads beyond one plain declaration per line.
const std::string kHandWrittenHeader =
    "/* The natives of a host that\n"
    "   writes its header by hand.\n"
    "   NIMBO_NATIVE void NIMBO_NATIVE_CALL InComment(int x); */\n"
    "#define MAX_OF(a, b) \\\n"
    "    ((a) > (b) ? (a) : (b))\n"
    "NIMBO_NATIVE int NIMBO_NATIVE_CALL Scale(int a, int b = 5);\n"
    "NIMBO_NATIVE void NIMBO_NATIVE_CALL Open(const char* url = \"http://host/a,b\", int flags = (1 | 2)); // both\n"
    "NIMBO_NATIVE void NIMBO_NATIVE_CALL ForEach(void (*cb)(int, int), int n);\n"
    "NIMBO_NATIVE int NIMBO_NATIVE_CALL Mix(int a /* first */, int b /* second */);\n"
    "#if 0\n"
    "NIMBO_NATIVE void NIMBO_NATIVE_CALL Disabled(int x);\n"
    "#ifdef SOMETHING\n"
    "NIMBO_NATIVE void NIMBO_NATIVE_CALL AlsoDisabled(int x);\n"
    "#endif\n"
    "#else\n"
    "NIMBO_NATIVE void NIMBO_NATIVE_CALL Enabled(int x);\n"
    "#endif\n"
    "#if 1\n"
    "NIMBO_NATIVE int NIMBO_NATIVE_CALL Chosen(int x);\n"
    "#else\n"
    "NIMBO_NATIVE int NIMBO_NATIVE_CALL Chosen(long x);\n"
    "#endif\n"
    "char NIMBO_NATIVE_CALL *StarName(int a);\n"
    "NIMBO_NATIVE void NIMBO_NATIVE_CALL Spaced (int x);\n"
    "NIMBO_NATIVE /* counted */ unsigned NIMBO_NATIVE_CALL Counted(/* nothing */);\n";

// Its preprocessor lines, joined and without comments, as both headers
// carry them.
const std::string kHandOwnLines =
    "#define MAX_OF(a, b)     ((a) > (b) ? (a) : (b))\n"
    "#if 0\n"
    "#ifdef SOMETHING\n"
    "#endif\n"
    "#else\n"
    "#endif\n"
    "#if 1\n"
    "#else\n"
    "#endif\n";

const std::string kHandTypedefs =
    "typedef NIMBO_NATIVE int   (NIMBO_NATIVE_CALL* lpfnScale)(int a, int b);\n"
    "typedef NIMBO_NATIVE void   (NIMBO_NATIVE_CALL* lpfnOpen)(const char* url, int flags);\n"
    "typedef NIMBO_NATIVE void   (NIMBO_NATIVE_CALL* lpfnForEach)(void (*cb)(int, int), int n);\n"
    "typedef NIMBO_NATIVE int   (NIMBO_NATIVE_CALL* lpfnMix)(int a , int b );\n"
    "typedef NIMBO_NATIVE void   (NIMBO_NATIVE_CALL* lpfnEnabled)(int x);\n"
    "typedef NIMBO_NATIVE int   (NIMBO_NATIVE_CALL* lpfnChosen)(int x);\n"
    "typedef NIMBO_NATIVE char  * (NIMBO_NATIVE_CALL* lpfnStarName)(int a);\n"
    "typedef NIMBO_NATIVE void   (NIMBO_NATIVE_CALL* lpfnSpaced)(int x);\n"
    "typedef NIMBO_NATIVE unsigned   (NIMBO_NATIVE_CALL* lpfnCounted)();\n";
// The natives that survive the reading, in declaration order; the members and the assignments are
// built from this list in that order. Disabled, AlsoDisabled and InComment must not appear. Each
// name already begins with a capital, so the test can put "lpfn" and "fn" before it unchanged. The
// count of 9 in the expected progress has to follow this list.
const char* const kHandNames[] = {"Scale",  "Open",     "ForEach", "Mix",    "Enabled",
                                  "Chosen", "StarName", "Spaced",  "Counted"};
// The prototypes repeat the declarations and, unlike the typedefs, keep the default values. The
// space between Open's semicolon and its trailing comment stays, hence "; " before the line end.
// Counted has two spaces before "unsigned", the ones that stood on either side of the removed
// comment.
const std::string kHandProtos =
    "NIMBO_NATIVE int NIMBO_NATIVE_CALL Scale(int a, int b = 5);\n"
    "NIMBO_NATIVE void NIMBO_NATIVE_CALL Open(const char* url = \"http://host/a,b\", int flags = (1 | 2)); \n"
    "NIMBO_NATIVE void NIMBO_NATIVE_CALL ForEach(void (*cb)(int, int), int n);\n"
    "NIMBO_NATIVE int NIMBO_NATIVE_CALL Mix(int a , int b );\n"
    "NIMBO_NATIVE void NIMBO_NATIVE_CALL Enabled(int x);\n"
    "NIMBO_NATIVE int NIMBO_NATIVE_CALL Chosen(int x);\n"
    "char NIMBO_NATIVE_CALL *StarName(int a);\n"
    "NIMBO_NATIVE void NIMBO_NATIVE_CALL Spaced (int x);\n"
    "NIMBO_NATIVE  unsigned NIMBO_NATIVE_CALL Counted();\n";
// The wrappers keep defaults in their own parameter list but forward bare names: "int b = 5" is
// passed on as "b", and "void (*cb)(int, int)" as "cb". The comma inside the URL and the ones
// inside the callback's list must not split a parameter. A wrapper with a result returns {} while
// nothing is registered. This is a set because the order of the wrappers is not compared; Open's
// two adjacent literals form one element.
const std::set<std::string> kHandWrappers = {
    "inline int  Scale(int a, int b = 5) { if (g_bRegistered) return g_natives.fnScale(a, b); return {}; }",
    "inline void  Open(const char* url = \"http://host/a,b\", int flags = (1 | 2)) { if (g_bRegistered) "
    "g_natives.fnOpen(url, flags); }",
    "inline void  ForEach(void (*cb)(int, int), int n) { if (g_bRegistered) g_natives.fnForEach(cb, n); }",
    "inline int  Mix(int a , int b ) { if (g_bRegistered) return g_natives.fnMix(a, b); return {}; }",
    "inline void  Enabled(int x) { if (g_bRegistered) g_natives.fnEnabled(x); }",
    "inline int  Chosen(int x) { if (g_bRegistered) return g_natives.fnChosen(x); return {}; }",
    "inline char  *StarName(int a) { if (g_bRegistered) return g_natives.fnStarName(a); return {}; }",
    "inline void  Spaced (int x) { if (g_bRegistered) g_natives.fnSpaced(x); }",
    "inline unsigned  Counted() { if (g_bRegistered) return g_natives.fnCounted(); return {}; }",
};

// Gives text with every "\n" replaced by end: "a\nb" with "\r\n" becomes "a\r\nb". The text must
// come with plain LF ends, since a "\r" already in it is copied as it is.
std::string WithLineEnds(const std::string& text, const std::string& end)
{
    std::string out;
    for (char c : text)
        out += c == '\n' ? end : std::string(1, c);
    return out;
}

// The wrapper lines at the end of a nimbo.h (after line 88).
std::set<std::string> Wrappers(const std::string& header)
{
    // The last fixed line before the wrappers, together with the continued empty line that follows
    // it.
    const std::string head = "NATIVES g_natives; \\\n \\\n";
    std::set<std::string> lines;
    size_t at = header.find(head);
    // A missing marker gives an empty set, so the caller's comparison fails. Going on with npos
    // would wrap around in the addition below and read from a wrong place near the start.
    if (at == std::string::npos)
        return lines;
    for (std::string line : SplitLines(header.substr(at + head.size()))) {
        // Strips the line end, the continuation backslash and the blanks before it, so that the
        // last wrapper, which has no backslash, compares like the others. The form of the line
        // ends is therefore not checked here.
        while (!line.empty() && (line.back() == '\n' || line.back() == '\\' || line.back() == ' '))
            line.pop_back();
        // The empty lines that close the file shrink to nothing and are left out.
        if (!line.empty())
            lines.insert(line);
    }
    return lines;
}

} // namespace

// The hand-written header, with LF, CR LF and CR line ends: the same files,
// byte for byte, and no carriage return in any of them.
TEST_F(GenFixture, HandWrittenHeaderIsReadAsACompilerReadsIt)
{
    std::string members, assignments;
    for (const char* name : kHandNames) {
        members += std::string("\tlpfn") + name + " fn" + name + ";\n";
        assignments += std::string("\tnatives.fn") + name + " = " + name + ";\n";
    }
    for (const char* end : {"\n", "\r\n", "\r"}) {
        SCOPED_TRACE(end[1] ? "CR LF" : end[0] == '\r' ? "CR" : "LF");
        fs::remove_all(Output() / "Scripts");
        fs::create_directories(Output() / "Scripts");
        WriteFile(Project() / "nimbo.natives.h", WithLineEnds(kHandWrittenHeader, end));
        WriteFile(Work() / "messages.h", WithLineEnds(kPlainMessages + "\n// below\n", end));

        RUNRESULT run = Generate("Scripts");
        ASSERT_EQ(run.nExit, 0) << run.strErr;
        EXPECT_EQ(run.strErr, "");
        EXPECT_EQ(run.strOut, ExpectedProgress(Project().string(), (Output() / "Scripts").string(), 9));
        const std::string cpp = ReadFile(Project() / "MyNimbo.cpp");
        const std::string gmt = BannerTime(SplitLines(cpp)[0]);
        EXPECT_EQ(cpp, ExpectedHostGlue(gmt, kHandTypedefs, members, kHandProtos, assignments, "Scripts", "MinGW/bin"));
        // The first paragraph, with the empty line that ends it.
        const std::string messages = kPlainMessages + "\n";
        EXPECT_EQ(ReadFile(Project() / "MyNimbo.h"), ExpectedHostHeader(gmt, messages, kHandOwnLines));
        const std::string header = ReadFile(Output() / "Scripts" / "nimbo.h");
        EXPECT_EQ(header.rfind(ExpectedScriptHeaderHead(gmt, messages, kHandTypedefs, members, kHandOwnLines), 0),
                  0u);
        EXPECT_EQ(Wrappers(header), kHandWrappers);
        for (const std::string& text : {cpp, ReadFile(Project() / "MyNimbo.h"), header})
            EXPECT_EQ(text.find('\r'), std::string::npos);
    }
}

// A header the generator cannot take stops the run while it is read: what
// is wrong, with the line (its number, and the line itself), and no file
// written or emptied, also when the fault is far down the header.
TEST_F(GenFixture, HeaderThatCannotBeReadStopsBeforeAnyFileIsWritten)
{
    const std::string good = "NIMBO_NATIVE void NIMBO_NATIVE_CALL TakeDamage(int damage);\n"
                             "NIMBO_NATIVE int NIMBO_NATIVE_CALL getValue(int a, int b);\n";
    // Each fault as a compiler gives one: the header's path, the line, what
    // is wrong; <h> stands for the path.
    auto unreadable = [](int nLine, const std::string& line) {
        const std::string at = "<h>:" + std::to_string(nLine) + ": ";
        return at + "error: this line cannot be read as a native: '" + line + "'\n" + at +
               "note: declare each native on a line of its own: NIMBO_NATIVE <result> NIMBO_NATIVE_CALL "
               "<Name>(<parameters>);\n";
    };
    struct CASE
    {
        const char* pszName;
        std::string strHeader; // after the two good lines
        std::string strDeath;
    } cases[] = {
        {"on two lines", "NIMBO_NATIVE void NIMBO_NATIVE_CALL Split(int x,\n\tint y);\n",
         unreadable(3, "NIMBO_NATIVE void NIMBO_NATIVE_CALL Split(int x,")},
        {"no semicolon", "NIMBO_NATIVE int NIMBO_NATIVE_CALL Half(int n)\n",
         unreadable(3, "NIMBO_NATIVE int NIMBO_NATIVE_CALL Half(int n)")},
        {"a type", "\ntypedef void (*CALLBACK)(int);\n", unreadable(4, "typedef void (*CALLBACK)(int);")},
        {"a variable", "int g_nCount;\n", unreadable(3, "int g_nCount;")},
        {"static", "static int NIMBO_NATIVE_CALL Hidden(int n);\n",
         unreadable(3, "static int NIMBO_NATIVE_CALL Hidden(int n);")},
        {"no result type", "NIMBO_NATIVE NIMBO_NATIVE_CALL Untyped(int n);\n",
         unreadable(3, "NIMBO_NATIVE NIMBO_NATIVE_CALL Untyped(int n);")},
        {"a NUL byte", Bytes("NIM\0BO_NATIVE void NIMBO_NATIVE_CALL Nul(int n);\n"),
         "<h>:3: error: the line holds a NUL byte: 'NIM\\0BO_NATIVE void NIMBO_NATIVE_CALL Nul(int n);'\n"},
        {"declared twice", "\nNIMBO_NATIVE void NIMBO_NATIVE_CALL TakeDamage(int damage, int kind);\n",
         "<h>:4: error: native 'TakeDamage' is declared twice, first on line 1\n"},
        {"names that collide", "NIMBO_NATIVE int NIMBO_NATIVE_CALL GetValue(int a);\n",
         "<h>:3: error: natives 'getValue' (line 2) and 'GetValue' both give the generated names lpfnGetValue and "
         "fnGetValue; rename one of them\n"},
        {"every branch of an #ifdef",
         "#ifdef _WIN32\nNIMBO_NATIVE void NIMBO_NATIVE_CALL Show(void* h);\n#else\n"
         "NIMBO_NATIVE void NIMBO_NATIVE_CALL Show(long h);\n#endif\n",
         "<h>:6: error: native 'Show' is declared twice, first on line 4\n"},
        {"a comment never closed", "/* the end\nNIMBO_NATIVE void NIMBO_NATIVE_CALL Lost(int n);\n",
         "<h>:3: error: this /* comment is never closed\n"},
        {"an #if never closed", "#if 0\nNIMBO_NATIVE void NIMBO_NATIVE_CALL Lost(int n);\n",
         "<h>:3: error: this #if is never closed by an #endif\n"},
        {"a variable argument list", "NIMBO_NATIVE void NIMBO_NATIVE_CALL Log(const char* format, ...);\n",
         "<h>:3: error: native 'Log': a variable argument list ('...') cannot be forwarded by its wrapper\n"},
        {"an unnamed function pointer", "NIMBO_NATIVE void NIMBO_NATIVE_CALL Hook(void (*)(int));\n",
         "<h>:3: error: native 'Hook': parameter 'void (*)(int)' has no name to forward; name every parameter\n"},
    };
    const std::string old = "// glue of an earlier run\n";
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.pszName);
        fs::remove_all(Output());
        fs::create_directories(Output() / "Scripts");
        WriteFile(Project() / "MyNimbo.cpp", old);
        WriteFile(Project() / "MyNimbo.h", old);
        WriteFile(Project() / "nimbo.natives.h", good + c.strHeader);

        RUNRESULT run = Generate("Scripts");
        EXPECT_EQ(run.nExit, 1);
        std::string death = c.strDeath;
        const std::string path = (Project() / "nimbo.natives.h").string();
        for (size_t at; (at = death.find("<h>")) != std::string::npos;)
            death.replace(at, 3, path);
        EXPECT_EQ(run.strErr, death);
        EXPECT_EQ(run.strOut, ProgressUpTo(ExpectedProgress(Project().string(), "", 0), "parsing '"));
        EXPECT_EQ(ReadFile(Project() / "MyNimbo.cpp"), old);
        EXPECT_EQ(ReadFile(Project() / "MyNimbo.h"), old);
        EXPECT_TRUE(fs::is_empty(Output() / "Scripts"));
        EXPECT_FALSE(fs::exists(Project() / "NimboLib.lib"));
    }
}
