// Script modules over dlopen, with their start-up and release code run
// outside the system loader, and calls into their code contained.
//
// A fault in code that the system loader runs (a module's constructors,
// called from inside dlopen) cannot be left by a jump: the loader's lock
// would stay held and every later dlopen, and exit, would hang. So the
// script tool chain links a module's start-up and release code where the
// loader does not look, and a note ".note.nimbo" in the module's loaded
// image says where (kitmodule.h). LoadLibraryA finds the note through the
// module's program headers and calls the start-up array itself, then
// DllMain(DLL_PROCESS_ATTACH), after dlopen has returned: a fault there
// reaches the caller's guard with no lock held. FreeLibrary likewise calls
// DllMain(DLL_PROCESS_DETACH), then the module's static destructors
// (__cxa_finalize of its __dso_handle, under which its constructors
// registered them) and its destructor functions, before dlclose, each step
// under a guard of its own: a fault in one is handed to the caller's guard
// once the module is released. A library without the note is loaded the
// ordinary way.
//
// Before any code of a module runs, LoadLibraryA gives it the layer's hooks
// (kitmodule.h), through which its calls that end the process reach the
// guards, and records where its code lies, so that a guard can tell a
// fault of the module's code from one of the host's (IsScriptCode).
//
// dlopen finds a module by the name it was loaded under before it looks at
// the file: a module that stays loaded (its start-up code failed, or another
// user still holds it) would be handed out again for its path although the
// kit has since renamed a new module into place there. LoadLibraryA then
// loads the file that is there now under a name of its own. A module that
// its last user let go but that must stay mapped (for threads that its code
// started, or thread_local destructors of its that wait on live threads:
// the layer keeps both, see ThreadEnd) is never handed out again either;
// when the system would find it by the very file, LoadLibraryA loads a copy
// of the file, so that the next user gets the current code in a fresh image.
//
// A module that handed the C or C++ library a pointer into its image, which
// the library keeps and may use at any time (a stream's buffer, a string of
// the environment, a new-handler, an on_exit handler, a timer's or a key's
// function, a signal's handler: the kit tells the layer of each), stays
// mapped for good once its users let it go, counted (KeptScriptModules), and
// is never handed out again either.
//
// Every dlopen here goes through OpenNearHost (nearhost.cpp), which has the
// system map a library within reach of the host's code.
#include <atomic>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <new>
#include <string>
#include <vector>

#include <elf.h>

#include "bound.h"
#include "edge.h"
#include "guard.h"
#include "kitmodule.h"
#include "lock.h"
#include "modsym.h"
#include "modthread.h"
#include "nearhost.h"
#include "windows.h"

// The C and C++ libraries' own: a thread's destructor of a thread_local
// object, and the static destructors of one module.
extern "C" int __cxa_thread_atexit_impl(void (*pfnDestructor)(void*), void* pvObject, void* pvDso);
extern "C" void __cxa_finalize(void* pvDso);
// The program's own, under which the layer's thread destructor goes.
extern "C" void* __dso_handle __attribute__((visibility("hidden")));

