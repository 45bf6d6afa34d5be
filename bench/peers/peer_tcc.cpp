// peer_tcc: the workloads as C, compiled in memory by libtcc from the same
// text as the host's own code and the script; the natives are handed to it
// with tcc_add_symbol.
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include <libtcc.h>

#include "native.h"
#include "peer.h"

#ifndef BENCH_WORKLOADS
#error "BENCH_WORKLOADS: the path of workloads.inc, set by the build"
#endif

extern "C" int Add(int a, int b)
{
    BENCH_ADD_BODY(a, b)
}

extern "C" void Started(int)
{
    bench::MarkStarted();
}

namespace {

std::string g_strSource;

void OnError(void*, const char* msg)
{
    std::fprintf(stderr, "peer_tcc: %s\n", msg);
}

// The workloads compiled and relocated in memory; null on an error. No C
// run-time is linked: the code needs none.
TCCState* Build()
{
    TCCState* s = tcc_new();
    tcc_set_error_func(s, nullptr, OnError);
    tcc_set_options(s, "-nostdlib");
    tcc_set_output_type(s, TCC_OUTPUT_MEMORY);
    if (tcc_compile_string(s, g_strSource.c_str()) != 0)
        return nullptr;
    tcc_add_symbol(s, "Add", (const void*)&Add);
    tcc_add_symbol(s, "Started", (const void*)&Started);
    if (tcc_relocate(s, TCC_RELOCATE_AUTO) < 0)
        return nullptr;
    return s;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2)
        return 2;
    const std::string workload = argv[1];
    const int n = argc > 2 ? std::atoi(argv[2]) : 0;
    std::ifstream in(BENCH_WORKLOADS);
    std::stringstream text;
    text << "int Add(int a, int b);\nvoid Started(int value);\n" << in.rdbuf();
    g_strSource = text.str();

    if (workload == "warm") {
        // libtcc has no compiled form to reuse: its start is a compile.
        return bench::Serve([&](long long&) {
            bench::g_bStarted = false;
            const double t0 = bench::Now();
            TCCState* s = Build();
            if (!s)
                std::exit(1);
            auto pfnRun = (int (*)())tcc_get_symbol(s, "run");
            pfnRun();
            const double t = bench::g_dStartedAt - t0;
            tcc_delete(s);
            return t;
        });
    }

    TCCState* s = Build();
    if (!s)
        return 1;
    auto pfn = (int (*)(int))tcc_get_symbol(s, workload.c_str());
    if (!pfn)
        return 1;
    const int rc = bench::Serve([&](long long& result) { return bench::Time([&] { result = pfn(n); }); });
    tcc_delete(s);
    return rc;
}
