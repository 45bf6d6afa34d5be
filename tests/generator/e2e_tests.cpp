// End to end: a host outside the build tree integrates Nimbo with nothing
// but the SDK and NimboGen. Its glue is generated from natives of many
// shapes, it is built with the real compiler and pkg-config, and the engine
// compiles, loads, runs and stops a script that calls every native through
// its wrapper.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "genrun.h"
#include "child.h"

namespace fs = std::filesystem;

namespace {

// Void and non-void results, a pointer result (void* too), no parameters,
// (void), const, pointer and reference parameters, a type of two words,
// several parameters and a lower-case name.
const char kNatives[] =
    "// The natives of the probe host.\n"
    "NIMBO_NATIVE void NIMBO_NATIVE_CALL Started();\n"
    "NIMBO_NATIVE int NIMBO_NATIVE_CALL getValue(int a, int b); // a * 10 + b\n"
    "NIMBO_NATIVE const char* NIMBO_NATIVE_CALL Echo(const char* text);\n"
    "NIMBO_NATIVE void NIMBO_NATIVE_CALL Record(const char* name, unsigned long value, double scale);\n"
    "NIMBO_NATIVE void* NIMBO_NATIVE_CALL GetBuffer(void);\n"
    "NIMBO_NATIVE void NIMBO_NATIVE_CALL Fill(int* out, int& ref);\n"
    "NIMBO_NATIVE void NIMBO_NATIVE_CALL Looping();\n"
    "NIMBO_NATIVE void NIMBO_NATIVE_CALL Finished(int code);\n";

// The host's message header: the engine's three and one of its own.
const char kMessages[] =
    "// The probe host's messages.\n"
    "#define NM_RUN 1\n"
    "#define NM_ABORT 2\n"
    "#define NM_REGISTER_NATIVES 3\n"
    "#define NM_GET_SUM 4\n"
    "\n"
    "// Not copied: only the first paragraph is.\n";

// Both tests write this as the project's stdafx.h. Neither host source includes <cstdio> itself,
// so their std::printf, std::fputs and std::snprintf calls rest on this header, and it has to stay
// their first include.
const char kStdafx[] = "// The probe host's precompiled-header stand-in.\n#include <cstdio>\n";

// The natives: each logs its call and arguments.
const char kNativesSource[] = R"SRC(#include "stdafx.h"
#include "MyNimbo.h"
#include <atomic>
#include <mutex>
#include <string>

std::mutex g_logLock;
std::string g_strLog;
std::atomic<bool> g_bLooping{false};
std::atomic<bool> g_bFinished{false};
char g_szBuffer[64] = "";

static void Log(const std::string& line)
{
    std::lock_guard<std::mutex> lock(g_logLock);
    g_strLog += line + "\n";
}

NIMBO_NATIVE void NIMBO_NATIVE_CALL Started() { Log("Started"); }
NIMBO_NATIVE int NIMBO_NATIVE_CALL getValue(int a, int b)
{
    Log("getValue(" + std::to_string(a) + "," + std::to_string(b) + ")");
    return a * 10 + b;
}
NIMBO_NATIVE const char* NIMBO_NATIVE_CALL Echo(const char* text)
{
    Log(std::string("Echo(") + text + ")");
    static std::string s_strEcho;
    s_strEcho = std::string("echo:") + text;
    return s_strEcho.c_str();
}
NIMBO_NATIVE void NIMBO_NATIVE_CALL Record(const char* name, unsigned long value, double scale)
{
    char sz[64];
    std::snprintf(sz, sizeof sz, "%lu,%g", value, scale);
    Log(std::string("Record(") + name + "," + sz + ")");
}
NIMBO_NATIVE void* NIMBO_NATIVE_CALL GetBuffer(void)
{
    Log("GetBuffer");
    return g_szBuffer;
}
NIMBO_NATIVE void NIMBO_NATIVE_CALL Fill(int* out, int& ref)
{
    Log("Fill(" + std::to_string(*out) + "," + std::to_string(ref) + ")");
    *out = 41;
    ref = 42;
}
NIMBO_NATIVE void NIMBO_NATIVE_CALL Looping()
{
    Log("Looping");
    g_bLooping = true;
}
NIMBO_NATIVE void NIMBO_NATIVE_CALL Finished(int code)
{
    Log("Finished(" + std::to_string(code) + ")");
    g_bFinished = true;
}
)SRC";

