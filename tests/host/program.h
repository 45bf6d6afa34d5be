// program.h: NimboTest as a child process in a program directory of its
// own, for the host tests.
#ifndef NIMBO_TESTS_HOST_PROGRAM_H
#define NIMBO_TESTS_HOST_PROGRAM_H

#include <windows.h>

#include <string>
#include <vector>

#include "child.h"

// A fresh program directory: NimboTest (this test binary, linked or copied
// under that name), MinGW -> the staged kit, MyNimboDir with the generated
// nimbo.h and nimbo.def and the given script as test.cpp.
class CProgramDir
{
public:
    explicit CProgramDir(const std::string& strScript);

    std::string Dir() const { return m_dir.str(); }
    std::string ScriptDir() const { return m_dir.file("MyNimboDir"); }
    std::string ScriptFile(const char* pszName) const;
    // The report a child wrote as <dir>/<report>/<name>; "<none>" when
    // there is none.
    std::string Report(const std::string& strReport, const char* pszName) const;

private:
    TempDir m_dir;
};

// One run of the program: the named child of this binary, started as
// <dir>/NimboTest from <dir> with a report directory name as its argument.
class CProgram
{
public:
    CProgram(const CProgramDir& dir, const char* pszChild, const std::string& strReport,
             const std::vector<std::string>& args = {});
    ~CProgram();
    CProgram(const CProgram&) = delete;
    CProgram& operator=(const CProgram&) = delete;

    bool Started() const { return m_pi.hProcess != nullptr; }
    // Waits at most dwMs for the end; the exit code, or -1 on a time-out
    // (the process is then killed).
    int Wait(DWORD dwMs);

private:
    PROCESS_INFORMATION m_pi{};
};

// Runs the program to its end (at most dwMs); its exit code or -1.
int RunProgram(const CProgramDir& dir, const char* pszChild, const std::string& strReport,
               const std::vector<std::string>& args = {}, DWORD dwMs = 120000);

// The demonstration script, host/test.cpp.
std::string DemoScript();
std::string ReadFile(const std::string& strPath);
void WriteFile(const std::string& strPath, const std::string& strText);

#endif
