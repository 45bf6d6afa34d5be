// The child that runs the setup program's start-up and plays actions in its
// dialog, and the parent's side that starts it and reads its report.
#include "setup_driver.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <memory>
#include <spawn.h>
#include <sstream>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "afxcmn.h"
#include "afxtest.h"
#include "afxwin.h"
#include "child.h"

// The parent half copies the test binary into a test's directory, starts that copy with the
// actions as arguments and waits for it to end. In the child, a hook called when a dialog shows
// plays the actions against it, while a callback that keeps reposting itself answers message
// boxes. The two processes share no memory: what the child sees goes into a report file, one line
// per key and escaped value, and the parent turns those lines into the map in SETUPRUN.
extern char** environ;

namespace fs = std::filesystem;

namespace {

const char g_szProgramName[] = "NimboSetup";

// Keeps an entry on one line with its first tab as the separator. The backslash is doubled too, so
// the path C:\new is written as C:\\new and its \n is not read back as a line end.
std::string Escape(const std::string& s)
{
    std::string out;
    for (char c : s) {
        switch (c) {
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default: out += c;
        }
    }
    return out;
}

std::string Unescape(const std::string& s)
{
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        // A lone backslash at the very end has nothing to escape and is kept as it is.
        if (s[i] != '\\' || i + 1 == s.size()) {
            out += s[i];
            continue;
        }
        // Consuming the second character here keeps an escaped backslash followed by n from
        // turning into a line end. A character other than n, r or t stands for itself, which
        // covers the doubled backslash.
        const char c = s[++i];
        out += c == 'n' ? '\n' : c == 'r' ? '\r' : c == 't' ? '\t' : c;
    }
    return out;
}

// The child's report, written line by line as things are seen, so that a
// child that hangs or dies still leaves what it saw.
class Report
{
public:
    explicit Report(const char* path) : m_out(path, std::ios::binary | std::ios::trunc) {}
    void Put(const std::string& key, const std::string& value)
    {
        // Only the value is escaped, so a key, including a label from the actions, must hold no
        // tab or line end.
        m_out << key << '\t' << Escape(value) << '\n';
        m_out.flush();
    }

private:
    std::ofstream m_out;
};

// A missing control gives the same empty string as a control without text.
std::string TextOf(CDialog* pDlg, int nID)
{
    std::string text;
    if (CWnd* pItem = pDlg->GetDlgItem(nID))
        pItem->GetWindowText(text);
    return text;
}

// Needs the main dialog: both buttons and the output pane 1003 are used without a check that they
// exist.
void RecordState(Report& report, CDialog* pDlg, const std::string& label)
{
    // Lets pending events run first, so that what they change is part of the recorded state.
    AfxTestProcessEvents(50);
    for (int nID = 1003; nID <= 1008; ++nID)
        report.Put(label + "." + std::to_string(nID), TextOf(pDlg, nID));
    report.Put(label + ".go", pDlg->GetDlgItem(IDOK)->IsWindowEnabled() ? "1" : "0");
    report.Put(label + ".exit", pDlg->GetDlgItem(IDCANCEL)->IsWindowEnabled() ? "1" : "0");
    CWnd* pFocus = CWnd::GetFocus();
    report.Put(label + ".focus", pFocus ? std::to_string(pFocus->GetDlgCtrlID()) : "none");
    auto* pOutput = static_cast<CRichEditCtrl*>(pDlg->GetDlgItem(1003));
    // -2 is no text position, so it would show in the report if GetSel left the values untouched.
    long nStart = -2, nEnd = -2;
    pOutput->GetSel(nStart, nEnd);
    report.Put(label + ".sel", std::to_string(nStart) + "," + std::to_string(nEnd));
    report.Put(label + ".length", std::to_string(pOutput->GetTextLength()));
    report.Put(label + ".vscroll",
               std::to_string(pOutput->GetScrollPos(SB_VERT)) + "/" + std::to_string(pOutput->GetScrollLimit(SB_VERT)));
    std::string caption;
    pDlg->GetWindowText(caption);
    report.Put(label + ".caption", caption);
    std::string menu;
    if (CMenu* pMenu = pDlg->GetSystemMenu(FALSE)) {
        for (const CMenu::ITEM& item : pMenu->Items())
            menu += (menu.empty() ? "" : "|") +
                    ((item.nFlags & MF_SEPARATOR) ? std::string("-") : std::to_string(item.nID) + ":" + item.strText);
    }
    report.Put(label + ".menu", menu);
}

