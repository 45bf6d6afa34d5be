// Script modules over dlopen, with their start-up code run outside the
// system loader.
//
// A fault in code that the system loader runs (a module's constructors,
// called from inside dlopen) cannot be left by a jump: the loader's lock
// would stay held and every later dlopen, and exit, would hang. So the
// script tool chain links a module's start-up code where the loader does not
// look: the script objects' .init_array sections become "nimbo_init_array",
// and a note ".note.nimbo" in the module's loaded image holds the place of
// that array as two 32-bit offsets, each relative to the field that holds
// it. LoadLibraryA finds the note through the module's program headers and
// calls the array itself, then DllMain(DLL_PROCESS_ATTACH), after dlopen has
// returned: a fault there reaches the caller's GuardedCall with no lock
// held. A library without the note is loaded the ordinary way.
//
// dlopen finds a module by the name it was loaded under before it looks at
// the file: a module that stays loaded (its start-up code failed, or another
// user still holds it) would be handed out again for its path although the
// kit has since renamed a new module into place there. LoadLibraryA then
// loads the file that is there now under a name of its own.
//
// Static destructors stay with the system: the constructors register them
// with __cxa_atexit for the module, and dlclose runs them after FreeLibrary
// has called DllMain(DLL_PROCESS_DETACH).
//
// Every dlopen here goes through OpenNearHost (nearhost.cpp), which has the
// system map a library within reach of the host's code.
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include <dlfcn.h>
#include <elf.h>
#include <link.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include "guard.h"
#include "lock.h"
#include "nearhost.h"
#include "windows.h"

