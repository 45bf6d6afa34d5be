// CSharedFlag: one word in a file of the user's own per executable and flag
// name, mapped shared, holding the process id of the copy that set it.
//
// Where it lives. The file is in a directory that only the user who runs the
// program can create files in: "nimbo" in $XDG_RUNTIME_DIR when that is a
// directory of the user's own that nobody else may enter (the system makes
// one per user for exactly this), otherwise "nimbo-<uid>" in /tmp, made by
// the layer with mode 0700. The directory and the file are checked before
// the word is used: each must belong to the user and be closed to everyone
// else (the file 0600, no other link to it, a regular file reached through
// no symbolic link). Anything else (a directory that another user made
// first, rights that let others in) refuses the flag: the caller gets no
// word at all and the reason as the last error, never a word of this
// process alone, which would let two copies run scripts at once.
//
// Its life. Each copy that uses the flag holds a shared lock on the file
// for as long as the flag object lives; the last one to let go (it alone can
// take the lock exclusively) removes the file. A copy that opened the file
// just before it went looks again and makes a new one. A file that a
// crashed copy left behind is used again: its word names a process that no
// longer runs, which counts as clear.
#include "nimbo_shared.h"

#include "edge.h"
#include "handle.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

using namespace nimbo;

namespace {

constexpr size_t FLAG_BYTES = 64;

CLayerMutex g_mapMutex;

// FNV-1a, 64 bits: the file's name only has to tell executables apart.
uint64_t Hash(const std::string& s)
{
    uint64_t h = 14695981039346656037ull;
    for (unsigned char c : s) {
        h ^= c;
        h *= 1099511628211ull;
    }
    return h;
}

// The executable of a process, as the system shows it; a file replaced since
// the start shows its path with " (deleted)", which is cut. Empty when it
// cannot be read.
std::string ExecutableOf(const char* pszPid)
{
    char szLink[64], szPath[4096];
    std::snprintf(szLink, sizeof szLink, "/proc/%s/exe", pszPid);
    ssize_t n = os::readlink(szLink, szPath, sizeof szPath - 1);
    if (n <= 0)
        return std::string();
    std::string path(szPath, size_t(n));
    const std::string deleted = " (deleted)";
    if (path.size() > deleted.size() &&
        path.compare(path.size() - deleted.size(), deleted.size(), deleted) == 0)
        path.resize(path.size() - deleted.size());
    return path;
}

// The user's own and closed to everyone else: owner, type and rights of a
// directory or file. ERROR_ACCESS_DENIED when not.
bool IsPrivate(const struct stat& st, bool bDirectory)
{
    const bool bType = bDirectory ? S_ISDIR(st.st_mode) : (S_ISREG(st.st_mode) && st.st_nlink == 1);
    if (!bType || st.st_uid != os::geteuid() || (st.st_mode & 077) != 0) {
        SetLastError(ERROR_ACCESS_DENIED);
        return false;
    }
    return true;
}

// The directory of the user's flags, made when missing; false with the
// last error when there is none that only this user can write to.
bool FlagDirectory(std::string* pDir)
{
    struct stat st;
    const char* pszRuntime = std::getenv("XDG_RUNTIME_DIR");
    if (pszRuntime != nullptr && pszRuntime[0] == '/' && os::lstat(pszRuntime, &st) == 0 &&
        S_ISDIR(st.st_mode) && st.st_uid == os::geteuid() && (st.st_mode & 077) == 0) {
        *pDir = std::string(pszRuntime) + "/nimbo";
    } else {
        *pDir = "/tmp/nimbo-" + std::to_string(os::geteuid());
    }
    if (os::mkdir(pDir->c_str(), 0700) != 0 && errno != EEXIST) {
        SetLastError(ErrorFromErrno(errno));
        return false;
    }
    if (os::lstat(pDir->c_str(), &st) != 0) {
        SetLastError(ErrorFromErrno(errno));
        return false;
    }
    return IsPrivate(st, true);
}

// flock() that waits at most about a second for a copy that is removing
// the file (it holds it exclusively for a moment only).
bool LockShared(int fd)
{
    for (int i = 0; i < 1000; ++i) {
        if (os::flock(fd, LOCK_SH | LOCK_NB) == 0)
            return true;
        if (errno != EWOULDBLOCK && errno != EINTR)
            return false;
        SleepUntilNs(ClockNs() + 1000000);
    }
    errno = EWOULDBLOCK;
    return false;
}

}  // namespace

CSharedFlag::CSharedFlag(const char* pszName) : m_pszName(pszName) {}

// The last copy that lets go removes the file. The mapping stays: a worker
// of this process may still clear its word while the program ends.
CSharedFlag::~CSharedFlag()
{
    if (m_fd < 0)
        return;
    if (os::flock(m_fd, LOCK_EX | LOCK_NB) == 0)
        os::unlink(m_strPath.c_str());
    SysClose(m_fd);
}

