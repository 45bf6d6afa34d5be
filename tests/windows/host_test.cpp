// NimboTest as a Windows program: its start-up runs the real dialog from
// its template, with its resources, under the Win32 back end of the dialog
// layer. Each test runs the program's own start-up (AfxWinMain) in a
// process of its own.
#include <gtest/gtest.h>

#include <windows.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "AboutDlg.h"
#include "Natives.h"
#include "NimboTestDlg.h"
#include "afxtest.h"
#include "resource.h"
#include "winchild.h"

namespace {

// Runs the program with fnDrive called on the dialog's thread once the main
// dialog is shown, and fnNested for a dialog opened on top of it; the main
// dialog is ended with -2 should fnDrive leave it open. The exit code.
int RunProgram(const std::function<void(CNimboTestDlg&)>& fnDrive,
               const std::function<void(CDialog&)>& fnNested = nullptr)
{
    bool bDriven = false;
    AfxTestSetShowHook([&](CDialog* pDlg) {
        CNimboTestDlg* pMain = dynamic_cast<CNimboTestDlg*>(pDlg);
        if (pMain == nullptr) {
            if (fnNested)
                fnNested(*pDlg);
            else
                pDlg->EndDialog(-3);
            return;
        }
        if (bDriven)
            return;
        bDriven = true;
        fnDrive(*pMain);
        if (pMain->IsWindowVisible())
            pMain->EndDialog(-2);
    });
    const int nExit = AfxWinMain(0, nullptr);
    AfxTestSetShowHook(nullptr);
    return nExit;
}

std::string ClassOf(CWnd* pWnd)
{
    char szClass[64] = "";
    GetClassNameA(pWnd->GetSafeHwnd(), szClass, sizeof szClass);
    return szClass;
}

std::string TextOf(CWnd* pWnd)
{
    std::string str;
    pWnd->GetWindowText(str);
    return str;
}

// The pane's text with its line ends as "\n" (a rich edit gives "\r").
std::string Pane(CNimboTestDlg& dlg)
{
    std::string str = TextOf(dlg.GetDlgItem(IDC_OUTPUT)), out;
    for (size_t i = 0; i < str.size(); ++i) {
        if (str[i] == '\r') {
            out += '\n';
            if (i + 1 < str.size() && str[i + 1] == '\n')
                ++i;
        } else {
            out += str[i];
        }
    }
    return out;
}

bool WaitUntil(const std::function<bool()>& fnDone, DWORD dwMaxMs)
{
    const DWORD dwStart = GetTickCount();
    while (!fnDone()) {
        if (GetTickCount() - dwStart > dwMaxMs)
            return false;
        AfxTestProcessEvents(20);
    }
    return true;
}

}  // namespace

