// nimbo-run's natives: printing text and numbers on standard output, a
// monotonic clock, and a pause that a stop cuts short. Standard output and
// standard error are written whole line by line under one lock, so the
// script's lines (on its worker) and nimbo-run's own (on its threads) never
// mix within a line.
#include "RunNatives.h"

#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>

#include "MyNimbo.h"

namespace {

std::mutex g_outputMutex;
// Set by nimbo-run's thread while a script may already run on its worker.
std::atomic<HANDLE> g_hStopping{NULL};

void WriteLocked(FILE* pStream, const std::string& text)
{
    std::lock_guard<std::mutex> lock(g_outputMutex);
    std::fwrite(text.data(), 1, text.size(), pStream);
    std::fflush(pStream);
}

}  // namespace

void SetStoppingEvent(HANDLE hStopping)
{
    g_hStopping = hStopping;
}

void Say(const char* pszFormat, ...)
{
    char szText[4096];
    va_list args;
    va_start(args, pszFormat);
    std::vsnprintf(szText, sizeof szText, pszFormat, args);
    va_end(args);
    WriteLocked(stderr, std::string("nimbo-run: ") + szText + "\n");
}

void SayRaw(const char* pszText)
{
    WriteLocked(stderr, pszText);
}

NIMBO_NATIVE void NIMBO_NATIVE_CALL Print(const char* text)
{
    WriteLocked(stdout, std::string(text ? text : "") + "\n");
}

// The shortest form that reads back as the same number: 42, 0.1, 1e+300.
NIMBO_NATIVE void NIMBO_NATIVE_CALL PrintNumber(double number)
{
    char szNumber[64];
    std::to_chars_result r = std::to_chars(szNumber, szNumber + sizeof szNumber - 1, number);
    *r.ptr = '\0';
    WriteLocked(stdout, std::string(szNumber) + "\n");
}

NIMBO_NATIVE double NIMBO_NATIVE_CALL Milliseconds()
{
    using namespace std::chrono;
    return duration<double, std::milli>(steady_clock::now().time_since_epoch()).count();
}

NIMBO_NATIVE void NIMBO_NATIVE_CALL Pause(unsigned int milliseconds)
{
    const HANDLE hStopping = g_hStopping.load();
    if (hStopping != NULL)
        WaitForSingleObject(hStopping, milliseconds);
    else
        Sleep(milliseconds);
}