namespace {

const char g_szNoteName[] = NIMBO_NOTE_NAME;

typedef void (*STARTUPPROC)(int argc, char** argv, char** envp);
typedef void (*RELEASEPROC)();
typedef BOOL(WINAPI* DLLMAINPROC)(HINSTANCE hinstDLL, DWORD fdwReason, LPVOID lpReserved);

// The program's arguments, handed to start-up code as the system loader
// would hand them. The layer lives in the executable, whose own start-up
// functions receive them.
int g_argc = 0;
char** g_argv = nullptr;
char** g_envp = nullptr;

__attribute__((constructor)) void CaptureArguments(int argc, char** argv, char** envp)
{
    g_argc = argc;
    g_argv = argv;
    g_envp = envp;
}

enum class State
{
    Starting,   // its start-up code runs on pOwner's thread
    Started,    // attached; DllMain hears DLL_PROCESS_DETACH at the last release
    Abandoned,  // its start-up code faulted or threw: stays as it is, never called again
    Released,   // its last user let it go; mapped only for its threads (see Module)
};

// What a kit module's note says (kitmodule.h).
struct KitNote
{
    STARTUPPROC* pStartBegin = nullptr;
    STARTUPPROC* pStartEnd = nullptr;
    RELEASEPROC* pReleaseBegin = nullptr;  // null for a module of an older kit
    RELEASEPROC* pReleaseEnd = nullptr;
    void* pvDso = nullptr;
    const NIMBO_MODULE_HOOKS** ppHooks = nullptr;
};

// A kit module that LoadLibraryA has handed out, by its dlopen handle. The
// count follows dlopen's for the handles this layer gave.
struct Module
{
    int nRefs = 0;
    State state = State::Starting;
    pthread_t owner{};
    DLLMAINPROC pfnDllMain = nullptr;
    dev_t dev = 0;  // the file it was loaded from
    ino_t ino = 0;
    KitNote note;
    const void* pMap = nullptr;  // its link map, where its code is known by
    ElfW(Addr) base = 0;
    std::string name;  // the file's name, as faults name the module
    int fdFile = -1;   // the file, for the names of its functions
    std::atomic<int> nInside{0};  // guarded calls into its code in progress
    void* h = nullptr;            // its dlopen handle
    // What keeps a released module mapped: threads that its code started and
    // that still run, and thread_local destructors of its that still wait on
    // live threads. It goes with the last of them. A module that a thread was
    // still inside when it was let go (a worker that could not be ended), or
    // that handed the C library a pointer into itself, stays for good
    // (bKeepMapped, counted in g_nKeptModules), and so does one that the
    // system keeps loaded after dlclose (bHeldBySystem: the layer holds a
    // reference again).
    int nPins = 0;
    bool bKeepMapped = false;
    bool bHeldBySystem = false;
};

using nimbo::CLayerCondition;
using nimbo::CLayerLock;
using nimbo::CLayerMutex;

// Orders the layer's own calls into the system loader and its reads of
// what the loader keeps about a module (the system's lock is invisible to
// a thread sanitizer). Held only around dlopen and dlclose, where the
// system's lock is held anyway, so it adds no new way to hang; a kit
// module's start-up code never runs under it. Like every lock of the layer
// it holds TerminateThread back: a thread ended inside the loader ends once
// it has come out.
CLayerMutex g_loaderMutex(CLayerMutex::Recursive);

// Guards g_modules only; never held while module code runs, so a fault in
// that code cannot leave it held.
CLayerMutex g_mutex;
CLayerCondition g_cvStarted;
std::map<void*, Module> g_modules;
// The modules that stay mapped for good (bKeepMapped).
std::atomic<DWORD> g_nKeptModules{0};

// With g_mutex held.
void KeepMapped(Module& m)
{
    if (!m.bKeepMapped)
        g_nKeptModules.fetch_add(1, std::memory_order_relaxed);
    m.bKeepMapped = true;
}

// The link maps of the kit modules in the process, for IsScriptCode, which
// a signal handler calls: written under g_mutex, read without a lock. A
// module stays in it for as long as it is mapped, which a thread of its own
// may make for good; when every slot is taken another block is chained on.
// Blocks are never freed, so a reader never sees one go.
struct ScriptCodeBlock
{
    std::atomic<const void*> apMaps[1024];
    std::atomic<ScriptCodeBlock*> pNext;
};
constinit ScriptCodeBlock g_scriptCode{};

// With g_mutex held; false when no block could be had for it.
bool AddScriptCode(const void* pMap)
{
    for (ScriptCodeBlock* pBlock = &g_scriptCode;;) {
        for (std::atomic<const void*>& slot : pBlock->apMaps) {
            if (slot.load(std::memory_order_relaxed) == nullptr) {
                slot.store(pMap, std::memory_order_release);
                return true;
            }
        }
        ScriptCodeBlock* pNext = pBlock->pNext.load(std::memory_order_relaxed);
        if (pNext == nullptr) {
            pNext = new (std::nothrow) ScriptCodeBlock{};
            if (pNext == nullptr)
                return false;
            pBlock->pNext.store(pNext, std::memory_order_release);
        }
        pBlock = pNext;
    }
}

void RemoveScriptCode(const void* pMap)
{
    for (ScriptCodeBlock* pBlock = &g_scriptCode; pBlock != nullptr;
         pBlock = pBlock->pNext.load(std::memory_order_acquire)) {
        for (std::atomic<const void*>& slot : pBlock->apMaps) {
            if (slot.load(std::memory_order_relaxed) == pMap) {
                slot.store(nullptr, std::memory_order_relaxed);
                return;
            }
        }
    }
}

// What a thread of the process owes the script modules when it ends: the
// thread_local destructors of theirs that it registered (the kit links a
// module's __cxa_thread_atexit to the layer's hook), and, for a thread that
// a module's code started, that module. One glibc thread destructor of the
// layer's runs them all, after every other one of the thread; a thread
// that TerminateThread ends runs none of the modules' (DropThreadEnd).
struct TlsDestructor
{
    void (*pfn)(void*);
    void* pv;
    Module* pModule;
};

struct ThreadEnd
{
    std::vector<TlsDestructor> destructors;
    Module* pStartedBy = nullptr;
};

thread_local ThreadEnd* t_pThreadEnd = nullptr;

void Unpin(Module* pModule);
ThreadEnd* ThisThreadEnd();

// Drops a module from the table (with g_mutex held): its code is no
// longer a script module's, and its file goes.
void Forget(std::map<void*, Module>::iterator it)
{
    RemoveScriptCode(it->second.pMap);
    if (it->second.fdFile >= 0)
        nimbo::SysClose(it->second.fdFile);
    g_modules.erase(it);
}

bool CloseModule(void* h)
{
    CLayerLock lock(g_loaderMutex);
    return nimbo::os::dlclose(h) == 0;
}

struct NoteSearch
{
    ElfW(Addr) base;
    const char* pszName;
    bool bFound;
    KitNote note;
};

size_t AlignUp(size_t n, size_t a)
{
    return (n + a - 1) & ~(a - 1);
}

// Looks for the kit's note among one loaded object's PT_NOTE segments.
int OnLoadedObject(struct dl_phdr_info* pInfo, size_t, void* pv)
{
    NoteSearch* pSearch = static_cast<NoteSearch*>(pv);
    if (pInfo->dlpi_addr != pSearch->base || std::strcmp(pInfo->dlpi_name, pSearch->pszName) != 0)
        return 0;
    for (ElfW(Half) i = 0; i < pInfo->dlpi_phnum; i++) {
        const ElfW(Phdr)& ph = pInfo->dlpi_phdr[i];
        if (ph.p_type != PT_NOTE)
            continue;
        const size_t align = ph.p_align == 8 ? 8 : 4;
        const char* p = reinterpret_cast<const char*>(pInfo->dlpi_addr + ph.p_vaddr);
        const char* pLimit = p + ph.p_memsz;
        while (p + sizeof(ElfW(Nhdr)) <= pLimit) {
            ElfW(Nhdr) nh;
            std::memcpy(&nh, p, sizeof nh);
            const char* pName = p + sizeof nh;
            const char* pDesc = pName + AlignUp(nh.n_namesz, align);
            if (pDesc + nh.n_descsz > pLimit)
                break;
            if (nh.n_type == NIMBO_NOTE_STARTUP && nh.n_namesz == sizeof g_szNoteName &&
                std::memcmp(pName, g_szNoteName, sizeof g_szNoteName) == 0 && nh.n_descsz >= 8) {
                int32_t aOffsets[NIMBO_NOTE_FIELDS] = {};
                const size_t nFields = nh.n_descsz >= sizeof aOffsets ? NIMBO_NOTE_FIELDS : 2;
                std::memcpy(aOffsets, pDesc, nFields * sizeof(int32_t));
                // Each offset is relative to its own field.
                auto at = [pDesc, &aOffsets](size_t i) {
                    return const_cast<char*>(pDesc) + 4 * i + aOffsets[i];
                };
                KitNote& note = pSearch->note;
                note.pStartBegin = reinterpret_cast<STARTUPPROC*>(at(0));
                note.pStartEnd = reinterpret_cast<STARTUPPROC*>(at(1));
                if (nFields == NIMBO_NOTE_FIELDS) {
                    note.pReleaseBegin = reinterpret_cast<RELEASEPROC*>(at(2));
                    note.pReleaseEnd = reinterpret_cast<RELEASEPROC*>(at(3));
                    note.pvDso = at(4);
                    note.ppHooks = reinterpret_cast<const NIMBO_MODULE_HOOKS**>(at(5));
                }
                pSearch->bFound = true;
                return 1;
            }
            p = pDesc + AlignUp(nh.n_descsz, align);
        }
    }
    return 1;
}

struct link_map* LinkMapOf(void* h)
{
    struct link_map* pMap = nullptr;
    if (nimbo::os::dlinfo(h, RTLD_DI_LINKMAP, &pMap) != 0)
        return nullptr;
    return pMap;
}

// True for a module built by the script tool chain; *pNote is then what its
// note says.
bool FindKitNote(void* h, KitNote* pNote)
{
    struct link_map* pMap = LinkMapOf(h);
    if (pMap == nullptr)
        return false;
    NoteSearch search{pMap->l_addr, pMap->l_name, false, {}};
    nimbo::os::dl_iterate_phdr(OnLoadedObject, &search);
    if (!search.bFound)
        return false;
    *pNote = search.note;
    return true;
}

// dlsym, but only a symbol that the module itself defines, as a Windows
// module's export table holds only its own functions.
void* OwnSymbol(void* h, const char* pszName)
{
    void* pSym = nimbo::os::dlsym(h, pszName);
    if (pSym == nullptr)
        return nullptr;
    Dl_info info;
    struct link_map* pOwner = nullptr;
    if (nimbo::os::dladdr1(pSym, &info, reinterpret_cast<void**>(&pOwner), RTLD_DL_LINKMAP) == 0 ||
        pOwner != LinkMapOf(h))
        return nullptr;
    return pSym;
}

struct StartupCall
{
    void* h;
    KitNote note;
    DLLMAINPROC pfnDllMain;
    bool bAttached;
};

// The module's start-up, in the order of the Windows C run-time: static
// constructors (the array in link order, priorities first), then DllMain.
void RunStartup(void* pv)
{
    StartupCall* pCall = static_cast<StartupCall*>(pv);
    for (STARTUPPROC* p = pCall->note.pStartBegin; p < pCall->note.pStartEnd; ++p) {
        STARTUPPROC pfn = *p;
        if (pfn == nullptr || pfn == reinterpret_cast<STARTUPPROC>(-1))
            continue;  // the fillers that .ctors lists may hold
        pfn(g_argc, g_argv, g_envp);
    }
    pCall->pfnDllMain = reinterpret_cast<DLLMAINPROC>(OwnSymbol(pCall->h, "DllMain"));
    pCall->bAttached = pCall->pfnDllMain == nullptr ||
                       pCall->pfnDllMain(static_cast<HINSTANCE>(pCall->h), DLL_PROCESS_ATTACH, nullptr) != FALSE;
}

// Drops one reference of the layer's count; the dlclose is the caller's.
void ReleaseEntry(void* h)
{
    CLayerLock lock(g_mutex);
    auto it = g_modules.find(h);
    if (it != g_modules.end() && --it->second.nRefs == 0)
        Forget(it);
}

void SetState(void* h, State state, DLLMAINPROC pfnDllMain)
{
    CLayerLock lock(g_mutex);
    Module& m = g_modules[h];
    m.state = state;
    m.pfnDllMain = pfnDllMain;
    g_cvStarted.NotifyAll();
}

// The layer's answers to a kit module's calls (kitmodule.h).
void OnModuleEnd(int nHow, int nStatus, void* pvCaller)
{
    nimbo::ScriptEnd(nHow, nStatus, pvCaller);
}

// A module's thread_local destructor is the layer's to run when the thread
// ends, and keeps the module mapped until then.
int OnModuleThreadAtExit(void (*pfnDestructor)(void*), void* pvObject, void* pvDso)
{
    Module* pModule = nullptr;
    {
        CLayerLock lock(g_mutex);
        for (auto& entry : g_modules) {
            if (entry.second.note.pvDso == pvDso && pvDso != nullptr) {
                pModule = &entry.second;
                pModule->nPins++;
                break;
            }
        }
    }
    if (pModule == nullptr)
        return __cxa_thread_atexit_impl(pfnDestructor, pvObject, pvDso);
    try {
        nimbo::CDeferTermination defer;
        if (ThreadEnd* p = ThisThreadEnd()) {
            p->destructors.push_back({pfnDestructor, pvObject, pModule});
            return 0;
        }
    } catch (...) {
    }
    Unpin(pModule);
    return -1;
}

// The C library keeps pv: the module it lies in, if any, stays mapped.
void OnModuleKeptPointer(const void* pv)
{
    struct dl_find_object found;
    if (nimbo::os::_dl_find_object(const_cast<void*>(pv), &found) != 0)
        return;
    CLayerLock lock(g_mutex);
    for (auto& entry : g_modules) {
        if (entry.second.pMap == found.dlfo_link_map) {
            KeepMapped(entry.second);
            return;
        }
    }
}

void OnModuleThrow(const void* pvType, void* pvCaller)
{
    nimbo::NoteThrow(pvType, pvCaller);
}

// A module's start-up and release code may have changed the process's
// signal handling behind the kit's back: the guards look again.
struct SignalCheckAtEnd
{
    ~SignalCheckAtEnd() { nimbo::SignalHandlingMayHaveChanged(); }
};

int OnModuleSignalKept(int nSignal)
{
    return nimbo::IsKeptSignal(nSignal) ? 1 : 0;
}

void OnModuleStdioLock(void* pFile, int bLocked)
{
    nimbo::NoteStdioLock(static_cast<FILE*>(pFile), bLocked != 0);
}

const NIMBO_MODULE_HOOKS g_hooks = {sizeof(NIMBO_MODULE_HOOKS), OnModuleEnd,       OnModuleThreadAtExit,
                                    OnModuleThrow,              OnModuleSignalKept, OnModuleStdioLock,
                                    OnModuleKeptPointer};

// Runs the start-up of a kit module that dlopen has just mapped, once per
// module. FALSE (with the last error set) when it must not be handed out.
// Before its code runs, the module gets the hooks and its code is known as
// a script module's.
BOOL StartModule(void* h, const KitNote& note, const struct stat& file, const char* pszPath)
{
    enum { FIRST, STARTED, FAILED } how;
    {
        CLayerLock lock(g_mutex);
        Module& m = g_modules[h];
        if (++m.nRefs == 1) {
            m.state = State::Starting;
            m.owner = pthread_self();
            m.dev = file.st_dev;
            m.ino = file.st_ino;
            m.note = note;
            m.h = h;
            const struct link_map* pMap = LinkMapOf(h);
            m.pMap = pMap;
            m.base = pMap != nullptr ? pMap->l_addr : 0;
            const char* pszSlash = std::strrchr(pszPath, '/');
            m.name = pszSlash != nullptr ? pszSlash + 1 : pszPath;
            m.fdFile = nimbo::SysOpenCloexec(pszPath, O_RDONLY);
            if (!AddScriptCode(m.pMap)) {
                // Its faults could not be told from the host's.
                Forget(g_modules.find(h));
                SetLastError(ERROR_NOT_ENOUGH_MEMORY);
                return FALSE;
            }
            if (note.ppHooks != nullptr)
                *note.ppHooks = &g_hooks;
            how = FIRST;
        } else if (m.state == State::Starting && pthread_equal(m.owner, pthread_self())) {
            return TRUE;  // its own start-up code loads it again
        } else {
            g_cvStarted.Wait(lock, [&m] { return m.state != State::Starting; });
            how = m.state == State::Started ? STARTED : FAILED;
        }
    }
    if (how == STARTED)
        return TRUE;
    if (how == FAILED) {
        ReleaseEntry(h);
        SetLastError(ERROR_DLL_INIT_FAILED);
        return FALSE;
    }

    Module* pModule;
    {
        CLayerLock lock(g_mutex);
        pModule = &g_modules[h];
    }
    StartupCall call{h, note, nullptr, false};
    nimbo::FAULTINFO fault;
    bool bReturned;
    try {
        bReturned = nimbo::GuardFaults(RunStartup, &call, &fault, pModule);
    } catch (...) {
        SetState(h, State::Abandoned, nullptr);
        throw;
    }
    if (!bReturned) {
        // The caller's guard, if any, takes the fault from here; the
        // module stays as it is, named while it is known.
        nimbo::DescribeFault(fault, nullptr);
        SetState(h, State::Abandoned, nullptr);
        nimbo::RaiseFault(fault);
    }
    if (!call.bAttached) {
        // Refused, as on Windows: detached again and unloaded.
        call.pfnDllMain(static_cast<HINSTANCE>(h), DLL_PROCESS_DETACH, nullptr);
        SetState(h, State::Abandoned, nullptr);
        ReleaseEntry(h);
        SetLastError(ERROR_DLL_INIT_FAILED);
        return FALSE;
    }
    SetState(h, State::Started, call.pfnDllMain);
    return TRUE;
}

// The module's release, in the order of the Windows C run-time:
// DllMain(DLL_PROCESS_DETACH), its static destructors (last constructed
// first), its destructor functions (last to first). Each step runs under
// a guard of its own, so that one that faults does not keep the others
// from running; the first fault is kept, named while the module is still
// there, for the caller's guard. A step that its bound ended leaves the
// module's code in the middle: nothing more of it runs, and the module
// stays mapped (bAbandoned).
struct ReleaseCall
{
    void* h;
    KitNote note;
    Module* pModule;  // for the threads its release code starts
    DLLMAINPROC pfnDetach;
    RELEASEPROC* pNext;  // the destructor function to call next
    bool bFaulted;
    nimbo::FAULTINFO first;
    bool bAbandoned;
};

void KeepFault(ReleaseCall* pCall, nimbo::FAULTINFO& fault)
{
    nimbo::DescribeFault(fault, nullptr);
    if (fault.nSignal == nimbo::BoundSignal())
        pCall->bAbandoned = true;
    if (!pCall->bFaulted) {
        pCall->first = fault;
        pCall->bFaulted = true;
    }
}

void RunRelease(ReleaseCall* pCall, GUARDEDPROC pfnStep)
{
    nimbo::FAULTINFO fault;
    if (pCall->bAbandoned || nimbo::GuardScript(pfnStep, pCall, pCall->pModule, nullptr, &fault))
        return;
    KeepFault(pCall, fault);
}

void ReleaseModule(ReleaseCall* pCall)
{
    if (pCall->pfnDetach != nullptr) {
        RunRelease(pCall, [](void* pv) {
            ReleaseCall* p = static_cast<ReleaseCall*>(pv);
            p->pfnDetach(static_cast<HINSTANCE>(p->h), DLL_PROCESS_DETACH, nullptr);
        });
    }
    if (pCall->note.pReleaseBegin == nullptr)
        return;  // an older kit's module: dlclose runs its destructors
    // __cxa_finalize marks each destructor done before it calls it: after
    // a fault it goes on with the next one.
    while (!pCall->bAbandoned) {
        nimbo::FAULTINFO fault;
        if (nimbo::GuardScript([](void* pv) { __cxa_finalize(static_cast<ReleaseCall*>(pv)->note.pvDso); },
                               pCall, pCall->pModule, nullptr, &fault))
            break;
        KeepFault(pCall, fault);
    }
    for (pCall->pNext = pCall->note.pReleaseEnd; pCall->pNext > pCall->note.pReleaseBegin;) {
        --pCall->pNext;
        RunRelease(pCall, [](void* pv) {
            RELEASEPROC pfn = *static_cast<ReleaseCall*>(pv)->pNext;
            if (pfn != nullptr && pfn != reinterpret_cast<RELEASEPROC>(-1))
                pfn();
        });
    }
}

enum class Known
{
    No,         // not a module that the layer has handed out
    Current,    // loaded from the file that is at the path now, and in use
    Replaced,   // loaded from a file that has since been replaced
    Abandoned,  // loaded from this very file, and its start-up code failed
    Released,   // loaded from this very file, and let go by its users
};

Known Lookup(void* h, const struct stat& file, bool bHaveFile)
{
    CLayerLock lock(g_mutex);
    auto it = g_modules.find(h);
    if (it == g_modules.end())
        return Known::No;
    const Module& m = it->second;
    if (bHaveFile && (m.dev != file.st_dev || m.ino != file.st_ino))
        return Known::Replaced;
    if (m.state == State::Released)
        return Known::Released;
    return m.state == State::Abandoned ? Known::Abandoned : Known::Current;
}

// Copies a file's bytes into a new file; false on any failure.
bool CopyFileTo(const char* pszFrom, const char* pszTo)
{
    const int fdFrom = nimbo::SysOpenCloexec(pszFrom, O_RDONLY);
    if (fdFrom < 0)
        return false;
    const int fdTo = nimbo::SysOpenCloexec(pszTo, O_WRONLY | O_CREAT | O_EXCL, 0700);
    bool bCopied = fdTo >= 0;
    char buf[65536];
    for (ssize_t n; bCopied && (n = nimbo::SysRead(fdFrom, buf, sizeof buf)) != 0;)
        bCopied = n > 0 && nimbo::SysWriteAll(fdTo, buf, size_t(n));
    nimbo::SysClose(fdFrom);
    if (fdTo >= 0 && nimbo::os::close(fdTo) != 0)
        bCopied = false;
    return bCopied;
}

// dlopen of the file at path as a fresh image, under a name of its own (a
// symbolic link, in a directory of its own), so that no module loaded
// earlier under path is taken for it. The system finds a module loaded from
// the same file before by the file itself: bCopy then loads a copy of its
// bytes instead, which is a file of its own. Either goes when dlopen is
// done; the image keeps the file's name.
void* OpenUnderOwnName(const char* path, bool bCopy)
{
    char szFile[PATH_MAX];
    if (nimbo::os::realpath(path, szFile) == nullptr)
        return nullptr;
    const char* pszTmp = std::getenv("TMPDIR");
    std::string dir = std::string(pszTmp != nullptr && *pszTmp ? pszTmp : "/tmp") + "/nimbo-module-XXXXXX";
    if (nimbo::os::mkdtemp(dir.data()) == nullptr)
        return nullptr;
    const char* pszBase = std::strrchr(szFile, '/') + 1;
    std::string link = dir + "/" + pszBase;
    void* h = nullptr;
    if (bCopy ? CopyFileTo(szFile, link.c_str()) : nimbo::os::symlink(szFile, link.c_str()) == 0)
        h = OpenNearHost(link.c_str(), RTLD_NOW | RTLD_LOCAL);
    nimbo::os::unlink(link.c_str());
    nimbo::os::rmdir(dir.c_str());
    return h;
}

struct Presence
{
    ElfW(Addr) base;
    const char* pszName;
    bool bFound;
};

// The system still has an object loaded at base under that name.
bool StillLoaded(ElfW(Addr) base, const std::string& name)
{
    Presence presence{base, name.c_str(), false};
    nimbo::os::dl_iterate_phdr(
        [](struct dl_phdr_info* pInfo, size_t, void* pv) {
            Presence* p = static_cast<Presence*>(pv);
            if (pInfo->dlpi_addr == p->base && std::strcmp(pInfo->dlpi_name, p->pszName) == 0)
                p->bFound = true;
            return p->bFound ? 1 : 0;
        },
        &presence);
    return presence.bFound;
}

// Lets the system unmap a released module (with g_loaderMutex held, and
// no thread left in or for it). Should the system keep it all the same
// (another reference the layer did not give, a thread_local destructor
// that was registered past the layer), the layer takes a reference again,
// and the module stays, released: never handed out again.
void Unmap(void* h)
{
    std::string loadedAs;
    ElfW(Addr) base = 0;
    if (const struct link_map* pMap = LinkMapOf(h)) {
        loadedAs = pMap->l_name;
        base = pMap->l_addr;
    }
    nimbo::os::dlclose(h);
    const bool bStays = !loadedAs.empty() && StillLoaded(base, loadedAs) &&
                        nimbo::os::dlopen(loadedAs.c_str(), RTLD_NOW | RTLD_NOLOAD) == h;
    CLayerLock lock(g_mutex);
    auto it = g_modules.find(h);
    if (it == g_modules.end())
        return;
    if (bStays)
        it->second.bHeldBySystem = true;
    else
        Forget(it);
}

// A pin of a module goes: the last one of a released module unmaps it.
void Unpin(Module* pModule)
{
    void* h = nullptr;
    {
        CLayerLock lock(g_mutex);
        if (--pModule->nPins == 0 && pModule->state == State::Released && !pModule->bKeepMapped &&
            !pModule->bHeldBySystem)
            h = pModule->h;
    }
    if (h != nullptr) {
        CLayerLock loader(g_loaderMutex);
        Unmap(h);
    }
}


void RunThreadEnd(void*)
{
    // Last registered first; a destructor may register more.
    for (;;) {
        TlsDestructor d;
        {
            nimbo::CDeferTermination defer;
            if (t_pThreadEnd == nullptr || t_pThreadEnd->destructors.empty())
                break;
            d = t_pThreadEnd->destructors.back();
            t_pThreadEnd->destructors.pop_back();
        }
        // The destructor is the module's code, and the thread is ending: a
        // fault ends that destructor alone, with nobody left to hear of it.
        nimbo::FAULTINFO fault;
        nimbo::GuardScript(
            [](void* pv) {
                const TlsDestructor* p = static_cast<const TlsDestructor*>(pv);
                p->pfn(p->pv);
            },
            &d, d.pModule, nullptr, &fault);
        Unpin(d.pModule);
    }
    ThreadEnd* p = t_pThreadEnd;
    t_pThreadEnd = nullptr;
    if (p == nullptr)
        return;
    Module* pStartedBy = p->pStartedBy;
    delete p;
    if (pStartedBy != nullptr)
        Unpin(pStartedBy);
}

// The thread's record, with the runner registered, made at its first need.
ThreadEnd* ThisThreadEnd()
{
    if (t_pThreadEnd == nullptr) {
        t_pThreadEnd = new (std::nothrow) ThreadEnd;
        if (t_pThreadEnd != nullptr && __cxa_thread_atexit_impl(RunThreadEnd, nullptr, &__dso_handle) != 0) {
            delete t_pThreadEnd;
            t_pThreadEnd = nullptr;
        }
    }
    return t_pThreadEnd;
}

}  // namespace

