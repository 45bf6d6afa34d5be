// The engine tests' host side: the natives that the test scripts call (the
// table of tests/common/nimbo.natives.h), the directories Nimbo_Init hands
// out, and helpers that compile and inspect real script modules.
#ifndef NIMBO_TESTS_ENGINE_NATIVES_H
#define NIMBO_TESTS_ENGINE_NATIVES_H

#include <Nimbo.h>

#include <atomic>
#include <string>
#include <vector>

#include "child.h"

typedef void(__stdcall* lpfnNote)(const char* text);
typedef int(__stdcall* lpfnTwice)(int n);
typedef int(__stdcall* lpfnHost)(int nWhat, int nArg);

typedef struct
{
    lpfnNote fnNote;
    lpfnTwice fnTwice;
    lpfnHost fnHost;
} NATIVES;

// What the native Host(nWhat, nArg) does, in the host's own code.
enum {
    HOST_FAULT = 1,    // writes through a null pointer: a fault of the host's
    HOST_PROFILE = 2,  // writes nArg into entry "Count" of g_strProfile, reads it back
    HOST_PRINT = 3,    // prints nArg on standard output and allocates
    HOST_PAUSE = 4,    // waits up to nArg ms on g_hPause, as a host's sleep that a stop cuts short
};

// The private-profile file of HOST_PROFILE.
extern std::string g_strProfile;

// What the next CNimbo's Nimbo_Init copies.
extern std::string g_strScriptDir;
extern std::string g_strMinGWDir;
// What HOST_PAUSE waits on, and how many pauses have begun.
extern HANDLE g_hPause;
extern std::atomic<int> g_nPauses;
// Nimbo_RegisterNatives sends the table only while this is true.
extern bool g_bSendNatives;

// Every text a script passed to Note, in order, from any thread.
std::vector<std::string> TakeNotes();
// Waits up to dwTimeout ms until Note has received text; false if not.
bool WaitForNote(const std::string& text, DWORD dwTimeout);

// The staged script tool chain, and the directory of the nimbo.h and
// nimbo.def that NimboGen generated for the test scripts.
std::string KitDir();
std::string ScriptFilesDir();

// A script directory with the generated nimbo.h and nimbo.def; sets the
// directories that Nimbo_Init hands out to it and to the kit.
class ScriptDir
{
public:
    ScriptDir();
    std::string str() const { return m_dir.str(); }
    std::string file(const std::string& name) const { return m_dir.file(name); }
    void Write(const std::string& name, const std::string& text) const;
    std::string Read(const std::string& name) const;
    bool Exists(const std::string& name) const;
    std::vector<std::string> Files() const;

private:
    TempDir m_dir;
};

// A copy of the staged kit in a directory of its own (bin/ and include/),
// so that a test may change its settings and its compiler.
class KitCopy
{
public:
    KitCopy();
    std::string Bin() const { return m_dir.file("bin"); }
    std::string str() const { return m_dir.str(); }

private:
    TempDir m_dir;
};

// Writes text as {name}.cpp and compiles it; the result of Compile.
bool BuildScript(CNimbo& nimbo, const ScriptDir& dir, const std::string& name,
                 const std::string& text);

// Waits up to dwTimeout ms for the worker of nimbo's last Run to end; its
// exit code, or STILL_ACTIVE when it did not end.
DWORD WaitForWorker(CNimbo& nimbo, DWORD dwTimeout);

// Starts the command line as a child with this process's standard handles
// and waits up to dwTimeout ms: its exit code, or STILL_ACTIVE when it did
// not end (it is then killed).
DWORD RunChild(const std::string& cmdline, DWORD dwTimeout);
// The same in two steps, for children that run at the same time: a null
// hProcess when it could not be started.
PROCESS_INFORMATION StartChild(const std::string& cmdline);
DWORD WaitForChild(PROCESS_INFORMATION& pi, DWORD dwTimeout);

// This test binary under a path of its own in dir (a hard link, or a copy):
// started from there it is another program, with a running flag of its own.
std::string LinkSelf(const TempDir& dir);

// Whether a file is mapped into this process (a loaded module is).
bool IsMapped(const std::string& path);

#endif
