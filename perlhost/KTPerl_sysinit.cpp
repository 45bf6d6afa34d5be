// libperl's process-wide set-up: PERL_SYS_INIT3 once before the first
// interpreter of the process, PERL_SYS_TERM once at its end.
//
// PERL_SYS_TERM destroys the mutexes that every interpreter uses, so it may
// only run when no interpreter is left. A KTPerl that outlives the exit
// handler (a static object constructed before the first Load) is destroyed
// after it; the process-wide end then waits for that last interpreter.
#include <cstdlib>
#include <mutex>

#include "KTPerlPriv.h"

namespace {

enum SysState { SYS_NONE, SYS_UP, SYS_EXITING, SYS_DOWN };

std::mutex g_sysMutex;
SysState g_sysState = SYS_NONE;
int g_nInterpreters = 0;

void SysTerm()
{
    PERL_SYS_TERM();
    g_sysState = SYS_DOWN;
}

void SysAtExit()
{
    std::lock_guard<std::mutex> lock(g_sysMutex);
    if (g_sysState != SYS_UP)
        return;
    if (g_nInterpreters == 0)
        SysTerm();
    else
        g_sysState = SYS_EXITING;
}

} // namespace

bool KTPerlSysAcquire()
{
    std::lock_guard<std::mutex> lock(g_sysMutex);
    if (g_sysState == SYS_NONE) {
        // libperl reads nothing from these on this platform; they need only
        // be valid for the call.
        static char s_szProgram[] = "";
        static char* s_argv[] = {s_szProgram, nullptr};
        static char* s_env[] = {nullptr};
        int argc = 1;
        char** argv = s_argv;
        char** env = s_env;
        PERL_SYS_INIT3(&argc, &argv, &env);
        std::atexit(SysAtExit);
        g_sysState = SYS_UP;
    }
    if (g_sysState == SYS_DOWN)
        return false;
    ++g_nInterpreters;
    return true;
}

void KTPerlSysRelease()
{
    std::lock_guard<std::mutex> lock(g_sysMutex);
    if (--g_nInterpreters == 0 && g_sysState == SYS_EXITING)
        SysTerm();
}
