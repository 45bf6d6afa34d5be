// The engine as a Windows program: modules built for Windows with the tests
// are loaded, run, stopped and released; the script directory and every
// path are Windows paths; the compile step runs stand-in tools that are
// Windows programs, up to its command lines; the key is checked.
#include <gtest/gtest.h>

#include <windows.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include "SourceKey.h"
#include "child.h"
#include "engine_host.h"

namespace {

// A host that keeps what the hooks hear.
class CHookedNimbo : public CNimbo
{
public:
    ~CHookedNimbo() override { Unload(); }
    void OnCompilerStarted(LPCSTR lpszCmdLine) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_strCommands += std::string(lpszCmdLine) + "\n";
    }
    void OnCompilerStdOutWrite(LPCSTR lpszOutput) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_strOut += lpszOutput;
    }
    void OnCompilerStdErrWrite(LPCSTR lpszOutput) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_strErr += lpszOutput;
    }
    void OnScriptFault(DWORD dwCode, LPCSTR lpszWhere) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_dwFaultCode = dwCode;
        m_strFaultWhere = lpszWhere;
        ++m_nFaults;
    }
    std::mutex m_mutex;
    std::string m_strCommands, m_strOut, m_strErr, m_strFaultWhere;
    DWORD m_dwFaultCode = 0;
    int m_nFaults = 0;
};

// Text as written in text mode: "\r\n" read as "\n".
std::string Lf(std::string str)
{
    for (size_t i; (i = str.find("\r\n")) != std::string::npos;)
        str.erase(i, 1);
    return str;
}

std::string Dir(const std::string& strPath)
{
    return strPath.substr(0, strPath.find_last_of('\\'));
}

}  // namespace

// Runs a copy of the program that tries to start the module in argv[1]'s
// script directory: exit 1 when Run was refused, 0 when it ran.
NIMBO_CHILD(engine_run_in_other_copy)
{
    g_strScriptDir = argv[1];
    g_strMinGWDir = StandInDir();
    CNimbo nimbo;
    if (!nimbo.Load("counter"))
        return 10;
    return nimbo.Run(0, 0, THREAD_PRIORITY_NORMAL) ? (nimbo.Stop(5000, true), 0) : 1;
}

TEST(WindowsEngine, TheScriptDirectoryIsTheExecutablesAsWindowsWritesIt)
{
    for (const char* pszConfigured : {"", "MyNimboDir"}) {
        g_strScriptDir = pszConfigured;
        g_strMinGWDir = "MinGW\\bin";
        CNimbo nimbo;
        nimbo.ResolveScriptDir();
        std::string strWant = Dir(SelfPath());
        if (pszConfigured[0] != '\0')
            strWant += std::string("\\") + pszConfigured;
        EXPECT_EQ(nimbo.m_szScriptDir, strWant);
        EXPECT_FALSE(nimbo.ModuleExists("test"));
    }
}

TEST(WindowsEngine, LoadsRunsStopsAndReleasesAModule)
{
    ScriptDir dir;
    dir.AddModule("counter", "counter");
    CHookedNimbo nimbo;
    ASSERT_TRUE(nimbo.Load("counter"));
    EXPECT_EQ(nimbo.nmbSendMessage(4, 21), 42);
    TakeNotes();
    ASSERT_TRUE(nimbo.Run(50, 0, THREAD_PRIORITY_NORMAL));
    EXPECT_TRUE(WaitForNote("running", 10000));
    // One script at a time: in this object, in another, in another copy.
    EXPECT_FALSE(nimbo.Run(0, 0, THREAD_PRIORITY_NORMAL));
    CNimbo other;
    EXPECT_FALSE(other.Run(0, 0, THREAD_PRIORITY_NORMAL));
    EXPECT_EQ(RunChild(ChildCommandLine("engine_run_in_other_copy", {dir.str()}), 30000), 1u);
    EXPECT_TRUE(nimbo.Stop(5000, false));
    EXPECT_TRUE(WaitForNote("stopped", 1000));
    nimbo.Unload();
    EXPECT_EQ(nimbo.m_hModule, nullptr);
    EXPECT_EQ(nimbo.nmbSendMessage(4, 1), -1);
    // Released: Windows deletes no file of a module that is loaded.
    EXPECT_TRUE(DeleteFileA(dir.file("counter.nmb").c_str()));
    EXPECT_EQ(nimbo.m_nFaults, 0);
}

