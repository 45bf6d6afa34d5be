// The health check of a host run as a child, after a case that a script
// did to it: a healthy script loads and runs, a later fault of a script is
// contained on the host's thread and on a worker, 64 MiB can be had,
// printf, getenv, a thread, a throw, dlopen and the floating-point
// environment work (contain_test.cpp).
#ifndef NIMBO_TESTS_ENGINE_HEALTH_H
#define NIMBO_TESTS_ENGINE_HEALTH_H

#include "natives.h"

// Compiles the scripts that CheckHealth loads ("healthy", "adversary").
bool BuildHealthScripts(CNimbo& nimbo, const ScriptDir& dir);
// 0, or the failure's number after its description on standard error.
int CheckHealth();

#endif
