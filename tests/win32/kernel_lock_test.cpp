// A thread that TerminateThread ends leaves no lock taken: the layer has one
// lock type, which no other lock takes the place of, and a thread ended while
// it holds one (here: in the middle of writing a private-profile file) lets
// go of it first; a thread ended inside the C library (printing, allocating)
// ends once it is back in code of its own. Otherwise the next caller hangs.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "child.h"
#include "windows.h"

namespace {

// What the layer's sources must not name outside lock.h: every other way
// to wait for another thread that a killed thread could leave taken.
const char* const g_apszOtherLocks[] = {
    "std::mutex", "std::recursive_mutex", "std::timed_mutex", "std::shared_mutex",
    "std::lock_guard", "std::unique_lock", "std::scoped_lock", "std::condition_variable",
    "std::call_once", "std::once_flag", "std::counting_semaphore", "std::binary_semaphore",
    "std::latch", "std::barrier", "pthread_mutex_", "pthread_cond_", "pthread_rwlock_",
    "pthread_spin_", "pthread_once", "sem_wait", "flockfile",
};

TEST(LayerLocks, TheLayerTakesNoOtherLock)
{
    const std::filesystem::path src = NIMBO_TEST_WIN32_SOURCE_DIR;
    int nFiles = 0;
    for (const auto& entry : std::filesystem::directory_iterator(src)) {
        const std::string name = entry.path().filename().string();
        if (name == "lock.h")
            continue;
        std::ifstream in(entry.path());
        std::stringstream text;
        text << in.rdbuf();
        nFiles++;
        for (const char* psz : g_apszOtherLocks)
            EXPECT_EQ(text.str().find(psz), std::string::npos) << name << " uses " << psz;
    }
    EXPECT_GT(nFiles, 10) << "the layer's sources are not at " << src;
}

// Writes and reads the profile for ever.
DWORD WINAPI WriteProfileForEver(LPVOID pv)
{
    const char* pszFile = static_cast<const char*>(pv);
    char szValue[32], szRead[32];
    for (unsigned n = 0;; ++n) {
        std::snprintf(szValue, sizeof szValue, "%u", n);
        WritePrivateProfileStringA("Nimbo", "Count", szValue, pszFile);
        GetPrivateProfileStringA("Nimbo", "Count", "", szRead, sizeof szRead, pszFile);
    }
}

// Runs the child and waits up to dwTimeout ms for it: its exit code, or
// STILL_ACTIVE when it had to be ended (it hung).
DWORD RunChildBounded(const std::string& cmd, DWORD dwTimeout)
{
    std::vector<char> buffer(cmd.begin(), cmd.end());
    buffer.push_back('\0');
    STARTUPINFOA si = {};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi = {};
    if (!CreateProcessA(nullptr, buffer.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
        ADD_FAILURE() << "cannot start " << cmd;
        return DWORD(-1);
    }
    CloseHandle(pi.hThread);
    DWORD dwExit = STILL_ACTIVE;
    if (WaitForSingleObject(pi.hProcess, dwTimeout) == WAIT_OBJECT_0)
        GetExitCodeProcess(pi.hProcess, &dwExit);
    else
        TerminateProcess(pi.hProcess, 1);
    CloseHandle(pi.hProcess);
    return dwExit;
}

}  // namespace

// argv: the profile file. A writer thread is ended by force 100 times, each
// at another moment of its writes; after each end this thread writes and
// reads the file. 0 when every call came back with the value it wrote.
NIMBO_CHILD(profile_writer_ended)
{
    const char* pszFile = argv[1];
    for (int i = 0; i < 100; ++i) {
        HANDLE h = CreateThread(nullptr, 0, WriteProfileForEver, const_cast<char*>(pszFile), 0, nullptr);
        if (h == nullptr)
            return 2;
        Sleep(1 + i % 7);
        if (!TerminateThread(h, 0))
            return 3;
        CloseHandle(h);
        char szValue[32], szRead[32] = "";
        std::snprintf(szValue, sizeof szValue, "host %d", i);
        if (!WritePrivateProfileStringA("Nimbo", "Host", szValue, pszFile))
            return 4;
        GetPrivateProfileStringA("Nimbo", "Host", "", szRead, sizeof szRead, pszFile);
        if (std::string(szRead) != szValue)
            return 5;
    }
    return 0;
}

// Each call into the profile functions after a forced end comes back (the
// child is ended as hung after a minute).
TEST(LayerLocks, ProfileWriterEndedByForceLeavesNoLockHeld)
{
    TempDir dir;
    const DWORD dwExit = RunChildBounded(ChildCommandLine("profile_writer_ended", {dir.file("nimbo.ini")}), 60000);
    EXPECT_EQ(dwExit, 0u) << (dwExit == STILL_ACTIVE ? "hung" : "failed");
}

namespace {

std::atomic<bool> g_bLooping{false};

// Prints for ever: nearly all its time is spent inside the C library, most
// of it holding the lock of its stream.
DWORD WINAPI PrintForEver(LPVOID pv)
{
    FILE* pFile = static_cast<FILE*>(pv);
    g_bLooping.store(true);
    for (unsigned n = 0;; ++n)
        std::fprintf(pFile, "line %u of a thread that prints for ever\n", n);
}

// Allocates and frees for ever, inside the allocator's locks. (What it
// holds when it is ended is lost.)
DWORD WINAPI AllocateForEver(LPVOID)
{
    g_bLooping.store(true);
    void* volatile ap[64] = {};
    for (unsigned n = 0;; ++n) {
        std::free(ap[n % 64]);
        ap[n % 64] = std::malloc(16 + n % 4000);
    }
}

}  // namespace

// argv: "print" or "allocate". A thread that loops inside the C library is
// ended by force 100 times; after each end this thread prints and
// allocates, which hangs if the end left the stream's or the allocator's
// lock taken. 0 when every round came through.
NIMBO_CHILD(library_loop_ended)
{
    const bool bPrint = std::string(argv[1]) == "print";
    FILE* pFile = std::fopen("/dev/null", "w");
    if (pFile == nullptr)
        return 2;
    for (int i = 0; i < 100; ++i) {
        g_bLooping.store(false);
        HANDLE h = CreateThread(nullptr, 0, bPrint ? PrintForEver : AllocateForEver, pFile, 0, nullptr);
        if (h == nullptr)
            return 3;
        while (!g_bLooping.load())
            Sleep(1);
        Sleep(1 + i % 5);
        if (!TerminateThread(h, 0))
            return 4;
        CloseHandle(h);
        std::fprintf(pFile, "the host prints after round %d\n", i);
        std::fflush(pFile);
        std::vector<char> buffer(size_t(1000 + i));
        void* p = std::malloc(size_t(100 + i));
        std::free(p);
    }
    std::fclose(pFile);
    return 0;
}

// A thread ended inside the C library leaves none of its locks taken: the
// end waits until the thread is back in code of its own.
TEST(LayerLocks, ThreadEndedInsideTheCLibraryLeavesNoLockHeld)
{
    for (const char* pszLoop : {"print", "allocate"}) {
        const DWORD dwExit = RunChildBounded(ChildCommandLine("library_loop_ended", {pszLoop}), 120000);
        EXPECT_EQ(dwExit, 0u) << pszLoop << (dwExit == STILL_ACTIVE ? ": hung" : ": failed");
    }
}
