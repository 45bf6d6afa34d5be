// The test interface of the layer's edge: the table's rows by name, the
// clock's shift.
#include "nimbo_edge_test.h"

#include <chrono>
#include <cstring>

#include "edge.h"
#include "handle.h"

using namespace nimbo;

namespace {

// Compares the names' text from the table's start and returns the live row itself, so changes
// through the pointer act on the layer at once. Callers check for null, which means an unknown
// name.
SYSCALL* Row(const char* pszName)
{
    for (size_t i = 0; i < g_nSyscalls; ++i)
        if (std::strcmp(g_apSyscalls[i]->pszName, pszName) == 0)
            return g_apSyscalls[i];
    return nullptr;
}

void StartTesting()
{
    g_nEdgeTesting.store(1);
}

}  // namespace

std::vector<std::string> EdgeCallNames()
{
    std::vector<std::string> names;
    for (size_t i = 0; i < g_nSyscalls; ++i)
        names.push_back(g_apSyscalls[i]->pszName);
    return names;
}

bool EdgeFailCall(const char* pszName, unsigned nNth, int nErrno, unsigned nTimes)
{
    SYSCALL* p = Row(pszName);
    if (!p || p->fails == FAILS::NEVER || nNth == 0 || nTimes == 0 || nErrno == 0)
        return false;
    StartTesting();
    // Failures are kept as absolute call numbers: with 4 calls counted, nNth 2 and nTimes 3, calls
    // 6 to 8 fail.
    const unsigned nFrom = p->nCalls.load() + nNth;
    // A start of 0 means no failure is set. It is stored first and the real start last, so that a
    // call on another thread can't meet the new start with an old error or end.
    p->nFailFrom.store(0);
    p->nErrno.store(nErrno);
    p->nFailTo.store(nFrom + nTimes - 1);
    p->nFailFrom.store(nFrom);
    return true;
}

unsigned EdgeCallCount(const char* pszName)
{
    SYSCALL* p = Row(pszName);
    return p ? p->nCalls.load() : 0;
}

void EdgeCountCalls()
{
    for (size_t i = 0; i < g_nSyscalls; ++i) {
        // The start is a number on the old count; left in place, it would match again as the count
        // climbs from 0.
        g_apSyscalls[i]->nFailFrom.store(0);
        g_apSyscalls[i]->nCalls.store(0);
    }
    StartTesting();
}

bool EdgeSetCall(const char* pszName, void (*pfn)())
{
    SYSCALL* p = Row(pszName);
    if (!p)
        return false;
    p->pfnSetCurrent(p, pfn);
    return true;
}

void (*EdgeDefaultCall(const char* pszName))()
{
    SYSCALL* p = Row(pszName);
    return p ? p->pfnGetDefault(p) : nullptr;
}

void EdgeMoveClock(DWORD dwMilliseconds)
{
    g_bClockMoved.store(true);
    g_llClockShiftNs.fetch_add((long long)dwMilliseconds * 1000000LL);
}

uint64_t EdgeClockShift()
{
    return uint64_t(g_llClockShiftNs.load() / 1000000LL);
}

void EdgeReset()
{
    g_nEdgeTesting.store(0);
    for (size_t i = 0; i < g_nSyscalls; ++i) {
        SYSCALL* p = g_apSyscalls[i];
        p->nFailFrom.store(0);
        p->nFailTo.store(0);
        p->nErrno.store(0);
        p->nCalls.store(0);
        p->pfnSetCurrent(p, nullptr);
    }
}

size_t EdgeOpenHandles()
{
    return OpenHandleCount();
}

CEdgeFailure::CEdgeFailure(const char* pszName, unsigned nNth, int nErrno, unsigned nTimes)
    : m_strName(pszName), m_nBase(EdgeCallCount(pszName)), m_nNth(nNth)
{
    if (!EdgeFailCall(pszName, nNth, nErrno, nTimes))
        m_nNth = 0;
}

CEdgeFailure::~CEdgeFailure()
{
    // Resets every function, so a nested fixture also ends the failure of the one around it.
    EdgeReset();
}

bool CEdgeFailure::Hit() const
{
    // A refused failure has m_nNth 0 and never hits. With base 4 and m_nNth 2, this turns true at
    // count 6; the count must not restart within the scope.
    return m_nNth != 0 && EdgeCallCount(m_strName.c_str()) - m_nBase >= m_nNth;
}

CEdgeFastClock::CEdgeFastClock(DWORD dwStep)
{
    m_thread = std::thread([this, dwStep] {
        while (!m_bStop.load()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            EdgeMoveClock(dwStep);
        }
    });
}

CEdgeFastClock::~CEdgeFastClock()
{
    // Set before the join, which would otherwise wait forever on the loop.
    m_bStop.store(true);
    m_thread.join();
}
