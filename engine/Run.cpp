// Running a script on a worker thread, and stopping it.
//
// g_bScriptRunning is one flag for every copy of the host program: at most
// one script runs among them all. It does not say whose run it is, so each
// object keeps its own part in m_nRunState, and only the object whose Run
// set the flag ever clears it or ends the worker by force:
//
//   RUN_NONE    no worker of this object (m_hThread null, or its handle
//               about to be closed)
//   RUN_ACTIVE  Run set the flag; the worker may be in the module's code
//   RUN_KILLING Stop has claimed the worker to end it by force
//   RUN_DONE    the worker has left the module's code; it clears the flag
//               itself, and ends
//
// The worker leaves RUN_ACTIVE with one exchange, Stop with one
// compare-and-exchange, so exactly one of them clears the flag, and a
// worker is never ended by force after it has cleared it (the flag may by
// then belong to another copy's run). The worker's handle stays open while
// Stop may still end it, and is closed when the run is known to be over: by
// the next Run, Stop or Unload of the object.
#include "Nimbo.h"

#include <nimbo_shared.h>

static CSharedFlag g_bScriptRunning("ScriptRunning");
static WPARAM g_wRunParam;
static LPARAM g_lRunParam;

// One atomic test-and-set: false, with nothing changed, while any copy of
// the program runs a script. Without a module the worker ends at once with
// exit code -1.
bool CNimbo::Run(WPARAM wParam, LPARAM lParam, int nPriority)
{
    if (g_bScriptRunning.TestAndSet())
        return false;
    // The flag was clear, so an earlier worker of this object is done.
    ReapWorker();
    g_wRunParam = wParam;
    g_lRunParam = lParam;
    m_nRunState.store(RUN_ACTIVE);
    m_hThread = CreateThread(nullptr, 0, ScriptThreadProc, this, 0, nullptr);
    if (m_hThread == nullptr) {
        m_nRunState.store(RUN_NONE);
        g_bScriptRunning.Clear();
        return false;
    }
    SetThreadPriority(m_hThread, nPriority);
    return true;
}

// The worker: NM_RUN, whose result becomes the exit code, then the flag.
// When Stop has claimed it meanwhile, Stop clears the flag instead.
DWORD WINAPI CNimbo::ScriptThreadProc(LPVOID lpParameter)
{
    CNimbo* pThis = static_cast<CNimbo*>(lpParameter);
    int nResult = -1;
    if (pThis->m_hModule != nullptr && pThis->m_pfnProcessMessage != nullptr)
        nResult = pThis->m_pfnProcessMessage(NM_RUN, g_wRunParam, g_lRunParam);
    if (pThis->m_nRunState.exchange(RUN_DONE) == RUN_ACTIVE)
        g_bScriptRunning.Clear();
    return static_cast<DWORD>(nResult);
}

// NM_ABORT to the loaded module, then polls of the flag every 20 ms until
// it is clear or dwTimeout ms have passed (unsigned tick differences, right
// across a wrap of the counter). NM_ABORT goes again before each further
// poll: a worker that entered NM_RUN after the last one has cleared ABORTED
// as its handler began, and hears it from the next. A worker still running
// is ended by force only when bTerminate asks for it and it is this
// object's own.
bool CNimbo::Stop(DWORD dwTimeout, bool bTerminate)
{
    if (!g_bScriptRunning.IsSet()) {
        ReapWorker();
        return true;
    }
    SendAbort();
    Sleep(20);
    const DWORD dwStart = GetTickCount();
    bool bOverdue = false;
    for (;;) {
        if (!g_bScriptRunning.IsSet()) {
            ReapWorker();
            return true;
        }
        if (bOverdue)
            break;
        if (GetTickCount() - dwStart > dwTimeout)
            bOverdue = true;
        SendAbort();
        Sleep(20);
    }
    if (!bTerminate)
        return false;
    return TerminateWorker();
}

// NM_ABORT to the loaded module, if there is one; its answer is not used.
void CNimbo::SendAbort()
{
    if (m_hModule != nullptr && m_pfnProcessMessage != nullptr)
        m_pfnProcessMessage(NM_ABORT, 0, 0);
}

// This object's worker may still be in the module's code.
bool CNimbo::OwnRunInProgress() const
{
    const int nState = m_nRunState.load();
    return nState == RUN_ACTIVE || nState == RUN_KILLING;
}

// Ends this object's worker wherever it is and clears the flag. Another
// object's or another copy's run is left alone (false while it runs).
bool CNimbo::TerminateWorker()
{
    int nState = RUN_ACTIVE;
    if (!m_nRunState.compare_exchange_strong(nState, RUN_KILLING)) {
        // Not this object's run, or its worker has just left the module
        // and clears the flag itself.
        ReapWorker();
        return !g_bScriptRunning.IsSet();
    }
    if (!TerminateThread(m_hThread, 0) && WaitForSingleObject(m_hThread, 0) != WAIT_OBJECT_0) {
        // The worker could not be ended and goes on: hand the flag back to
        // it, unless it has just seen the claim on its way out.
        nState = RUN_KILLING;
        if (m_nRunState.compare_exchange_strong(nState, RUN_ACTIVE))
            return false;
    }
    WaitForSingleObject(m_hThread, INFINITE);
    CloseHandle(m_hThread);
    m_hThread = nullptr;
    m_nRunState.store(RUN_NONE);
    g_bScriptRunning.Clear();
    return true;
}

// Closes the handle of a worker that has left the module's code, after its
// last instructions; a worker that may still be in the module is kept.
void CNimbo::ReapWorker()
{
    if (m_hThread == nullptr || OwnRunInProgress())
        return;
    WaitForSingleObject(m_hThread, INFINITE);
    CloseHandle(m_hThread);
    m_hThread = nullptr;
    m_nRunState.store(RUN_NONE);
}
