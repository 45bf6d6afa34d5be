// NimboTest end to end: its start-up, its dialog, the real engine compiling
// and running real scripts with the staged kit, its natives and buttons.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "Natives.h"
#include "KeyInputs.h"
#include "SourceKey.h"
#include "driver.h"
#include "program.h"

namespace {

// Runs through every native, then returns by itself.
const char kNativesScript[] = R"(#include "nimbo.h"

DECLARE_NATIVE_FUNCTIONS

BEGIN_MESSAGE_MAP
ON_MESSAGE_INLINE(NM_RUN)
    TakeDamage(0);
    TakeDamage(-5);
    TakeDamage(12);
    SetCounter(-1);
    {
        char szLine[64];
        sprintf(szLine, "zero=%d empty=[%s]\n", ReturnZero(77), ReturnEmptyText(1, 2));
        PrintText(szLine);
    }
    PrintText("no line end,");
    PrintText(" continued\n");
    PrintText("end\n");
    return 0;
END_MESSAGE_MAP
)";

// Never looks at ABORTED: the counter goes on until the thread is ended.
const char kStubbornScript[] = R"(#include "nimbo.h"

DECLARE_NATIVE_FUNCTIONS

BEGIN_MESSAGE_MAP
ON_MESSAGE_INLINE(NM_RUN)
    for (int i = 1;; ++i) {
        SetCounter(i);
        Sleep(50);
    }
END_MESSAGE_MAP
)";

// Fights one round, then stumbles into a null pointer.
const char kFaultingScript[] = R"(#include "nimbo.h"

DECLARE_NATIVE_FUNCTIONS

static int* volatile g_pNowhere = 0;

static __attribute__((noinline)) void Stumble()
{
    *g_pNowhere = 1;
}

BEGIN_MESSAGE_MAP
ON_MESSAGE_INLINE(NM_RUN)
    PrintText("The hero meets a slime. Fight!\n");
    TakeDamage(12);
    SetCounter(88);
    Stumble();
    PrintText("never\n");
END_MESSAGE_MAP
)";

const char kBrokenScript[] = R"(#include "nimbo.h"

DECLARE_NATIVE_FUNCTIONS

int Broken( { return 0 }
)";

// Compiles cleanly, but does not link: a name that nothing defines.
const char kUnlinkableScript[] = R"(#include "nimbo.h"

DECLARE_NATIVE_FUNCTIONS

int NotDefinedAnywhere();

BEGIN_MESSAGE_MAP
ON_MESSAGE_INLINE(NM_RUN)
    return NotDefinedAnywhere();
END_MESSAGE_MAP
)";

const char kUpToDate[] = "'test.nmb' is up-to-date.\n";
const char kNotUpToDate[] = "'test.nmb' isn't up-to-date. Compiling 'test.cpp'.\n";
const char kRunning[] = "Running 'test.nmb'...\n";

// What the demonstration script shows of a fight.
int Blows(const std::string& strPane)
{
    return Count(strPane, " damage!\n") + Count(strPane, "Miss!\n");
}

bool StartsWith(const std::string& str, const std::string& strPrefix)
{
    return str.compare(0, strPrefix.size(), strPrefix) == 0;
}

// The bracketed command lines the engine starts for "test": the compiler's
// and the linker's.
std::string CompilerLine(const CProgramDir& dir)
{
    const std::string base = dir.ScriptFile("test");
    return "[\"MinGW/bin/g++\" -c -DBUILD_DLL -o \"" + base + ".o\" \"" + base + ".cpp\"]\n";
}

std::string LinkerLine(const CProgramDir& dir)
{
    const std::string base = dir.ScriptFile("test");
    return "[\"MinGW/bin/dllwrap\" --output-lib=\"" + base + ".a\" --dllname=\"" + base +
           ".nmb\" --driver-name=g++ --def=\"" + dir.ScriptFile("nimbo.def") + "\" \"" + base + ".o\"]\n";
}

std::string CommandLines(const CProgramDir& dir)
{
    return CompilerLine(dir) + LinkerLine(dir);
}

