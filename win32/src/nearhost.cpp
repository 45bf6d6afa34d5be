// Libraries mapped within reach of the host's code.
//
// The system maps a position-independent program low in the address space
// and its libraries high up, tens of terabytes away. On x86-64 a call and
// its return across more than 2 GiB cost measurably more than near ones
// (about 0.95 ns per native call on the machines Nimbo is measured on), and
// a script calls the host's natives from a library.
//
// The system places a new mapping top-down: in the highest free gap below
// its mapping base that is large enough. So for the length of one dlopen,
// every free gap from a chosen place up to the stack's room is reserved:
// no access, MAP_NORESERVE, so no memory and no commit charge, only address
// space (tens of terabytes take microseconds). The highest free space left
// is then just below the chosen place, and the system maps the library
// there. The place lies within 2 GiB of the host's code, above room for the
// heap to grow into, and is drawn at random for each load, page by page:
// the system still places the host at random, and the library lies at a
// random distance from it.
//
// MAP_FIXED_NOREPLACE refuses a reservation where anything is mapped, so no
// existing mapping is ever touched, also one that another thread made after
// the mappings were read; only the reserved ranges are unmapped afterwards.
// Other threads run on during the window, and what they map without a fixed
// address lands in the hole or below it instead of high up; nothing else
// changes for them: their mappings, the heap's growth and the main thread's
// stack room are left alone, and the reservation takes no memory they could
// miss.
//
// The placement is an optimisation: when the hole cannot be made the
// library is mapped as dlopen maps it. That is so when the system places
// mappings bottom-up (a stack without limit, the legacy layout), when an
// address-space limit is set (a reservation counts against it, and another
// thread's mapping could fail during the window), when the mapping count is
// near the system's limit, when no place is left within reach, without a
// random number, and on a kernel without MAP_FIXED_NOREPLACE (before Linux
// 4.17 the address is only a hint; the first reservation that lands
// elsewhere is taken back, and with it the rest).
//
// The reservation goes to the kernel directly rather than through mmap: a
// sanitizer's mmap hooks treat a mapping as the program's memory and would
// set up and clear shadow for terabytes on every load.
#include "nearhost.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "edge.h"
#include "guard.h"

using namespace nimbo;

