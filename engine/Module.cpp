// Bringing a script module into the process and letting it go again.
#include "Nimbo.h"
#include "ScriptRun.h"

#include <io.h>
#include <nimbo_guard.h>

#include "Diagnostics.h"

// Unload first, whatever follows. A module's own code (its start-up code,
// its handling of NM_REGISTER_NATIVES) runs under the catch-all guard: a
// thrown exception or a processor fault there abandons the module, whose
// file is then deleted (failure ignored), so that the host neither dies nor
// loads the broken module again. A module that is loaded when its code
// faults (in NM_REGISTER_NATIVES) is released before its file is deleted:
// no message, no run and no NM_ABORT goes into a module whose code has
// faulted, and nmbSendMessage answers -1 as after any failed Load. A fault
// of the module's own code reaches OnScriptFault (one in NM_REGISTER_NATIVES
// through nmbSendMessage, which contains it). The module's code there, all
// of it, has m_dwScriptCallBound: ended past it, the module is abandoned
// (kept mapped, none of its code run again, not even its release code).
bool CNimbo::Load(const char* name)
{
    Unload();
    if (m_szMinGWDir[0] == '\0')
        return false;
    ResolveScriptDir();
    char szPath[MAX_PATH];
    if (!BuildScriptPath(szPath, name, ".nmb"))
        return false;

    // A fault leaves the lambda without unwinding it: nothing in it may
    // own anything that a destructor would have to give back.
    bool bLoaded = false;
    SCRIPTFAULT fault;
    bool bReturned;
    {
        CScriptBound bound(m_dwScriptCallBound);
        bReturned = CallGuardedEx([this, &szPath, &bLoaded] {
            m_hModule = LoadLibraryA(szPath);
            if (m_hModule == nullptr)
                return;
            // Through void(*)(): the generic function pointer type, which g++
            // accepts between unrelated signatures.
            m_pfnProcessMessage = reinterpret_cast<LPFNPROCESSMESSAGE>(
                reinterpret_cast<void (*)()>(GetProcAddress(m_hModule, "ProcessMessage")));
            if (m_pfnProcessMessage == nullptr) {
                FreeLibrary(m_hModule);
                m_hModule = nullptr;
                return;
            }
            Nimbo_RegisterNatives(*this);
            bLoaded = true;
        }, &fault);
    }
    if (!bReturned && (fault.dwCode == NIMBO_STATUS_SCRIPT_TIMEOUT || fault.dwCode == NIMBO_STATUS_NOT_CONTAINED))
        m_bAbandoned = true;
    if (!bReturned || m_bFaulted.load()) {
        m_pfnProcessMessage = nullptr;
        // Released before its file is deleted: Windows deletes no module
        // that is still loaded, and a file left would be loaded again. Its
        // release code runs under the guard of its other calls, unless its
        // code was ended past its bound: then none of it runs again.
        if (m_hModule != nullptr) {
            const HMODULE hModule = m_hModule;
            if (m_bAbandoned) {
                AbandonLibrary(hModule);
            } else {
                SCRIPTFAULT release;
                CScriptBound bound(m_dwScriptCallBound);
                CallScriptGuarded(nullptr, [hModule] { FreeLibrary(hModule); }, &release);
            }
            m_hModule = nullptr;
        }
        m_bFaulted.store(false);
        m_bAbandoned = false;
        _unlink(szPath);
        if (!bReturned && fault.bInScript)
            OnScriptFault(fault.dwCode, fault.szWhere);
        return false;
    }
    return bLoaded;
}

// Ends this object's run first (Stop with 5000 ms and force); an idle
// module hears NM_ABORT directly. The module is released only once no
// worker of this object can still be in its code; a module freed under a
// running worker would crash the host. Should even force fail to end the
// worker (it blocks the signal that ends it), Unload does not wait for it:
// the worker keeps its module, which is never released, and the object
// forgets both, so that the host can load other modules and end.
// A run of another object or another copy of the program is not this
// object's to stop: the module gets NM_ABORT and goes.
void CNimbo::Unload()
{
    if (m_hModule == nullptr) {
        // A run without a module never enters module code and ends at once;
        // wait for it, so that a following Load cannot race its start.
        while (OwnRunInProgress())
            Sleep(1);
        ReapWorker();
        return;
    }
    if (OwnRunInProgress()) {
        if (!Stop(5000, true) && AbandonWorker()) {
            m_hModule = nullptr;
            m_pfnProcessMessage = nullptr;
            m_bFaulted.store(false);
            m_bAbandoned = false;
            return;
        }
    } else {
        nmbSendMessage(NM_ABORT, 0, 0);
    }
    ReapWorker();
    // The module's release code (DLL_PROCESS_DETACH, its static destructors)
    // runs under the same guard and bound as its other calls; a module whose
    // code a bound has ended is let go without any of it.
    const HMODULE hModule = m_hModule;
    SCRIPTFAULT fault;
    bool bReleased = true;
    if (m_bAbandoned) {
        AbandonLibrary(hModule);
    } else {
        CScriptBound bound(m_dwScriptCallBound);
        bReleased = CallScriptGuarded(nullptr, [hModule] { FreeLibrary(hModule); }, &fault);
    }
    m_hModule = nullptr;
    m_pfnProcessMessage = nullptr;
    m_bFaulted.store(false);
    m_bAbandoned = false;
    if (!bReleased)
        OnScriptFault(fault.dwCode, fault.szWhere);
}

// The redirection's destructor runs after this and ends any tool process.
CNimbo::~CNimbo()
{
    Unload();
}
