// Where LoadLibraryA maps a module: within 2 GiB of the host's code (the
// program that holds the layer, here this test binary), at a place of its
// own for each load, and the same way as dlopen when that cannot be arranged;
// the address space is left as it was found.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <dlfcn.h>
#include <link.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include "child.h"
#include "kit_tool.h"
#include "nimbo_guard.h"
#include "windows.h"

namespace {

typedef int (*PROCESSMESSAGE)(UINT, WPARAM, LPARAM);

const uintptr_t REACH = uintptr_t(2) << 30;

struct CODE
{
    uintptr_t lo = UINTPTR_MAX;
    uintptr_t hi = 0;
};

struct CodeSearch
{
    uintptr_t addr;
    CODE code;
};

// The executable segments of the loaded object that holds an address.
CODE CodeOf(const void* p)
{
    CodeSearch search{reinterpret_cast<uintptr_t>(p), {}};
    dl_iterate_phdr(
        [](struct dl_phdr_info* pInfo, size_t, void* pv) {
            CodeSearch* pSearch = static_cast<CodeSearch*>(pv);
            CODE code;
            bool bHolds = false;
            for (ElfW(Half) i = 0; i < pInfo->dlpi_phnum; i++) {
                const ElfW(Phdr)& ph = pInfo->dlpi_phdr[i];
                if (ph.p_type != PT_LOAD)
                    continue;
                const uintptr_t lo = pInfo->dlpi_addr + ph.p_vaddr, hi = lo + ph.p_memsz;
                bHolds = bHolds || (pSearch->addr >= lo && pSearch->addr < hi);
                if (ph.p_flags & PF_X) {
                    code.lo = std::min(code.lo, lo);
                    code.hi = std::max(code.hi, hi);
                }
            }
            if (!bHolds)
                return 0;
            pSearch->code = code;
            return 1;
        },
        &search);
    return search.code;
}

CODE HostCode()
{
    return CodeOf(reinterpret_cast<const void*>(&LoadLibraryA));
}

// True when every byte of both objects' code lies within 2 GiB of every
// byte of the other's: a 32-bit displacement reaches across.
bool WithinReach(const CODE& a, const CODE& b)
{
    return std::max(a.hi, b.hi) - std::min(a.lo, b.lo) <= REACH;
}

struct RANGE
{
    uintptr_t lo, hi;
};

// The process's mappings in address order; with bNoAccess only the
// anonymous ones without access, which is what a reservation of address
// space looks like.
std::vector<RANGE> Mappings(bool bNoAccess = false)
{
    std::ifstream maps("/proc/self/maps");
    std::vector<RANGE> ranges;
    std::string line;
    while (std::getline(maps, line)) {
        if (bNoAccess && (line.find(" ---p 00000000 00:00 0 ") == std::string::npos || line.back() != ' '))
            continue;
        ranges.push_back({std::stoull(line, nullptr, 16), std::stoull(line.substr(line.find('-') + 1), nullptr, 16)});
    }
    return ranges;
}

// The address space without access that was free before: a reservation
// left behind. The mappings that a sanitizer's allocator makes in its own
// reserved space come and go without changing this.
std::vector<RANGE> NewNoAccess(const std::vector<RANGE>& before)
{
    std::vector<RANGE> left;
    for (RANGE r : Mappings(true)) {
        for (const RANGE& b : before) {
            if (b.hi <= r.lo || r.hi <= r.lo)
                continue;
            if (b.lo >= r.hi)
                break;
            if (b.lo > r.lo)
                left.push_back({r.lo, b.lo});
            r.lo = std::min(b.hi, r.hi);
        }
        if (r.lo < r.hi)
            left.push_back(r);
    }
    return left;
}

// 0 when no reservation was left behind since the mappings were 'before';
// otherwise nCode, with the first range left on standard error.
int LeftBehind(const std::vector<RANGE>& before, int nCode)
{
    const std::vector<RANGE> left = NewNoAccess(before);
    if (left.empty())
        return 0;
    std::fprintf(stderr, "left behind: %zu ranges, the first %#zx-%#zx\n", left.size(), size_t(left[0].lo),
                 size_t(left[0].hi));
    return nCode;
}

// Why this process's layout makes no hole near the host: the system
// places mappings bottom-up when the stack has no limit, and an
// address-space limit would be used up by a reservation. Empty otherwise.
std::string LayoutWithoutHole()
{
    struct rlimit rl;
    if (getrlimit(RLIMIT_STACK, &rl) == 0 && rl.rlim_cur == RLIM_INFINITY)
        return "the stack has no limit, so the system maps bottom-up";
    if (getrlimit(RLIMIT_AS, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY)
        return "an address-space limit is set";
    return "";
}

const char g_szModuleSource[] =
    "#include <windows.h>\n"
    "int ProcessMessage(UINT, WPARAM, LPARAM) { return 42; }\n";

// Loads the module, runs it, and gives its code's place, or an empty CODE
// when it did not load or run.
CODE LoadRunFree(const std::string& path)
{
    HMODULE h = LoadLibraryA(path.c_str());
    if (h == nullptr)
        return {};
    auto pfn = reinterpret_cast<PROCESSMESSAGE>(reinterpret_cast<void*>(GetProcAddress(h, "ProcessMessage")));
    CODE code;
    if (pfn != nullptr && pfn(1, 0, 0) == 42)
        code = CodeOf(reinterpret_cast<const void*>(pfn));
    FreeLibrary(h);
    return code;
}

bool Loaded(const CODE& code)
{
    return code.hi != 0;
}

// Maps every free page within 2 GiB of the host's code, so that no place
// there is left for a module.
void FillReach()
{
    const CODE host = HostCode();
    const uintptr_t cbPage = uintptr_t(sysconf(_SC_PAGESIZE));
    const uintptr_t lo = (std::max(host.hi, REACH) - REACH + cbPage - 1) & ~(cbPage - 1);
    const uintptr_t hi = (host.lo + REACH) & ~(cbPage - 1);
    auto fill = [](uintptr_t a, uintptr_t b) {
        if (a < b)
            mmap(reinterpret_cast<void*>(a), b - a, PROT_NONE,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED_NOREPLACE, -1, 0);
    };
    uintptr_t free = lo;
    for (const RANGE& r : Mappings()) {
        if (r.hi <= free)
            continue;
        fill(free, std::min(r.lo, hi));
        free = std::max(free, r.hi);
    }
    fill(free, hi);
}

class PlacementTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(BuildScript(m_dir.str(), "near", g_szModuleSource).Clean());
    }
    std::string Module() const { return m_dir.file("near.nmb"); }
    TempDir m_dir;
};

}  // namespace

