// Processes: CreateProcessA on posix_spawn, exit codes, TerminateProcess.
//
// A child is watched through a pidfd: poll() finds it readable once the
// child has ended, and waitid() on it reaps exactly this child. Only the
// layer reaps its children.
#include "cmdline.h"
#include "edge.h"
#include "pipe.h"

#include <vector>

extern char** environ;

namespace nimbo {

namespace {

// Children whose handles were all closed while they ran; reaped as they end,
// whenever the layer next starts or lets go of a process.
CLayerMutex g_orphanMutex;
std::vector<int>& Orphans()
{
    static std::vector<int>* pOrphans = new std::vector<int>;
    return *pOrphans;
}

// True when the child of the pidfd has been reaped now (status in *pInfo).
bool TryReap(int pidfd, siginfo_t* pInfo)
{
    *pInfo = {};
    if (SysWaitid(idtype_t(P_PIDFD), id_t(pidfd), pInfo, WEXITED | WNOHANG) == 0)
        return pInfo->si_pid != 0;
    return errno == ECHILD;  // reaped by someone else: gone all the same
}

void ReapOrphans()
{
    CLayerLock lock(g_orphanMutex);
    std::vector<int>& orphans = Orphans();
    for (size_t i = 0; i < orphans.size();) {
        siginfo_t info;
        if (TryReap(orphans[i], &info)) {
            SysClose(orphans[i]);
            orphans.erase(orphans.begin() + ptrdiff_t(i));
        } else {
            ++i;
        }
    }
}

class CProcess : public CKernelObject
{
public:
    CProcess(pid_t pid, int pidfd) : CKernelObject(KIND::PROCESS), m_pid(pid), m_pidfd(pidfd) {}
    ~CProcess() override
    {
        bool bRunning;
        {
            CLayerLock lock(m_mutex);
            bRunning = !Reap();
        }
        if (!bRunning) {
            SysClose(m_pidfd);
            return;
        }
        try {
            CLayerLock lock(g_orphanMutex);
            Orphans().push_back(m_pidfd);
        } catch (...) {
            SysClose(m_pidfd);  // cannot be reaped any more: it stays a zombie
        }
    }

    int WaitFd() const override { return m_pidfd; }

    // With m_mutex held: true once the child has been reaped, its exit code
    // in m_dwExitCode. A child that has ended takes the process group it
    // leads with it: whatever it started and left running (a compiler
    // proper whose driver was killed outright) is ended first, while the
    // unreaped child still holds its id, so the group is still its own.
    bool Reap()
    {
        if (m_bReaped)
            return true;
        siginfo_t info = {};
        if (SysWaitid(idtype_t(P_PIDFD), id_t(m_pidfd), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
            info.si_pid != 0)
            os::kill(-m_pid, SIGKILL);
        if (!TryReap(m_pidfd, &info))
            return false;
        m_bReaped = true;
        if (info.si_pid == 0)
            m_dwExitCode = 1;  // reaped elsewhere (SIGCHLD ignored): status lost
        else if (info.si_code == CLD_EXITED)
            m_dwExitCode = DWORD(info.si_status);
        else if (m_bTerminated && info.si_status == SIGKILL)
            m_dwExitCode = m_dwTerminateCode;
        else
            m_dwExitCode = 128 + DWORD(info.si_status);
        return true;
    }

    const pid_t m_pid;
    const int m_pidfd;
    CLayerMutex m_mutex;
    bool m_bReaped = false;
    DWORD m_dwExitCode = STILL_ACTIVE;
    bool m_bTerminated = false;
    DWORD m_dwTerminateCode = 0;
};

// The hThread of PROCESS_INFORMATION: there is no thread object of the child
// here; the handle is signalled when the process is.
class CPrimaryThread : public CKernelObject
{
public:
    explicit CPrimaryThread(std::shared_ptr<CProcess> p)
        : CKernelObject(KIND::PRIMARYTHREAD), m_pProcess(std::move(p))
    {
    }
    int WaitFd() const override { return m_pProcess->WaitFd(); }

private:
    std::shared_ptr<CProcess> m_pProcess;
};

bool IsExecutableFile(const std::string& path)
{
    struct stat st;
    return os::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && os::access(path.c_str(), X_OK) == 0;
}

// The program to start. A name with a '/' is a path, relative to the
// caller's current directory (not to lpCurrentDirectory, as on Windows); a
// bare name is looked up along PATH, like a shell does (Windows would look
// in the current directory first, which is a hijacking risk and no habit
// of Linux programs).
bool ResolveProgram(const std::string& name, std::string* pPath)
{
    if (name.empty()) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return false;
    }
    if (name.find('/') != std::string::npos) {
        if (name[0] == '/') {
            *pPath = name;
        } else {
            char szCwd[4096];
            if (!os::getcwd(szCwd, sizeof szCwd)) {
                SetLastError(ErrorFromErrno(errno));
                return false;
            }
            *pPath = std::string(szCwd) + "/" + name;
        }
        return true;  // posix_spawn reports a missing or bad file
    }
    const char* pszPath = getenv("PATH");
    std::string dirs = pszPath ? pszPath : "/usr/local/bin:/usr/bin:/bin";
    size_t start = 0;
    for (;;) {
        size_t end = dirs.find(':', start);
        std::string dir = dirs.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (!dir.empty() && dir[0] == '/') {
            std::string candidate = dir + "/" + name;
            if (IsExecutableFile(candidate)) {
                *pPath = candidate;
                return true;
            }
        }
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    SetLastError(ERROR_FILE_NOT_FOUND);
    return false;
}

// Descriptors that last until the spawn has copied them into the child.
struct FDS
{
    std::vector<int> fds;
    ~FDS()
    {
        for (int fd : fds)
            SysClose(fd);
    }
};

struct SPAWNSTATE
{
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    SPAWNSTATE()
    {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attr);
    }
    ~SPAWNSTATE()
    {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
    }
};

}  // namespace

}  // namespace nimbo