// The host: compiles, loads and runs the script, sends it its own message,
// stops it, and prints what happened.
const char kHostSource[] = R"SRC(#include "stdafx.h"
#include "MyNimbo.h"
#include <atomic>
#include <mutex>
#include <string>

extern std::mutex g_logLock;
extern std::string g_strLog;
extern std::atomic<bool> g_bLooping;
extern std::atomic<bool> g_bFinished;
extern char g_szBuffer[64];

class CProbeHost : public CNimbo
{
public:
    void OnCompilerStdOutWrite(LPCSTR lpszOutput) override { std::fputs(lpszOutput, stderr); }
    void OnCompilerStdErrWrite(LPCSTR lpszOutput) override { std::fputs(lpszOutput, stderr); }
};

int main()
{
    CProbeHost host;
    if (!host.Compile("probe"))
        return 10;
    if (!host.IsUpToDate("probe"))
        return 11;
    if (!host.Load("probe"))
        return 12;
    std::printf("dirs=%s|%s\n", host.m_szScriptDir, host.m_szMinGWDir);
    std::printf("sum=%d\n", host.nmbSendMessage(NM_GET_SUM, 20, 22));
    if (!host.Run(5, 7, THREAD_PRIORITY_NORMAL))
        return 13;
    for (int i = 0; i < 2000 && !g_bLooping; i++)
        Sleep(5);
    if (!g_bLooping)
        return 14;
    Sleep(100);
    std::printf("finished before stop=%d\n", g_bFinished ? 1 : 0);
    std::printf("stopped=%d\n", host.Stop(5000, false) ? 1 : 0);
    std::printf("finished after stop=%d\n", g_bFinished ? 1 : 0);
    std::printf("buffer=%s\n", g_szBuffer);
    host.Unload();
    std::lock_guard<std::mutex> lock(g_logLock);
    std::printf("%s", g_strLog.c_str());
    return 0;
}
)SRC";

// The script: DllMain, a message map with ON_MESSAGE and ON_MESSAGE_INLINE,
// the host's message, every native through its wrapper, a loop on ABORTED.
const char kScriptSource[] = R"SRC(#include "nimbo.h"

DECLARE_NATIVE_FUNCTIONS

static int g_nAttached = 0;

BEGIN_DLLMAIN
ON_REASON_INLINE(DLL_PROCESS_ATTACH)
	g_nAttached = 1;
END_DLLMAIN

static int OnGetSum(WPARAM wParam, LPARAM lParam)
{
	return (int)wParam + (int)lParam + 1000 * g_nAttached;
}

BEGIN_MESSAGE_MAP
	ON_MESSAGE(NM_GET_SUM, OnGetSum)
	ON_MESSAGE_INLINE(NM_RUN)
	{
		Started();
		int value = getValue(6, 7);
		const char* echo = Echo("hello");
		Record("value", (unsigned long)value, 0.5);
		Record(echo, (unsigned long)(wParam + lParam), 2.0);
		char* buffer = (char*)GetBuffer();
		strcpy(buffer, "written by the script");
		int out = 0, ref = 1;
		Fill(&out, ref);
		Record("fill", (unsigned long)(out * 100 + ref), 1.0);
		Looping();
		while (!ABORTED)
			Sleep(5);
		Finished(99);
		return 3;
	}
END_MESSAGE_MAP
)SRC";

// Makes text a single literal word for sh. Inside single quotes the shell treats nothing as
// special except the closing quote, so a quote in the text closes the word, adds an escaped quote
// and opens it again: it's becomes 'it'\''s'. Empty text gives '', which still counts as a word.
std::string ShellQuote(const std::string& text)
{
    std::string out = "'";
    for (char c : text)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// The build commands need a real shell for the PKG_CONFIG_PATH= prefix and the $(...)
// substitution. The command goes to sh -c unchanged, so callers must pass each variable path in it
// through ShellQuote first.
RUNRESULT Shell(const std::string& command, const fs::path& cwd)
{
    return RunProgram({"/bin/sh", "-c", command}, cwd);
}

} // namespace