// A module file that is no library, with the key of the source beside it:
// up to date, and it cannot be loaded.
void PlantUnloadableModule(const CProgramDir& dir)
{
    WriteFile(dir.ScriptFile("test.nmb"), "this is no module\n");
    char szKey[64] = "";
    ASSERT_TRUE(ComputeSourceKey(dir.ScriptFile("test.cpp").c_str(), szKey));
    ASSERT_TRUE(WritePrivateProfileStringA("Nimbo", "Key", szKey, dir.ScriptFile("test.ini").c_str()));
    // The other inputs as a build of the script records them (it reads no
    // header of its own).
    INPUTS inputs;
    ASSERT_TRUE(ComputeInputs((dir.Dir() + "/MinGW/bin").c_str(), dir.ScriptDir().c_str(), {}, inputs));
    inputs.emplace_back("Module", FileDigest(dir.ScriptFile("test.nmb").c_str()));
    ASSERT_TRUE(WriteInputs(dir.ScriptFile("test.ini").c_str(), inputs));
}

} // namespace

// ---------------------------------------------------------------------------
// The children: one program start each, driving the dialog as a person
// would. argv[1] is the report directory.

// Run, watch the script fight, Stop, Exit. argv[2]: where to save a
// screenshot, or "-".
NIMBO_CHILD(run_and_stop)
{
    const std::string strShot = argc > 2 ? argv[2] : "-";
    return RunProgramDriven(argv[1], [&](CNimboTestDlg& dlg) {
        Report("start_buttons", Buttons(dlg));
        Click(dlg, IDC_RUN);
        // The pane as the handler left it: its own lines and the tools'
        // output in between, none of the script's text yet.
        Report("after_run", Pane(dlg));
        Report("after_run_buttons", Buttons(dlg));
        WaitUntil([&] { return Blows(Pane(dlg)) >= 4 && Counter(dlg) != "100"; }, 30000);
        Report("fight", Pane(dlg));
        Report("counter", Counter(dlg));
        if (strShot != "-")
            Report("screenshot", AfxSaveScreenshot(&dlg, strShot.c_str()) ? "saved" : "failed");
        Click(dlg, IDC_STOP);
        Report("after_stop_buttons", Buttons(dlg));
        WaitUntil([&] { return Pane(dlg).find("Script stopped.\n") != std::string::npos; }, 5000);
        Report("final", Pane(dlg));
        Click(dlg, IDCANCEL);
    });
}

// Natives called with no script started, on the dialog's thread and on
// another, then the constant ones.
NIMBO_CHILD(natives_before_load)
{
    return RunProgramDriven(argv[1], [&](CNimboTestDlg& dlg) {
        auto callAll = [] {
            SetCounter(5);
            TakeDamage(3);
            TakeDamage(0);
            PrintText("text\n");
        };
        callAll();
        std::thread worker(callAll);
        worker.join();
        AfxTestProcessEvents(200);
        Report("pane", Pane(dlg));
        Report("counter", Counter(dlg));
        const char* pszFirst = ReturnEmptyText(1, 2);
        const char* pszSecond = ReturnEmptyText(3, 4);
        Report("constants", "zero=" + std::to_string(ReturnZero(42)) + " empty=[" + pszFirst + "]" +
                                (pszFirst == pszSecond ? " same" : " different"));
        Click(dlg, IDCANCEL);
    });
}

// Run a script that returns by itself; then Stop.
NIMBO_CHILD(script_returns)
{
    return RunProgramDriven(argv[1], [&](CNimboTestDlg& dlg) {
        Click(dlg, IDC_RUN);
        WaitUntil([&] { return Pane(dlg).find("end\n") != std::string::npos; }, 30000);
        AfxTestProcessEvents(200);
        Report("pane", Pane(dlg));
        Report("counter", Counter(dlg));
        Report("returned_buttons", Buttons(dlg));
        Click(dlg, IDC_STOP);
        Report("stopped_buttons", Buttons(dlg));
        Click(dlg, IDCANCEL);
    });
}

