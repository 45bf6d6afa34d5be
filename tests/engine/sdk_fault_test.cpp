// A host of a few lines, built against <build>/sdk with the release library
// as a new user builds one, lives through a script that misbehaves: a fault
// in NM_RUN, an exit in a message, forced stops of a script that prints
// for ever, and Stop right after Run.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "natives.h"
#include "sdkhost.h"

namespace {

// Each failing step returns its own number, 1 to 7, so the exit status names it. Progress goes to
// stderr, apart from the script's lines on stdout. The %.14s keeps just "misbehave.nmb!" (9 + 4 +
// 1 characters) and cuts what follows. After each forced stop the host itself calls printf, malloc
// and free: a lock of theirs left held by the ended worker would hang it here.
const char* kHostProgram = R"(#include "Nimbo.h"
#include <cstdio>
#include <cstdlib>
#include <cstring>

typedef void (__stdcall* lpfnNote)(const char* text);
typedef int (__stdcall* lpfnTwice)(int n);
typedef int (__stdcall* lpfnHost)(int nWhat, int nArg);
typedef struct { lpfnNote fnNote; lpfnTwice fnTwice; lpfnHost fnHost; } NATIVES;
void __stdcall Note(const char*) {}
int __stdcall Twice(int n) { return 2 * n; }
int __stdcall Host(int, int) { return 0; }

void Nimbo_Init(char* nimbodir, char* mingwdir)
{
    std::strcpy(nimbodir, "scripts");
    std::strcpy(mingwdir, MINGW_DIR);
}

void Nimbo_RegisterNatives(CNimbo& nimbo)
{
    NATIVES natives = {Note, Twice, Host};
    nimbo.nmbSendMessage(NM_REGISTER_NATIVES, (WPARAM)&natives);
}

class CHost : public CNimbo
{
public:
    void OnScriptFault(DWORD dwCode, LPCSTR lpszWhere) override
    {
        std::fprintf(stderr, "fault %08X at %.14s\n", (unsigned)dwCode, lpszWhere);
    }
};

int main()
{
    CHost nimbo;
    if (!nimbo.IsUpToDate("misbehave") && !nimbo.Compile("misbehave"))
        return 1;
    // A fault in NM_RUN: the worker's exit code is the fault's.
    if (!nimbo.Load("misbehave") || !nimbo.Run(1, 0, THREAD_PRIORITY_NORMAL))
        return 2;
    WaitForSingleObject(nimbo.m_hThread, 30000);
    DWORD dwExit = 0;
    GetExitCodeThread(nimbo.m_hThread, &dwExit);
    std::fprintf(stderr, "worker %08X\n", (unsigned)dwExit);
    // exit(0) in a message ends the message.
    if (!nimbo.Load("misbehave"))
        return 3;
    std::fprintf(stderr, "message %d\n", nimbo.nmbSendMessage(200, 0));
    // A script that prints for ever, ended by force again and again.
    if (!nimbo.Load("misbehave"))
        return 4;
    for (int i = 0; i < 20; ++i) {
        if (!nimbo.Run(2, 0, THREAD_PRIORITY_NORMAL))
            return 5;
        Sleep(5);
        if (!nimbo.Stop(20, true))
            return 6;
        std::printf("the host prints %d\n", i);
        std::fflush(stdout);
        std::free(std::malloc(100 + i));
    }
    std::fprintf(stderr, "forced stops done\n");
    // Stop right after Run, for a script that obeys ABORTED.
    for (int i = 0; i < 50; ++i)
        if (!nimbo.Run(3, 0, THREAD_PRIORITY_NORMAL) || !nimbo.Stop(5000, false))
            return 7;
    std::fprintf(stderr, "early stops done\n");
    return 0;
}
)";

// wParam 1 reads through a null pointer, volatile so that the compiler cannot assume its value. 2
// prints without looking at ABORTED, so asking it to stop cannot end it. 3 falls through to the
// ABORTED loop, which would run for ever if a stop requested before the handler starts were lost.
const char* kMisbehaveScript = R"(#include "nimbo.h"
#include <stdio.h>
#include <stdlib.h>
DECLARE_NATIVE_FUNCTIONS
static int* volatile g_pNowhere = 0;
BEGIN_MESSAGE_MAP
ON_MESSAGE_INLINE(NM_RUN)
    if (wParam == 1)
        return *g_pNowhere;
    if (wParam == 2)
        for (unsigned n = 0;; ++n)
            printf("line %u\n", n);
    while (!ABORTED)
        Sleep(1);
    return 0;
ON_MESSAGE_INLINE(200)
    exit(0);
END_MESSAGE_MAP
)";

TEST(Sdk, HostLivesThroughAScriptThatMisbehaves)
{
    TempDir dir;
    ASSERT_TRUE(BuildSdkHost(dir, "misbehave.cpp", kMisbehaveScript, kHostProgram));

    // stdout is dropped because the script floods it; timeout turns a hung host into a non-zero
    // status after 300 seconds.
    const std::string run = "cd " + QuoteArgument(dir.str()) + " && timeout 300 ./host > /dev/null 2> " +
                            QuoteArgument(dir.file("report.txt"));
    // EXPECT, so that after a bad status the report is still compared and shows the last step
    // reached.
    EXPECT_EQ(std::system(run.c_str()), 0);
    std::stringstream report;
    report << std::ifstream(dir.file("report.txt")).rdbuf();
    // The null read gives both the fault line and the worker's exit code. exit(0) is reported as a
    // fault too, and its message returns -1; the forced stops add no fault line.
    EXPECT_EQ(report.str(),
              "fault C0000005 at misbehave.nmb!\n"
              "worker C0000005\n"
              "fault E06E6D62 at misbehave.nmb!\n"
              "message -1\n"
              "forced stops done\n"
              "early stops done\n");
}

}  // namespace