TEST(GeneratorEndToEnd, HostOnTheSdkRunsAScriptThatCallsEveryNative)
{
    TempDir root;
    const fs::path work = root.path() / "work", project = root.path() / "proj",
                   output = root.path() / "out", scripts = output / "Scripts";
    for (const fs::path& dir : {work, project, scripts})
        fs::create_directories(dir);
    // The host's working directory for the generator: the SDK's files and
    // its own messages.
    for (const char* name : {"template.cpp", "NimboLib.lib", "NimboLib-d.lib", "Nimbo.h", "Redirect.h"})
        fs::copy_file(SdkDir() / name, work / name);
    WriteFile(work / "messages.h", kMessages);
    WriteFile(project / "nimbo.natives.h", kNatives);
    WriteFile(project / "stdafx.h", kStdafx);
    WriteFile(project / "natives.cpp", kNativesSource);
    WriteFile(project / "host.cpp", kHostSource);

    const std::string kit = (SdkDir() / "MinGW" / "bin").string();
    RUNRESULT gen = RunNimboGen({"--project", project.string(), "--output", output.string(), "--nimbo-dir",
                                 "Scripts", "--mingw-dir", kit, "--work-dir", work.string()},
                                root.path());
    ASSERT_EQ(gen.nExit, 0) << gen.strOut << gen.strErr;
    EXPECT_EQ(ReadFile(scripts / "template.cpp"), ReadFile(SdkDir() / "template.cpp"));
    EXPECT_NE(ReadFile(project / "MyNimbo.h").find("#define NM_GET_SUM 4\n"), std::string::npos);

    // The host, built as its own build would build it.
    const std::string pkg = "PKG_CONFIG_PATH=" + ShellQuote(SdkDir().string()) + " pkg-config";
    RUNRESULT build = Shell(ShellQuote(NIMBO_HOST_CXX) + " -Wall -Wextra -Werror -Wno-unknown-pragmas " NIMBO_HOST_SANITIZE
                            " -o ../out/probehost host.cpp natives.cpp MyNimbo.cpp $(" + pkg +
                                " --cflags --libs nimbo)",
                            project);
    ASSERT_EQ(build.nExit, 0) << build.strOut << build.strErr;

    // The template and the probe compile with the kit without a warning, also
    // with -Wall -Wextra (the parameters that the fixed map and DllMain
    // declare may stay unused).
    WriteFile(scripts / "probe.cpp", kScriptSource);
    for (const char* name : {"template.cpp", "probe.cpp"}) {
        RUNRESULT strict = RunProgram({kit + "/g++", "-fsyntax-only", "-DBUILD_DLL", "-Wall", "-Wextra",
                                       "-Wno-unused-parameter", "-Werror", name},
                                      scripts);
        EXPECT_EQ(strict.nExit, 0) << name << ": " << strict.strErr;
        EXPECT_EQ(strict.strErr, "") << name;
    }

    RUNRESULT run = RunProgram({(output / "probehost").string()}, output);
    ASSERT_EQ(run.nExit, 0) << run.strOut << run.strErr;
    EXPECT_EQ(run.strOut,
              "dirs=" + fs::canonical(scripts).string() + "|" + kit + "\n"
              "sum=1042\n"
              "finished before stop=0\n"
              "stopped=1\n"
              "finished after stop=1\n"
              "buffer=written by the script\n"
              "Started\n"
              "getValue(6,7)\n"
              "Echo(hello)\n"
              "Record(value,67,0.5)\n"
              "Record(echo:hello,12,2)\n"
              "GetBuffer\n"
              "Fill(0,1)\n"
              "Record(fill,4142,1)\n"
              "Looping\n"
              "Finished(99)\n");
    EXPECT_TRUE(fs::exists(scripts / "probe.nmb"));
}