TEST(WindowsEngine, AStubbornScriptEndsByForce)
{
    ScriptDir dir;
    dir.AddModule("stubborn", "stubborn");
    CNimbo nimbo;
    ASSERT_TRUE(nimbo.Load("stubborn"));
    TakeNotes();
    ASSERT_TRUE(nimbo.Run(0, 0, THREAD_PRIORITY_NORMAL));
    ASSERT_TRUE(WaitForNote("running", 10000));
    EXPECT_FALSE(nimbo.Stop(300, false));
    EXPECT_TRUE(nimbo.Stop(300, true));
    EXPECT_TRUE(nimbo.Run(0, 0, THREAD_PRIORITY_NORMAL));  // the flag is free again
    EXPECT_TRUE(nimbo.Stop(300, true));
}

// A module that faults in NM_REGISTER_NATIVES: Load is false, the module is
// released and its file deleted, and the host loads others, also on
// another thread.
TEST(WindowsEngine, AModuleThatFaultsAtLoadIsReleasedAndDeleted)
{
    ScriptDir dir;
    dir.AddModule("faulty_natives", "faulty");
    dir.AddModule("counter", "counter");
    CHookedNimbo nimbo;
    EXPECT_FALSE(nimbo.Load("faulty"));
    EXPECT_EQ(nimbo.m_hModule, nullptr);
    EXPECT_FALSE(dir.Exists("faulty.nmb"));
    EXPECT_EQ(nimbo.m_nFaults, 1);
    EXPECT_EQ(nimbo.m_dwFaultCode, static_cast<DWORD>(EXCEPTION_ACCESS_VIOLATION));
    EXPECT_EQ(nimbo.m_strFaultWhere.rfind("faulty.nmb+0x", 0), 0u) << nimbo.m_strFaultWhere;
    bool bOther = false;
    std::thread([&bOther] {
        CNimbo other;
        bOther = other.Load("counter") && other.nmbSendMessage(4, 2) == 4;
    }).join();
    EXPECT_TRUE(bOther);
}

TEST(WindowsEngine, AScriptsFaultsAtRunTimeEndOnlyTheirCall)
{
    ScriptDir dir;
    dir.AddModule("faulty_run", "faulty");
    CHookedNimbo nimbo;
    ASSERT_TRUE(nimbo.Load("faulty"));
    EXPECT_EQ(nimbo.nmbSendMessage(5, 0), -1);  // an exception out of the module
    EXPECT_EQ(nimbo.m_nFaults, 1);
    EXPECT_EQ(nimbo.m_dwFaultCode, 0xE06D7363u);
    nimbo.Unload();
    ASSERT_TRUE(nimbo.Load("faulty"));
    TakeNotes();
    ASSERT_TRUE(nimbo.Run(0, 0, THREAD_PRIORITY_NORMAL));
    EXPECT_EQ(WaitForWorker(nimbo, 10000), static_cast<DWORD>(EXCEPTION_ACCESS_VIOLATION));
    EXPECT_EQ(nimbo.m_nFaults, 2);
    EXPECT_EQ(nimbo.m_strFaultWhere.rfind("faulty.nmb+0x", 0), 0u) << nimbo.m_strFaultWhere;
    EXPECT_EQ(nimbo.nmbSendMessage(4, 1), -1);  // refused until unloaded
    EXPECT_TRUE(nimbo.Stop(1000, false));
}

TEST(WindowsEngine, AModuleWithoutProcessMessageIsNotLoaded)
{
    ScriptDir dir;
    dir.AddModule("no_export", "plain");
    CNimbo nimbo;
    EXPECT_FALSE(nimbo.Load("plain"));
    EXPECT_EQ(nimbo.m_hModule, nullptr);
    EXPECT_TRUE(dir.Exists("plain.nmb"));
    EXPECT_TRUE(DeleteFileA(dir.file("plain.nmb").c_str()));  // released
}