namespace nimbo {

void PinScriptModule(void* pvModule)
{
    CLayerLock lock(g_mutex);
    static_cast<Module*>(pvModule)->nPins++;
}

void UnpinScriptModule(void* pvModule)
{
    Unpin(static_cast<Module*>(pvModule));
}

bool EndThreadWithModule(void* pvModule)
{
    CDeferTermination defer;
    ThreadEnd* p = ThisThreadEnd();
    if (p == nullptr)
        return false;
    p->pStartedBy = static_cast<Module*>(pvModule);
    return true;
}

void DropThreadEnd()
{
    for (;;) {
        Module* pModule;
        {
            CDeferTermination defer;
            if (t_pThreadEnd == nullptr || t_pThreadEnd->destructors.empty())
                return;
            pModule = t_pThreadEnd->destructors.back().pModule;
            t_pThreadEnd->destructors.pop_back();
        }
        Unpin(pModule);
    }
}

}  // namespace nimbo

HMODULE WINAPI LoadLibraryA(LPCSTR lpLibFileName)
{
    SignalCheckAtEnd check;
    if (lpLibFileName == nullptr || *lpLibFileName == '\0') {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    nimbo::WatchScriptThreads();
    void* h = nullptr;
    KitNote note;
    struct stat file = {};
    {
        CLayerLock lock(g_loaderMutex);
        h = OpenNearHost(lpLibFileName, RTLD_NOW | RTLD_LOCAL);
        if (h == nullptr) {
            SetLastError(nimbo::os::access(lpLibFileName, F_OK) == 0 ? ERROR_BAD_EXE_FORMAT : ERROR_MOD_NOT_FOUND);
            return nullptr;
        }
        if (!FindKitNote(h, &note))
            return static_cast<HMODULE>(h);  // not built by the kit: the system did it all

        bool bHaveFile = nimbo::os::stat(lpLibFileName, &file) == 0;
        Known known = Lookup(h, file, bHaveFile);
        // Never an old image: the file's current code, afresh. Under a name
        // of its own first; should the system still find an image of this
        // very file that its users let go, a copy of the file.
        auto reopen = [&](bool bCopy) {
            nimbo::os::dlclose(h);
            h = OpenUnderOwnName(lpLibFileName, bCopy);
            if (h != nullptr && FindKitNote(h, &note))
                return true;
            if (h != nullptr)
                nimbo::os::dlclose(h);
            SetLastError(ERROR_BAD_EXE_FORMAT);
            return false;
        };
        if (known == Known::Replaced) {
            if (!reopen(false))
                return nullptr;
            known = Lookup(h, file, bHaveFile);
        }
        if (known == Known::Released) {
            if (!reopen(true))
                return nullptr;
            known = Lookup(h, file, bHaveFile);
        }
        if (known == Known::Replaced || known == Known::Released) {
            nimbo::os::dlclose(h);
            SetLastError(ERROR_BAD_EXE_FORMAT);
            return nullptr;
        }
        if (known == Known::Abandoned) {
            nimbo::os::dlclose(h);
            SetLastError(ERROR_DLL_INIT_FAILED);
            return nullptr;
        }
    }
    if (!StartModule(h, note, file, lpLibFileName)) {
        DWORD dwError = GetLastError();
        CloseModule(h);
        SetLastError(dwError);
        return nullptr;
    }
    return static_cast<HMODULE>(h);
}

FARPROC WINAPI GetProcAddress(HMODULE hModule, LPCSTR lpProcName)
{
    if (hModule == nullptr || lpProcName == nullptr || IS_INTRESOURCE(lpProcName)) {
        SetLastError(hModule == nullptr ? ERROR_INVALID_HANDLE : ERROR_PROC_NOT_FOUND);
        return nullptr;
    }
    void* pSym = OwnSymbol(hModule, lpProcName);
    if (pSym == nullptr) {
        SetLastError(ERROR_PROC_NOT_FOUND);
        return nullptr;
    }
    return reinterpret_cast<FARPROC>(pSym);
}

// The last release runs the module's release code (ReleaseModule) before
// dlclose; a fault there reaches the caller's guard once the module is
// released. A released module stays mapped while threads that it started
// still run, or thread_local destructors of its still wait; the last of
// them unmaps it. A module that a thread is still inside (a worker that
// could not be ended) is let go without any of its code running, and
// stays for good. Either way LoadLibraryA never hands the old image out
// again.
BOOL WINAPI FreeLibrary(HMODULE hLibModule)
{
    SignalCheckAtEnd check;
    if (hLibModule == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    bool bRelease = false;
    ReleaseCall call{hLibModule, {}, nullptr, nullptr, nullptr, false, {}, false};
    {
        CLayerLock lock(g_mutex);
        auto it = g_modules.find(hLibModule);
        if (it != g_modules.end() && it->second.nRefs == 1 && it->second.state == State::Started) {
            Module& m = it->second;
            if (m.nInside.load() > 0) {
                m.nRefs = 0;
                m.state = State::Released;
                KeepMapped(m);
                return TRUE;
            }
            bRelease = true;
            call.pfnDetach = m.pfnDllMain;
            call.note = m.note;
            call.pModule = &m;
        }
    }
    if (!bRelease) {
        ReleaseEntry(hLibModule);
        if (!CloseModule(hLibModule)) {
            SetLastError(ERROR_INVALID_HANDLE);
            return FALSE;
        }
        return TRUE;
    }
    ReleaseModule(&call);
    bool bUnmap;
    {
        CLayerLock lock(g_mutex);
        Module& m = *call.pModule;
        m.nRefs = 0;
        m.state = State::Released;
        if (call.bAbandoned)
            KeepMapped(m);
        bUnmap = m.nPins == 0 && !m.bKeepMapped;
    }
    if (bUnmap) {
        CLayerLock loader(g_loaderMutex);
        Unmap(hLibModule);
    }
    if (call.bFaulted)
        nimbo::RaiseFault(call.first);
    return TRUE;
}

BOOL AbandonLibrary(HMODULE hModule)
{
    SignalCheckAtEnd check;
    CLayerLock lock(g_mutex);
    auto it = g_modules.find(hModule);
    if (it == g_modules.end()) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    Module& m = it->second;
    if (--m.nRefs > 0)
        return TRUE;  // its other users keep it; the last one's release runs
    m.nRefs = 0;
    m.state = State::Released;
    KeepMapped(m);
    return TRUE;
}

HMODULE WINAPI GetModuleHandleA(LPCSTR lpModuleName)
{
    if (lpModuleName != nullptr) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    // The executable stays for the life of the process; one reference is
    // taken once and never given back, as Windows counts none for it.
    static void* const hSelf = nimbo::os::dlopen(nullptr, RTLD_NOW);
    return static_cast<HMODULE>(hSelf);
}

namespace nimbo {

bool IsScriptCode(const void* pc)
{
    struct dl_find_object found;
    if (pc == nullptr || nimbo::os::_dl_find_object(const_cast<void*>(pc), &found) != 0)
        return false;
    for (const ScriptCodeBlock* pBlock = &g_scriptCode; pBlock != nullptr;
         pBlock = pBlock->pNext.load(std::memory_order_acquire))
        for (const std::atomic<const void*>& slot : pBlock->apMaps)
            if (slot.load(std::memory_order_acquire) == found.dlfo_link_map)
                return true;
    return false;
}

bool DescribeScriptModule(const void* pvModule, char* psz, size_t cch)
{
    if (pvModule == nullptr)
        return false;
    CLayerLock lock(g_mutex);
    std::snprintf(psz, cch, "%s", static_cast<const Module*>(pvModule)->name.c_str());
    return true;
}

bool DescribeScriptAddress(const void* pc, bool bReturn, char* psz, size_t cch)
{
    const char* pCall = static_cast<const char*>(pc) - (bReturn ? 1 : 0);
    struct dl_find_object found;
    if (pc == nullptr || nimbo::os::_dl_find_object(const_cast<char*>(pCall), &found) != 0)
        return false;
    std::string name;
    ElfW(Addr) base = 0;
    int fd = -1;
    {
        CLayerLock lock(g_mutex);
        for (const auto& entry : g_modules) {
            if (entry.second.pMap == found.dlfo_link_map) {
                name = entry.second.name;
                base = entry.second.base;
                fd = entry.second.fdFile >= 0 ? nimbo::SysDup(entry.second.fdFile, false) : -1;
                break;
            }
        }
    }
    if (name.empty())
        return false;
    const uintptr_t offset = reinterpret_cast<uintptr_t>(pc) - base;
    std::string function;
    uintptr_t start = 0;
    if (fd >= 0 && nimbo::FunctionAt(fd, offset - (bReturn ? 1 : 0), &function, &start))
        std::snprintf(psz, cch, "%s!%s+0x%lx", name.c_str(), function.c_str(), (unsigned long)(offset - start));
    else
        std::snprintf(psz, cch, "%s+0x%lx", name.c_str(), (unsigned long)offset);
    if (fd >= 0)
        nimbo::SysClose(fd);
    return true;
}

}  // namespace nimbo

// The module's count of calls in progress goes up for the call's length,
// also when a fault or TerminateThread ends it: FreeLibrary can tell a
// module that a thread still runs.
int CallScript(HMODULE hModule, GUARDEDPROC pfn, void* pv, SCRIPTFAULT* pFault)
{
    Module* pModule = nullptr;
    {
        CLayerLock lock(g_mutex);
        auto it = g_modules.find(hModule);
        if (it != g_modules.end())
            pModule = &it->second;
    }
    nimbo::FAULTINFO fault;
    if (nimbo::GuardScript(pfn, pv, pModule, pModule != nullptr ? &pModule->nInside : nullptr, &fault))
        return TRUE;
    nimbo::DescribeFault(fault, pFault);
    if (pFault != nullptr && pFault->szWhere[0] == '\0' && pModule != nullptr) {
        // An exception that the module did not throw itself (the C++
        // library's, such as std::bad_alloc) is the module's all the same.
        CLayerLock lock(g_mutex);
        std::snprintf(pFault->szWhere, sizeof pFault->szWhere, "%s", pModule->name.c_str());
    }
    return FALSE;
}

DWORD KeptScriptModules()
{
    return g_nKeptModules.load(std::memory_order_relaxed);
}