namespace {

// A header written by hand, with CR LF line ends: defaults, a function
// pointer, comments of both kinds, #if 0, a "*" against the name, a blank
// before a parenthesis.
const char kHandNatives[] =
    "/* The natives of the second probe host.\r\n"
    "   NIMBO_NATIVE void NIMBO_NATIVE_CALL InComment(int x); */\r\n"
    "NIMBO_NATIVE int NIMBO_NATIVE_CALL Scale(int a, int b = 5);\r\n"
    "NIMBO_NATIVE void NIMBO_NATIVE_CALL Open(const char* url = \"http://host/a,b\", int flags = (1 | 2)); // both\r\n"
    "NIMBO_NATIVE void NIMBO_NATIVE_CALL ForEach(void (*cb)(int, int), int n);\r\n"
    "NIMBO_NATIVE int NIMBO_NATIVE_CALL Mix(int a /* first */, int b /* second */);\r\n"
    "#if 0\r\n"
    "NIMBO_NATIVE void NIMBO_NATIVE_CALL Disabled(int x);\r\n"
    "#else\r\n"
    "NIMBO_NATIVE void NIMBO_NATIVE_CALL Enabled(int x);\r\n"
    "#endif\r\n"
    "char NIMBO_NATIVE_CALL *StarName(int a);\r\n"
    "NIMBO_NATIVE void NIMBO_NATIVE_CALL Spaced (int x);\r\n";

// The definitions leave out the defaults that kHandNatives declares, because C++ accepts a default
// argument only once in a scope. InComment and Disabled have no definition, so glue that referred
// to them could not be linked. Spaced is the script's last call and logs before it sets g_bDone,
// so a host that sees the flag finds the log complete.
const char kHandNativesSource[] = R"SRC(#include "stdafx.h"
#include "MyNimbo.h"
#include <atomic>
#include <mutex>
#include <string>

std::mutex g_logLock;
std::string g_strLog;
std::atomic<bool> g_bDone{false};

static void Log(const std::string& line)
{
    std::lock_guard<std::mutex> lock(g_logLock);
    g_strLog += line + "\n";
}

NIMBO_NATIVE int NIMBO_NATIVE_CALL Scale(int a, int b)
{
    Log("Scale(" + std::to_string(a) + "," + std::to_string(b) + ")");
    return a * b;
}
NIMBO_NATIVE void NIMBO_NATIVE_CALL Open(const char* url, int flags)
{
    Log(std::string("Open(") + url + "," + std::to_string(flags) + ")");
}
NIMBO_NATIVE void NIMBO_NATIVE_CALL ForEach(void (*cb)(int, int), int n)
{
    Log("ForEach(" + std::to_string(n) + ")");
    for (int i = 1; i <= n; ++i)
        cb(i, i * i);
}
NIMBO_NATIVE int NIMBO_NATIVE_CALL Mix(int a, int b)
{
    Log("Mix(" + std::to_string(a) + "," + std::to_string(b) + ")");
    return a - b;
}
NIMBO_NATIVE void NIMBO_NATIVE_CALL Enabled(int x)
{
    Log("Enabled(" + std::to_string(x) + ")");
}
char NIMBO_NATIVE_CALL *StarName(int a)
{
    static char s_szName[32];
    std::snprintf(s_szName, sizeof s_szName, "star%d", a);
    Log("StarName(" + std::to_string(a) + ")");
    return s_szName;
}
NIMBO_NATIVE void NIMBO_NATIVE_CALL Spaced (int x)
{
    Log("Spaced(" + std::to_string(x) + ")");
    g_bDone = true;
}
)SRC";

// Exit code 10 stands for a failed Compile, Load or Run, and 11 for a failed Stop. Running out of
// the wait, about ten seconds, has no code of its own: the host goes on to Stop, and the missing
// lines show up in the log. The script has no loop on ABORTED, so Stop is called here on a script
// that has finished or is about to.
const char kHandHostSource[] = R"SRC(#include "stdafx.h"
#include "MyNimbo.h"
#include <atomic>
#include <mutex>
#include <string>

extern std::mutex g_logLock;
extern std::string g_strLog;
extern std::atomic<bool> g_bDone;

class CProbeHost : public CNimbo
{
public:
    void OnCompilerStdOutWrite(LPCSTR lpszOutput) override { std::fputs(lpszOutput, stderr); }
    void OnCompilerStdErrWrite(LPCSTR lpszOutput) override { std::fputs(lpszOutput, stderr); }
};

int main()
{
    CProbeHost host;
    if (!host.Compile("probe") || !host.Load("probe") || !host.Run(0, 0, THREAD_PRIORITY_NORMAL))
        return 10;
    for (int i = 0; i < 2000 && !g_bDone; i++)
        Sleep(5);
    if (!host.Stop(5000, false))
        return 11;
    host.Unload();
    std::lock_guard<std::mutex> lock(g_logLock);
    std::printf("%s", g_strLog.c_str());
    return 0;
}
)SRC";

