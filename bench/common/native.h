// native.h: the native of the natives-heavy loop, two int arguments and an
// int result. Every program defines it with this one body: the Nimbo host as
// its native Add (C++ linkage, as the generated glue declares it), the peers
// as the C function Add that Lua, LuaJIT and libtcc are handed. The sum wraps
// at 32 bits, as the script's int arithmetic would.
#ifndef NIMBO_BENCH_NATIVE_H
#define NIMBO_BENCH_NATIVE_H

#define BENCH_ADD_BODY(a, b) return (int)((unsigned)(a) + (unsigned)(b));

#endif
