// The threads that a script module's code starts: pthread_create of the
// whole process goes through here (the program's definition comes before
// the C library's for every caller, std::thread's too). A thread created
// while the creating thread runs a module's code (its calls under the
// guards, its start-up and release, or a thread that the module started)
// belongs to that module: the module stays mapped until the thread has
// ended, however long after FreeLibrary that is, and the thread's own
// threads belong to it too. Every other thread is created as it would be
// without the layer.
#include "modthread.h"

#include <cerrno>
#include <new>

#include "edge.h"
#include "guard.h"

namespace nimbo {

namespace {

typedef int (*PTHREADCREATE)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

// The next definition after the program's: the C library's, or a
// sanitizer's that leads to it.
PTHREADCREATE RealCreate()
{
    static const PTHREADCREATE s_pfn = reinterpret_cast<PTHREADCREATE>(os::dlsym(RTLD_NEXT, "pthread_create"));
    return s_pfn;
}

struct ModuleThread
{
    void* (*pfnStart)(void*);
    void* pvArg;
    void* pvModule;
};

void* StartModuleThread(void* pv)
{
    const ModuleThread start = *static_cast<ModuleThread*>(pv);
    delete static_cast<ModuleThread*>(pv);
    SetThreadScriptModule(start.pvModule);
    if (!EndThreadWithModule(start.pvModule))
        UnpinScriptModule(start.pvModule);  // cannot wait for its end: lets it go at once
    return start.pfnStart(start.pvArg);
}

}  // namespace

void WatchScriptThreads()
{
    RealCreate();
}

}  // namespace nimbo

using namespace nimbo;

extern "C" int pthread_create(pthread_t* pThread, const pthread_attr_t* pAttr, void* (*pfnStart)(void*), void* pvArg)
{
    const PTHREADCREATE pfnCreate = RealCreate();
    if (pfnCreate == nullptr)
        return EAGAIN;
    void* pvModule = CurrentScriptModule();
    if (pvModule == nullptr)
        return pfnCreate(pThread, pAttr, pfnStart, pvArg);
    ModuleThread* pStart = new (std::nothrow) ModuleThread{pfnStart, pvArg, pvModule};
    if (pStart == nullptr)
        return EAGAIN;
    PinScriptModule(pvModule);
    const int err = pfnCreate(pThread, pAttr, StartModuleThread, pStart);
    if (err != 0) {
        delete pStart;
        UnpinScriptModule(pvModule);
    }
    return err;
}