// Every native through its wrapper: a default left out and given, a script
// function handed to the host and called back, a text result.
const char kHandScriptSource[] = R"SRC(#include "nimbo.h"

DECLARE_NATIVE_FUNCTIONS

static void OnPair(int a, int b)
{
	Mix(a, b);
}

BEGIN_MESSAGE_MAP
	ON_MESSAGE_INLINE(NM_RUN)
	{
		int n = Scale(3) + Scale(3, 4);
		Open();
		Open("file:///x");
		Open("ftp://y", n);
		ForEach(OnPair, 2);
		Enabled(Mix(9, 2));
		char* name = StarName(4);
		Open(name, 0);
		Spaced(1);
		return 0;
	}
END_MESSAGE_MAP
)SRC";

} // namespace

namespace {

// A natives header with what a game's host writes in it: a byte order mark
// before the first native, the host's own headers and macros (a type of the
// host, a default from a constant), template arguments with a comma, an
// rvalue reference, a calling convention in place of the macros, a name
// that is not ASCII.
const char kGameTypes[] = "#ifndef GAME_TYPES_H\n#define GAME_TYPES_H\nstruct Vec3 { int x, y, z; };\n#endif\n";
const char kGameNatives[] =
    "\xEF\xBB\xBFNIMBO_NATIVE void NIMBO_NATIVE_CALL First(int n);\n"
    "#pragma once\n"
    "#include <string>\n"
    "#include <utility>\n"
    "#include \"game_types.h\"\n"
    "#define GAME_API\n"
    "#define MAX_HEALTH 100\n"
    "GAME_API NIMBO_NATIVE int NIMBO_NATIVE_CALL Heal(int amount = MAX_HEALTH);\n"
    "NIMBO_NATIVE int NIMBO_NATIVE_CALL Sum(std::pair<int, int> p, const std::pair<long, char>& q);\n"
    "NIMBO_NATIVE void NIMBO_NATIVE_CALL Take(std::string&& s);\n"
    "void __stdcall Fire(Vec3 at);\n"
    "NIMBO_NATIVE int NIMBO_NATIVE_CALL H\xC3\xB6he(int h\xC3\xB6he);\n";

const char kGameNativesSource[] = R"SRC(#include "stdafx.h"
#include "MyNimbo.h"
#include <atomic>
#include <mutex>

std::mutex g_logLock;
std::string g_strLog;
std::atomic<bool> g_bDone{false};

static void Log(const std::string& line)
{
    std::lock_guard<std::mutex> lock(g_logLock);
    g_strLog += line + "\n";
}

NIMBO_NATIVE void NIMBO_NATIVE_CALL First(int n) { Log("First(" + std::to_string(n) + ")"); }
GAME_API NIMBO_NATIVE int NIMBO_NATIVE_CALL Heal(int amount)
{
    Log("Heal(" + std::to_string(amount) + ")");
    return amount;
}
NIMBO_NATIVE int NIMBO_NATIVE_CALL Sum(std::pair<int, int> p, const std::pair<long, char>& q)
{
    Log("Sum(" + std::to_string(p.first + p.second) + "," + std::to_string(q.first) + q.second + ")");
    return p.first + p.second;
}
NIMBO_NATIVE void NIMBO_NATIVE_CALL Take(std::string&& s)
{
    std::string mine = std::move(s);
    Log("Take(" + mine + ")");
}
void __stdcall Fire(Vec3 at) { Log("Fire(" + std::to_string(at.x + at.y + at.z) + ")"); }
NIMBO_NATIVE int NIMBO_NATIVE_CALL Höhe(int höhe)
{
    Log("Höhe(" + std::to_string(höhe) + ")");
    g_bDone = true;
    return höhe;
}
)SRC";

const char kGameScriptSource[] = R"SRC(#include "nimbo.h"

DECLARE_NATIVE_FUNCTIONS

BEGIN_MESSAGE_MAP
	ON_MESSAGE_INLINE(NM_RUN)
	{
		First(1);
		int n = Heal() + Sum({2, 3}, {4L, 'x'});
		std::string text = "moved";
		Take(std::move(text));
		Fire(Vec3{n, 1, 1});
		Höhe(5);
		return 0;
	}
END_MESSAGE_MAP
)SRC";

