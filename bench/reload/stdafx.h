// stdafx.h: what the generated glue (MyNimbo.cpp) expects before its own
// header: the C string functions it copies the directories with.
#ifndef NIMBO_BENCH_RELOAD_STDAFX_H
#define NIMBO_BENCH_RELOAD_STDAFX_H

#include <string.h>

#include <windows.h>

#endif
