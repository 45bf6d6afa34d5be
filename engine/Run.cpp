// Running a script on a worker thread, and stopping it.
//
// g_bScriptRunning is one flag for every copy of the host program: at most
// one script runs among them all. It does not say whose run it is, so each
// object keeps its own run in m_pRun (ScriptRun.h), and only the object
// whose Run set the flag, or its worker, ever clears it or ends the worker
// by force.
//
// The worker leaves RUN_ACTIVE with one exchange, Stop and Unload with one
// compare-and-exchange, so exactly one of them clears the flag, a worker is
// never ended by force after it has cleared it (the flag may by then belong
// to another copy's run), and a worker that was let go never touches its
// object again. The worker's handle stays open while Stop may still end it,
// and is closed when the run is known to be over: by the next Run, Stop or
// Unload of the object.
#include "Nimbo.h"
#include "ScriptRun.h"

#include <nimbo_guard.h>
#include <nimbo_path.h>

#include <cstdio>
#include <new>

#include <nimbo_shared.h>

static CSharedFlag g_bScriptRunning("ScriptRunning");
static WPARAM g_wRunParam;

bool CNimbo::SetRunningScope(LPCSTR lpszScope)
{
    return g_bScriptRunning.SetScope(lpszScope);
}
static LPARAM g_lRunParam;
// The run whose worker the calling thread is: its object's calls from
// OnScriptFault on the worker never wait for the worker itself.
static thread_local const SCRIPTRUN* t_pWorkerRun = nullptr;

// One atomic test-and-set: false, with nothing changed, while any copy of
// the program runs a script (ERROR_BUSY), and when the flag cannot be had at
// all, so that no copy can tell whether another runs (the last error says
// why, ERROR_ACCESS_DENIED for a place of the flag that others could write
// to). Without a module the worker ends at once with exit code -1.
bool CNimbo::Run(WPARAM wParam, LPARAM lParam, int nPriority)
{
    if (m_bFaulted.load())
        return false;  // nothing goes into a module that faulted
    if (g_bScriptRunning.TestAndSet())
        return false;
    // The flag was clear, so an earlier worker of this object is done.
    ReapWorker();
    g_wRunParam = wParam;
    g_lRunParam = lParam;
    std::unique_ptr<SCRIPTRUN> pRun(new (std::nothrow) SCRIPTRUN(this, m_hModule, m_pfnProcessMessage));
    if (pRun != nullptr)
        m_hThread = CreateThread(nullptr, 0, ScriptThreadProc, pRun.get(), 0, nullptr);
    if (pRun == nullptr || m_hThread == nullptr) {
        g_bScriptRunning.Clear();
        return false;
    }
    m_pRun = std::move(pRun);
    m_pRun->bPublished.store(true);
    SetThreadPriority(m_hThread, nPriority);
    return true;
}