using namespace nimbo;

// The child gets the three standard handles of lpStartupInfo (with
// STARTF_USESTDHANDLES; a missing one becomes /dev/null) or the caller's own
// descriptors 0, 1 and 2, and no other descriptor whatever its inheritance
// flag: the layer only ever means the three. Signal dispositions and the
// signal mask start at their defaults. A program that cannot be started
// (missing, not executable, bad format) makes the call fail with the error;
// nothing is left running then. lpEnvironment, when given, is a block of
// "name=value" strings each ended by a NUL, with one more NUL at the end.
BOOL WINAPI CreateProcessA(LPCSTR lpApplicationName, LPSTR lpCommandLine,
                           LPSECURITY_ATTRIBUTES /*lpProcessAttributes*/,
                           LPSECURITY_ATTRIBUTES /*lpThreadAttributes*/, BOOL /*bInheritHandles*/,
                           DWORD /*dwCreationFlags*/, LPVOID lpEnvironment,
                           LPCSTR lpCurrentDirectory, LPSTARTUPINFOA lpStartupInfo,
                           LPPROCESS_INFORMATION lpProcessInformation)
{
    CDeferTermination defer;
    if (!lpStartupInfo || !lpProcessInformation || (!lpApplicationName && !lpCommandLine)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    ReapOrphans();
    try {
        // Without a command line the program alone is the argument list.
        std::vector<std::string> args = lpCommandLine
                                            ? SplitCommandLine(lpCommandLine)
                                            : std::vector<std::string>{lpApplicationName};
        if (args.empty()) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        std::string path;
        if (!ResolveProgram(lpApplicationName ? std::string(lpApplicationName) : args[0], &path))
            return FALSE;
        if (lpCurrentDirectory) {
            struct stat st;
            if (os::stat(lpCurrentDirectory, &st) != 0 || !S_ISDIR(st.st_mode)) {
                SetLastError(ERROR_DIRECTORY);
                return FALSE;
            }
        }

        std::vector<char*> argv;
        for (std::string& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        std::vector<char*> envp;
        if (lpEnvironment) {
            for (char* p = static_cast<char*>(lpEnvironment); *p; p += strlen(p) + 1)
                envp.push_back(p);
            envp.push_back(nullptr);
        }

        SPAWNSTATE spawn;
        FDS copies;
        if (lpStartupInfo->dwFlags & STARTF_USESTDHANDLES) {
            HANDLE ah[3] = {lpStartupInfo->hStdInput, lpStartupInfo->hStdOutput,
                            lpStartupInfo->hStdError};
            for (int i = 0; i < 3; ++i) {
                std::shared_ptr<CPipeEnd> pEnd;
                if (ah[i] && ah[i] != INVALID_HANDLE_VALUE)
                    pEnd = LookupHandleOf<CPipeEnd>(ah[i], KIND::PIPE);
                if (!pEnd) {
                    posix_spawn_file_actions_addopen(&spawn.actions, i, "/dev/null", O_RDWR, 0);
                    continue;
                }
                // A private copy above 2, so that moving one onto 0, 1 or 2
                // never overwrites another before it is moved.
                int fd = SysDup(pEnd->Fd(), false, 3);
                if (fd < 0) {
                    SetLastError(ErrorFromErrno(errno));
                    return FALSE;
                }
                copies.fds.push_back(fd);
                posix_spawn_file_actions_adddup2(&spawn.actions, fd, i);
            }
        }
        posix_spawn_file_actions_addclosefrom_np(&spawn.actions, 3);
        if (lpCurrentDirectory)
            posix_spawn_file_actions_addchdir_np(&spawn.actions, lpCurrentDirectory);

        sigset_t none, all;
        sigemptyset(&none);
        sigfillset(&all);
        sigdelset(&all, SIGKILL);
        sigdelset(&all, SIGSTOP);
        posix_spawnattr_setsigmask(&spawn.attr, &none);
        posix_spawnattr_setsigdefault(&spawn.attr, &all);
        // The child leads a process group of its own, which holds whatever
        // it starts: TerminateProcess ends them all.
        posix_spawnattr_setpgroup(&spawn.attr, 0);
        posix_spawnattr_setflags(&spawn.attr,
                                 POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

        // glibc's posix_spawn reports a failed exec here, synchronously.
        pid_t pid;
        int err = os::posix_spawn(&pid, path.c_str(), &spawn.actions, &spawn.attr, argv.data(),
                                  lpEnvironment ? envp.data() : environ);
        if (err != 0) {
            SetLastError(err == ENOEXEC ? ERROR_BAD_EXE_FORMAT : ErrorFromErrno(err));
            return FALSE;
        }
        // A child that cannot be watched is ended and reaped at once: it
        // would otherwise run on unseen, and stay a zombie.
        const int pidfd = os::pidfd_open(pid, 0);  // close-on-exec as made
        if (pidfd < 0) {
            const int errPidfd = errno;
            os::kill(-pid, SIGKILL);
            os::kill(pid, SIGKILL);
            RetryOnSignal([&] { return os::waitpid(pid, nullptr, 0); });
            SetLastError(ErrorFromErrno(errPidfd));
            return FALSE;
        }
        std::shared_ptr<CProcess> pProcess;
        try {
            pProcess = std::make_shared<CProcess>(pid, pidfd);
        } catch (...) {
            siginfo_t info;
            os::pidfd_send_signal(pidfd, SIGKILL);
            SysWaitid(idtype_t(P_PIDFD), id_t(pidfd), &info, WEXITED);
            SysClose(pidfd);
            throw;
        }
        HANDLE hProcess = NewHandle(pProcess);
        HANDLE hThread = hProcess ? NewHandle(std::make_shared<CPrimaryThread>(pProcess)) : nullptr;
        if (!hThread) {
            os::pidfd_send_signal(pidfd, SIGKILL);
            if (hProcess)
                CloseHandle(hProcess);
            return FALSE;
        }
        lpProcessInformation->hProcess = hProcess;
        lpProcessInformation->hThread = hThread;
        lpProcessInformation->dwProcessId = DWORD(pid);
        lpProcessInformation->dwThreadId = DWORD(pid);  // the main thread's id is the pid
        return TRUE;
    } catch (...) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
}

BOOL WINAPI GetExitCodeProcess(HANDLE hProcess, LPDWORD lpExitCode)
{
    CDeferTermination defer;
    if (!lpExitCode) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (hProcess == CurrentProcessPseudoHandle()) {
        *lpExitCode = STILL_ACTIVE;
        return TRUE;
    }
    std::shared_ptr<CProcess> p = LookupHandleOf<CProcess>(hProcess, KIND::PROCESS);
    if (!p)
        return FALSE;
    CLayerLock lock(p->m_mutex);
    p->Reap();
    *lpExitCode = p->m_dwExitCode;
    return TRUE;
}

// SIGKILL to the child and to its process group, so that what it started
// ends with it; the exit code is uExitCode unless the child had already
// ended on its own. FALSE with ERROR_ACCESS_DENIED for a child that has been
// reaped already (its group's id may then be another's). The current
// process ends at once with uExitCode.
BOOL WINAPI TerminateProcess(HANDLE hProcess, UINT uExitCode)
{
    CDeferTermination defer;
    if (hProcess == CurrentProcessPseudoHandle())
        os::_exit(int(uExitCode));
    std::shared_ptr<CProcess> p = LookupHandleOf<CProcess>(hProcess, KIND::PROCESS);
    if (!p)
        return FALSE;
    CLayerLock lock(p->m_mutex);
    if (p->Reap()) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    if (os::pidfd_send_signal(p->m_pidfd, SIGKILL) != 0) {
        SetLastError(ErrorFromErrno(errno));
        return FALSE;
    }
    // Until the child is reaped its id is taken, so the group of that id is
    // the one it leads (it made it; no other process can).
    os::kill(-p->m_pid, SIGKILL);
    p->m_bTerminated = true;
    p->m_dwTerminateCode = uExitCode;
    return TRUE;
}

DWORD WINAPI GetCurrentProcessId()
{
    return DWORD(os::getpid());
}
