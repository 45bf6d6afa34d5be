// The layer reaches the system through its edge alone: no object of the
// layer but the edge's own refers to a function of the system, which every
// other object can only reach through the table. Read from the objects the
// build made (nm), so that no way of writing a call escapes it.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "run.h"

namespace {

// The C library's functions that call no system function (memory, strings,
// formatting into buffers, signal sets, attribute objects), the C++ and
// unwinding run-time's entry points, and the layer's own lock (lock.h, a
// wrapper of the pthread mutex and condition it names).
const char* const g_apszPure[] = {
    "_GLOBAL_OFFSET_TABLE_", "__dso_handle", "__errno_location", "__gxx_personality_v0",
    "_Unwind_Resume", "_Unwind_Backtrace", "_Unwind_GetIPInfo", "_Unwind_GetCFA", "_Unwind_GetGR",
    "_Unwind_ForcedUnwind", "_Unwind_GetLanguageSpecificData", "_Unwind_GetRegionStart", "__cxa_get_globals", "__tls_get_addr", "__libc_single_threaded", "__libc_current_sigrtmin",
    "__stack_chk_fail", "__assert_fail", "__cxa_atexit", "__cxa_thread_atexit",
    "__cxa_begin_catch", "__cxa_end_catch", "__cxa_rethrow", "__cxa_guard_acquire",
    "__cxa_guard_release", "__cxa_guard_abort", "__cxa_allocate_exception", "__cxa_throw",
    "__cxa_free_exception", "__cxa_pure_virtual", "__cxa_current_exception_type", "__cxa_demangle",
    "__cxa_finalize", "__cxa_thread_atexit_impl", "free", "memcpy", "memmove", "memset", "memcmp", "memchr",
    "strlen", "strcmp", "strncmp", "strcpy", "strchr", "strrchr", "strpbrk", "strtol", "strtoul", "snprintf",
    "getenv", "environ", "sigemptyset", "sigfillset", "sigaddset", "sigdelset", "sigismember",
    "__sigsetjmp", "siglongjmp", "pthread_self", "pthread_equal", "pthread_attr_init",
    "pthread_attr_destroy", "pthread_attr_setdetachstate", "pthread_attr_setstacksize",
    "pthread_mutex_lock", "pthread_mutex_unlock", "pthread_cond_wait", "pthread_cond_broadcast",
    "posix_spawnattr_init", "posix_spawnattr_destroy", "posix_spawnattr_setflags",
    "posix_spawnattr_setsigmask", "posix_spawnattr_setsigdefault", "posix_spawnattr_setpgroup",
    "posix_spawn_file_actions_init", "posix_spawn_file_actions_destroy",
    "posix_spawn_file_actions_addopen", "posix_spawn_file_actions_adddup2",
    "posix_spawn_file_actions_addclosefrom_np", "posix_spawn_file_actions_addchdir_np",
    "g_nimboResources",
};

// What a sanitizer build adds to every object.
const char* const g_apszSanitizerPrefixes[] = {"__asan_", "__ubsan_", "__tsan_", "__sanitizer_", "__lsan_"};

// C++ library parts that reach the system (threads, clocks, files, waits
// with time-outs).
const char* const g_apszSystemParts[] = {
    "_ZNSt6thread", "_ZNSt11this_thread", "_ZNSt6chrono3_V212steady_clock3now",
    "_ZNSt6chrono3_V212system_clock3now", "_ZNSt10filesystem", "_ZNKSt10filesystem",
    "_ZNSt14basic_ifstream", "_ZNSt14basic_ofstream", "_ZNSt13basic_fstream", "_ZNSt13basic_filebuf",
    "_ZNSt18condition_variable", "_ZNSt3_V222condition_variable_any",
};

bool StartsWith(const std::string& s, const char* pszPrefix)
{
    return s.rfind(pszPrefix, 0) == 0;
}

// Why the symbol may not be named outside the edge, or "" when it may.
std::string Offence(const std::string& symbol, const std::set<std::string>& pure)
{
    for (const char* psz : g_apszSanitizerPrefixes)
        if (StartsWith(symbol, psz))
            return "";
    if (StartsWith(symbol, "_Z")) {
        for (const char* psz : g_apszSystemParts)
            if (StartsWith(symbol, psz))
                return "a part of the C++ library that reaches the system";
        return "";
    }
    return pure.count(symbol) ? "" : "a function of the system, or not known to call none";
}

}  // namespace

TEST(EdgeScan, NoObjectOfTheLayerButTheEdgeCallsTheSystem)
{
    std::ifstream list(NIMBO_TEST_LAYER_OBJECTS);
    ASSERT_TRUE(list) << NIMBO_TEST_LAYER_OBJECTS;
    const std::set<std::string> pure(std::begin(g_apszPure), std::end(g_apszPure));
    int nObjects = 0;
    bool bSawEdge = false;
    for (std::string object; std::getline(list, object);) {
        if (object.empty())
            continue;
        const std::string name = std::filesystem::path(object).filename().string();
        const bool bEdge = StartsWith(name, "edge.cpp");
        RUNRESULT nm = RunProgram({NIMBO_TEST_NM, "-u", "--format=posix", object}, ".");
        ASSERT_EQ(nm.nExit, 0) << object << "\n" << nm.strErr;
        std::istringstream lines(nm.strOut);
        int nSymbols = 0;
        for (std::string line; std::getline(lines, line);) {
            const std::string symbol = line.substr(0, line.find(' '));
            ++nSymbols;
            if (bEdge)
                continue;
            const std::string why = Offence(symbol, pure);
            EXPECT_EQ(why, "") << name << " names " << symbol;
        }
        if (bEdge) {
            bSawEdge = true;
            EXPECT_GT(nSymbols, 50) << "the edge calls the system";
        }
        ++nObjects;
    }
    EXPECT_TRUE(bSawEdge);
    EXPECT_GT(nObjects, 20);
}
