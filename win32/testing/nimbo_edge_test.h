// nimbo_edge_test.h: the test interface of the Win32 layer's edge to the
// system. Linked into test programs only (the library nimbo_win32_testing);
// no host and no part of the product can reach it.
//
// Through it a test makes calls of the system fail as the system would
// (any call the layer makes, by the system function's name: "pipe2",
// "pthread_create", "posix_spawn", "open" ...), puts a function of its own
// in the place of one, counts calls, and moves the layer's clock, so that a
// time-out of a minute passes in milliseconds.
//
// Every function here may be called from any thread. What a test sets stays
// until EdgeReset (the fixtures below reset on their way out); the clock
// never goes back.
#ifndef NIMBO_EDGE_TEST_H
#define NIMBO_EDGE_TEST_H

#include <windows.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

// The names of the layer's system functions, in the table's order.
std::vector<std::string> EdgeCallNames();

// From the next call of the function on, calls nNth to nNth + nTimes - 1
// (the first call is 1) fail with nErrno, the way the function reports a
// failure (-1 and errno, a null pointer, or the error as its result). False
// for a name that is not in the table, or a function that cannot fail.
bool EdgeFailCall(const char* pszName, unsigned nNth, int nErrno, unsigned nTimes = 1);
// Calls of the function since counting began (EdgeCountCalls or the first
// EdgeFailCall), failed ones included; 0 for an unknown name.
unsigned EdgeCallCount(const char* pszName);
// Starts counting every function's calls afresh from 0.
void EdgeCountCalls();

// Puts pfn in the place of the function (null: the system's own again);
// pfn must have the system function's type. False for an unknown name.
bool EdgeSetCall(const char* pszName, void (*pfn)());
// The system's own function of that name (to call from a replacement).
void (*EdgeDefaultCall(const char* pszName))();

// Moves the layer's clock on by dwMilliseconds: GetTickCount, the deadline
// of every wait, Sleep and TerminateThread's bound see that much more time
// passed (a wait or sleep in progress within a few milliseconds).
void EdgeMoveClock(DWORD dwMilliseconds);
// What the layer's clock has been moved by so far, in milliseconds.
uint64_t EdgeClockShift();

// Every function back to the system's own, no failures set, nothing
// counted. The clock stays where it was moved.
void EdgeReset();

// Handles open in the layer's handle table.
size_t EdgeOpenHandles();

// For the length of a scope: calls of one function fail (EdgeFailCall),
// and everything is reset at its end.
class CEdgeFailure
{
public:
    CEdgeFailure(const char* pszName, unsigned nNth, int nErrno, unsigned nTimes = 1);
    ~CEdgeFailure();
    CEdgeFailure(const CEdgeFailure&) = delete;
    CEdgeFailure& operator=(const CEdgeFailure&) = delete;
    // Whether the failure has happened (the function was called at least
    // nNth times since).
    bool Hit() const;

private:
    std::string m_strName;
    unsigned m_nBase;
    unsigned m_nNth;
};

// For the length of a scope: the layer's clock runs dwStep ms ahead for
// every millisecond that really passes, so that any wait of the layer's
// ends within real milliseconds (a 60 s limit in about 60 ms at the default
// step of 1000).
class CEdgeFastClock
{
public:
    explicit CEdgeFastClock(DWORD dwStep = 1000);
    ~CEdgeFastClock();
    CEdgeFastClock(const CEdgeFastClock&) = delete;
    CEdgeFastClock& operator=(const CEdgeFastClock&) = delete;

private:
    std::atomic<bool> m_bStop{false};
    std::thread m_thread;
};

#endif