// Run a script that ignores ABORTED, Stop it, then Exit while it runs.
NIMBO_CHILD(stop_stubborn)
{
    return RunProgramDriven(argv[1], [&](CNimboTestDlg& dlg) {
        Click(dlg, IDC_RUN);
        WaitUntil([&] { return Counter(dlg) != "100"; }, 30000);
        Report("running_buttons", Buttons(dlg));
        const std::string strPane = Pane(dlg);
        const DWORD dwStart = GetTickCount();
        Click(dlg, IDC_STOP);
        Report("stop_ms", std::to_string(GetTickCount() - dwStart));
        Report("stopped_buttons", Buttons(dlg));
        Report("stop_printed", Pane(dlg) == strPane ? "nothing" : Pane(dlg));
        AfxTestProcessEvents(50);
        const std::string strCounter = Counter(dlg);
        const bool bGoesOn = WaitUntil([&] { return Counter(dlg) != strCounter; }, 5000);
        Report("goes_on", bGoesOn ? "yes" : "no");
        Report("closing", std::to_string(GetTickCount()));
        Click(dlg, IDCANCEL);
    });
}

// Run the demonstration, then Exit while it runs.
NIMBO_CHILD(close_running)
{
    return RunProgramDriven(argv[1], [&](CNimboTestDlg& dlg) {
        Click(dlg, IDC_RUN);
        WaitUntil([&] { return Blows(Pane(dlg)) >= 2; }, 30000);
        Report("blows", std::to_string(Blows(Pane(dlg))));
        Click(dlg, IDCANCEL);
    });
}

// Run until the script faults, a screenshot (argv[2]), Run again until it
// faults again; then Exit.
NIMBO_CHILD(run_into_fault)
{
    return RunProgramDriven(argv[1], [&](CNimboTestDlg& dlg) {
        Click(dlg, IDC_RUN);
        WaitUntil([&] { return Count(Pane(dlg), "Script fault") == 1 && Buttons(dlg) == "Run=1 Stop=0 Exit=1"; },
                  30000);
        Report("first", Pane(dlg));
        Report("first_buttons", Buttons(dlg));
        Report("screenshot", AfxSaveScreenshot(&dlg, argv[2]) ? "saved" : "failed");
        Click(dlg, IDC_RUN);
        WaitUntil([&] { return Count(Pane(dlg), "Script fault") == 2 && Buttons(dlg) == "Run=1 Stop=0 Exit=1"; },
                  30000);
        Report("second", Pane(dlg));
        Report("second_buttons", Buttons(dlg));
        Click(dlg, IDCANCEL);
    });
}

// One press of Run; then Exit.
NIMBO_CHILD(run_once)
{
    return RunProgramDriven(argv[1], [&](CNimboTestDlg& dlg) {
        Click(dlg, IDC_RUN);
        Report("after_run", Pane(dlg));
        Report("buttons", Buttons(dlg));
        AfxTestProcessEvents(500);
        Report("final", Pane(dlg));
        Click(dlg, IDCANCEL);
    });
}

