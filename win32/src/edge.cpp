// The layer's edge to the system: the table of system functions, the ways
// they are called, and the layer's clock.
#include "edge.h"

#include <climits>
#include <sys/ioctl.h>
#include <sys/syscall.h>

namespace nimbo {

// Defaults for functions without a fixed argument list of their own.
int SysOpen(const char* pszPath, int nFlags, mode_t mode)
{
    return ::open(pszPath, nFlags, mode);
}

int SysFcntl(int fd, int nCommand, int nArg)
{
    return ::fcntl(fd, nCommand, nArg);
}

int SysIoctlInt(int fd, unsigned long nRequest, int* pn)
{
    return ::ioctl(fd, nRequest, pn);
}

int SysPidfdOpen(pid_t pid, unsigned nFlags)
{
    return int(::syscall(SYS_pidfd_open, pid, nFlags));
}

int SysPidfdSendSignal(int pidfd, int nSignal)
{
    return int(::syscall(SYS_pidfd_send_signal, pidfd, nSignal, nullptr, 0));
}

// Address space reserved without a sanitizer's mmap hooks seeing it (they
// would set up shadow memory for all of it): no access, no memory, fixed
// where asked and never over an existing mapping.
long SysMmapRaw(void* pv, size_t cb, int nProt, int nFlags)
{
    return ::syscall(SYS_mmap, pv, cb, nProt, nFlags, -1, 0);
}

long SysMunmapRaw(void* pv, size_t cb)
{
    return ::syscall(SYS_munmap, pv, cb);
}

// The rows, initialised before any code runs (constinit): a call made while
// the program starts finds the system's function in its row.
#define NIMBO_DEFINE_SYSROW(name, type, fails, dflt) \
    constinit SYSROW<type> g_sys_##name{#name, FAILS::fails, dflt};
NIMBO_SYSCALLS(NIMBO_DEFINE_SYSROW)
#undef NIMBO_DEFINE_SYSROW

constinit std::atomic<int> g_nEdgeTesting{0};

#define NIMBO_LIST_SYSROW(name, type, fails, dflt) &g_sys_##name,
SYSCALL* const g_apSyscalls[] = {NIMBO_SYSCALLS(NIMBO_LIST_SYSROW)};
#undef NIMBO_LIST_SYSROW
const size_t g_nSyscalls = sizeof g_apSyscalls / sizeof g_apSyscalls[0];

int InjectedFailure(SYSCALL& row)
{
    const unsigned n = row.nCalls.fetch_add(1, std::memory_order_relaxed) + 1;
    const unsigned nFrom = row.nFailFrom.load(std::memory_order_relaxed);
    if (nFrom == 0 || n < nFrom || n > row.nFailTo.load(std::memory_order_relaxed))
        return 0;
    return row.nErrno.load(std::memory_order_relaxed);
}

int SysOpenCloexec(const char* pszPath, int nFlags, mode_t mode)
{
    return RetryOnSignal([&] { return os::open(pszPath, nFlags | O_CLOEXEC, mode); });
}

ssize_t SysRead(int fd, void* pv, size_t cb)
{
    return RetryOnSignal([&] { return os::read(fd, pv, cb); });
}

ssize_t SysWrite(int fd, const void* pv, size_t cb)
{
    return RetryOnSignal([&] { return os::write(fd, pv, cb); });
}

bool SysWriteAll(int fd, const void* pv, size_t cb)
{
    const char* p = static_cast<const char*>(pv);
    while (cb > 0) {
        const ssize_t n = SysWrite(fd, p, cb);
        if (n < 0)
            return false;
        if (n == 0) {
            errno = EIO;
            return false;
        }
        p += n;
        cb -= size_t(n);
    }
    return true;
}

void SysClose(int fd)
{
    const int nSaved = errno;
    os::close(fd);
    errno = nSaved;
}

int SysDup(int fd, bool bInherit, int fdMin)
{
    return os::fcntl(fd, bInherit ? F_DUPFD : F_DUPFD_CLOEXEC, fdMin);
}

int SysPipe(int fds[2], bool bInherit)
{
    return os::pipe2(fds, bInherit ? 0 : O_CLOEXEC);
}

int SysFsync(int fd)
{
    return RetryOnSignal([&] { return os::fsync(fd); });
}

int SysWaitid(idtype_t idtype, id_t id, siginfo_t* pInfo, int nOptions)
{
    return RetryOnSignal([&] { return os::waitid(idtype, id, pInfo, nOptions); });
}

int SysStartDetachedThread(void* (*pfn)(void*), void* pv)
{
    pthread_attr_t attr;
    int err = pthread_attr_init(&attr);
    if (err != 0)
        return err;
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    err = os::pthread_create(&thread, &attr, pfn, pv);
    pthread_attr_destroy(&attr);
    return err;
}

// ---------------------------------------------------------------------------
// The clock.
// ---------------------------------------------------------------------------

constinit std::atomic<long long> g_llClockShiftNs{0};
constinit std::atomic<bool> g_bClockMoved{false};

namespace {
// Once the clock has been moved, a wait or a sleep looks at it this often.
constexpr long long MOVED_SLICE_NS = 2000000;  // 2 ms
}  // namespace

long long ClockNs()
{
    timespec ts{};
    os::clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000000000LL + ts.tv_nsec + g_llClockShiftNs.load(std::memory_order_relaxed);
}

void SleepUntilNs(long long llEndNs)
{
    for (;;) {
        long long llLeft = llEndNs - ClockNs();
        if (llLeft <= 0)
            return;
        if (g_bClockMoved.load(std::memory_order_relaxed) && llLeft > MOVED_SLICE_NS)
            llLeft = MOVED_SLICE_NS;
        timespec ts;
        ts.tv_sec = time_t(llLeft / 1000000000LL);
        ts.tv_nsec = long(llLeft % 1000000000LL);
        os::nanosleep(&ts, nullptr);  // a signal only makes it look again
    }
}

int PollTimeoutMs(long long llEndNs, bool bInfinite)
{
    if (bInfinite)
        return -1;
    long long llLeft = llEndNs - ClockNs();
    if (llLeft <= 0)
        return 0;
    if (g_bClockMoved.load(std::memory_order_relaxed) && llLeft > MOVED_SLICE_NS)
        llLeft = MOVED_SLICE_NS;
    // Rounded up, so that a wait never ends before its time.
    const long long llMs = (llLeft + 999999) / 1000000;
    return llMs > INT_MAX ? INT_MAX : int(llMs);
}

int SysPoll(pollfd* pfds, nfds_t n, long long llEndNs, bool bInfinite)
{
    for (;;) {
        const int nTimeout = PollTimeoutMs(llEndNs, bInfinite);
        const int nReady = os::poll(pfds, n, nTimeout);
        if (nReady > 0)
            return nReady;
        if (nReady < 0 && errno != EINTR)
            return -1;
        if (nReady == 0 && (nTimeout == 0 || PollTimeoutMs(llEndNs, bInfinite) == 0))
            return 0;
    }
}

}  // namespace nimbo
