/*
 * Sets up a directory that the program can run in, starts the test binary there as a child process
 * and collects what it leaves behind. CProgramDir lays out the files and CProgram owns the child's
 * handles. Results come back as the exit code and as small files in a report directory, so a
 * report is complete only once the child has written it.
 */
#include "program.h"

#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

std::string ReadFile(const std::string& strPath)
{
    std::ifstream in(strPath, std::ios::binary);
    if (!in)
        return "<none>";
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void WriteFile(const std::string& strPath, const std::string& strText)
{
    std::ofstream out(strPath, std::ios::binary | std::ios::trunc);
    out << strText;
}

std::string DemoScript()
{
    return ReadFile(NIMBO_TEST_DEMO_SCRIPT);
}

CProgramDir::CProgramDir(const std::string& strScript)
{
    const fs::path dir = fs::canonical(m_dir.path());
    std::error_code ec;
    // A link keeps the test fast; its own path gives the program its own
    // running flag.
    fs::create_hard_link(SelfPath(), dir / "NimboTest", ec);
    // Hard links cannot cross file systems; the copy then takes over, and throws if it fails too.
    if (ec)
        fs::copy_file(SelfPath(), dir / "NimboTest");
    fs::create_directory_symlink(NIMBO_TEST_KIT_DIR, dir / "MinGW");
    fs::create_directory(dir / "MyNimboDir");
    for (const char* pszName : {"nimbo.h", "nimbo.def"})
        fs::copy_file(fs::path(NIMBO_TEST_DEMO_DIR) / "MyNimboDir" / pszName, dir / "MyNimboDir" / pszName);
    WriteFile((dir / "MyNimboDir" / "test.cpp").string(), strScript);
}

std::string CProgramDir::ScriptFile(const char* pszName) const
{
    // Canonical as in the constructor, because tests compare these paths as text with the command
    // lines the program prints.
    return (fs::canonical(m_dir.path()) / "MyNimboDir" / pszName).string();
}

std::string CProgramDir::Report(const std::string& strReport, const char* pszName) const
{
    return ReadFile((m_dir.path() / strReport / pszName).string());
}

CProgram::CProgram(const CProgramDir& dir, const char* pszChild, const std::string& strReport,
                   const std::vector<std::string>& args)
{
    // strReport stays relative: the child starts in dir.Dir(), so "r" lands where
    // CProgramDir::Report looks for it.
    std::string strCmd = QuoteArgument(dir.Dir() + "/NimboTest") + " --nimbo-child " + pszChild + " " +
                         QuoteArgument(strReport);
    for (const std::string& arg : args)
        strCmd += " " + QuoteArgument(arg);
    STARTUPINFOA si{};
    si.cb = sizeof si;
    // After a failed start the null handles make Wait return -1 and the destructor do nothing.
    if (!CreateProcessA(nullptr, strCmd.data(), nullptr, nullptr, FALSE, 0, nullptr, dir.Dir().c_str(), &si,
                        &m_pi))
        m_pi = PROCESS_INFORMATION{};
}

CProgram::~CProgram()
{
    if (m_pi.hProcess == nullptr)
        return;
    if (WaitForSingleObject(m_pi.hProcess, 0) != WAIT_OBJECT_0) {
        TerminateProcess(m_pi.hProcess, 1);
        // Termination is asynchronous, so wait for the process to be gone before its handles are
        // closed.
        WaitForSingleObject(m_pi.hProcess, 10000);
    }
    CloseHandle(m_pi.hThread);
    CloseHandle(m_pi.hProcess);
}

int CProgram::Wait(DWORD dwMs)
{
    if (m_pi.hProcess == nullptr)
        return -1;
    if (WaitForSingleObject(m_pi.hProcess, dwMs) != WAIT_OBJECT_0) {
        TerminateProcess(m_pi.hProcess, 1);
        WaitForSingleObject(m_pi.hProcess, 10000);
        // The handles stay open here; the destructor closes them.
        return -1;
    }
    DWORD dwCode = 0;
    GetExitCodeProcess(m_pi.hProcess, &dwCode);
    return static_cast<int>(dwCode);
}

int RunProgram(const CProgramDir& dir, const char* pszChild, const std::string& strReport,
               const std::vector<std::string>& args, DWORD dwMs)
{
    CProgram program(dir, pszChild, strReport, args);
    return program.Wait(dwMs);
}
