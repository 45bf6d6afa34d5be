// host.h: the benchmark host's engine object. It shows the tool chain's
// error text, so that a script that does not build says why.
#ifndef NIMBO_BENCH_HOST_H
#define NIMBO_BENCH_HOST_H

#include <cstdio>

#include "MyNimbo.h"

class CBenchHost : public CNimbo
{
public:
    void OnCompilerStdErrWrite(LPCSTR lpszOutput) override { std::fputs(lpszOutput, stderr); }
    void OnScriptFault(DWORD dwCode, LPCSTR) override { m_dwFaultCode = dwCode; }
    DWORD m_dwFaultCode = 0;  // the last fault's
};

// The script's module is compiled when its source changed, then loaded;
// false, with a message, when either fails.
inline bool LoadScript(CBenchHost& nimbo, const char* name)
{
    if (!nimbo.IsUpToDate(name) && !nimbo.Compile(name)) {
        std::fprintf(stderr, "nimbo_bench: the script '%s' does not compile\n", name);
        return false;
    }
    if (!nimbo.Load(name)) {
        std::fprintf(stderr, "nimbo_bench: the script '%s' does not load\n", name);
        return false;
    }
    return true;
}

#endif
