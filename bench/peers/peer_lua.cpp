// peer_lua: the workloads in Lua, built twice: against Lua 5.4 and against
// LuaJIT 2.1 (the same C API here). The natives are registered as C
// functions; LuaJIT also calls Add through its FFI (loop_ffi), which finds it
// among the program's exported symbols.
#include <cstdlib>
#include <cstring>
#include <string>

extern "C" {
#include <lauxlib.h>
#include <lua.h>
#include <lualib.h>
}

#include "native.h"
#include "peer.h"

#ifndef BENCH_LUA_DIR
#error "BENCH_LUA_DIR: where workloads.lua lies, set by the build"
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

int LuaAdd(lua_State* L)
{
    lua_pushinteger(L, Add((int)luaL_checkinteger(L, 1), (int)luaL_checkinteger(L, 2)));
    return 1;
}

int LuaStarted(lua_State* L)
{
    Started((int)luaL_checkinteger(L, 1));
    return 0;
}

void Fail(lua_State* L, const char* what)
{
    std::fprintf(stderr, "peer_lua: %s: %s\n", what, lua_tostring(L, -1));
    std::exit(1);
}

// A fresh state with the standard libraries and the natives, the chunk
// `file` of BENCH_LUA_DIR run in it, its table of functions on the stack.
lua_State* NewState(const char* file)
{
    lua_State* L = luaL_newstate();
    luaL_openlibs(L);
    lua_register(L, "Add", LuaAdd);
    lua_register(L, "Started", LuaStarted);
    const std::string path = std::string(BENCH_LUA_DIR) + "/" + file;
    if (luaL_loadfile(L, path.c_str()) != 0 || lua_pcall(L, 0, 1, 0) != 0)
        Fail(L, path.c_str());
    return L;
}

// Calls the function `name` of the table on top of the stack with n.
long long Call(lua_State* L, const char* name, long long n)
{
    lua_getfield(L, -1, name);
    lua_pushinteger(L, (lua_Integer)n);
    if (lua_pcall(L, 1, 1, 0) != 0)
        Fail(L, name);
    const long long result = (long long)lua_tointeger(L, -1);
    lua_pop(L, 1);
    return result;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2)
        return 2;
    const std::string workload = argv[1];
    const long long n = argc > 2 ? std::atoll(argv[2]) : 0;
    if (workload == "warm") {
        // A fresh state, the script loaded and run until its first native call.
        return bench::Serve([&](long long&) {
            bench::g_bStarted = false;
            const double t0 = bench::Now();
            lua_State* L = NewState("workloads.lua");
            lua_getfield(L, -1, "run");
            if (lua_pcall(L, 0, 1, 0) != 0)
                Fail(L, "run");
            const double t = bench::g_dStartedAt - t0;
            lua_close(L);
            return t;
        });
    }

    const char* file = workload == "loop_ffi" ? "workloads_ffi.lua" : "workloads.lua";
    const char* name = workload == "loop_ffi" ? "loop" : workload.c_str();
    lua_State* L = NewState(file);
    const int rc = bench::Serve([&](long long& result) {
        return bench::Time([&] { result = Call(L, name, n); });
    });
    lua_close(L);
    return rc;
}
