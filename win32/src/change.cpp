// Change notifications on directories, on inotify: one descriptor per
// handle, watching one directory; the handle is signalled while the
// descriptor holds events, so a wait on it is one poll() like any other.
#include "edge.h"
#include "handle.h"

#include <cerrno>

namespace nimbo {

namespace {

class CChangeNotification : public CKernelObject
{
public:
    explicit CChangeNotification(int fd) : CKernelObject(KIND::CHANGE), m_fd(fd) {}
    ~CChangeNotification() override { SysClose(m_fd); }

    int WaitFd() const override { return m_fd; }

    // Takes every event queued so far, without blocking.
    void Drain()
    {
        alignas(inotify_event) char buffer[16384];
        for (;;) {
            if (SysRead(m_fd, buffer, sizeof buffer) <= 0)
                return;  // EAGAIN: nothing left
        }
    }

private:
    const int m_fd;
};

// The inotify events that stand for the filter's changes. The directory's
// own removal or move always signals: nothing in it can change any more.
uint32_t EventsFor(DWORD dwFilter)
{
    uint32_t mask = IN_DELETE_SELF | IN_MOVE_SELF;
    if (dwFilter & (FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME))
        mask |= IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO;
    if (dwFilter & (FILE_NOTIFY_CHANGE_ATTRIBUTES | FILE_NOTIFY_CHANGE_SECURITY))
        mask |= IN_ATTRIB;
    if (dwFilter & (FILE_NOTIFY_CHANGE_SIZE | FILE_NOTIFY_CHANGE_LAST_WRITE))
        mask |= IN_MODIFY | IN_CLOSE_WRITE;
    return mask;
}

const DWORD ALL_FILTERS = FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME |
                          FILE_NOTIFY_CHANGE_ATTRIBUTES | FILE_NOTIFY_CHANGE_SIZE |
                          FILE_NOTIFY_CHANGE_LAST_WRITE | FILE_NOTIFY_CHANGE_SECURITY;

}  // namespace

}  // namespace nimbo

using namespace nimbo;

HANDLE WINAPI FindFirstChangeNotificationA(LPCSTR lpPathName, BOOL bWatchSubtree,
                                           DWORD dwNotifyFilter)
{
    CDeferTermination defer;
    if (!lpPathName || bWatchSubtree || dwNotifyFilter == 0 || (dwNotifyFilter & ~ALL_FILTERS)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    int fd = os::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0) {
        SetLastError(ErrorFromErrno(errno));
        return INVALID_HANDLE_VALUE;
    }
    if (os::inotify_add_watch(fd, lpPathName, EventsFor(dwNotifyFilter) | IN_ONLYDIR) < 0) {
        const int err = errno;
        SysClose(fd);
        SetLastError(err == ENOTDIR ? ERROR_DIRECTORY
                     : err == ENOENT ? ERROR_PATH_NOT_FOUND
                                     : ErrorFromErrno(err));
        return INVALID_HANDLE_VALUE;
    }
    std::shared_ptr<CChangeNotification> pChange;
    try {
        pChange = std::make_shared<CChangeNotification>(fd);
    } catch (...) {
        SysClose(fd);
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return INVALID_HANDLE_VALUE;
    }
    HANDLE h = NewHandle(std::move(pChange));
    return h ? h : INVALID_HANDLE_VALUE;
}

BOOL WINAPI FindNextChangeNotification(HANDLE hChangeHandle)
{
    CDeferTermination defer;
    std::shared_ptr<CChangeNotification> pChange =
        LookupHandleOf<CChangeNotification>(hChangeHandle, KIND::CHANGE);
    if (!pChange)
        return FALSE;
    pChange->Drain();
    return TRUE;
}

BOOL WINAPI FindCloseChangeNotification(HANDLE hChangeHandle)
{
    CDeferTermination defer;
    if (!LookupHandleOf<CChangeNotification>(hChangeHandle, KIND::CHANGE))
        return FALSE;
    return CloseHandle(hChangeHandle);
}