namespace {

// How far a 32-bit displacement reaches.
const uintptr_t REACH = uintptr_t(2) << 30;
// Left free for the heap above the host's image, and above the heap's end
// as it is at the time of the load.
const uintptr_t HEAP_ROOM = uintptr_t(1) << 30;
const uintptr_t HEAP_ROOM_LEFT = uintptr_t(256) << 20;
// Left free below the room the main thread's stack may grow into (its limit
// and the system's guard gap).
const uintptr_t STACK_MARGIN = uintptr_t(256) << 20;

struct RANGE
{
    uintptr_t lo;
    uintptr_t hi;
};

// The object that holds the layer: its executable segments and the end of
// its image.
struct HOST
{
    bool bFound = false;
    RANGE code = {UINTPTR_MAX, 0};
    uintptr_t imageEnd = 0;
};

int OnObject(struct dl_phdr_info* pInfo, size_t, void* pv)
{
    HOST* pHost = static_cast<HOST*>(pv);
    const uintptr_t self = reinterpret_cast<uintptr_t>(&OpenNearHost);
    HOST host;
    for (ElfW(Half) i = 0; i < pInfo->dlpi_phnum; i++) {
        const ElfW(Phdr)& ph = pInfo->dlpi_phdr[i];
        if (ph.p_type != PT_LOAD)
            continue;
        const uintptr_t lo = pInfo->dlpi_addr + ph.p_vaddr, hi = lo + ph.p_memsz;
        host.bFound = host.bFound || (self >= lo && self < hi);
        host.imageEnd = std::max(host.imageEnd, hi);
        if (ph.p_flags & PF_X) {
            host.code.lo = std::min(host.code.lo, lo);
            host.code.hi = std::max(host.code.hi, hi);
        }
    }
    if (!host.bFound)
        return 0;
    *pHost = host;
    return 1;
}

// The host is the program that links the layer (with the engine, which
// loads its scripts); its natives are its own code. It never moves.
const HOST& Host()
{
    static const HOST s_host = [] {
        HOST host;
        os::dl_iterate_phdr(OnObject, &host);
        return host;
    }();
    return s_host;
}

long ReadNumber(const char* pszPath, long nDefault)
{
    int fd = SysOpenCloexec(pszPath, O_RDONLY);
    if (fd < 0)
        return nDefault;
    char sz[32];
    ssize_t n = SysRead(fd, sz, sizeof sz - 1);
    SysClose(fd);
    if (n <= 0)
        return nDefault;
    sz[n] = '\0';
    return std::strtol(sz, nullptr, 10);
}

// The system's settings that matter here; they are set at boot.
struct SYSTEM
{
    uintptr_t cbPage;
    long nMaxMaps;
    bool bLegacyLayout;
};

const SYSTEM& System()
{
    static const SYSTEM s_system = {uintptr_t(os::sysconf(_SC_PAGESIZE)),
                                    ReadNumber("/proc/sys/vm/max_map_count", 65530),
                                    ReadNumber("/proc/sys/vm/legacy_va_layout", 0) != 0};
    return s_system;
}

struct MAPS
{
    std::vector<RANGE> ranges;  // in address order
    uintptr_t heapEnd = 0;
    uintptr_t stackEnd = 0;     // the main thread's stack
};

bool EndsWith(const char* p, const char* pEnd, const char* pszTail)
{
    const size_t cb = std::strlen(pszTail);
    return size_t(pEnd - p) >= cb && std::memcmp(pEnd - cb, pszTail, cb) == 0;
}

// "lo-hi perms offset device inode   path", addresses in hexadecimal.
bool ParseLine(const char* p, const char* pEnd, MAPS* pMaps)
{
    RANGE r = {0, 0};
    uintptr_t* pValue = &r.lo;
    const char* q = p;
    for (; q < pEnd && *q != ' '; q++) {
        if (*q == '-' && pValue == &r.lo) {
            pValue = &r.hi;
            continue;
        }
        const char c = *q;
        const int nDigit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
        if (nDigit < 0)
            return false;
        *pValue = *pValue << 4 | uintptr_t(nDigit);
    }
    if (pValue != &r.hi || r.hi <= r.lo)
        return false;
    pMaps->ranges.push_back(r);
    if (EndsWith(p, pEnd, "[heap]"))
        pMaps->heapEnd = r.hi;
    else if (EndsWith(p, pEnd, "[stack]"))
        pMaps->stackEnd = r.hi;
    return true;
}

// The process's mappings as the system lists them. Each read gives whole
// lines, in address order.
bool ReadMappings(MAPS* pMaps)
{
    int fd = SysOpenCloexec("/proc/self/maps", O_RDONLY);
    if (fd < 0)
        return false;
    pMaps->ranges.reserve(256);
    char buf[16384];  // a line holds at most a path of PATH_MAX
    size_t cb = 0;
    bool bOk = true;
    for (;;) {
        const ssize_t n = SysRead(fd, buf + cb, sizeof buf - cb);
        if (n <= 0) {
            bOk = n == 0 && cb == 0;
            break;
        }
        cb += size_t(n);
        char* p = buf;
        char* pEnd = buf + cb;
        for (char* pLine; (pLine = static_cast<char*>(std::memchr(p, '\n', pEnd - p))) != nullptr; p = pLine + 1)
            if (!ParseLine(p, pLine, pMaps))
                bOk = false;
        cb = size_t(pEnd - p);
        std::memmove(buf, p, cb);
        if (!bOk || cb == sizeof buf)
            break;
    }
    SysClose(fd);
    return bOk && cb == 0;
}

// No-access address space, never memory.
long MapNoAccess(const RANGE& r)
{
    return os::mmap_reserve(reinterpret_cast<void*>(r.lo), r.hi - r.lo, PROT_NONE,
                            MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED_NOREPLACE);
}

void Unmap(const RANGE& r)
{
    os::munmap_reserve(reinterpret_cast<void*>(r.lo), r.hi - r.lo);
}

// True when the system places mappings top-down and a reservation cannot
// use up a limit that other threads' mappings need.
bool LayoutAllows(struct rlimit* pStack)
{
    struct rlimit as;
    if (os::getrlimit(RLIMIT_AS, &as) != 0 || as.rlim_cur != RLIM_INFINITY)
        return false;
    if (os::getrlimit(RLIMIT_STACK, pStack) != 0 || pStack->rlim_cur == RLIM_INFINITY)
        return false;
    const int nPersonality = os::personality(0xffffffff);
    return nPersonality != -1 && !(nPersonality & ADDR_COMPAT_LAYOUT) && !System().bLegacyLayout;
}

// The address space above a hole within reach of the host's code, reserved
// while it lives.
class CReservation
{
public:
    CReservation() = default;
    CReservation(const CReservation&) = delete;
    CReservation& operator=(const CReservation&) = delete;
    ~CReservation() { Release(); }

