// setup_driver.h: running the real setup program, once per start, as a child
// of the test binary. The binary links the program's own objects; its child
// "setup" runs the program's start-up (AfxWinMain: the application object,
// the dialog, the interpreter) and plays a list of actions in the shown
// dialog, as a person would, writing what it saw into a report.
//
// The configuration file lies beside the executable, so every test gives
// its own directory: the binary is copied there once, and each RunSetup in
// that directory is one more start of the same installed program.
#ifndef NIMBO_TESTS_SETUP_DRIVER_H
#define NIMBO_TESTS_SETUP_DRIVER_H

#include <filesystem>
#include <map>
#include <string>
#include <vector>

// Actions, each a verb and its operands as separate items:
//   "set", id, text      the control's text (a field, or a pane)
//   "focus", id          the keyboard focus
//   "key", "enter"|"escape"
//   "click", id          a push button, as a user clicks it
//   "queueclick", id     a push button, as the window system delivers a
//                        user's click (handled when the dialog handles input)
//   "pipe", path, id, text   from now on, once a reader opens the named pipe
//                        at path: a click on the button id, made then, and
//                        text written into the pipe
//   "menu", id           the context (system) menu's item: 16 About, 61536 Close
//   "closebox"           the close box
//   "state", label       records the dialog's state under label
//   "shot", path         a screenshot of the dialog
//   "boxshot", path      (first action only) a screenshot of the first message
//                        box, shown before the dialog
//   "fsizelimit", bytes  from now on no file of the process may grow beyond bytes
// After the last action a dialog still open is ended without its Exit
// (recorded as "left_open").
typedef std::vector<std::string> ACTIONS;

// What a start saw. Keys: "<label>.<what>" for every "state" (what: 1003 to
// 1008 the control texts, go/exit "1"/"0" enabled, focus the id with the
// focus, sel "start,end" of the output pane, length its text length,
// vscroll "pos/limit" of the output pane, caption, menu the context menu's
// items joined by "|"); "box<n>.caption", "box<n>.text" for each message box
// (answered with OK); "about.caption"; "left_open"; "ended" once DoModal
// returned.
struct SETUPRUN
{
    int nExit = -1;
    std::map<std::string, std::string> report;
    std::string strErr; // the child's standard error
    std::string Get(const std::string& key) const
    {
        auto it = report.find(key);
        return it == report.end() ? std::string("<none>") : it->second;
    }
    bool Has(const std::string& key) const { return report.count(key) != 0; }
};

// The program as it is installed in dir (copied there on first use).
std::filesystem::path InstalledProgram(const std::filesystem::path& dir);

// Starts the program installed in dir, in the working directory cwd (the
// SDK by default: the generator's files are there), and plays the actions.
SETUPRUN RunSetup(const std::filesystem::path& dir, const ACTIONS& actions,
                  const std::filesystem::path& cwd = std::filesystem::path(NIMBO_SDK_DIR));

// Runs argv[0] (a path) with its arguments in cwd, standard output and error
// captured together into *pOutput; the exit status, -1 when it did not end
// normally within nTimeoutSec.
int RunProgram(const std::vector<std::string>& argv, const std::filesystem::path& cwd, std::string* pOutput,
               int nTimeoutSec = 300);

std::string ReadFile(const std::filesystem::path& path);
void WriteFile(const std::filesystem::path& path, const std::string& text);

// One configuration entry as the design writes it, for a value that needs no
// other quoting: q~value~ with every backslash doubled.
std::string ConfEntry(const std::string& name, const std::string& value);

#endif