namespace {

// Note "Nimbo", type 1: the start-up array of a module built by the kit.
const char g_szNoteName[] = "Nimbo";
const ElfW(Word) NT_NIMBO_STARTUP = 1;

typedef void (*STARTUPPROC)(int argc, char** argv, char** envp);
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

bool CloseModule(void* h)
{
    CLayerLock lock(g_loaderMutex);
    return dlclose(h) == 0;
}

struct StartupArray
{
    STARTUPPROC* pBegin = nullptr;
    STARTUPPROC* pEnd = nullptr;
};

struct NoteSearch
{
    ElfW(Addr) base;
    const char* pszName;
    bool bFound;
    StartupArray array;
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
            if (nh.n_type == NT_NIMBO_STARTUP && nh.n_namesz == sizeof g_szNoteName &&
                std::memcmp(pName, g_szNoteName, sizeof g_szNoteName) == 0 && nh.n_descsz >= 8) {
                int32_t aOffsets[2];
                std::memcpy(aOffsets, pDesc, sizeof aOffsets);
                pSearch->array.pBegin = reinterpret_cast<STARTUPPROC*>(const_cast<char*>(pDesc) + aOffsets[0]);
                pSearch->array.pEnd = reinterpret_cast<STARTUPPROC*>(const_cast<char*>(pDesc) + 4 + aOffsets[1]);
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
    if (dlinfo(h, RTLD_DI_LINKMAP, &pMap) != 0)
        return nullptr;
    return pMap;
}

// True for a module built by the script tool chain; *pArray is then its
// start-up array.
bool FindStartupArray(void* h, StartupArray* pArray)
{
    struct link_map* pMap = LinkMapOf(h);
    if (pMap == nullptr)
        return false;
    NoteSearch search{pMap->l_addr, pMap->l_name, false, {}};
    dl_iterate_phdr(OnLoadedObject, &search);
    if (!search.bFound)
        return false;
    *pArray = search.array;
    return true;
}

// dlsym, but only a symbol that the module itself defines, as a Windows
// module's export table holds only its own functions.
void* OwnSymbol(void* h, const char* pszName)
{
    void* pSym = dlsym(h, pszName);
    if (pSym == nullptr)
        return nullptr;
    Dl_info info;
    struct link_map* pOwner = nullptr;
    if (dladdr1(pSym, &info, reinterpret_cast<void**>(&pOwner), RTLD_DL_LINKMAP) == 0 ||
        pOwner != LinkMapOf(h))
        return nullptr;
    return pSym;
}

struct StartupCall
{
    void* h;
    StartupArray array;
    DLLMAINPROC pfnDllMain;
    bool bAttached;
};

// The module's start-up, in the order of the Windows C run-time: static
// constructors (the array in link order, priorities first), then DllMain.
void RunStartup(void* pv)
{
    StartupCall* pCall = static_cast<StartupCall*>(pv);
    for (STARTUPPROC* p = pCall->array.pBegin; p < pCall->array.pEnd; ++p) {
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
        g_modules.erase(it);
}

void SetState(void* h, State state, DLLMAINPROC pfnDllMain)
{
    CLayerLock lock(g_mutex);
    Module& m = g_modules[h];
    m.state = state;
    m.pfnDllMain = pfnDllMain;
    g_cvStarted.NotifyAll();
}

// Runs the start-up of a kit module that dlopen has just mapped, once per
// module. FALSE (with the last error set) when it must not be handed out.
BOOL StartModule(void* h, const StartupArray& array, const struct stat& file)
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

    StartupCall call{h, array, nullptr, false};
    int nSignal = 0;
    try {
        nSignal = GuardFaults(RunStartup, &call);
    } catch (...) {
        SetState(h, State::Abandoned, nullptr);
        throw;
    }
    if (nSignal != 0) {
        // The caller's guard, if any, takes the fault from here.
        SetState(h, State::Abandoned, nullptr);
        RaiseFaultAgain(nSignal);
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

enum class Known
{
    No,         // not a module that the layer has handed out
    Current,    // loaded from the file that is at the path now
    Replaced,   // loaded from a file that has since been replaced
    Abandoned,  // loaded from this very file, and its start-up code failed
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
    return m.state == State::Abandoned ? Known::Abandoned : Known::Current;
}

// dlopen of the file at path through a symbolic link of a fresh name, so
// that no module loaded earlier under path is taken for it. A module loaded
// from the same file before is found by the system all the same.
void* OpenUnderOwnName(const char* path)
{
    char szFile[PATH_MAX];
    if (realpath(path, szFile) == nullptr)
        return nullptr;
    const char* pszTmp = std::getenv("TMPDIR");
    std::string dir = std::string(pszTmp != nullptr && *pszTmp ? pszTmp : "/tmp") + "/nimbo-module-XXXXXX";
    if (mkdtemp(dir.data()) == nullptr)
        return nullptr;
    const char* pszBase = std::strrchr(szFile, '/') + 1;
    std::string link = dir + "/" + pszBase;
    void* h = nullptr;
    if (symlink(szFile, link.c_str()) == 0) {
        h = OpenNearHost(link.c_str(), RTLD_NOW | RTLD_LOCAL);
        unlink(link.c_str());
    }
    rmdir(dir.c_str());
    return h;
}

}  // namespace

HMODULE WINAPI LoadLibraryA(LPCSTR lpLibFileName)
{
    if (lpLibFileName == nullptr || *lpLibFileName == '\0') {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    void* h = nullptr;
    StartupArray array;
    struct stat file = {};
    {
        CLayerLock lock(g_loaderMutex);
        h = OpenNearHost(lpLibFileName, RTLD_NOW | RTLD_LOCAL);
        if (h == nullptr) {
            SetLastError(access(lpLibFileName, F_OK) == 0 ? ERROR_BAD_EXE_FORMAT : ERROR_MOD_NOT_FOUND);
            return nullptr;
        }
        if (!FindStartupArray(h, &array))
            return static_cast<HMODULE>(h);  // not built by the kit: the system did it all

        bool bHaveFile = stat(lpLibFileName, &file) == 0;
        Known known = Lookup(h, file, bHaveFile);
        if (known == Known::Replaced) {
            dlclose(h);
            h = OpenUnderOwnName(lpLibFileName);
            if (h == nullptr || !FindStartupArray(h, &array)) {
                if (h != nullptr)
                    dlclose(h);
                SetLastError(ERROR_BAD_EXE_FORMAT);
                return nullptr;
            }
            known = Lookup(h, file, bHaveFile);
        }
        if (known == Known::Abandoned) {
            dlclose(h);
            SetLastError(ERROR_DLL_INIT_FAILED);
            return nullptr;
        }
    }
    if (!StartModule(h, array, file)) {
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

BOOL WINAPI FreeLibrary(HMODULE hLibModule)
{
    if (hLibModule == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    DLLMAINPROC pfnDetach = nullptr;
    {
        CLayerLock lock(g_mutex);
        auto it = g_modules.find(hLibModule);
        if (it != g_modules.end()) {
            if (it->second.nRefs == 1 && it->second.state == State::Started)
                pfnDetach = it->second.pfnDllMain;
            if (--it->second.nRefs == 0)
                g_modules.erase(it);
        }
    }
    // The last release: DllMain first, then dlclose runs the destructors.
    if (pfnDetach != nullptr)
        pfnDetach(reinterpret_cast<HINSTANCE>(hLibModule), DLL_PROCESS_DETACH, nullptr);
    if (!CloseModule(hLibModule)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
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
    static void* const hSelf = dlopen(nullptr, RTLD_NOW);
    return static_cast<HMODULE>(hSelf);
}