// The user clicks Exit and Stop while they are greyed: during the compile,
// which waits for the compiler to read MyNimboDir/slow.h, a pipe that this
// child opens only then. The clicks are handled after OnRun has enabled
// both buttons again, and must do nothing.
NIMBO_CHILD(greyed_clicks)
{
    return RunProgramDriven(argv[1], [&](CNimboTestDlg& dlg) {
        CWnd* pExit = dlg.GetDlgItem(IDCANCEL);
        CWnd* pStop = dlg.GetDlgItem(IDC_STOP);
        std::thread user([&] {
            int fd = -1;
            // Until the compiler opens the pipe for reading (ENXIO before).
            for (DWORD dwStart = GetTickCount(); fd < 0 && GetTickCount() - dwStart < 60000; Sleep(10))
                fd = open("MyNimboDir/slow.h", O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            Report("compiling_buttons_clicked", fd >= 0 ? "yes" : "no");
            AfxTestQueueClick(pExit);
            AfxTestQueueClick(pStop);
            if (fd >= 0) {
                const char szText[] = "// read while the dialog waited\n";
                (void)!write(fd, szText, sizeof szText - 1);
                close(fd);
            }
        });
        AfxTestQueueClick(dlg.GetDlgItem(IDC_RUN)); // Run, as the user clicks it
        const bool bRan = WaitUntil([&] { return Pane(dlg).find(kRunning) != std::string::npos; }, 90000);
        user.join();
        AfxTestProcessEvents(200); // everything the user clicked is handled now
        Report("ran", bRan ? "yes" : "no");
        Report("after_buttons", Buttons(dlg));
        WaitUntil([&] { return Blows(Pane(dlg)) >= 2; }, 30000);
        Report("pane", Pane(dlg));
        Click(dlg, IDC_STOP);
        Report("stopped_buttons", Buttons(dlg));
        Click(dlg, IDCANCEL);
    });
}

// Run, and keep the script running until <dir>/release exists.
NIMBO_CHILD(hold)
{
    return RunProgramDriven(argv[1], [&](CNimboTestDlg& dlg) {
        Click(dlg, IDC_RUN);
        Report("after_run", Pane(dlg));
        Report("ready", "yes");
        WaitUntil([] { return std::filesystem::exists("release"); }, 60000);
        Report("before_stop", Pane(dlg));
        Click(dlg, IDC_STOP);
        Report("stopped_buttons", Buttons(dlg));
        Click(dlg, IDCANCEL);
    });
}

// The dialog alone, ended by a key: argv[2] "enter" (after output, with the
// pane focused) or "escape". Reports the modal result.
NIMBO_CHILD(key)
{
    const std::string strKey = argv[2];
    char szArg0[] = "NimboTest";
    char* args[] = {szArg0, nullptr};
    AfxWinInit(1, args);
    std::string strResult;
    {
        CNimboTestDlg dlg;
        std::string strFocus = "-";
        AfxTestSetShowHook([&](CDialog*) {
            if (strKey == "enter") {
                Click(dlg, IDC_RUN);
                strFocus = CWnd::GetFocus() == dlg.GetDlgItem(IDC_OUTPUT) ? "pane" : "elsewhere";
                AfxTestKey(&dlg, VK_RETURN);
            } else {
                AfxTestKey(&dlg, VK_ESCAPE);
            }
            AfxTestProcessEvents(50);
            if (dlg.IsWindowVisible())
                dlg.EndDialog(-2);
        });
        strResult = std::to_string(dlg.DoModal()) + " focus=" + strFocus;
        AfxTestSetShowHook(nullptr);
    }
    AfxWinTerm();
    std::filesystem::create_directories(argv[1]);
    WriteFile(std::string(argv[1]) + "/result", strResult);
    return 0;
}

// The dialog as its template and start-up make it, and the About box.
NIMBO_CHILD(layout)
{
    return RunProgramDriven(
        argv[1],
        [&](CNimboTestDlg& dlg) {
            std::string strOut;
            CString strCaption;
            dlg.GetWindowText(strCaption);
            strOut += "caption=" + strCaption.str() + "\n";
            strOut += std::string("icon=") + (dlg.GetIcon(TRUE) && dlg.GetIcon(FALSE) ? "set" : "none") + "\n";
            // Control id, its text, whether enabled, and its place in
            // pixels against the template's dialog units.
            struct ITEM
            {
                int nID;
                RECT rcUnits;
            };
            const ITEM items[] = {
                {IDCANCEL, {247, 77, 50, 16}},    {IDC_LOGO, {202, 18, 137, 53}},
                {IDC_OUTPUT, {13, 164, 319, 100}}, {IDC_STOP, {247, 46, 50, 16}},
                {IDC_RUN, {247, 25, 50, 16}},     {IDC_PICTURE, {7, 7, 189, 139}},
                {IDC_GAME, {15, 17, 173, 121}},   {IDC_COUNTER, {19, 121, 17, 12}},
            };
            for (const ITEM& item : items) {
                CWnd* pItem = dlg.GetDlgItem(item.nID);
                RECT rcWant = {item.rcUnits.left, item.rcUnits.top, item.rcUnits.left + item.rcUnits.right,
                               item.rcUnits.top + item.rcUnits.bottom};
                dlg.MapDialogRect(&rcWant);
                RECT rc;
                pItem->GetWindowRect(&rc);
                dlg.ScreenToClient(&rc);
                CString strText;
                pItem->GetWindowText(strText);
                strOut += std::to_string(item.nID) + " [" + strText.str() + "] " +
                          (pItem->IsWindowEnabled() ? "on" : "off") + " at " +
                          (rc.left == rcWant.left && rc.top == rcWant.top ? "=" : "!=") + " size " +
                          std::to_string(rc.right - rc.left) + "x" + std::to_string(rc.bottom - rc.top) +
                          " units " + std::to_string(rcWant.right - rcWant.left) + "x" +
                          std::to_string(rcWant.bottom - rcWant.top) + "\n";
            }
            // The counter lies over the lower-left corner of the scene.
            RECT rcGame, rcCounter;
            dlg.GetDlgItem(IDC_GAME)->GetWindowRect(&rcGame);
            dlg.GetDlgItem(IDC_COUNTER)->GetWindowRect(&rcCounter);
            const bool bOver = rcCounter.left >= rcGame.left && rcCounter.bottom <= rcGame.bottom &&
                               rcCounter.left - rcGame.left < 16 && rcGame.bottom - rcCounter.bottom < 16;
            strOut += std::string("counter ") + (bOver ? "over" : "not over") + " the lower-left corner\n";
            CMenu* pMenu = dlg.GetSystemMenu(FALSE);
            const UINT n = pMenu ? pMenu->GetMenuItemCount() : 0;
            strOut += "menu: " + std::to_string(n) + " items, last " +
                      (n ? std::to_string(pMenu->GetMenuItemID(static_cast<int>(n) - 1)) + " [" +
                               pMenu->Items().back().strText + "]"
                         : std::string("-")) +
                      "\n";
            Report("layout", strOut);
            Report("about_chosen", AfxTestContextMenu(&dlg, IDM_ABOUTBOX) ? "yes" : "no");
        },
        [](CDialog& about) {
            CString strCaption, strOK;
            about.GetWindowText(strCaption);
            about.GetDlgItemText(IDOK, strOK);
            Report("about", strCaption.str() + " / " + strOK.str());
            AfxTestKey(&about, VK_RETURN); // its OK button is the default one
        });
}

// ---------------------------------------------------------------------------

TEST(NimboTest, FreshScriptDirectoryCompilesRunsAndStops)
{
    CProgramDir dir(DemoScript());
    std::filesystem::create_directories(NIMBO_TEST_ARTIFACTS_DIR);
    const std::string strShot = std::string(NIMBO_TEST_ARTIFACTS_DIR) + "/NimboTest.png";
    std::filesystem::remove(strShot);
    ASSERT_EQ(0, RunProgram(dir, "run_and_stop", "r", {strShot}));

    EXPECT_EQ("Run=1 Stop=0 Exit=1", dir.Report("r", "start_buttons"));
    const std::string strAfterRun = dir.Report("r", "after_run");
    const std::string strHead = kNotUpToDate + CommandLines(dir) + "Compilation took ";
    ASSERT_TRUE(StartsWith(strAfterRun, strHead)) << strAfterRun;
    // "N msecs.\n" with N a decimal number, then the run.
    const size_t nDigits = strAfterRun.find_first_not_of("0123456789", strHead.size());
    ASSERT_NE(std::string::npos, nDigits);
    EXPECT_GT(nDigits, strHead.size());
    EXPECT_EQ(std::string(" msecs.\n") + kRunning, strAfterRun.substr(nDigits)) << strAfterRun;
    EXPECT_EQ("Run=0 Stop=1 Exit=1", dir.Report("r", "after_run_buttons"));

    // The demonstration fights visibly, and Stop ends it.
    const std::string strFight = dir.Report("r", "fight");
    EXPECT_GE(Blows(strFight), 4) << strFight;
    EXPECT_NE("100", dir.Report("r", "counter"));
    EXPECT_EQ("Run=1 Stop=0 Exit=1", dir.Report("r", "after_stop_buttons"));
    const std::string strFinal = dir.Report("r", "final");
    EXPECT_TRUE(StartsWith(strFinal, strAfterRun));
    EXPECT_NE(std::string::npos, strFinal.find("The hero rests. Script stopped.\n")) << strFinal;
    EXPECT_EQ("saved", dir.Report("r", "screenshot"));
    EXPECT_TRUE(std::filesystem::exists(strShot));
    EXPECT_EQ("driven", dir.Report("r", "ended"));

    EXPECT_TRUE(std::filesystem::exists(dir.ScriptFile("test.nmb")));
    EXPECT_TRUE(std::filesystem::exists(dir.ScriptFile("test.ini")));
    EXPECT_FALSE(std::filesystem::exists(dir.ScriptFile("test.o")));
}

// Exit and Stop clicked while OnRun holds them greyed do nothing when
// they are handled after it: the program goes on, and the fresh script
// runs until Stop is clicked once it is enabled.
TEST(NimboTest, ClicksOnGreyedButtonsDuringACompileDoNothing)
{
    std::string strScript = DemoScript();
    strScript.insert(0, "#include \"slow.h\"\n");
    CProgramDir dir(strScript);
    ASSERT_EQ(0, mkfifo(dir.ScriptFile("slow.h").c_str(), 0600));
    ASSERT_EQ(0, RunProgram(dir, "greyed_clicks", "r"));
    EXPECT_EQ("yes", dir.Report("r", "compiling_buttons_clicked"));
    EXPECT_EQ("yes", dir.Report("r", "ran"));
    EXPECT_EQ("Run=0 Stop=1 Exit=1", dir.Report("r", "after_buttons"));
    const std::string strPane = dir.Report("r", "pane");
    EXPECT_GE(Blows(strPane), 2) << strPane;
    EXPECT_EQ(std::string::npos, strPane.find("Script stopped.")) << strPane;
    EXPECT_EQ("Run=1 Stop=0 Exit=1", dir.Report("r", "stopped_buttons"));
    EXPECT_EQ("driven", dir.Report("r", "ended"));
}

TEST(NimboTest, SecondStartFindsTheModuleUpToDate)
{
    CProgramDir dir(DemoScript());
    ASSERT_EQ(0, RunProgram(dir, "run_once", "first"));
    ASSERT_TRUE(StartsWith(dir.Report("first", "after_run"), kNotUpToDate));
    ASSERT_EQ(0, RunProgram(dir, "run_once", "second"));
    EXPECT_EQ(std::string(kUpToDate) + kRunning, dir.Report("second", "after_run"));
    EXPECT_EQ("Run=0 Stop=1 Exit=1", dir.Report("second", "buttons"));
}

TEST(NimboTest, NativesShowWhatTheScriptAsks)
{
    CProgramDir dir(kNativesScript);
    ASSERT_EQ(0, RunProgram(dir, "script_returns", "r"));
    const std::string strPane = dir.Report("r", "pane");
    const size_t nRun = strPane.find(kRunning);
    ASSERT_NE(std::string::npos, nRun) << strPane;
    EXPECT_EQ(std::string(kRunning) +
                  "Miss!\nTook -5 damage!\nTook 12 damage!\nzero=0 empty=[]\nno line end, continued\nend\n",
              strPane.substr(nRun));
    EXPECT_EQ("-1", dir.Report("r", "counter"));
    // The dialog is not told that the script returned. Stop while nothing
    // runs returns at once and gives Run back.
    EXPECT_EQ("Run=0 Stop=1 Exit=1", dir.Report("r", "returned_buttons"));
    EXPECT_EQ("Run=1 Stop=0 Exit=1", dir.Report("r", "stopped_buttons"));
}

TEST(NimboTest, NativesBeforeAnyLoadDoNothing)
{
    CProgramDir dir(DemoScript());
    ASSERT_EQ(0, RunProgram(dir, "natives_before_load", "r"));
    EXPECT_EQ("", dir.Report("r", "pane"));
    EXPECT_EQ("100", dir.Report("r", "counter"));
    EXPECT_EQ("zero=0 empty=[] same", dir.Report("r", "constants"));
}

TEST(NimboTest, StopOfAScriptThatIgnoresAbortTimesOutAndChangesNothing)
{
    CProgramDir dir(kStubbornScript);
    const DWORD dwStart = GetTickCount();
    CProgram program(dir, "stop_stubborn", "r");
    ASSERT_TRUE(program.Started());
    // Closing the dialog while the script runs: the engine ends it by force
    // after its 5 s, and the program ends normally.
    ASSERT_EQ(0, program.Wait(120000));
    const DWORD dwEnd = GetTickCount();
    EXPECT_EQ("Run=0 Stop=1 Exit=1", dir.Report("r", "running_buttons"));
    EXPECT_GE(std::stoul(dir.Report("r", "stop_ms")), 5000u);
    EXPECT_EQ("Run=0 Stop=1 Exit=1", dir.Report("r", "stopped_buttons"));
    EXPECT_EQ("nothing", dir.Report("r", "stop_printed"));
    EXPECT_EQ("yes", dir.Report("r", "goes_on"));
    EXPECT_EQ("driven", dir.Report("r", "ended"));
    // The unload waited its 5 s before it ended the thread.
    const DWORD dwClosing = static_cast<DWORD>(std::stoul(dir.Report("r", "closing")));
    EXPECT_GE(dwEnd - dwClosing, 5000u);
    EXPECT_LT(dwClosing - dwStart, 120000u);
}

TEST(NimboTest, CloseWhileTheDemonstrationRunsEndsTheProgram)
{
    CProgramDir dir(DemoScript());
    ASSERT_EQ(0, RunProgram(dir, "close_running", "r", {}, 60000));
    EXPECT_GE(std::stoi(dir.Report("r", "blows")), 2);
    EXPECT_EQ("driven", dir.Report("r", "ended"));
}

// The pane shows a failed compile in its order: the command line of each
// step that ran, each followed by what that tool printed (which its reader
// threads delivered before the step ended), then "Compilation failed.\n";
// nothing comes after the handler has returned.
TEST(NimboTest, CompileFailureShowsTheToolOutputInOrderAndGivesRunBack)
{
    const struct
    {
        const char* pszName;
        const char* pszScript;
        bool bLinked;          // the compiler succeeded, the linker ran
        const char* pszOutput; // in what the failing tool printed
    } cases[] = {
        {"the compiler fails", kBrokenScript, false, "error"},
        {"the linker fails", kUnlinkableScript, true, "NotDefinedAnywhere"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pszName);
        CProgramDir dir(c.pszScript);
        ASSERT_EQ(0, RunProgram(dir, "run_once", "r"));
        const std::string strAfterRun = dir.Report("r", "after_run");
        const std::string strHead = kNotUpToDate + CompilerLine(dir) + (c.bLinked ? LinkerLine(dir) : "");
        const std::string strTail = "Compilation failed.\n";
        ASSERT_TRUE(StartsWith(strAfterRun, strHead)) << strAfterRun;
        ASSERT_GE(strAfterRun.size(), strHead.size() + strTail.size()) << strAfterRun;
        EXPECT_EQ(strTail, strAfterRun.substr(strAfterRun.size() - strTail.size())) << strAfterRun;
        const std::string strTool = strAfterRun.substr(strHead.size(), strAfterRun.size() - strHead.size() - strTail.size());
        EXPECT_NE(std::string::npos, strTool.find(c.pszOutput)) << strAfterRun;
        EXPECT_EQ(std::string::npos, strTool.find("[\"MinGW/bin/")) << strAfterRun;
        EXPECT_EQ('\n', strTool.empty() ? '\0' : strTool.back()) << strAfterRun;
        EXPECT_EQ(strAfterRun, dir.Report("r", "final"));
        EXPECT_EQ("Run=1 Stop=0 Exit=1", dir.Report("r", "buttons"));
        EXPECT_FALSE(std::filesystem::exists(dir.ScriptFile("test.nmb")));
        EXPECT_FALSE(std::filesystem::exists(dir.ScriptFile("test.ini")));
    }
}

// A script that faults does not take NimboTest with it: one line with the
// fault's code and where, Run back (and Stop greyed); the next Run loads
// the module again, and Exit ends the program normally.
TEST(NimboTest, ScriptFaultShowsOneLineAndGivesRunBack)
{
    CProgramDir dir(kFaultingScript);
    std::filesystem::create_directories(NIMBO_TEST_ARTIFACTS_DIR);
    const std::string strShot = std::string(NIMBO_TEST_ARTIFACTS_DIR) + "/NimboTest-fault.png";
    std::filesystem::remove(strShot);
    ASSERT_EQ(0, RunProgram(dir, "run_into_fault", "r", {strShot}));

    const std::string strFirst = dir.Report("r", "first");
    const std::string strFight = std::string(kRunning) + "The hero meets a slime. Fight!\nTook 12 damage!\n";
    const std::string strFault = "Script fault 0xC0000005 at test.nmb!Stumble+0x";
    const size_t nRun = strFirst.find(strFight);
    ASSERT_NE(std::string::npos, nRun) << strFirst;
    EXPECT_EQ(nRun + strFight.size(), strFirst.find(strFault)) << strFirst;
    EXPECT_TRUE(strFirst.ends_with(".\n")) << strFirst;
    EXPECT_EQ(std::string::npos, strFirst.find("never")) << strFirst;
    EXPECT_EQ("Run=1 Stop=0 Exit=1", dir.Report("r", "first_buttons"));
    EXPECT_EQ("saved", dir.Report("r", "screenshot"));
    EXPECT_TRUE(std::filesystem::exists(strShot));

    // Again, from the module that is up to date.
    const std::string strSecond = dir.Report("r", "second");
    ASSERT_TRUE(StartsWith(strSecond, strFirst)) << strSecond;
    const std::string strAgain = strSecond.substr(strFirst.size());
    EXPECT_TRUE(StartsWith(strAgain, std::string(kUpToDate) + strFight + strFault)) << strAgain;
    EXPECT_EQ("Run=1 Stop=0 Exit=1", dir.Report("r", "second_buttons"));
    EXPECT_EQ("driven", dir.Report("r", "ended"));
}

TEST(NimboTest, LoadFailureGivesRunBack)
{
    CProgramDir dir(kNativesScript);
    PlantUnloadableModule(dir);
    ASSERT_EQ(0, RunProgram(dir, "run_once", "r"));
    EXPECT_EQ(std::string(kUpToDate) + "Load of 'test.nmb' failed.\n", dir.Report("r", "after_run"));
    EXPECT_EQ("Run=1 Stop=0 Exit=1", dir.Report("r", "buttons"));
}

TEST(NimboTest, EnterAndEscapeEndTheDialog)
{
    const struct
    {
        const char* pszKey;
        const char* pszResult;
    } cases[] = {
        {"enter", "1 focus=pane"},  // IDOK, from the output pane
        {"escape", "2 focus=-"},    // IDCANCEL
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pszKey);
        CProgramDir dir(kNativesScript);
        PlantUnloadableModule(dir);
        ASSERT_EQ(0, RunProgram(dir, "key", "r", {c.pszKey}, 60000));
        EXPECT_EQ(c.pszResult, dir.Report("r", "result"));
    }
}

