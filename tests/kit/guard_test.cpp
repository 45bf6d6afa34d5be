// The catch-all guard: exceptions and processor faults on the guarded
// thread return to the guard; faults elsewhere keep their effect.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <stdexcept>
#include <thread>

#include <unistd.h>

#include "child.h"
#include "kit_tool.h"
#include "nimbo_guard.h"
#include "windows.h"

namespace {

int* volatile g_pNull = nullptr;
volatile int g_nZero = 0;

// The faults themselves, out of the undefined-behaviour sanitizer's sight:
// they are meant to reach the processor.
__attribute__((no_sanitize("undefined"))) void WriteNull()
{
    *g_pNull = 1;
}

__attribute__((no_sanitize("undefined"))) void DivideByZero()
{
    g_nZero = 7 / g_nZero;
}

// Marks a child that went on after a fault that should have ended it.
const int SURVIVED = 77;

int Recurse(int n)
{
    volatile char buf[1024];
    buf[0] = char(n);
    return n == 0 ? 0 : Recurse(n + 1) + buf[0];
}

}  // namespace

TEST(GuardTest, ExceptionsAndFaultsReturnToTheGuard)
{
    struct Case
    {
        const char* pszWhat;
        void (*pfn)();
        BOOL bResult;
    } aCases[] = {
        {"returns", [] {}, TRUE},
        {"throws an int", [] { throw 1; }, FALSE},
        {"throws a runtime_error", [] { throw std::runtime_error("x"); }, FALSE},
        {"writes through null", [] { WriteNull(); }, FALSE},
        {"divides by zero", [] { DivideByZero(); }, FALSE},
        {"raises SIGBUS", [] { raise(SIGBUS); }, FALSE},
        {"executes an illegal instruction", [] { __builtin_trap(); }, FALSE},
    };
    for (const Case& c : aCases) {
        // Twice: the signal is unblocked again after a jump out of its handler.
        for (int i = 0; i < 2; i++)
            EXPECT_EQ(GuardedCall([](void* pv) { static_cast<const Case*>(pv)->pfn(); },
                                  const_cast<Case*>(&c)),
                      c.bResult)
                << c.pszWhat;
    }
}

TEST(GuardTest, GuardsNest)
{
    bool bInnerCaught = false, bOuterWentOn = false;
    EXPECT_TRUE(CallGuarded([&] {
        bInnerCaught = !CallGuarded([] { WriteNull(); });
        bOuterWentOn = true;
    }));
    EXPECT_TRUE(bInnerCaught);
    EXPECT_TRUE(bOuterWentOn);
    // A fault after the inner guard has ended belongs to the outer one.
    EXPECT_FALSE(CallGuarded([] {
        CallGuarded([] {});
        WriteNull();
    }));
}

NIMBO_CHILD(guard_stack_overflow)
{
    return CallGuarded([] { Recurse(1); }) ? SURVIVED : 0;
}

TEST(GuardTest, StackOverflowIsCaught)
{
    ToolResult r = RunTool(ChildCommandLine("guard_stack_overflow"));
    EXPECT_EQ(r.nExit, 0) << r.err;
}

// Faults that no guard takes: outside a guard, and on another thread while
// this one is guarded.
NIMBO_CHILD(guard_unguarded)
{
    CallGuarded([] { throw 1; });
    if (std::string(argv[1]) == "thread") {
        CallGuarded([] { std::thread([] { WriteNull(); }).join(); });
    } else {
        WriteNull();
    }
    return SURVIVED;
}

// A handler installed before the guard's still hears unguarded faults.
NIMBO_CHILD(guard_previous_handler)
{
    struct sigaction sa = {};
    sa.sa_sigaction = [](int, siginfo_t*, void*) { _exit(33); };
    sa.sa_flags = SA_SIGINFO;
    sigaction(SIGSEGV, &sa, nullptr);
    if (CallGuarded([] { WriteNull(); }))
        return 1;
    WriteNull();
    return SURVIVED;
}

TEST(GuardTest, UnguardedFaultsKeepTheirEffect)
{
    for (const char* pszWhere : {"here", "thread"}) {
        ToolResult r = RunTool(ChildCommandLine("guard_unguarded", {pszWhere}));
        EXPECT_NE(r.nExit, 0) << pszWhere;
        EXPECT_NE(r.nExit, SURVIVED) << pszWhere;
    }
    EXPECT_EQ(RunTool(ChildCommandLine("guard_previous_handler")).nExit, 33);
}
