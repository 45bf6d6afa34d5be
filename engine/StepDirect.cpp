// One compile step without the designed waits (CompileDirect): the tool
// runs through RunTool, and the redirection's call-backs are called as the
// redirection calls them (start, output chunk by chunk, end), so the
// overrides keep the step's flags and the host hears the same hooks, here
// all on the calling thread.
#include "Nimbo.h"

#include <cstdio>

#include "ToolRun.h"

#include <nimbo_start.h>

// True when the tool ended within dwStepLimit ms with success (the overrides'
// verdict). A tool that cannot be started gets the redirection's text and
// fails at once. On the limit or the cancel event the tool is ended; the end
// is reported with STILL_ACTIVE, as Close reports a tool that still ran.
bool CNimbo::RunStepDirect(LPSTR lpszCmdLine, HANDLE hCancel, DWORD dwStepLimit)
{
    m_bTerminated.store(false);
    m_bSucceeded.store(false);
    DWORD dwExitCode = STILL_ACTIVE;
    const TOOLRUN run = RunTool(
        lpszCmdLine, hCancel, dwStepLimit, [this, lpszCmdLine] { OnChildStarted(lpszCmdLine); },
        [this](LPCSTR lpszChunk, bool bStdErr) {
            if (bStdErr)
                OnChildStdErrWrite(lpszChunk);
            else
                OnChildStdOutWrite(lpszChunk);
        },
        &dwExitCode);
    if (run == TOOL_NOT_STARTED) {
        const DWORD dwError = GetLastError();
        static const char szPrefix[] = "Unable to start ";
        char szText[16384];
        std::snprintf(szText, sizeof szText, "%s%.*s\n", szPrefix,
                      static_cast<int>(sizeof szText - sizeof szPrefix - 1), lpszCmdLine);
        OnChildStdOutWrite(szText);
        if (DescribeStartFailure(lpszCmdLine, dwError, szText, sizeof szText))
            OnChildStdOutWrite(szText);
        return false;
    }
    OnChildTerminate(run == TOOL_ENDED ? dwExitCode : STILL_ACTIVE);
    return run == TOOL_ENDED && m_bSucceeded.load(std::memory_order_acquire);
}
