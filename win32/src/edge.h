// edge.h: the layer's one edge to the system (internal).
//
// Every function of the system that the layer calls, and every read of the
// clock, goes through one table: one row per function, holding its name,
// the function the layer calls now and the system's own (its default). The
// layer calls a row as os::name(...), with the system function's own
// arguments and result; nothing else in the layer calls the system. So that:
//   - the ways the system must be called are written once, here, below the
//     table: retrying on EINTR, descriptors that are close-on-exec unless a
//     child is to inherit them, the layer's clock;
//   - a test can make any call fail as the system would (the n-th call of a
//     function, with a given errno), replace a function, and move the
//     layer's clock, through the test interface (nimbo_edge_test.h), which
//     is linked into tests only. Without it the table holds the system's
//     functions and nothing is counted.
#ifndef NIMBO_WIN32_EDGE_H
#define NIMBO_WIN32_EDGE_H

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <type_traits>

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <poll.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/mman.h>
#include <sys/personality.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

namespace nimbo {

// How a function of the system tells its caller that it failed, which is
// how an injected failure is told, too.
enum class FAILS
{
    MINUS_ONE,     // -1, the error in errno
    NULLPTR,       // a null pointer, the error in errno
    MAP_FAILED_,   // MAP_FAILED, the error in errno
    ERRNO_RESULT,  // the error number is the result (0 is success)
    NEVER,         // cannot fail; no failure is injected
};

// What every row shares, and all that the test interface sees of one.
struct SYSCALL
{
    const char* const pszName;
    const FAILS fails;
    // The current function, type-erased, for the test interface.
    void (*(*const pfnGetCurrent)(const SYSCALL*))();
    void (*const pfnSetCurrent)(SYSCALL*, void (*)());
    void (*(*const pfnGetDefault)(const SYSCALL*))();
    // While the test interface counts: calls so far, and the calls
    // nFailFrom to nFailTo (numbers in that count) fail with nErrno.
    std::atomic<unsigned> nCalls{0};
    std::atomic<unsigned> nFailFrom{0};
    std::atomic<unsigned> nFailTo{0};
    std::atomic<int> nErrno{0};
};

// One row: a function of type F.
template <class F>
struct SYSROW : SYSCALL
{
    constexpr SYSROW(const char* pszName, FAILS fails, F* pfn)
        : SYSCALL{pszName, fails, &GetCurrent, &SetCurrent, &GetDefault}, pfnCurrent(pfn), pfnDefault(pfn)
    {
    }
    std::atomic<F*> pfnCurrent;
    F* const pfnDefault;