// The file, opened and checked, its word mapped; false with the last error.
bool CSharedFlag::Map()
{
    std::string dir;
    if (!FlagDirectory(&dir))
        return false;
    std::string exe = ExecutableOf("self");
    if (exe.empty()) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return false;
    }
    const size_t slash = exe.rfind('/');
    std::string base = exe.substr(slash + 1, 48);
    for (char& c : base)
        if (c == '.' || c == ' ')
            c = '_';
    char szHash[24];
    std::snprintf(szHash, sizeof szHash, "%016llx",
                  static_cast<unsigned long long>(Hash(exe + '\0' + m_pszName)));
    const std::string path = dir + "/" + base + "." + m_pszName + "." + szHash;

    // A copy that was removing the file as it was opened leaves it unlinked
    // (the path then names another file, or none): open it again.
    for (int nTry = 0; nTry < 100; ++nTry) {
        const int fd = SysOpenCloexec(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW, 0600);
        if (fd < 0) {
            SetLastError(errno == ELOOP ? ERROR_ACCESS_DENIED : ErrorFromErrno(errno));
            return false;
        }
        struct stat st, stPath;
        if (!LockShared(fd) || os::fstat(fd, &st) != 0) {
            SetLastError(ErrorFromErrno(errno));
            SysClose(fd);
            return false;
        }
        const bool bGone = os::lstat(path.c_str(), &stPath) != 0;
        if (bGone && errno != ENOENT) {
            SetLastError(ErrorFromErrno(errno));
            SysClose(fd);
            return false;
        }
        if (bGone || stPath.st_ino != st.st_ino || stPath.st_dev != st.st_dev) {
            SysClose(fd);
            continue;
        }
        if (!IsPrivate(st, false)) {
            SysClose(fd);
            return false;
        }
        // Growing from 0 fills with zeros (clear); a second copy that grows
        // it to the same size changes nothing.
        if (st.st_size < off_t(FLAG_BYTES) && os::ftruncate(fd, off_t(FLAG_BYTES)) != 0) {
            SetLastError(ErrorFromErrno(errno));
            SysClose(fd);
            return false;
        }
        void* pv = os::mmap(nullptr, FLAG_BYTES, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (pv == MAP_FAILED) {
            SetLastError(ErrorFromErrno(errno));
            SysClose(fd);
            return false;
        }
        static_assert(std::atomic<uint32_t>::is_always_lock_free, "the word is shared between processes");
        m_fd = fd;
        m_strPath = path;
        m_pWord.store(static_cast<std::atomic<uint32_t>*>(pv), std::memory_order_release);
        return true;
    }
    SetLastError(ERROR_ACCESS_DENIED);
    return false;
}

// Mapped at the first use that can have it; a failure is tried again at the
// next use (the user may put the directory right meanwhile).
std::atomic<uint32_t>* CSharedFlag::Word()
{
    std::atomic<uint32_t>* pWord = m_pWord.load(std::memory_order_acquire);
    if (pWord)
        return pWord;
    CLayerLock lock(g_mapMutex);
    pWord = m_pWord.load(std::memory_order_acquire);
    if (!pWord && Map())
        pWord = m_pWord.load(std::memory_order_acquire);
    return pWord;
}

namespace {

// Alive means: the process exists, has not ended (a zombie whose parent has
// not yet reaped it has ended), and runs this executable. A process id that
// the system has given to another program since its owner ended is no
// owner; one whose executable cannot be read counts as alive.
bool ProcessIsAlive(uint32_t pid)
{
    if (pid == uint32_t(os::getpid()))
        return true;
    if (os::kill(pid_t(pid), 0) != 0 && errno == ESRCH)
        return false;
    char szPid[16];
    std::snprintf(szPid, sizeof szPid, "%u", pid);
    std::string exe = ExecutableOf(szPid);
    if (!exe.empty() && exe != ExecutableOf("self"))
        return false;
    char szStat[64];
    std::snprintf(szStat, sizeof szStat, "/proc/%u/stat", pid);
    const int fd = SysOpenCloexec(szStat, O_RDONLY);
    if (fd < 0)
        return errno != ENOENT;
    char szLine[512];
    const ssize_t n = SysRead(fd, szLine, sizeof szLine - 1);
    SysClose(fd);
    bool bAlive = true;
    if (n > 0) {
        szLine[n] = '\0';
        // "pid (comm) state ...": comm may hold blanks and parentheses.
        const char* p = std::strrchr(szLine, ')');
        if (p && p[1] == ' ' && (p[2] == 'Z' || p[2] == 'X'))
            bAlive = false;
    }
    return bAlive;
}

}  // namespace

bool CSharedFlag::TestAndSet()
{
    CDeferTermination defer;
    std::atomic<uint32_t>* pWord = Word();
    if (!pWord)
        return true;  // the last error says why
    const uint32_t self = uint32_t(os::getpid());
    uint32_t owner = pWord->load();
    for (;;) {
        if (owner != 0 && ProcessIsAlive(owner)) {
            SetLastError(ERROR_BUSY);
            return true;
        }
        // Clear, or left behind by a process that is gone: take it, unless
        // another copy changed the word in the meantime (then look again).
        if (pWord->compare_exchange_weak(owner, self))
            return false;
    }
}

void CSharedFlag::Clear()
{
    CDeferTermination defer;
    if (std::atomic<uint32_t>* pWord = Word())
        pWord->store(0);
}

bool CSharedFlag::IsSet()
{
    CDeferTermination defer;
    std::atomic<uint32_t>* pWord = Word();
    if (!pWord)
        return false;
    uint32_t owner = pWord->load();
    return owner != 0 && ProcessIsAlive(owner);
}

uint32_t CSharedFlag::Owner()
{
    CDeferTermination defer;
    std::atomic<uint32_t>* pWord = Word();
    return pWord ? pWord->load() : 0;
}

const char* CSharedFlag::Path()
{
    CDeferTermination defer;
    return Word() ? m_strPath.c_str() : nullptr;
}
