// hello: runs the script "hello" of its script directory, compiling it first
// when the source changed, and ends when the script has finished. Start it
// from its own directory: the kit is "MinGW/bin" below the current one.
#include <cstdio>

#include "natives.h"

// The compiler's messages go to standard error.
class CHelloNimbo : public CNimbo
{
public:
    void OnCompilerStdOutWrite(LPCSTR lpszOutput) override { std::fputs(lpszOutput, stderr); }
    void OnCompilerStdErrWrite(LPCSTR lpszOutput) override { std::fputs(lpszOutput, stderr); }
};

int main()
{
    CHelloNimbo nimbo;
    if (!nimbo.IsUpToDate("hello") && !nimbo.Compile("hello")) {
        std::fprintf(stderr, "hello: scripts/hello.cpp does not compile\n");
        return 1;
    }
    // The script gets the damage of each hit as its first argument.
    if (!nimbo.Load("hello") || !nimbo.Run(30, 0, THREAD_PRIORITY_NORMAL)) {
        std::fprintf(stderr, "hello: the script does not run\n");
        return 1;
    }
    for (int i = 0; i < 1000 && !g_bFinished; i++) // 10 s at most
        Sleep(10);
    const bool bFinished = g_bFinished;
    nimbo.Stop(5000, true);
    if (!bFinished)
        std::fprintf(stderr, "hello: the script did not finish\n");
    return bFinished ? 0 : 1;
}