struct E2ECASE
{
    const char* pszNatives;
    const char* pszNativesSource;
    const char* pszScriptSource;
    const char* pszTypes; // the host's header game_types.h, for host and scripts; null for none
    int nNatives;
    const char* pszCalls; // what the host logged
};

// The glue of pszNatives, compiled with every warning an error into a host
// with the natives of pszNativesSource, and a script that calls every one
// of them, run by that host.
void GlueCompilesAndCallsEveryNative(const E2ECASE& c)
{
    TempDir root;
    const fs::path work = root.path() / "work", project = root.path() / "proj",
                   output = root.path() / "out", scripts = output / "Scripts";
    for (const fs::path& dir : {work, project, scripts})
        fs::create_directories(dir);
    for (const char* name : {"messages.h", "template.cpp", "Nimbo.h", "Redirect.h"})
        fs::copy_file(SdkDir() / name, work / name);
    WriteFile(project / "nimbo.natives.h", c.pszNatives);
    WriteFile(project / "stdafx.h", kStdafx);
    WriteFile(project / "natives.cpp", c.pszNativesSource);
    WriteFile(project / "host.cpp", kHandHostSource);
    if (c.pszTypes != nullptr) {
        WriteFile(project / "game_types.h", c.pszTypes);
        WriteFile(scripts / "game_types.h", c.pszTypes);
    }

    const std::string kit = (SdkDir() / "MinGW" / "bin").string();
    RUNRESULT gen = RunNimboGen({"--project", project.string(), "--output", output.string(), "--nimbo-dir",
                                 "Scripts", "--mingw-dir", kit, "--work-dir", work.string()},
                                root.path());
    ASSERT_EQ(gen.nExit, 0) << gen.strOut << gen.strErr;
    EXPECT_NE(gen.strOut.find("done. " + std::to_string(c.nNatives) + " natives found.\n"), std::string::npos)
        << gen.strOut;

    const std::string pkg = "PKG_CONFIG_PATH=" + ShellQuote(SdkDir().string()) + " pkg-config";
    RUNRESULT build = Shell(ShellQuote(NIMBO_HOST_CXX) + " -Wall -Wextra -Werror -Wno-unknown-pragmas " NIMBO_HOST_SANITIZE
                            " -o ../out/probehost host.cpp natives.cpp MyNimbo.cpp $(" + pkg +
                                " --cflags --libs nimbo)",
                            project);
    ASSERT_EQ(build.nExit, 0) << build.strOut << build.strErr;

    WriteFile(scripts / "probe.cpp", c.pszScriptSource);
    RUNRESULT strict = RunProgram({kit + "/g++", "-fsyntax-only", "-DBUILD_DLL", "-Wall", "-Wextra",
                                   "-Wno-unused-parameter", "-Werror", "probe.cpp"},
                                  scripts);
    EXPECT_EQ(strict.nExit, 0) << strict.strErr;

    RUNRESULT run = RunProgram({(output / "probehost").string()}, output);
    ASSERT_EQ(run.nExit, 0) << run.strOut << run.strErr;
    EXPECT_EQ(run.strOut, c.pszCalls);
}

} // namespace

TEST(GeneratorEndToEnd, HandWrittenHeaderGivesGlueThatCompilesAndCallsEveryNative)
{
    GlueCompilesAndCallsEveryNative({kHandNatives, kHandNativesSource, kHandScriptSource, nullptr, 7,
                                     "Scale(3,5)\n"
                                     "Scale(3,4)\n"
                                     "Open(http://host/a,b,3)\n"
                                     "Open(file:///x,3)\n"
                                     "Open(ftp://y,27)\n"
                                     "ForEach(2)\n"
                                     "Mix(1,1)\n"
                                     "Mix(2,4)\n"
                                     "Mix(9,2)\n"
                                     "Enabled(7)\n"
                                     "StarName(4)\n"
                                     "Open(star4,0)\n"
                                     "Spaced(1)\n"});
}

TEST(GeneratorEndToEnd, GameHeaderGivesGlueThatCompilesAndCallsEveryNative)
{
    GlueCompilesAndCallsEveryNative({kGameNatives, kGameNativesSource, kGameScriptSource, kGameTypes, 6,
                                     "First(1)\n"
                                     "Heal(100)\n"
                                     "Sum(5,4x)\n"
                                     "Take(moved)\n"
                                     "Fire(107)\n"
                                     "Höhe(5)\n"});
}