// Where the first message box's screenshot goes ("boxshot"), or "".
std::string g_strBoxShot;

// Answers every message box with OK, recording it first; runs inside any
// loop, including the box's own.
void WatchMessageBoxes(Report& report, std::shared_ptr<int> pnBoxes)
{
    std::string caption, text;
    if (AfxTestFindMessageBox(&caption, &text)) {
        // The counter is shared by all the reposted calls, so the boxes of one start are numbered
        // box1, box2 and so on.
        const std::string key = "box" + std::to_string(++*pnBoxes);
        report.Put(key + ".caption", caption);
        report.Put(key + ".text", text);
        // The picture has to be taken before the box is answered below.
        if (*pnBoxes == 1 && !g_strBoxShot.empty() && !AfxTestSaveMessageBox(g_strBoxShot.c_str()))
            report.Put("boxshot_failed", g_strBoxShot);
        AfxTestEndMessageBox(IDOK);
    }
    // Each call handles at most one box and then queues the next look. The report is held by
    // reference and must outlive the event loop; the counter is kept alive by the copied pointer.
    AfxTestPost([&report, pnBoxes]() { WatchMessageBoxes(report, pnBoxes); }, 20);
}

// Waits (at most a minute) until a reader opens the pipe at path, then
// clicks pButton as the user would at that moment, and writes text into the
// pipe.
void FeedPipe(const std::string& path, CWnd* pButton, const std::string& text)
{
    int fd = -1;
    // Opening a pipe for writing with O_NONBLOCK fails while it has no reader, where a blocking
    // open would wait without limit. The unsigned subtraction stays right when the tick count
    // wraps round.
    for (DWORD dwStart = GetTickCount(); fd < 0 && GetTickCount() - dwStart < 60000; Sleep(10))
        fd = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return;
    // Queued before the text is written, so the click is made while the reader still waits for its
    // data.
    AfxTestQueueClick(pButton);
    (void)!write(fd, text.data(), text.size());
    // Closing gives the reader its end of file; with the pipe left open it would go on waiting
    // after the text.
    close(fd);
}