    static void (*GetCurrent(const SYSCALL* p))()
    {
        return reinterpret_cast<void (*)()>(static_cast<const SYSROW*>(p)->pfnCurrent.load());
    }
    static void SetCurrent(SYSCALL* p, void (*pfn)())
    {
        SYSROW* pRow = static_cast<SYSROW*>(p);
        pRow->pfnCurrent.store(pfn ? reinterpret_cast<F*>(pfn) : pRow->pfnDefault);
    }
    static void (*GetDefault(const SYSCALL* p))()
    {
        return reinterpret_cast<void (*)()>(static_cast<const SYSROW*>(p)->pfnDefault);
    }
};

// Functions of the system that have no symbol of their own with a fixed
// argument list (variadic, or reached through syscall()); the table's
// defaults, defined in edge.cpp.
int SysOpen(const char* pszPath, int nFlags, mode_t mode);
int SysFcntl(int fd, int nCommand, int nArg);
int SysIoctlInt(int fd, unsigned long nRequest, int* pn);
int SysPidfdOpen(pid_t pid, unsigned nFlags);
int SysPidfdSendSignal(int pidfd, int nSignal);
long SysMmapRaw(void* pv, size_t cb, int nProt, int nFlags);
long SysMunmapRaw(void* pv, size_t cb);

// The table: name, type, how it fails, default. Keep it in the order of
// the layer's concerns; each row is one function of the system.
#define NIMBO_SYSCALLS(X)                                                                          \
    /* files and descriptors */                                                                    \
    X(open, int(const char*, int, mode_t), MINUS_ONE, SysOpen)                                     \
    X(close, int(int), MINUS_ONE, ::close)                                                         \
    X(read, ssize_t(int, void*, size_t), MINUS_ONE, ::read)                                        \
    X(pread, ssize_t(int, void*, size_t, off_t), MINUS_ONE, ::pread)                               \
    X(write, ssize_t(int, const void*, size_t), MINUS_ONE, ::write)                                \
    X(lseek, off_t(int, off_t, int), MINUS_ONE, ::lseek)                                           \
    X(fsync, int(int), MINUS_ONE, ::fsync)                                                         \
    X(fchmod, int(int, mode_t), MINUS_ONE, ::fchmod)                                               \
    X(ftruncate, int(int, off_t), MINUS_ONE, ::ftruncate)                                          \
    X(fcntl, int(int, int, int), MINUS_ONE, SysFcntl)                                              \
    X(ioctl, int(int, unsigned long, int*), MINUS_ONE, SysIoctlInt)                                \
    X(dup2, int(int, int), MINUS_ONE, ::dup2)                                                      \
    X(pipe2, int(int*, int), MINUS_ONE, ::pipe2)                                                   \
    X(eventfd, int(unsigned, int), MINUS_ONE, ::eventfd)                                           \
    X(poll, int(pollfd*, nfds_t, int), MINUS_ONE, ::poll)                                          \
    X(flock, int(int, int), MINUS_ONE, ::flock)                                                    \
    X(inotify_init1, int(int), MINUS_ONE, ::inotify_init1)                                         \
    X(inotify_add_watch, int(int, const char*, uint32_t), MINUS_ONE, ::inotify_add_watch)          \
    X(mmap, void*(void*, size_t, int, int, int, off_t), MAP_FAILED_, ::mmap)                       \
    X(munmap, int(void*, size_t), MINUS_ONE, ::munmap)                                             \
    X(mmap_reserve, long(void*, size_t, int, int), MINUS_ONE, SysMmapRaw)                          \
    X(munmap_reserve, long(void*, size_t), MINUS_ONE, SysMunmapRaw)                                \
    /* paths and directories */                                                                    \
    X(access, int(const char*, int), MINUS_ONE, ::access)                                          \
    X(stat, int(const char*, struct stat*), MINUS_ONE, ::stat)                                     \
    X(lstat, int(const char*, struct stat*), MINUS_ONE, ::lstat)                                   \
    X(fstat, int(int, struct stat*), MINUS_ONE, ::fstat)                                           \
    X(fstatat, int(int, const char*, struct stat*, int), MINUS_ONE, ::fstatat)                     \
    X(unlink, int(const char*), MINUS_ONE, ::unlink)                                               \
    X(rename, int(const char*, const char*), MINUS_ONE, ::rename)                                  \
    X(mkdir, int(const char*, mode_t), MINUS_ONE, ::mkdir)                                         \
    X(rmdir, int(const char*), MINUS_ONE, ::rmdir)                                                 \
    X(symlink, int(const char*, const char*), MINUS_ONE, ::symlink)                                \
    X(readlink, ssize_t(const char*, char*, size_t), MINUS_ONE, ::readlink)                        \
    X(realpath, char*(const char*, char*), NULLPTR, ::realpath)                                    \
    X(mkdtemp, char*(char*), NULLPTR, ::mkdtemp)                                                   \
    X(getcwd, char*(char*, size_t), NULLPTR, ::getcwd)                                             \
    X(chdir, int(const char*), MINUS_ONE, ::chdir)                                                 \
    X(opendir, DIR*(const char*), NULLPTR, ::opendir)                                              \
    X(readdir, dirent*(DIR*), NULLPTR, ::readdir)                                                    \
    X(closedir, int(DIR*), MINUS_ONE, ::closedir)                                                  \
    X(dirfd, int(DIR*), MINUS_ONE, ::dirfd)                                                        \
    /* processes */                                                                                \
    X(posix_spawn, int(pid_t*, const char*, const posix_spawn_file_actions_t*,                     \
                       const posix_spawnattr_t*, char* const*, char* const*),                      \
      ERRNO_RESULT, ::posix_spawn)                                                                 \
    X(pidfd_open, int(pid_t, unsigned), MINUS_ONE, SysPidfdOpen)                                   \
    X(pidfd_send_signal, int(int, int), MINUS_ONE, SysPidfdSendSignal)                             \
    X(waitid, int(idtype_t, id_t, siginfo_t*, int), MINUS_ONE, ::waitid)                           \
    X(waitpid, pid_t(pid_t, int*, int), MINUS_ONE, ::waitpid)                                      \
    X(kill, int(pid_t, int), MINUS_ONE, ::kill)                                                    \
    X(getpid, pid_t(), NEVER, ::getpid)                                                            \
    X(geteuid, uid_t(), NEVER, ::geteuid)                                                          \
    X(_exit, void(int), NEVER, ::_exit)                                                            \
    X(exit, void(int), NEVER, ::exit)                                                              \
    X(quick_exit, void(int), NEVER, ::quick_exit)                                                  \
    X(abort, void(), NEVER, ::abort)                                                               \
    X(funlockfile, void(FILE*), NEVER, ::funlockfile)                                              \
    X(process_vm_readv, ssize_t(pid_t, const iovec*, unsigned long, const iovec*, unsigned long,   \
                                unsigned long),                                                    \
      MINUS_ONE, ::process_vm_readv)                                                               \
    X(process_vm_writev, ssize_t(pid_t, const iovec*, unsigned long, const iovec*, unsigned long,  \
                                 unsigned long),                                                   \
      MINUS_ONE, ::process_vm_writev)                                                              \
    /* threads and signals */                                                                      \
    X(pthread_create, int(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*),             \
      ERRNO_RESULT, ::pthread_create)                                                              \
    X(pthread_kill, int(pthread_t, int), ERRNO_RESULT, ::pthread_kill)                             \
    X(pthread_atfork, int(void (*)(), void (*)(), void (*)()), ERRNO_RESULT, ::pthread_atfork)     \
    X(pthread_sigmask, int(int, const sigset_t*, sigset_t*), ERRNO_RESULT, ::pthread_sigmask)      \
    X(gettid, pid_t(), NEVER, ::gettid)                                                           \
    X(getpriority, int(__priority_which_t, id_t), MINUS_ONE, ::getpriority)                        \
    X(setpriority, int(__priority_which_t, id_t, int), MINUS_ONE, ::setpriority)                   \
    X(sigaction, int(int, const struct sigaction*, struct sigaction*), MINUS_ONE, ::sigaction)     \
    X(sigaltstack, int(const stack_t*, stack_t*), MINUS_ONE, ::sigaltstack)                        \
    X(sigpending, int(sigset_t*), MINUS_ONE, ::sigpending)                                         \
    X(sigtimedwait, int(const sigset_t*, siginfo_t*, const timespec*), MINUS_ONE, ::sigtimedwait)  \
    X(raise, int(int), MINUS_ONE, ::raise)                                                         \
    X(sysconf, long(int), MINUS_ONE, ::sysconf)                                                    \
    X(getrlimit, int(__rlimit_resource_t, rlimit*), MINUS_ONE, ::getrlimit)                        \
    /* dynamic libraries */                                                                        \
    X(dlopen, void*(const char*, int), NULLPTR, ::dlopen)                                          \
    X(dlclose, int(void*), MINUS_ONE, ::dlclose)                                                   \
    X(dlsym, void*(void*, const char*), NEVER, ::dlsym)                                            \
    X(dlinfo, int(void*, int, void*), MINUS_ONE, ::dlinfo)                                         \
    X(dladdr1, int(const void*, Dl_info*, void**, int), NEVER, ::dladdr1)                          \
    X(dl_iterate_phdr, int(int (*)(dl_phdr_info*, size_t, void*), void*), NEVER, ::dl_iterate_phdr) \
    X(_dl_find_object, int(void*, dl_find_object*), MINUS_ONE, ::_dl_find_object)                 \
    /* time and chance */                                                                          \
    X(clock_gettime, int(clockid_t, timespec*), MINUS_ONE, ::clock_gettime)                        \
    X(nanosleep, int(const timespec*, timespec*), MINUS_ONE, ::nanosleep)                          \
    X(getrandom, ssize_t(void*, size_t, unsigned), MINUS_ONE, ::getrandom)                         \
    X(personality, int(unsigned long), MINUS_ONE, ::personality)

#define NIMBO_DECLARE_SYSROW(name, type, fails, dflt) extern SYSROW<type> g_sys_##name;
NIMBO_SYSCALLS(NIMBO_DECLARE_SYSROW)
#undef NIMBO_DECLARE_SYSROW

// The whole table in one list, for the test interface.
extern SYSCALL* const g_apSyscalls[];
extern const size_t g_nSyscalls;

// Non-zero while the test interface counts calls or has a failure set;
// without it a call is one load of this word and one of the row's function.
extern std::atomic<int> g_nEdgeTesting;

// The failure the test interface set for this call, or 0.
int InjectedFailure(SYSCALL& row);

template <class F>
struct SYSCALLER;

template <class R, class... P>
struct SYSCALLER<R(P...)>
{
    template <SYSROW<R(P...)>& row>
    static R Call(P... args)
    {
        if (g_nEdgeTesting.load(std::memory_order_relaxed) != 0) [[unlikely]] {
            if (int err = InjectedFailure(row)) {
                if constexpr (std::is_void_v<R>) {
                    // cannot fail: never set
                } else if constexpr (std::is_pointer_v<R>) {
                    errno = err;
                    if (row.fails == FAILS::MAP_FAILED_)
                        return static_cast<R>(MAP_FAILED_VALUE());
                    return nullptr;
                } else {
                    if (row.fails == FAILS::ERRNO_RESULT)
                        return R(err);
                    errno = err;
                    return R(-1);
                }
            }
        }
        return row.pfnCurrent.load(std::memory_order_relaxed)(args...);
    }

private:
    static void* MAP_FAILED_VALUE() { return reinterpret_cast<void*>(intptr_t(-1)); }
};

// os::name(...): the row's current function, with the system function's own
// arguments and result.
namespace os {
#define NIMBO_DECLARE_OSCALL(name, type, fails, dflt) \
    inline constexpr auto name = &SYSCALLER<type>::template Call<g_sys_##name>;
NIMBO_SYSCALLS(NIMBO_DECLARE_OSCALL)
#undef NIMBO_DECLARE_OSCALL
}  // namespace os

// ---------------------------------------------------------------------------
// The ways the layer calls the system, written once.
// ---------------------------------------------------------------------------

// Calls f until it does not fail with EINTR: a signal (the layer's own
// termination signal, a profiler's, a debugger's) is no failure.
template <class F>
auto RetryOnSignal(F f)
{
    for (;;) {
        auto r = f();
        if (!(r == decltype(r)(-1) && errno == EINTR))
            return r;
    }
}

// open() that retries on a signal and is always close-on-exec: no child of
// the layer inherits a descriptor it did not ask for (CreateProcessA gives a
// child descriptors 0, 1 and 2 only).
int SysOpenCloexec(const char* pszPath, int nFlags, mode_t mode = 0);
// read() and write() that retry on a signal; one system call's worth.
ssize_t SysRead(int fd, void* pv, size_t cb);
ssize_t SysWrite(int fd, const void* pv, size_t cb);
// Writes all cb bytes, continuing short writes; false with errno set.
bool SysWriteAll(int fd, const void* pv, size_t cb);
// close() once: Linux releases the descriptor even when close reports
// EINTR, so it is never retried (a retry could close a descriptor that
// another thread has just been given). Keeps errno.
void SysClose(int fd);
// A copy of fd at fdMin or above, close-on-exec unless bInherit.
int SysDup(int fd, bool bInherit, int fdMin = 0);
// A pipe; both ends close-on-exec unless bInherit.
int SysPipe(int fds[2], bool bInherit);
// fsync() that retries on a signal.
int SysFsync(int fd);
// waitid() that retries on a signal.
int SysWaitid(idtype_t idtype, id_t id, siginfo_t* pInfo, int nOptions);
// Starts pfn(pv) on a detached thread of the system's (not one of the
// layer's CreateThread); 0, or the error number.
int SysStartDetachedThread(void* (*pfn)(void*), void* pv);

// ---------------------------------------------------------------------------
// The layer's clock. Everything the layer measures or waits for (GetTickCount,
// Sleep, the time-outs of waits and of TerminateThread) is measured on it:
// the monotonic clock, plus what a test has moved it by. Moving it makes a
// time-out pass at once; a wait or a sleep in progress sees the move within
// a few milliseconds (once the clock has been moved, they wait in short
// slices). Without a move it is the monotonic clock and waits are whole.
// ---------------------------------------------------------------------------

// Nanoseconds of the layer's clock.
long long ClockNs();
// Sleeps until the layer's clock reaches llEndNs, whatever signals come.
void SleepUntilNs(long long llEndNs);
// The time-out for one poll() towards a deadline on the layer's clock, in
// milliseconds (rounded up; 0 once it has passed); -1 for no deadline.
int PollTimeoutMs(long long llEndNs, bool bInfinite);
// poll() until something is ready or the deadline on the layer's clock has
// passed (0), retrying on a signal; -1 with errno for a failure.
int SysPoll(pollfd* pfds, nfds_t n, long long llEndNs, bool bInfinite);

// A deadline on the layer's clock, dwMilliseconds from now (INFINITE: none).
class CDeadline
{
public:
    explicit CDeadline(uint32_t dwMilliseconds)
        : m_bInfinite(dwMilliseconds == 0xFFFFFFFFu), m_llEndNs(ClockNs() + (long long)dwMilliseconds * 1000000LL)
    {
    }
    // The time-out for one poll() towards it (see PollTimeoutMs).
    int PollTimeout() const { return PollTimeoutMs(m_llEndNs, m_bInfinite); }
    bool Passed() const { return !m_bInfinite && ClockNs() >= m_llEndNs; }
    // poll() until something is ready or the deadline has passed (SysPoll).
    int Poll(pollfd* pfds, nfds_t n) const { return SysPoll(pfds, n, m_llEndNs, m_bInfinite); }

private:
    bool m_bInfinite;
    long long m_llEndNs;
};

// What the test interface moved the clock by, and whether it ever did.
extern std::atomic<long long> g_llClockShiftNs;
extern std::atomic<bool> g_bClockMoved;

}  // namespace nimbo

#endif