    // True when the hole is made.
    bool Make()
    {
        if (sizeof(void*) < 8)
            return false;  // a 32-bit address space is within reach as it is
        const HOST& host = Host();
        const SYSTEM& system = System();
        struct rlimit stack;
        uint64_t nRandom = 0;
        MAPS maps;
        if (!host.bFound || !LayoutAllows(&stack) ||
            os::getrandom(&nRandom, sizeof nRandom, GRND_NONBLOCK) != ssize_t(sizeof nRandom) || !ReadMappings(&maps) ||
            maps.stackEnd == 0)
            return false;

        // The hole's top: where the library's end will lie.
        const uintptr_t cbPage = system.cbPage;
        const uintptr_t floor =
            AlignUp(std::max(host.imageEnd + HEAP_ROOM, maps.heapEnd + HEAP_ROOM_LEFT), cbPage);
        const uintptr_t ceiling = (host.code.lo + REACH - cbPage) & ~(cbPage - 1);
        if (floor > ceiling)
            return false;
        const uintptr_t top = floor + nRandom % ((ceiling - floor) / cbPage + 1) * cbPage;

        // Every free gap from there up to the stack's room.
        if (maps.stackEnd < stack.rlim_cur + STACK_MARGIN)
            return false;
        const uintptr_t limit = (maps.stackEnd - stack.rlim_cur - STACK_MARGIN) & ~(cbPage - 1);
        std::vector<RANGE> gaps;
        uintptr_t free = top;
        for (const RANGE& r : maps.ranges) {
            if (free >= limit)
                break;
            if (r.hi <= free)
                continue;
            if (r.lo > free)
                gaps.push_back({free, std::min(r.lo, limit)});
            free = r.hi;
        }
        if (free < limit)
            gaps.push_back({free, limit});
        // One mapping per gap; others still need room under the limit.
        if (long(maps.ranges.size() + gaps.size()) > system.nMaxMaps / 2)
            return false;

        for (const RANGE& gap : gaps) {
            const long nAt = MapNoAccess(gap);
            if (nAt == long(gap.lo)) {
                m_ranges.push_back(gap);
            } else if (nAt != -1) {
                // The address was taken as a hint: no MAP_FIXED_NOREPLACE.
                Unmap({uintptr_t(nAt), uintptr_t(nAt) + (gap.hi - gap.lo)});
                Release();
                return false;
            }
            // Refused: mapped meanwhile, or not the program's to map. The
            // gap stays free.
        }
        return !m_ranges.empty();
    }

    void Release()
    {
        for (const RANGE& r : m_ranges)
            Unmap(r);
        m_ranges.clear();
    }

private:
    static uintptr_t AlignUp(uintptr_t n, uintptr_t a) { return (n + a - 1) & ~(a - 1); }

    std::vector<RANGE> m_ranges;
};

struct OPENCALL
{
    const char* pszPath;
    int nFlags;
    void* h;
};

void CallOpen(void* pv)
{
    OPENCALL* pCall = static_cast<OPENCALL*>(pv);
    pCall->h = os::dlopen(pCall->pszPath, pCall->nFlags);
}

}  // namespace

void* OpenNearHost(const char* pszPath, int nFlags)
{
    CReservation reservation;  // an exception out of dlopen releases it
    if (!reservation.Make())
        return os::dlopen(pszPath, nFlags);
    OPENCALL call{pszPath, nFlags, nullptr};
    nimbo::FAULTINFO fault;
    const bool bReturned = nimbo::GuardFaults(CallOpen, &call, &fault);
    reservation.Release();
    if (!bReturned)
        nimbo::RaiseFault(fault);  // to the caller's guard, as if uncaught here
    return call.h;
}
