// ToolRun.h: one tool run as a child process on pipes of its own, its output
// read and its end seen by the calling thread in one wait (internal).
#ifndef NIMBO_TOOLRUN_H
#define NIMBO_TOOLRUN_H

#include <windows.h>

#include <functional>

enum TOOLRUN {
    TOOL_NOT_STARTED,  // the program could not be started
    TOOL_ENDED,        // it ended; its output is all delivered (or the drain was over)
    TOOL_CANCELLED,    // hCancel was signalled; the tool was ended
    TOOL_OVERDUE,      // it ran past dwLimit ms; it was ended
};

// Runs lpszCmdLine (CreateProcessA's form; the buffer may be modified) with
// an input that stays open and empty, and calls onStarted once it runs,
// then onOutput(chunk, bStdErr) for every chunk of its output, as it comes,
// all on the calling thread. The run is over as soon as the tool has ended
// and both its pipes have no writer left (or 1000 ms after its end, for a
// process that inherited them). dwLimit counts the tool's time: the time
// spent in onOutput is left out. *pdwExitCode gets the exit code of an
// ended tool. hCancel (an event) may be null.
TOOLRUN RunTool(LPSTR lpszCmdLine, HANDLE hCancel, DWORD dwLimit, const std::function<void()>& onStarted,
                const std::function<void(LPCSTR lpszChunk, bool bStdErr)>& onOutput, DWORD* pdwExitCode);

#endif