// Every control of template 102, of the class the template names, where the
// dialog's font puts it (within a pixel), with its text and state.
TEST(WindowsNimboTest, TheDialogHasItsControlsWhereTheTemplatePutsThem)
{
    const int nExit = RunProgram([](CNimboTestDlg& dlg) {
        std::string strCaption;
        dlg.GetWindowText(strCaption);
        EXPECT_EQ(strCaption, "Nimbo Test");
        struct Control
        {
            int nID;
            const char* pszClass;
            const char* pszText;
            RECT rcUnits;  // left, top, width, height in dialog units
            bool bEnabled;
        };
        const Control controls[] = {
            {IDCANCEL, "Button", "Exit", {247, 77, 50, 16}, true},
            {IDC_OUTPUT, "RichEdit20A", "", {13, 164, 319, 100}, true},
            {IDC_STOP, "Button", "Stop", {247, 46, 50, 16}, false},
            {IDC_RUN, "Button", "Run", {247, 25, 50, 16}, true},
            {IDC_PICTURE, "Button", "", {7, 7, 189, 139}, true},
            {IDC_COUNTER, "Static", "100", {19, 121, 17, 12}, true},
        };
        for (const Control& c : controls) {
            CWnd* pItem = dlg.GetDlgItem(c.nID);
            ASSERT_NE(pItem, nullptr) << c.nID;
            EXPECT_STREQ(ClassOf(pItem).c_str(), c.pszClass) << c.nID;
            EXPECT_EQ(TextOf(pItem), c.pszText) << c.nID;
            EXPECT_EQ(pItem->IsWindowEnabled() != FALSE, c.bEnabled) << c.nID;
            RECT rcWant = {c.rcUnits.left, c.rcUnits.top, c.rcUnits.left + c.rcUnits.right,
                           c.rcUnits.top + c.rcUnits.bottom};
            dlg.MapDialogRect(&rcWant);
            RECT rc;
            pItem->GetWindowRect(&rc);
            dlg.ScreenToClient(&rc);
            EXPECT_LE(std::abs(rc.left - rcWant.left), 1) << c.nID;
            EXPECT_LE(std::abs(rc.top - rcWant.top), 1) << c.nID;
            EXPECT_LE(std::abs(rc.right - rcWant.right), 1) << c.nID;
            EXPECT_LE(std::abs(rc.bottom - rcWant.bottom), 1) << c.nID;
        }
        // The pictures are the program's bitmap resources.
        for (int nID : {IDC_LOGO, IDC_GAME}) {
            CWnd* pItem = dlg.GetDlgItem(nID);
            ASSERT_NE(pItem, nullptr);
            EXPECT_STREQ(ClassOf(pItem).c_str(), "Static");
            EXPECT_NE(SendMessageA(pItem->GetSafeHwnd(), STM_GETIMAGE, IMAGE_BITMAP, 0), 0) << nID;
        }
        EXPECT_NE(dlg.GetIcon(TRUE), nullptr);
        // The About item is in the system menu.
        HMENU hSysMenu = ::GetSystemMenu(dlg.GetSafeHwnd(), FALSE);
        char szItem[64] = "";
        GetMenuStringA(hSysMenu, IDM_ABOUTBOX, szItem, sizeof szItem, MF_BYCOMMAND);
        EXPECT_STREQ(szItem, "&About NimboTest...");

        const std::string strDir = HostPath(NIMBO_TEST_ARTIFACTS_DIR);
        const char* pszDir = strDir.c_str();
        std::filesystem::create_directories(pszDir);
        SetForegroundWindow(dlg.GetSafeHwnd());
        AfxTestProcessEvents(300);
        EXPECT_TRUE(AfxSaveScreenshot(&dlg, (std::string(pszDir) + "/NimboTest.png").c_str()));
        dlg.EndDialog(IDCANCEL);
    });
    EXPECT_EQ(nExit, 0);
}

TEST(WindowsNimboTest, TheSystemMenuOpensTheAboutBox)
{
    std::string strAbout;
    RunProgram(
        [](CNimboTestDlg& dlg) {
            EXPECT_TRUE(AfxTestContextMenu(&dlg, IDM_ABOUTBOX));
            dlg.EndDialog(IDCANCEL);
        },
        [&strAbout](CDialog& about) {
            about.GetWindowText(strAbout);
            EXPECT_TRUE(AfxTestClick(about.GetDlgItem(IDOK)));
        });
    EXPECT_EQ(strAbout, "About NimboTest");
}

// The natives, called on another thread as a script calls them: the text
// and the counter reach the dialog's controls through its own thread.
TEST(WindowsNimboTest, NativesOnAnotherThreadReachThePaneAndTheCounter)
{
    RunProgram([](CNimboTestDlg& dlg) {
        g_pTestDlg = &dlg;
        std::thread worker([] {
            SetCounter(-1);
            TakeDamage(12);
            TakeDamage(0);
            PrintText("Hello from a script.\n");
            EXPECT_EQ(ReturnZero(5), 0);
            EXPECT_STREQ(ReturnEmptyText(1, 2), "");
        });
        worker.join();
        EXPECT_TRUE(WaitUntil([&dlg] { return Pane(dlg).find("Hello") != std::string::npos; }, 10000));
        EXPECT_EQ(Pane(dlg), "Took 12 damage!\nMiss!\nHello from a script.\n");
        std::string strCounter;
        dlg.GetDlgItem(IDC_COUNTER)->GetWindowText(strCounter);
        EXPECT_EQ(strCounter, "-1");
        g_pTestDlg = nullptr;
        dlg.EndDialog(IDCANCEL);
    });
}

