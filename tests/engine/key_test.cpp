// The key stored beside a module describes exactly the bytes it was built
// from: a source edited during a compile, a host killed at any moment of a
// compile, and what an interrupted compile leaves behind.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "hostchild.h"
#include "natives.h"
#include "scripts.h"

namespace fs = std::filesystem;

namespace {

using Names = std::vector<std::string>;

// The version of the script's module, -1 when it does not load.
int LoadedVersion(const std::string& name)
{
    CNimbo nimbo;
    const int nVersion = nimbo.Load(name.c_str()) ? nimbo.nmbSendMessage(100, 0) : -1;
    nimbo.Unload();
    return nVersion;
}

// Saves a new version of the source when a chosen step starts, as an
// author would while the compile runs (written aside and renamed, as
// editors save, so that the tools read one version or the other whole);
// all it hears of the tools is kept.
class CEditingHost : public CNimbo
{
public:
    CEditingHost(const ScriptDir& dir, int nEditAtStep) : m_dir(dir), m_nEditAtStep(nEditAtStep) {}
    void OnCompilerStarted(LPCSTR) override
    {
        if (++m_nStep == m_nEditAtStep) {
            m_dir.Write("s.cpp.saved", VersionScript(3));
            fs::rename(m_dir.file("s.cpp.saved"), m_dir.file("s.cpp"));
        }
    }
    void OnCompilerStdOutWrite(LPCSTR lpszOutput) override { m_strText += lpszOutput; }
    void OnCompilerStdErrWrite(LPCSTR lpszOutput) override { m_strText += lpszOutput; }
    const ScriptDir& m_dir;
    const int m_nEditAtStep;
    int m_nStep = 0;
    std::string m_strText;
};

// Whichever version the tools read, the module is not up to date with the
// source as it is now: no new key is published, the new module stays (the
// old key file does not describe it), the host hears nothing more than
// usual; the next compile stores the key of version 3.
TEST(Key, SourceEditedDuringTheCompileLeavesTheModuleNotUpToDate)
{
    for (int nStep : {1, 2}) {
        SCOPED_TRACE("edit when step " + std::to_string(nStep) + " starts");
        ScriptDir dir;
        {
            CNimbo nimbo;
            ASSERT_TRUE(BuildScript(nimbo, dir, "s", VersionScript(1)));
        }
        CEditingHost host(dir, nStep);
        EXPECT_TRUE(BuildScript(host, dir, "s", VersionScript(2)));
        EXPECT_EQ(host.m_strText, "");
        EXPECT_EQ(dir.Files(), (Names{"nimbo.def", "nimbo.h", "s.cpp", "s.ini", "s.lck", "s.nmb"}));
        EXPECT_FALSE(host.IsUpToDate("s"));
        const int nVersion = LoadedVersion("s");
        EXPECT_TRUE(nVersion == 2 || nVersion == 3) << nVersion;

        ASSERT_TRUE(host.Compile("s"));
        EXPECT_TRUE(host.IsUpToDate("s"));
        EXPECT_EQ(LoadedVersion("s"), 3);
    }
}

// What an interrupted compile left in the script directory goes with the
// next compile of the script; look-alike files of other scripts stay.
TEST(Key, LeftOversOfAnInterruptedCompileGo)
{
    ScriptDir dir;
    const Names leftOvers = {"s.o", "s.a", "s.nmb.nimbo-4242.tmp", "s.a.nimbo-17.tmp", "s.ini.4242.3.tmp",
                             "s.ini.4242.new.tmp", "s.ini.4242.new.tmp.4242.1.tmp"};
    const Names others = {"s.x.nmb.nimbo-1.tmp", "s.nmb.nimbo-12x.tmp", "s.ini.1.tmp", "sx.nmb.nimbo-1.tmp",
                          "t.nmb.nimbo-1.tmp", "s.nmb.nimbo-.tmp", "s.x.nmb.1.old.tmp", "s.ini.1.new.tmp.1.tmp",
                          "s.nmb..old.tmp"};
    for (const std::string& name : leftOvers)
        dir.Write(name, "old");
    for (const std::string& name : others)
        dir.Write(name, "other");
    CNimbo nimbo;
    ASSERT_TRUE(BuildScript(nimbo, dir, "s", VersionScript(1)));
    Names expected = {"nimbo.def", "nimbo.h", "s.cpp", "s.ini", "s.lck", "s.nmb"};
    expected.insert(expected.end(), others.begin(), others.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(dir.Files(), expected);
    for (const std::string& name : others)
        EXPECT_EQ(dir.Read(name), "other");
}

// A host is killed at a moment of its compile of version 2, then the author
// puts version 1 back: whatever the moment, the module is up to date only
// if it is version 1's; the next compile then leaves only the module, its
// key and the lock file, and no tool of the killed host runs.
TEST(Key, HostKilledDuringACompileNeverLeavesAMismatchedKey)
{
    ScriptDir dir;
    // How long the end of a compile takes after the link, to spread the
    // kills over it.
    DWORD dwTail = 0;
    {
        CNimbo nimbo;
        ASSERT_TRUE(BuildScript(nimbo, dir, "s", VersionScript(1)));
        dir.Write("s.cpp", VersionScript(2));
        CHostChild host;
        ASSERT_TRUE(host.Start(dir.str(), "s", 1));
        ASSERT_TRUE(host.WaitForLine("ended 2", 120000)) << host.Output();
        const DWORD dwLinked = GetTickCount();
        ASSERT_TRUE(host.WaitForLine("compiled 1", 120000)) << host.Output();
        dwTail = GetTickCount() - dwLinked;
        EXPECT_EQ(host.Wait(30000), 0u) << host.Output();
    }
    struct MOMENT
    {
        const char* pszEvent;  // the line after which the host is killed
        DWORD dwPercent;       // of the tail, after that line
    } moments[] = {
        {"started 1", 0}, {"ended 1", 0},  {"started 2", 0}, {"ended 2", 0},   {"ended 2", 50},
        {"ended 2", 90},  {"ended 2", 97}, {"ended 2", 100}, {"ended 2", 103}, {"compiled", 0},
    };
    CNimbo nimbo;
    for (const MOMENT& m : moments) {
        SCOPED_TRACE(std::string("killed at ") + m.pszEvent + " + " + std::to_string(m.dwPercent) + "%");
        // Version 1 is compiled and up to date here.
        dir.Write("s.cpp", VersionScript(2));
        {
            CHostChild host;
            ASSERT_TRUE(host.Start(dir.str(), "s", 1));
            ASSERT_TRUE(host.WaitForLine(m.pszEvent, 120000)) << host.Output();
            Sleep(dwTail * m.dwPercent / 100);
            host.Kill();
            host.Wait(30000);
        }
        EXPECT_TRUE(NoProcessMentions(dir.str(), 30000));
        dir.Write("s.cpp", VersionScript(1));
        if (nimbo.IsUpToDate("s")) {
            ASSERT_TRUE(nimbo.Load("s"));
            EXPECT_EQ(nimbo.nmbSendMessage(100, 0), 1);
            nimbo.Unload();
        }

        ASSERT_TRUE(nimbo.Compile("s"));
        EXPECT_EQ(dir.Files(), (Names{"nimbo.def", "nimbo.h", "s.cpp", "s.ini", "s.lck", "s.nmb"}));
        ASSERT_TRUE(nimbo.Load("s"));
        EXPECT_EQ(nimbo.nmbSendMessage(100, 0), 1);
        nimbo.Unload();
    }
}

}  // namespace