void PlayActions(Report& report, CDialog* pDlg, const std::vector<std::string>& actions)
{
    // Destroying a thread that was not joined ends the process. The join object is declared after
    // this vector, so it is destroyed first and waits for the feeders on every way out, exceptions
    // included.
    std::vector<std::thread> feeders;
    struct JOIN
    {
        std::vector<std::thread>& threads;
        ~JOIN()
        {
            for (std::thread& t : threads)
                t.join();
        }
    } join{feeders};
    // Once an action has closed the dialog, the remaining actions are dropped.
    for (size_t i = 0; i < actions.size() && pDlg->IsWindowVisible(); ++i) {
        const std::string& verb = actions[i];
        // Moves i onto the operand it returns, so the loop's own step then lands on the next verb.
        // It also means that actions[i] in the failure reports below is the operand, not the verb.
        auto operand = [&]() -> std::string { return i + 1 < actions.size() ? actions[++i] : std::string(); };
        AfxTestProcessEvents(20);
        if (verb == "set") {
            // Read in a statement of its own, because the order in which function arguments are
            // evaluated is not fixed and two operand() calls in one argument list could swap id
            // and text.
            const int nID = std::stoi(operand());
            pDlg->SetDlgItemText(nID, operand().c_str());
        } else if (verb == "focus") {
            pDlg->GetDlgItem(std::stoi(operand()))->SetFocus();
        } else if (verb == "key") {
            AfxTestKey(pDlg, operand() == "enter" ? VK_RETURN : VK_ESCAPE);
        } else if (verb == "click") {
            if (!AfxTestClick(pDlg->GetDlgItem(std::stoi(operand()))))
                report.Put("click_failed", actions[i]);
        } else if (verb == "queueclick") {
            AfxTestQueueClick(pDlg->GetDlgItem(std::stoi(operand())));
            AfxTestProcessEvents(50);
        } else if (verb == "pipe") {
            const std::string path = operand();
            // The button is looked up here, on the dialog's thread; the feeder only receives the
            // pointer.
            CWnd* pButton = pDlg->GetDlgItem(std::stoi(operand()));
            const std::string text = operand();
            feeders.emplace_back(FeedPipe, path, pButton, text);
        } else if (verb == "menu") {
            if (!AfxTestContextMenu(pDlg, static_cast<UINT>(std::stoul(operand()))))
                report.Put("menu_failed", actions[i]);
        } else if (verb == "closebox") {
            AfxTestClose(pDlg);
        } else if (verb == "state") {
            RecordState(report, pDlg, operand());
        } else if (verb == "shot") {
            const std::string path = operand();
            AfxTestProcessEvents(100);
            if (!AfxSaveScreenshot(pDlg, path.c_str()))
                report.Put("shot_failed", path);
        } else if (verb == "boxshot") {
            // The path must still be consumed, or it would be taken for the next verb.
            operand(); // taken at the start
        } else if (verb == "fsizelimit") {
            // A full disk, as far as this process can tell.
            std::signal(SIGXFSZ, SIG_IGN);
            // With the signal ignored, a write past the limit fails with an error instead of
            // killing the process. The limit covers the report file as well, so it must leave room
            // for that.
            const rlim_t limit = std::stoul(operand());
            struct rlimit rl = {limit, limit};
            setrlimit(RLIMIT_FSIZE, &rl);
        } else {
            report.Put("unknown_action", verb);
        }
    }
}

} // namespace

// argv: "setup", report path, actions...
NIMBO_CHILD(setup)
{
    if (argc < 2)
        return 125;
    // The last argument 0 keeps a platform already set in the environment.
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    Report report(argv[1]);
    const std::vector<std::string> actions(argv + 2, argv + argc);
    if (actions.size() >= 2 && actions[0] == "boxshot")
        g_strBoxShot = actions[1];

    AfxWinInit(1, argv);
    auto pnBoxes = std::make_shared<int>(0);
    // Queued before AfxWinMain, since a message box can come up before the main dialog and would
    // otherwise wait for an answer.
    AfxTestPost([&report, pnBoxes]() { WatchMessageBoxes(report, pnBoxes); }, 20);
    CDialog* pMain = nullptr;
    AfxTestSetShowHook([&](CDialog* pDlg) {
        if (pMain != nullptr) {
            // A dialog opened from the main one: the About box.
            std::string caption;
            pDlg->GetWindowText(caption);
            report.Put("about.caption", caption);
            AfxTestClick(pDlg->GetDlgItem(IDOK));
            return;
        }
        // Must be set before the actions are played: the menu action can open the About box while
        // PlayActions is still running, and the hook is then entered again and has to take the
        // branch above.
        pMain = pDlg;
        PlayActions(report, pDlg, actions);
        // Without this the dialog would stay open until the parent's time limit kills the child.
        if (pDlg->IsWindowVisible()) {
            report.Put("left_open", "1");
            pDlg->EndDialog(-2);
        }
    });
    const int rc = AfxWinMain(1, argv);
    // Reached only when AfxWinMain has returned, so a child that died or was killed inside it
    // leaves no such key.
    report.Put("ended", "1");
    return rc;
}

fs::path InstalledProgram(const fs::path& dir)
{
    const fs::path program = dir / g_szProgramName;
    if (!fs::exists(program))
        fs::copy_file(SelfPath(), program);
    return program;
}