// The worker: NM_RUN, whose result becomes the exit code, then the flag.
// When Stop has claimed it meanwhile, Stop clears the flag instead; when
// its object has let it go, the run is the worker's own to end. A fault of
// the module's code ends NM_RUN with the fault's exception code as the exit
// code; the object hears it once the flag is clear, so that the host can
// run again from its hook.
DWORD WINAPI CNimbo::ScriptThreadProc(LPVOID lpParameter)
{
    SCRIPTRUN* pRun = static_cast<SCRIPTRUN*>(lpParameter);
    t_pWorkerRun = pRun;
    int nResult = -1;
    bool bFaulted = false;
    SCRIPTFAULT fault;
    if (pRun->hModule != nullptr && pRun->pfnProcessMessage != nullptr) {
        // A fault leaves the lambda without unwinding it.
        const LPFNPROCESSMESSAGE pfn = pRun->pfnProcessMessage;
        bFaulted = !CallScriptGuarded(
            pRun->hModule, [&nResult, pfn] { nResult = pfn(NM_RUN, g_wRunParam, g_lRunParam); }, &fault);
        if (bFaulted)
            nResult = static_cast<int>(fault.dwCode);
    }
    const int nWas = pRun->nState.exchange(SCRIPTRUN::RUN_DONE);
    if (nWas == SCRIPTRUN::RUN_ACTIVE || nWas == SCRIPTRUN::RUN_ABANDONED)
        g_bScriptRunning.Clear();
    if (nWas == SCRIPTRUN::RUN_ABANDONED) {
        delete pRun;
    } else if (bFaulted) {
        // Its object waits for this thread's end before it goes.
        // The hook may load, run or unload again, which frees pRun.
        CNimbo* const pOwner = pRun->pOwner;
        pOwner->m_bFaulted.store(true);
        while (!pRun->bPublished.load())
            Sleep(0);  // a fault at once: Run is still storing the run
        if (nWas == SCRIPTRUN::RUN_ACTIVE)
            pOwner->OnScriptFault(fault.dwCode, fault.szWhere);
    }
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

// NM_ABORT to the loaded module, if there is one and it has not faulted;
// its answer is not used.
void CNimbo::SendAbort()
{
    nmbSendMessage(NM_ABORT, 0, 0);
}

// This object's worker may still be in the module's code.
bool CNimbo::OwnRunInProgress() const
{
    if (m_pRun == nullptr)
        return false;
    const int nState = m_pRun->nState.load();
    return nState == SCRIPTRUN::RUN_ACTIVE || nState == SCRIPTRUN::RUN_KILLING;
}

// Ends this object's worker wherever it is and clears the flag. Another
// object's or another copy's run is left alone (false while it runs).
bool CNimbo::TerminateWorker()
{
    int nState = SCRIPTRUN::RUN_ACTIVE;
    if (m_pRun == nullptr || !m_pRun->nState.compare_exchange_strong(nState, SCRIPTRUN::RUN_KILLING)) {
        // Not this object's run, or its worker has just left the module
        // and clears the flag itself.
        ReapWorker();
        return !g_bScriptRunning.IsSet();
    }
    if (!TerminateThread(m_hThread, 0) && WaitForSingleObject(m_hThread, 0) != WAIT_OBJECT_0) {
        // The worker could not be ended and goes on: hand the flag back to
        // it, unless it has just seen the claim on its way out.
        nState = SCRIPTRUN::RUN_KILLING;
        if (m_pRun->nState.compare_exchange_strong(nState, SCRIPTRUN::RUN_ACTIVE))
            return false;
    }
    // Ended, or on its last steps out of the engine's code. Ended inside a
    // library, the end may have left it locked: the host is told that it
    // was not contained, and the module's code is abandoned.
    WaitForSingleObject(m_hThread, INFINITE);
    const bool bInside = ThreadEndedInLibrary(m_hThread) != FALSE;
    CloseHandle(m_hThread);
    m_hThread = nullptr;
    m_pRun.reset();
    g_bScriptRunning.Clear();
    if (bInside) {
        SCRIPTFAULT fault = {NIMBO_STATUS_NOT_CONTAINED, TRUE, ""};
        char szPath[MAX_PATH];
        if (m_hModule != nullptr && GetModuleFileNameA(m_hModule, szPath, MAX_PATH) != 0) {
            const char* pszName = szPath;
            for (const char* p = szPath; *p; ++p)
                if (IsPathSeparator(*p))
                    pszName = p + 1;
            std::snprintf(fault.szWhere, sizeof fault.szWhere, "%.*s", int(sizeof fault.szWhere) - 1, pszName);
        }
        ScriptFaulted(fault);
    }
    return true;
}

// Lets go of a worker that could not be ended, which keeps its module:
// true once it is the worker's own. False when it has just ended after all
// (it is then reaped like any other).
bool CNimbo::AbandonWorker()
{
    int nState = SCRIPTRUN::RUN_ACTIVE;
    if (m_pRun == nullptr || !m_pRun->nState.compare_exchange_strong(nState, SCRIPTRUN::RUN_ABANDONED)) {
        ReapWorker();
        return false;
    }
    m_pRun.release();  // the worker frees it, should it ever end
    CloseHandle(m_hThread);
    m_hThread = nullptr;
    return true;
}

// Closes the handle of a worker that has left the module's code, after its
// last instructions; a worker that may still be in the module is kept.
void CNimbo::ReapWorker()
{
    if (m_hThread == nullptr || OwnRunInProgress())
        return;
    // Called on the worker itself (from OnScriptFault): it is past the
    // module's code and touches neither its run nor its object again.
    if (m_pRun.get() != t_pWorkerRun)
        WaitForSingleObject(m_hThread, INFINITE);
    CloseHandle(m_hThread);
    m_hThread = nullptr;
    m_pRun.reset();
}