// Stop with nothing running gives Run back; Exit ends the program.
TEST(WindowsNimboTest, StopWithNothingRunningAndExit)
{
    const int nExit = RunProgram([](CNimboTestDlg& dlg) {
        EnableWindow(dlg.GetDlgItem(IDC_STOP)->GetSafeHwnd(), TRUE);
        EnableWindow(dlg.GetDlgItem(IDC_RUN)->GetSafeHwnd(), FALSE);
        EXPECT_TRUE(AfxTestClick(dlg.GetDlgItem(IDC_STOP)));
        EXPECT_TRUE(dlg.GetDlgItem(IDC_RUN)->IsWindowEnabled());
        EXPECT_FALSE(dlg.GetDlgItem(IDC_STOP)->IsWindowEnabled());
        EXPECT_TRUE(AfxTestClick(dlg.GetDlgItem(IDCANCEL)));
    });
    EXPECT_EQ(nExit, 0);
}

// NimboTest's Run with the real kit beside the program (MinGW\bin, staged
// by the build with the tool chain that ./nimbo.sh windows-kit builds):
// test.cpp is compiled, loaded and run, the natives' lines reach the pane,
// Stop ends it, and a second Run finds the module up to date.
TEST(WindowsNimboTest, RunCompilesTheScriptWithTheKit)
{
    char szExe[MAX_PATH] = "";
    GetModuleFileNameA(nullptr, szExe, sizeof szExe);
    const std::filesystem::path dir = std::filesystem::path(szExe).parent_path();
    if (!std::filesystem::exists(dir / "MinGW" / "toolchain" / "bin" / "g++.exe"))
        GTEST_SKIP() << "no Windows tool chain in the kit beside NimboTest: ./nimbo.sh windows-kit builds it";
    ASSERT_TRUE(SetCurrentDirectoryA(dir.string().c_str()));
    for (const char* pszFile : {"test.nmb", "test.ini"})
        std::filesystem::remove(dir / "MyNimboDir" / pszFile);

    bool bDriven = false;
    RunProgram([&bDriven](CNimboTestDlg& dlg) {
        bDriven = true;
        g_pTestDlg = &dlg;
        CWnd* pRun = dlg.GetDlgItem(IDC_RUN);
        CWnd* pStop = dlg.GetDlgItem(IDC_STOP);
        EXPECT_TRUE(AfxTestClick(pRun));
        EXPECT_TRUE(WaitUntil([&dlg] { return Pane(dlg).find("damage!") != std::string::npos; }, 60000))
            << Pane(dlg);
        const std::string strFirst = Pane(dlg);
        // Both steps with the kit's drivers, then the time they took.
        const size_t nCompile = strFirst.find("'test.nmb' isn't up-to-date. Compiling 'test.cpp'.\n[\"MinGW\\bin\\g++.exe\" -c ");
        const size_t nLink = strFirst.find("[\"MinGW\\bin\\dllwrap.exe\" --output-lib=");
        const size_t nTook = strFirst.find("]\nCompilation took ");
        EXPECT_TRUE(nCompile != std::string::npos && nLink > nCompile && nTook != std::string::npos && nTook > nLink)
            << strFirst;
        EXPECT_NE(strFirst.find("Running 'test.nmb'...\nThe hero meets a slime. Fight!\n"), std::string::npos)
            << strFirst;
        const std::string strDir = HostPath(NIMBO_TEST_ARTIFACTS_DIR);
        std::filesystem::create_directories(strDir);
        SetForegroundWindow(dlg.GetSafeHwnd());
        AfxTestProcessEvents(300);
        EXPECT_TRUE(AfxSaveScreenshot(&dlg, (strDir + "/NimboTest-run.png").c_str()));
        EXPECT_TRUE(AfxTestClick(pStop));
        EXPECT_TRUE(WaitUntil([pRun] { return pRun->IsWindowEnabled() != FALSE; }, 10000));

        EXPECT_TRUE(AfxTestClick(pRun));
        EXPECT_TRUE(WaitUntil([&dlg, &strFirst] { return Pane(dlg).size() > strFirst.size() &&
                                                         Pane(dlg).find("is up-to-date.") != std::string::npos; },
                              30000))
            << Pane(dlg);
        EXPECT_TRUE(AfxTestClick(pStop));
        EXPECT_TRUE(WaitUntil([pRun] { return pRun->IsWindowEnabled() != FALSE; }, 10000));
        g_pTestDlg = nullptr;
        dlg.EndDialog(IDCANCEL);
    });
    EXPECT_TRUE(bDriven);
}
