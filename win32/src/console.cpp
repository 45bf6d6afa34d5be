// Console control handlers: Ctrl-C (SIGINT) reaches the handlers a program
// installed, on a thread of the layer's own, as Windows calls them on a
// thread it creates. The signal handler only writes the signal's number into
// a pipe (all it may do in a signal handler); the dispatching thread reads
// it and calls the handlers.
#include "edge.h"
#include "handle.h"

#include <cerrno>
#include <vector>

namespace nimbo {

namespace {

CLayerMutex g_consoleMutex;
std::vector<PHANDLER_ROUTINE>* g_pHandlers = nullptr;  // in the order added; lives to the end
bool g_bInstalled = false;
int g_afdSignals[2] = {-1, -1};

void OnSignal(int nSignal)
{
    const int nSavedErrno = errno;
    const unsigned char by = static_cast<unsigned char>(nSignal);
    ssize_t n = os::write(g_afdSignals[1], &by, 1);
    (void)n;  // a full pipe already holds a Ctrl-C to hand on
    errno = nSavedErrno;
}

// What the system does without a handler: the signal's default action,
// which ends the process as the signal would have.
void DefaultAction(int nSignal)
{
    struct sigaction sa = {};
    sa.sa_handler = SIG_DFL;
    sigemptyset(&sa.sa_mask);
    os::sigaction(nSignal, &sa, nullptr);
    os::kill(os::getpid(), nSignal);
}

void* DispatchThread(void*)
{
    for (;;) {
        unsigned char by = 0;
        if (SysRead(g_afdSignals[0], &by, 1) != 1)
            return nullptr;
        std::vector<PHANDLER_ROUTINE> handlers;
        {
            CLayerLock lock(g_consoleMutex);
            handlers = *g_pHandlers;
        }
        // The handler added last is asked first; the first that handles the
        // event ends the search.
        bool bHandled = false;
        for (auto it = handlers.rbegin(); it != handlers.rend() && !bHandled; ++it)
            bHandled = (*it)(CTRL_C_EVENT) != FALSE;
        if (!bHandled)
            DefaultAction(by);
    }
}

// Once per process: the pipe, the dispatching thread and the signal's
// handler. False when one of them cannot be had.
bool Install()
{
    if (g_bInstalled)
        return true;
    if (!g_pHandlers)
        g_pHandlers = new std::vector<PHANDLER_ROUTINE>;
    if (g_afdSignals[0] < 0 && os::pipe2(g_afdSignals, O_CLOEXEC | O_NONBLOCK) != 0) {
        g_afdSignals[0] = g_afdSignals[1] = -1;
        return false;
    }
    // The reading end blocks: the dispatching thread waits in its read.
    os::fcntl(g_afdSignals[0], F_SETFL, os::fcntl(g_afdSignals[0], F_GETFL, 0) & ~O_NONBLOCK);
    if (SysStartDetachedThread(DispatchThread, nullptr) != 0)
        return false;
    struct sigaction sa = {};
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    os::sigaction(SIGINT, &sa, nullptr);
    g_bInstalled = true;
    return true;
}

}  // namespace

}  // namespace nimbo

using namespace nimbo;

BOOL WINAPI SetConsoleCtrlHandler(PHANDLER_ROUTINE HandlerRoutine, BOOL Add)
{
    if (HandlerRoutine == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);  // ignoring Ctrl-C is not offered
        return FALSE;
    }
    CLayerLock lock(g_consoleMutex);
    if (!Install()) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
    std::vector<PHANDLER_ROUTINE>& handlers = *g_pHandlers;
    if (Add) {
        handlers.push_back(HandlerRoutine);
        return TRUE;
    }
    for (auto it = handlers.rbegin(); it != handlers.rend(); ++it) {
        if (*it == HandlerRoutine) {
            handlers.erase(std::next(it).base());
            return TRUE;
        }
    }
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
}