TEST(NimboTest, SecondCopyCannotStartAScriptWhileTheFirstRunsOne)
{
    CProgramDir dir(DemoScript());
    CProgram first(dir, "hold", "first");
    ASSERT_TRUE(first.Started());
    const DWORD dwStart = GetTickCount();
    while (dir.Report("first", "ready") != "yes" && GetTickCount() - dwStart < 60000)
        Sleep(50);
    ASSERT_EQ("yes", dir.Report("first", "ready"));
    ASSERT_NE(std::string::npos, dir.Report("first", "after_run").find(kRunning));

    ASSERT_EQ(0, RunProgram(dir, "run_once", "second"));
    EXPECT_EQ(std::string(kUpToDate) + kRunning + "Error while launching thread.\n",
              dir.Report("second", "after_run"));
    EXPECT_EQ("Run=0 Stop=1 Exit=1", dir.Report("second", "buttons"));

    // The first copy's script ran on meanwhile and still stops on request.
    WriteFile(dir.Dir() + "/release", "");
    ASSERT_EQ(0, first.Wait(60000));
    EXPECT_GE(Blows(dir.Report("first", "before_stop")), 1);
    EXPECT_EQ("Run=1 Stop=0 Exit=1", dir.Report("first", "stopped_buttons"));
}

TEST(NimboTest, DialogAsItsTemplateMakesIt)
{
    CProgramDir dir(DemoScript());
    ASSERT_EQ(0, RunProgram(dir, "layout", "r", {}, 60000));
    const std::string strLayout = dir.Report("r", "layout");
    // Bitmaps take their image's size (and a one-pixel sunken edge).
    const char* const pszLines[] = {
        "caption=Nimbo Test\n",
        "icon=set\n",
        "2 [Exit] on at = size 88x26 units 88x26\n",
        "1001 [] on at = size 74x130 ",
        "1000 [] on at = size 558x162 units 558x162\n",
        "3 [Stop] off at = size 88x26 units 88x26\n",
        "4 [Run] on at = size 88x26 units 88x26\n",
        "1003 [] on at = size 331x226 units 331x226\n",
        "1004 [] on at = size 258x194",
        "1005 [100] on at = size 30x19 units 30x19\n",
        "counter over the lower-left corner\n",
        "menu: 3 items, last 16 [&About NimboTest...]\n",
    };
    for (const char* pszLine : pszLines)
        EXPECT_NE(std::string::npos, strLayout.find(pszLine)) << pszLine << "\nin:\n" << strLayout;
    EXPECT_EQ("yes", dir.Report("r", "about_chosen"));
    EXPECT_EQ("About NimboTest / OK", dir.Report("r", "about"));
}