// Each load lies within reach of the host's code, and at a place of its own:
// the hole's place is drawn at random per load, page by page, from about a
// gigabyte of places (two loads in a row at the same place: about 1 in 250 000).
TEST_F(PlacementTest, EachLoadLiesWithinReachOfTheHostAtAPlaceOfItsOwn)
{
    const std::string why = LayoutWithoutHole();
    if (!why.empty())
        GTEST_SKIP() << why;
    const CODE host = HostCode();
    std::set<uintptr_t> places;
    const int nLoads = 8;
    for (int i = 0; i < nLoads; i++) {
        const CODE code = LoadRunFree(Module());
        ASSERT_TRUE(Loaded(code)) << "load " << i;
        EXPECT_TRUE(WithinReach(host, code)) << std::hex << "host code " << host.lo << "-" << host.hi << ", module code "
                                             << code.lo << "-" << code.hi;
        places.insert(code.lo);
    }
    EXPECT_GE(places.size(), size_t(nLoads - 1));
}

// Loads that succeed and loads that fail, many in a row, in a process of
// their own: no address space that was free before is reserved afterwards.
NIMBO_CHILD(placement_many_loads)
{
    const std::string dir = argv[1], path = dir + "/near.nmb";
    const std::vector<RANGE> before = Mappings();
    for (int i = 0; i < 50; i++) {
        if (!Loaded(LoadRunFree(path)))
            return 3;
        if (LoadLibraryA((dir + "/near.cpp").c_str()) != nullptr || LoadLibraryA((dir + "/missing.nmb").c_str()) != nullptr)
            return 4;  // not a library, no file
    }
    return LeftBehind(before, 5);
}

TEST_F(PlacementTest, ManyLoadsLeaveNoReservationBehind)
{
    ToolResult r = RunTool(ChildCommandLine("placement_many_loads", {m_dir.str()}));
    EXPECT_EQ(r.nExit, 0) << r.err;
}

// A load where no hole can be made, in a process of its own: the module loads
// and runs where the system puts it, and no reservation stays behind.
NIMBO_CHILD(placement_without_hole)
{
    const std::string how = argv[1], path = argv[2];
    struct rlimit rl;
    if (how == "address-limit") {
        getrlimit(RLIMIT_AS, &rl);
        rl.rlim_cur = RLIM_INFINITY - 1;  // a limit, if one that nothing reaches
        if (setrlimit(RLIMIT_AS, &rl) != 0)
            return 2;
    } else if (how == "stack-unlimited") {
        getrlimit(RLIMIT_STACK, &rl);
        rl.rlim_cur = RLIM_INFINITY;
        if (setrlimit(RLIMIT_STACK, &rl) != 0)
            return 2;
    } else if (how == "reach-full") {
        FillReach();
    } else {
        return 2;
    }
    const std::vector<RANGE> before = Mappings();
    const CODE code = LoadRunFree(path);
    if (!Loaded(code))
        return 3;
    if (WithinReach(HostCode(), code))
        return 4;  // then a hole was made after all
    return LeftBehind(before, 5);
}

TEST_F(PlacementTest, LoadWithoutHoleLoadsWhereTheSystemPutsIt)
{
    for (const char* pszHow : {"address-limit", "stack-unlimited", "reach-full"}) {
        ToolResult r = RunTool(ChildCommandLine("placement_without_hole", {pszHow, Module()}));
        EXPECT_EQ(r.nExit, 0) << pszHow << ": " << r.err;
    }
}

// A library whose own constructor faults inside the system loader, under the
// caller's guard: the guard takes the fault, and the reservation made for
// the load is gone. (The system loader's lock stays held after such a
// fault, so the child ends without exit.)
NIMBO_CHILD(placement_fault_in_loader)
{
    const std::vector<RANGE> before = Mappings();
    HMODULE h = nullptr;
    if (CallGuarded([&] { h = LoadLibraryA(argv[1]); }))
        _exit(3);
    _exit(LeftBehind(before, 5));
}

TEST_F(PlacementTest, FaultInsideTheSystemLoaderLeavesNoReservation)
{
    WriteText(m_dir.file("fault.cpp"), "static int* volatile g_p = nullptr;\n"
                                       "__attribute__((constructor)) static void Fault() { *g_p = 1; }\n");
    ToolResult r = RunTool(std::string("\"") + NIMBO_REAL_CXX + "\" -shared -fPIC -o \"" + m_dir.file("fault.so") +
                           "\" \"" + m_dir.file("fault.cpp") + "\"");
    ASSERT_EQ(r.nExit, 0) << r.err;
    r = RunTool(ChildCommandLine("placement_fault_in_loader", {m_dir.file("fault.so")}));
    EXPECT_EQ(r.nExit, 0) << r.err;
}
