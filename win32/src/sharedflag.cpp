// CSharedFlag: one word in a POSIX shared-memory object per executable and
// flag name, holding the process id of the copy that set it.
#include "nimbo_shared.h"

#include "handle.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <signal.h>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr size_t FLAG_BYTES = 64;

nimbo::CLayerMutex g_mapMutex;

// FNV-1a, 64 bits: the object's name only has to tell executables apart.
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
    ssize_t n = readlink(szLink, szPath, sizeof szPath - 1);
    if (n <= 0)
        return std::string();
    std::string path(szPath, size_t(n));
    const std::string deleted = " (deleted)";
    if (path.size() > deleted.size() &&
        path.compare(path.size() - deleted.size(), deleted.size(), deleted) == 0)
        path.resize(path.size() - deleted.size());
    return path;
}

// The shared word, or null when it cannot be had. The object is private to
// the user (0600) and refused when someone else made it or opened it to
// others: a word that another user could write would let that user block the
// host's scripts or pretend that none runs.
std::atomic<uint32_t>* MapSharedWord(const char* pszName)
{
    std::string key = ExecutableOf("self");
    if (key.empty())
        return nullptr;
    key += '\0';
    key += pszName;
    char szObject[64];
    std::snprintf(szObject, sizeof szObject, "/nimbo-flag-%016llx",
                  static_cast<unsigned long long>(Hash(key)));

    int fd = shm_open(szObject, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        return nullptr;
    struct stat st;
    if (fstat(fd, &st) != 0 || st.st_uid != geteuid() || (st.st_mode & 077) != 0) {
        close(fd);
        return nullptr;
    }
    // Growing from 0 fills with zeros (clear); a second copy that grows it
    // to the same size changes nothing.
    if (st.st_size < off_t(FLAG_BYTES) && ftruncate(fd, off_t(FLAG_BYTES)) != 0) {
        close(fd);
        return nullptr;
    }
    void* pv = mmap(nullptr, FLAG_BYTES, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    if (pv == MAP_FAILED)
        return nullptr;
    static_assert(std::atomic<uint32_t>::is_always_lock_free,
                  "the word is shared between processes");
    return static_cast<std::atomic<uint32_t>*>(pv);
}

// Alive means: the process exists, has not ended (a zombie whose parent has
// not yet reaped it has ended), and runs this executable. A process id that
// the system has given to another program since its owner ended is no
// owner; one whose executable cannot be read counts as alive.
bool ProcessIsAlive(uint32_t pid)
{
    if (pid == uint32_t(getpid()))
        return true;
    if (kill(pid_t(pid), 0) != 0 && errno == ESRCH)
        return false;
    char szPid[16];
    std::snprintf(szPid, sizeof szPid, "%u", pid);
    std::string exe = ExecutableOf(szPid);
    if (!exe.empty() && exe != ExecutableOf("self"))
        return false;
    char szStat[64];
    std::snprintf(szStat, sizeof szStat, "/proc/%u/stat", pid);
    FILE* pf = std::fopen(szStat, "re");
    if (!pf)
        return errno != ENOENT;
    char szLine[512];
    bool bAlive = true;
    if (std::fgets(szLine, sizeof szLine, pf)) {
        // "pid (comm) state ...": comm may hold blanks and parentheses.
        const char* p = std::strrchr(szLine, ')');
        if (p && p[1] == ' ' && (p[2] == 'Z' || p[2] == 'X'))
            bAlive = false;
    }
    std::fclose(pf);
    return bAlive;
}

// The word of this process for a flag name, for flags without a shared
// word; flags of the same name share it, as they share a mapped one.
std::atomic<uint32_t>* LocalWord(const char* pszName)
{
    struct LOCALWORD
    {
        std::string name;
        std::atomic<uint32_t> word{0};
    };
    static std::deque<LOCALWORD>* pWords = new std::deque<LOCALWORD>;  // lives to the end
    for (LOCALWORD& w : *pWords)
        if (w.name == pszName)
            return &w.word;
    pWords->emplace_back();
    pWords->back().name = pszName;
    return &pWords->back().word;
}

}  // namespace

CSharedFlag::CSharedFlag(const char* pszName) : m_pszName(pszName) {}

// Mapped at the first use. When no shared word can be had (no /dev/shm, an
// object of another user), the flag falls back to a word of this process:
// the engine then still keeps to one run at a time within the process.
std::atomic<uint32_t>* CSharedFlag::Word()
{
    std::atomic<uint32_t>* pWord = m_pWord.load(std::memory_order_acquire);
    if (pWord)
        return pWord;
    nimbo::CLayerLock lock(g_mapMutex);
    pWord = m_pWord.load(std::memory_order_acquire);
    if (!pWord) {
        pWord = MapSharedWord(m_pszName);
        if (!pWord)
            pWord = LocalWord(m_pszName);
        m_pWord.store(pWord, std::memory_order_release);
    }
    return pWord;
}

bool CSharedFlag::TestAndSet()
{
    nimbo::CDeferTermination defer;
    std::atomic<uint32_t>* pWord = Word();
    const uint32_t self = uint32_t(getpid());
    uint32_t owner = pWord->load();
    for (;;) {
        if (owner != 0 && ProcessIsAlive(owner))
            return true;
        // Clear, or left behind by a process that is gone: take it, unless
        // another copy changed the word in the meantime (then look again).
        if (pWord->compare_exchange_weak(owner, self))
            return false;
    }
}

void CSharedFlag::Clear()
{
    Word()->store(0);
}

bool CSharedFlag::IsSet()
{
    nimbo::CDeferTermination defer;
    uint32_t owner = Word()->load();
    return owner != 0 && ProcessIsAlive(owner);
}

uint32_t CSharedFlag::Owner()
{
    return Word()->load();
}
