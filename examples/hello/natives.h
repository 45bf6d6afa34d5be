// What the host's main() knows of its natives.
#ifndef HELLO_NATIVES_H
#define HELLO_NATIVES_H

#include <atomic>

#include "MyNimbo.h" // CNimbo, the messages, NIMBO_NATIVE and NIMBO_NATIVE_CALL

// Set by the script through Finished().
extern std::atomic<bool> g_bFinished;

#endif
