// engine_host.h: the host side of the Windows engine tests: the natives of
// tests/common/nimbo.natives.h, the directories Nimbo_Init hands out, and
// script directories holding the modules built with the tests.
#ifndef NIMBO_TESTS_WINDOWS_ENGINE_HOST_H
#define NIMBO_TESTS_WINDOWS_ENGINE_HOST_H

#include <Nimbo.h>

#include <string>
#include <vector>

#include "child.h"
#include "winchild.h"

typedef void(__stdcall* lpfnNote)(const char* text);
typedef int(__stdcall* lpfnTwice)(int n);
typedef int(__stdcall* lpfnHost)(int nWhat, int nArg);

typedef struct
{
    lpfnNote fnNote;
    lpfnTwice fnTwice;
    lpfnHost fnHost;
} NATIVES;

// What the next CNimbo's Nimbo_Init copies.
extern std::string g_strScriptDir;
extern std::string g_strMinGWDir;

// Every text a script passed to Note, in order, from any thread.
std::vector<std::string> TakeNotes();
// Waits up to dwTimeout ms until Note has received the text.
bool WaitForNote(const std::string& strText, DWORD dwTimeout);

// A temporary script directory holding copies of the test modules and the
// scripts' nimbo.h and nimbo.def; Nimbo_Init hands it out.
class ScriptDir
{
public:
    ScriptDir();
    std::string str() const { return m_dir.str(); }
    std::string file(const std::string& name) const { return m_dir.file(name); }
    // The test module <module>.nmb as <name>.nmb.
    void AddModule(const std::string& strModule, const std::string& strName) const;
    void Write(const std::string& name, const std::string& text) const;
    std::string Read(const std::string& name) const;
    bool Exists(const std::string& name) const;
    // A tool chain directory of its own below this one, with the stand-in
    // tools as g++.exe and dllwrap.exe (whose link step writes a copy of the
    // counter module); Nimbo_Init hands it out. Its path.
    std::string MakeKit() const;

private:
    TempDir m_dir;
};

// The directory of the test modules and of the stand-in tool.
std::string ModulesDir();
std::string StandInDir();

// Waits up to dwTimeout ms for the object's worker; its exit code, or
// STILL_ACTIVE.
DWORD WaitForWorker(CNimbo& nimbo, DWORD dwTimeout);

#endif
