// kit.h: what the kit's two drivers share: a run that leaves nothing
// behind, and the programs it runs.
#ifndef NIMBO_MINGW_KIT_H
#define NIMBO_MINGW_KIT_H

#include <string>
#include <vector>

// The resolved directory of the running driver: the kit's bin directory.
// The include directory is its sibling.
std::string KitBinDir();

// Starts the driver's run:
//   - the driver ends when the process that started it ends, and ends the
//     programs it runs with it (a host that dies leaves no tool running);
//   - what earlier runs of the kit that were killed outright (SIGKILL) left
//     in the temporary directory ($TMPDIR, else /tmp) goes;
//   - the run gets a work directory of its own there, and the programs it
//     runs get it as their TMPDIR, so that their temporary files go inside;
//   - from here on a catchable signal that ends a process (SIGTERM, SIGINT,
//     SIGHUP, SIGQUIT, SIGPIPE) ends the programs the driver runs, removes
//     the work directory and the files given to RemoveAtEnd, and ends the
//     driver.
// False, with a line on standard error, when the work directory cannot be
// made.
bool StartKitRun(const char* pszTool);
// The run's work directory.
const std::string& KitWorkDir();
// A file that goes when the run ends, whatever the end: one written aside
// before it is renamed into place (after the rename, nothing is there).
void RemoveAtEnd(const std::string& path);
// Removes the work directory and the files given to RemoveAtEnd, then exits
// with nExitCode (or, when a signal came meanwhile, ends by it).
[[noreturn]] void EndKitRun(int nExitCode);

// Runs a program with the driver's own standard handles (bQuiet: with its
// input and output on /dev/null) and waits for it. The result is its exit
// code, 128 + the signal that ended it, or 127 (with a line on standard
// error, unless bQuiet) when it could not be started. A program name
// without '/' is looked up in PATH.
int RunProgram(const std::vector<std::string>& args, bool bQuiet = false);

// Prints "<tool>: <text>" and a line end on standard error.
void Complain(const char* pszTool, const std::string& text);

#endif