// The compile step with stand-in tools: the two command lines exactly as
// the engine writes them on Windows, the tools' output through the hooks,
// the key stored, the intermediate files gone; the module then loads and
// is up to date.
TEST(WindowsEngine, CompileRunsTheToolsWithWindowsCommandLines)
{
    ScriptDir dir;
    const std::string strKit = dir.MakeKit();
    dir.Write("test.cpp", "// the source of the test\r\n");
    CHookedNimbo nimbo;
    ASSERT_TRUE(nimbo.Compile("test"));
    const std::string strBase = dir.str() + "\\test";
    const std::string strGxx = "\"" + strKit + "\\g++.exe\" -c -DBUILD_DLL -o \"" + strBase + ".o\" \"" + strBase + ".cpp\"";
    const std::string strDllwrap = "\"" + strKit + "\\dllwrap.exe\" --output-lib=\"" + strBase + ".a\" --dllname=\"" +
                                   strBase + ".nmb\" --driver-name=g++ --def=\"" + dir.str() + "\\nimbo.def\" \"" +
                                   strBase + ".o\"";
    EXPECT_EQ(nimbo.m_strCommands, strGxx + "\n" + strDllwrap + "\n");
    std::ifstream gxx(strKit + "\\g++.cmdline"), dllwrap(strKit + "\\dllwrap.cmdline");
    std::string strLine;
    // The engine also asks the compiler who it is (--version, -dumpmachine,
    // -print-prog-name=cc1plus); the compile step's line is among them.
    bool bCompileLine = false;
    while (!bCompileLine && std::getline(gxx, strLine))
        bCompileLine = strLine.find(" -c ") != std::string::npos;
    ASSERT_TRUE(bCompileLine);
    EXPECT_EQ(strLine, strGxx);
    ASSERT_TRUE(std::getline(dllwrap, strLine));
    EXPECT_EQ(strLine, strDllwrap);
    EXPECT_EQ(Lf(nimbo.m_strOut), "g++ done\ndllwrap done\n");
    EXPECT_EQ(nimbo.m_strErr, "");
    EXPECT_FALSE(dir.Exists("test.o"));
    EXPECT_FALSE(dir.Exists("test.a"));
    char szKey[64] = "";
    ASSERT_TRUE(ComputeSourceKey(dir.file("test.cpp").c_str(), szKey));
    char szStored[256] = "";
    GetPrivateProfileStringA("Nimbo", "Key", "", szStored, sizeof szStored, dir.file("test.ini").c_str());
    EXPECT_STREQ(szStored, szKey);
    EXPECT_TRUE(nimbo.IsUpToDate("test"));
    dir.Write("test.cpp", "// the source of the test, changed\r\n");
    EXPECT_FALSE(nimbo.IsUpToDate("test"));
    dir.Write("test.cpp", "// the source of the test\r\n");
    EXPECT_TRUE(nimbo.IsUpToDate("test"));
    EXPECT_TRUE(nimbo.Load("test"));
    EXPECT_EQ(nimbo.nmbSendMessage(4, 3), 6);
}

// A tool that fails (its error text, exit code 1) fails the step; the
// module and the key file that were there stay as they were.
TEST(WindowsEngine, AToolsErrorTextFailsTheCompile)
{
    ScriptDir dir;
    const std::string strKit = dir.MakeKit();
    dir.Write("test.cpp", "// a source\r\n");
    dir.AddModule("counter", "test");
    dir.Write("test.ini", "[Nimbo]\r\nKey=old\r\n");
    {
        std::ofstream(strKit + "\\fail") << "1";
    }
    CHookedNimbo nimbo;
    EXPECT_FALSE(nimbo.Compile("test"));
    EXPECT_EQ(Lf(nimbo.m_strErr), "g++: error: the stand-in was told to fail\n");
    EXPECT_EQ(nimbo.m_strCommands.find("dllwrap"), std::string::npos);  // step 2 never started
    EXPECT_TRUE(dir.Exists("test.nmb"));
    EXPECT_EQ(dir.Read("test.ini"), "[Nimbo]\r\nKey=old\r\n");
}

// A host built with MinGW against the staged SDK alone loads, runs, stops
// and unloads a script module.
TEST(WindowsEngine, AHostBuiltAgainstTheSdkRunsAScript)
{
    ScriptDir dir;
    dir.AddModule("counter", "counter");
    EXPECT_EQ(RunChild("\"" + HostPath(NIMBO_TEST_SDK_HOST) + "\" \"" + dir.str() + "\" counter", 60000), 0u);
}
