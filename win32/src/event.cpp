// Unnamed events, manual-reset and auto-reset, on eventfd: the counter is
// non-zero exactly while the event is signalled, so poll() waits on it.
#include "edge.h"
#include "handle.h"

namespace nimbo {

namespace {

class CEvent : public CKernelObject
{
public:
    CEvent(int fd, bool bManualReset)
        : CKernelObject(KIND::EVENT), m_fd(fd), m_bManualReset(bManualReset)
    {
    }
    ~CEvent() override { SysClose(m_fd); }

    int WaitFd() const override { return m_fd; }
    // A manual-reset event stays signalled for every waiter; an auto-reset
    // one lets exactly one waiter through and is then reset.
    bool Acquire() override { return m_bManualReset || Reset(); }

    void Set()
    {
        uint64_t one = 1;
        SysWrite(m_fd, &one, sizeof one);
    }
    // True when the event was signalled.
    bool Reset()
    {
        uint64_t value;
        return SysRead(m_fd, &value, sizeof value) == sizeof value;
    }

private:
    const int m_fd;
    const bool m_bManualReset;
};

}  // namespace

}  // namespace nimbo

using namespace nimbo;

HANDLE WINAPI CreateEventA(LPSECURITY_ATTRIBUTES /*lpEventAttributes*/, BOOL bManualReset,
                           BOOL bInitialState, LPCSTR lpName)
{
    CDeferTermination defer;
    if (lpName) {
        SetLastError(ERROR_INVALID_PARAMETER);  // named events are not offered
        return nullptr;
    }
    int fd = os::eventfd(bInitialState ? 1 : 0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0) {
        SetLastError(ErrorFromErrno(errno));
        return nullptr;
    }
    std::shared_ptr<CEvent> pEvent;
    try {
        pEvent = std::make_shared<CEvent>(fd, bManualReset != FALSE);
    } catch (...) {
        SysClose(fd);
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    return NewHandle(std::move(pEvent));
}

BOOL WINAPI SetEvent(HANDLE hEvent)
{
    CDeferTermination defer;
    std::shared_ptr<CEvent> pEvent = LookupHandleOf<CEvent>(hEvent, KIND::EVENT);
    if (!pEvent)
        return FALSE;
    pEvent->Set();
    return TRUE;
}

BOOL WINAPI ResetEvent(HANDLE hEvent)
{
    CDeferTermination defer;
    std::shared_ptr<CEvent> pEvent = LookupHandleOf<CEvent>(hEvent, KIND::EVENT);
    if (!pEvent)
        return FALSE;
    pEvent->Reset();
    return TRUE;
}
