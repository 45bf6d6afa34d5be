// The natives of nimbo.natives.h. They run on the script's worker thread.
#include "natives.h"

#include <cstdio>

std::atomic<bool> g_bFinished{false};

static int g_nHealth = 100; // only the script's thread uses it

NIMBO_NATIVE void NIMBO_NATIVE_CALL Print(const char* text)
{
    std::printf("%s\n", text);
}

NIMBO_NATIVE int NIMBO_NATIVE_CALL Health()
{
    return g_nHealth;
}

NIMBO_NATIVE void NIMBO_NATIVE_CALL TakeDamage(int damage)
{
    g_nHealth -= damage;
}

NIMBO_NATIVE void NIMBO_NATIVE_CALL Finished()
{
    g_bFinished = true;
}