namespace {

// Starts argv with standard error (and standard output, when outPath is not
// empty) going to files, in cwd; the exit status, -1 for a child that did
// not end normally (it is killed after nTimeoutSec).
int Spawn(std::vector<std::string> argv, const fs::path& cwd, const std::string& outPath, const std::string& errPath,
          int nTimeoutSec)
{
    std::vector<char*> args;
    // The pointers lead into the strings of argv, which is taken by value and lives until the
    // spawn is done.
    for (std::string& arg : argv)
        args.push_back(arg.data());
    args.push_back(nullptr);

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    if (!outPath.empty()) {
        posix_spawn_file_actions_addopen(&fa, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // Duplicating the descriptor makes both streams share one file offset, so their output is
        // interleaved instead of overwriting each other.
        posix_spawn_file_actions_adddup2(&fa, 1, 2);
    } else {
        posix_spawn_file_actions_addopen(&fa, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    }
    // File actions run in the order they were added: the capture files are opened before the
    // change of directory, while a relative argv[0] is looked up after it, in cwd.
    posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, argv[0].c_str(), &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    // posix_spawn returns the error number itself rather than setting errno.
    if (rc != 0) {
        ADD_FAILURE() << "posix_spawn " << argv[0] << ": " << std::strerror(rc);
        return -1;
    }
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(nTimeoutSec);
    // Polls without blocking, so that the deadline can be checked between looks.
    while (waitpid(pid, &status, WNOHANG) != pid) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            // Collects the killed child, which would otherwise remain as a zombie.
            waitpid(pid, &status, 0);
            ADD_FAILURE() << argv[0] << " did not end within " << nTimeoutSec << " s";
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

} // namespace

SETUPRUN RunSetup(const fs::path& dir, const ACTIONS& actions, const fs::path& cwd)
{
    SETUPRUN run;
    const fs::path program = InstalledProgram(dir);
    // Kept apart from dir, so the report and the error output do not mix with the files a test
    // examines there.
    TempDir capture;
    const std::string reportPath = capture.file("report"), errPath = capture.file("stderr");
    std::vector<std::string> argv = {program.string(), "--nimbo-child", "setup", reportPath};
    argv.insert(argv.end(), actions.begin(), actions.end());
    run.nExit = Spawn(argv, cwd, "", errPath, 120);
    run.strErr = ReadFile(errPath);
    // Every start ends as the program does, with 0 (also in the sanitizer
    // builds, whose reports end a child otherwise).
    EXPECT_EQ(run.nExit, 0) << run.strErr;
    std::istringstream lines(ReadFile(reportPath));
    std::string line;
    while (std::getline(lines, line)) {
        // Tabs inside a value are escaped, so the first tab ends the key. A line without one is
        // skipped, and a key reported twice keeps its last value.
        const size_t tab = line.find('\t');
        if (tab != std::string::npos)
            run.report[line.substr(0, tab)] = Unescape(line.substr(tab + 1));
    }
    return run;
}

int RunProgram(const std::vector<std::string>& argv, const fs::path& cwd, std::string* pOutput, int nTimeoutSec)
{
    TempDir capture;
    const int nExit = Spawn(argv, cwd, capture.file("output"), "", nTimeoutSec);
    *pOutput = ReadFile(capture.file("output"));
    return nExit;
}

// A file that cannot be opened reads as an empty string, the same as an empty file.
std::string ReadFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void WriteFile(const fs::path& path, const std::string& text)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// For ProjectPath and C:\Mine the last line is $ProjectPath = q~C:\\Mine~; followed by a line end.
// The entry begins with a line end too, so a search for it matches the whole entry.
std::string ConfEntry(const std::string& name, const std::string& value)
{
    std::string quoted;
    for (char c : value) {
        quoted += c;
        if (c == '\\')
            quoted += '\\';
    }
    return "\n# Variable: " + name + " | Type: String\n# Comment: \n\n$" + name + " = q~" + quoted + "~;\n";
}
