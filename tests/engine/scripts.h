// The test scripts: real C++ sources that the tests compile with the kit.
#ifndef NIMBO_TESTS_ENGINE_SCRIPTS_H
#define NIMBO_TESTS_ENGINE_SCRIPTS_H

#include <string>

// Host-defined messages of the probe.
enum {
    PM_RUNS = 100,     // how many NM_RUN reached the script's handler
    PM_ABORTS = 101,   // how many NM_ABORT reached it
    PM_ABORTED = 102,  // ABORTED as the script sees it
    PM_TICKS = 103,    // loop turns of a stubborn run
    PM_ATTACH = 104,   // 1 when DllMain's ATTACH saw the constructors done
    PM_MINUS = 105,    // wParam - lParam, through ON_MESSAGE
};

// NM_RUN's wParam selects what the probe does.
enum {
    RUN_UNTIL_ABORTED = 1,  // waits for ABORTED, then returns 7
    RUN_STUBBORN = 2,       // never looks at ABORTED
    RUN_REPORT_ABORTED = 3, // returns ABORTED at once
    // anything else: Note("run"), return Twice(wParam) + lParam
};

// The probe: every behaviour the engine tests need to see, in one module.
// Witness is constructed before DllMain's ATTACH and destroyed after its
// DETACH; both report through the natives.
inline const char* kProbeScript = R"(#include "nimbo.h"

DECLARE_NATIVE_FUNCTIONS

static volatile int g_nRuns = 0, g_nAborts = 0, g_nTicks = 0;
static int g_nConstructed = 0, g_nAttachSawConstructed = -1;

struct Witness
{
    Witness() { g_nConstructed = 1; }
    ~Witness() { Note("destructor"); }
} g_witness;

BEGIN_DLLMAIN
ON_REASON_INLINE(DLL_PROCESS_ATTACH)
    g_nAttachSawConstructed = g_nConstructed;
ON_REASON_INLINE(DLL_PROCESS_DETACH)
    Note("detach");
END_DLLMAIN

DECLARE_MESSAGE_FUNC(Minus)
{
    return (int)(wParam - lParam);
}

BEGIN_MESSAGE_MAP
ON_MESSAGE_INLINE(NM_RUN)
    g_nRuns = g_nRuns + 1;
    if (wParam == 1) {
        while (!ABORTED)
            Sleep(1);
        return 7;
    }
    if (wParam == 2) {
        for (;;) {
            g_nTicks = g_nTicks + 1;
            Sleep(1);
        }
    }
    if (wParam == 3)
        return ABORTED ? 1 : 0;
    Note("run");
    return Twice((int)wParam) + (int)lParam;
ON_MESSAGE_INLINE(NM_ABORT)
    g_nAborts = g_nAborts + 1;
    Note("abort");
ON_MESSAGE_INLINE(100)
    return g_nRuns;
ON_MESSAGE_INLINE(101)
    return g_nAborts;
ON_MESSAGE_INLINE(102)
    return ABORTED ? 1 : 0;
ON_MESSAGE_INLINE(103)
    return g_nTicks;
ON_MESSAGE_INLINE(104)
    return g_nAttachSawConstructed;
ON_MESSAGE(105, Minus)
END_MESSAGE_MAP
)";

// A module that answers every message with its version number.
inline std::string VersionScript(int nVersion)
{
    return "#include \"nimbo.h\"\nDECLARE_NATIVE_FUNCTIONS\nBEGIN_MESSAGE_MAP\n"
           "ON_MESSAGE_INLINE(100)\n    return " + std::to_string(nVersion) +
           ";\nEND_MESSAGE_MAP\n";
}

// Compiles with exit code 0 and one warning on standard error.
inline const char* kWarningScript = R"(#include "nimbo.h"
DECLARE_NATIVE_FUNCTIONS
#warning "a script that warns"
BEGIN_MESSAGE_MAP
END_MESSAGE_MAP
)";

// Compiles, and links with exit code 0 and the linker's warning about gets
// on standard error.
inline const char* kLinkWarningScript = R"(#include "nimbo.h"
DECLARE_NATIVE_FUNCTIONS
extern "C" char* gets(char*);
int ReadLine(char* psz) { return gets(psz) != 0; }
BEGIN_MESSAGE_MAP
END_MESSAGE_MAP
)";

// Compiles, but does not link.
inline const char* kLinkErrorScript = R"(#include "nimbo.h"
DECLARE_NATIVE_FUNCTIONS
int not_defined_anywhere();
BEGIN_MESSAGE_MAP
ON_MESSAGE_INLINE(100)
    return not_defined_anywhere();
END_MESSAGE_MAP
)";

// Does not compile.
inline const char* kErrorScript = R"(#include "nimbo.h"
DECLARE_NATIVE_FUNCTIONS
BEGIN_MESSAGE_MAP
ON_MESSAGE_INLINE(100)
    return undeclared_name;
END_MESSAGE_MAP
)";

// Faults while the module is being loaded, or while it takes its natives:
// by a processor fault or by a thrown exception.
inline const char* kFaultScriptHead = R"(#include "nimbo.h"
DECLARE_NATIVE_FUNCTIONS
static int* volatile g_pNowhere = 0;
static volatile int g_nZero = 0;
)";
inline const char* kFaultInConstructorSegv =
    "struct Boom { Boom() { *g_pNowhere = 1; } } g_boom;\n"
    "BEGIN_MESSAGE_MAP\nEND_MESSAGE_MAP\n";
inline const char* kFaultInConstructorThrow =
    "struct Boom { Boom() { if (g_nZero == 0) throw 1; } } g_boom;\n"
    "BEGIN_MESSAGE_MAP\nEND_MESSAGE_MAP\n";
inline const char* kFaultInDllMain =
    "BEGIN_DLLMAIN\nON_REASON_INLINE(DLL_PROCESS_ATTACH)\n    *g_pNowhere = 1;\nEND_DLLMAIN\n"
    "BEGIN_MESSAGE_MAP\nEND_MESSAGE_MAP\n";
inline const char* kFaultInNativesSegv =
    "BEGIN_MESSAGE_MAP\nON_MESSAGE_INLINE(NM_REGISTER_NATIVES)\n    *g_pNowhere = 1;\n"
    "END_MESSAGE_MAP\n";
inline const char* kFaultInNativesThrow =
    "BEGIN_MESSAGE_MAP\nON_MESSAGE_INLINE(NM_REGISTER_NATIVES)\n    if (g_nZero == 0) throw 2;\n"
    "END_MESSAGE_MAP\n";
inline const char* kFaultInNativesFpe =
    "BEGIN_MESSAGE_MAP\nON_MESSAGE_INLINE(NM_REGISTER_NATIVES)\n    return 7 / g_nZero;\n"
    "END_MESSAGE_MAP\n";

#endif
