// The layer's edge to the system: one table of system functions, which the
// test interface can make fail, replace and count, and the layer's clock.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

#include "child.h"
#include "io.h"
#include "nimbo_edge_test.h"
#include "nimbo_shared.h"
#include "windows.h"

namespace fs = std::filesystem;

namespace {

size_t OpenDescriptors()
{
    size_t n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd"))
        ++n;
    return n;
}

// The descriptors open once every thread but this one has gone: a thread of
// the layer lets go of its object (and its descriptor) as it ends, a moment
// after the wait that saw its end.
size_t OpenDescriptorsSettled()
{
    for (int i = 0; i < 5000; ++i) {
        size_t nThreads = 0;
        for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/task"))
            ++nThreads;
        if (nThreads <= 1)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return OpenDescriptors();
}

}  // namespace

TEST(Edge, OneRowPerFunctionOfTheSystem)
{
    const std::vector<std::string> names = EdgeCallNames();
    const std::set<std::string> unique(names.begin(), names.end());
    EXPECT_EQ(unique.size(), names.size());
    for (const char* pszName : {"open", "read", "pipe2", "poll", "posix_spawn", "pidfd_open", "pthread_create",
                                "eventfd", "dlopen", "clock_gettime", "nanosleep"})
        EXPECT_TRUE(unique.count(pszName)) << pszName;
    EXPECT_FALSE(EdgeFailCall("no_such_call", 1, EIO));
    EXPECT_FALSE(EdgeFailCall("getpid", 1, EIO));  // cannot fail
    EXPECT_FALSE(EdgeFailCall("open", 0, EIO));
    EXPECT_EQ(EdgeDefaultCall("no_such_call"), nullptr);
    EdgeReset();
}

// The n-th call fails, the ones before and after it do not; failures are
// counted with the calls.
TEST(Edge, TheNthCallFails)
{
    TempDir dir;
    const std::string file = dir.file("x");
    EdgeCountCalls();
    ASSERT_TRUE(EdgeFailCall("unlink", 2, EACCES));
    for (int i = 1; i <= 3; ++i) {
        ASSERT_EQ(_unlink(file.c_str()), -1);  // nothing there
        EXPECT_EQ(errno, i == 2 ? EACCES : ENOENT) << i;
    }
    EXPECT_EQ(EdgeCallCount("unlink"), 3u);
    EdgeReset();
}

// The current function is the one that runs; null puts the system's back.
namespace {
std::atomic<int> g_nMkdirs{0};
int CountingMkdir(const char* pszPath, mode_t mode)
{
    ++g_nMkdirs;
    return reinterpret_cast<int (*)(const char*, mode_t)>(EdgeDefaultCall("mkdir"))(pszPath, mode);
}
}  // namespace

TEST(Edge, AFunctionReplaced)
{
    const std::string name = "edge-test-replaced-" + std::to_string(GetCurrentProcessId());
    ASSERT_TRUE(EdgeSetCall("mkdir", reinterpret_cast<void (*)()>(&CountingMkdir)));
    {
        CSharedFlag flag(name.c_str());
        EXPECT_NE(flag.Path(), nullptr);  // makes its directory first
    }
    EXPECT_GE(g_nMkdirs.load(), 1);
    ASSERT_TRUE(EdgeSetCall("mkdir", nullptr));
    const int nBefore = g_nMkdirs.load();
    {
        CSharedFlag flag(name.c_str());
        EXPECT_NE(flag.Path(), nullptr);
    }
    EXPECT_EQ(g_nMkdirs.load(), nBefore);
    EdgeReset();
}

// Every call that getting the running flag makes, failed in turn: the flag
// is refused with the failure's error and nothing is left open; the next
// use has it. A signal is no failure: the call is made again.
struct FlagFailure
{
    const char* pszCall;
    int nErrno;
    DWORD dwError;  // 0: no failure, the call is made again
};

void PrintTo(const FlagFailure& f, std::ostream* pOut)
{
    *pOut << f.pszCall << " " << f.nErrno;
}

class EdgeSharedFlag : public ::testing::TestWithParam<FlagFailure>
{
};

TEST_P(EdgeSharedFlag, EveryCallFailedInTurn)
{
    const FlagFailure& f = GetParam();
    const std::string name = std::string("edge-test-") + f.pszCall + "-" + std::to_string(GetCurrentProcessId());
    unsigned nCalls = 0;
    for (unsigned nNth = 1;; ++nNth) {
        ASSERT_LT(nNth, 100u);
        const size_t nFds = OpenDescriptors();
        bool bHit;
        {
            CEdgeFailure failure(f.pszCall, nNth, f.nErrno);
            {
                CSharedFlag flag(name.c_str());
                const bool bBusy = flag.TestAndSet();
                const DWORD dwError = GetLastError();
                if (failure.Hit() && f.dwError != 0) {
                    EXPECT_TRUE(bBusy) << nNth;
                    EXPECT_EQ(dwError, f.dwError) << nNth;
                } else {
                    EXPECT_FALSE(bBusy) << nNth << ": " << dwError;
                    flag.Clear();
                }
            }
            bHit = failure.Hit();  // also in letting go of the flag
        }
        EXPECT_EQ(OpenDescriptors(), nFds) << nNth;
        CSharedFlag again(name.c_str());
        EXPECT_FALSE(again.TestAndSet()) << nNth;
        again.Clear();
        if (!bHit)
            break;
        ++nCalls;
    }
    EXPECT_GE(nCalls, 1u) << f.pszCall << " is never called";
}

INSTANTIATE_TEST_SUITE_P(
    Edge, EdgeSharedFlag,
    ::testing::Values(FlagFailure{"mkdir", EACCES, ERROR_ACCESS_DENIED},
                      FlagFailure{"lstat", EACCES, ERROR_ACCESS_DENIED},
                      FlagFailure{"readlink", EACCES, ERROR_FILE_NOT_FOUND},
                      FlagFailure{"open", EMFILE, ERROR_TOO_MANY_OPEN_FILES},
                      FlagFailure{"open", EINTR, 0}, FlagFailure{"flock", ENOLCK, ERROR_NOT_ENOUGH_MEMORY},
                      FlagFailure{"fstat", EIO, ERROR_IO_DEVICE},
                      FlagFailure{"ftruncate", ENOSPC, ERROR_DISK_FULL},
                      FlagFailure{"mmap", ENOMEM, ERROR_NOT_ENOUGH_MEMORY}),
    [](const ::testing::TestParamInfo<FlagFailure>& info) {
        return std::string(info.param.pszCall) + (info.param.dwError ? "" : "Interrupted");
    });

// Moving the layer's clock: the tick count moves with it, and a sleep or a
// wait in progress ends once its time has passed on that clock, a minute's
// within real seconds.
TEST(EdgeClock, AMoveEndsSleepsAndWaits)
{
    const DWORD dwBefore = GetTickCount();
    EdgeMoveClock(60000);
    EXPECT_GE(GetTickCount() - dwBefore, 60000u);

    HANDLE hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    HANDLE hRead = nullptr, hWrite = nullptr;
    ASSERT_TRUE(CreatePipe(&hRead, &hWrite, nullptr, 0));
    std::atomic<int> nEnded{0};
    DWORD dwSingle = 0, dwMultiple = 0;
    const auto realStart = std::chrono::steady_clock::now();
    std::thread sleeper([&] { Sleep(60000); ++nEnded; });
    std::thread waiter([&] { dwSingle = WaitForSingleObject(hEvent, 60000); ++nEnded; });
    std::thread multiWaiter([&] {
        HANDLE ah[2] = {hEvent, hRead};
        dwMultiple = WaitForMultipleObjects(2, ah, FALSE, 60000);
        ++nEnded;
    });
    while (nEnded.load() < 3 && std::chrono::steady_clock::now() - realStart < std::chrono::seconds(30)) {
        EdgeMoveClock(1000);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    sleeper.join();
    waiter.join();
    multiWaiter.join();
    EXPECT_LT(std::chrono::steady_clock::now() - realStart, std::chrono::seconds(30));
    EXPECT_EQ(dwSingle, DWORD(WAIT_TIMEOUT));
    EXPECT_EQ(dwMultiple, DWORD(WAIT_TIMEOUT));
    CloseHandle(hEvent);
    CloseHandle(hRead);
    CloseHandle(hWrite);
}

// Calls of the layer whose system calls fail: FALSE (or the call's failure
// value) with the Windows error for it, nothing left open, and the same call
// works again once the system does. A call of the system whose failure the
// layer's call can do without (a directory synced after a rename) may fail
// without failing it, as long as the call did all it promises.
namespace {

struct LayerCall
{
    const char* pszWhat;
    const char* pszCall;  // the system function that fails
    int nErrno;
    DWORD dwError;
    // The call, and only it, while the failure is set; true when it
    // succeeded. Whatever it made is closed again.
    std::function<bool(const TempDir&)> call;
    // Before each call, and after it with its result: what the call must
    // have left (null: nothing to look at).
    std::function<void(const TempDir&)> prepare = nullptr;
    std::function<void(const TempDir&, bool)> check = nullptr;
};

void PrintTo(const LayerCall& c, std::ostream* pOut)
{
    *pOut << c.pszWhat << " (" << c.pszCall << ")";
}

bool MakePipe(const TempDir&)
{
    HANDLE hRead = nullptr, hWrite = nullptr;
    if (!CreatePipe(&hRead, &hWrite, nullptr, 0))
        return false;
    CloseHandle(hRead);
    CloseHandle(hWrite);
    return true;
}

bool DuplicatePipeEnd(const TempDir&)
{
    HANDLE hRead = nullptr, hWrite = nullptr, hCopy = nullptr;
    if (!CreatePipe(&hRead, &hWrite, nullptr, 0))
        return false;
    const BOOL bOk = DuplicateHandle(GetCurrentProcess(), hRead, GetCurrentProcess(), &hCopy, 0, FALSE,
                                     DUPLICATE_SAME_ACCESS);
    const DWORD dwError = GetLastError();
    CloseHandle(hRead);
    CloseHandle(hWrite);
    if (bOk)
        CloseHandle(hCopy);
    SetLastError(dwError);
    return bOk;
}

bool MakeEvent(const TempDir&)
{
    HANDLE h = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (!h)
        return false;
    CloseHandle(h);
    return true;
}

DWORD WINAPI ReturnSeven(LPVOID)
{
    return 7;
}

bool StartThread(const TempDir&)
{
    HANDLE h = CreateThread(nullptr, 0, ReturnSeven, nullptr, 0, nullptr);
    if (!h)
        return false;
    DWORD dwCode = 0;
    const bool bOk = WaitForSingleObject(h, 30000) == WAIT_OBJECT_0 && GetExitCodeThread(h, &dwCode) && dwCode == 7;
    CloseHandle(h);
    return bOk;
}

bool StartChild(const TempDir&)
{
    HANDLE hRead = nullptr, hWrite = nullptr;
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    if (!CreatePipe(&hRead, &hWrite, &sa, 0))
        return false;
    STARTUPINFOA si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdOutput = hWrite;
    PROCESS_INFORMATION pi{};
    std::string cmd = ChildCommandLine("kernel_sleep", {"0"});
    const BOOL bOk = CreateProcessA(nullptr, cmd.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi);
    const DWORD dwError = GetLastError();
    if (bOk) {
        WaitForSingleObject(pi.hProcess, 30000);
        CloseHandle(pi.hProcess);
        CloseHandle(pi.hThread);
    }
    CloseHandle(hRead);
    CloseHandle(hWrite);
    SetLastError(dwError);
    return bOk;
}

bool OpenFile(const TempDir& dir)
{
    HANDLE h = CreateFileA(dir.file("f").c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return false;
    CloseHandle(h);
    return true;
}

bool OpenCrtFile(const TempDir& dir)
{
    const int fd = _open(dir.file("g").c_str(), _O_WRONLY | _O_CREAT, _S_IREAD | _S_IWRITE);
    if (fd < 0) {
        SetLastError(errno == EMFILE ? ERROR_TOO_MANY_OPEN_FILES : ERROR_ACCESS_DENIED);
        return false;
    }
    _close(fd);
    return true;
}

// A profile write: after a failure the file as it was, and nothing beside it.
void PrepareProfile(const TempDir& dir)
{
    ASSERT_TRUE(WritePrivateProfileStringA("Nimbo", "Key", "old", dir.file("p.ini").c_str()));
}

bool WriteProfile(const TempDir& dir)
{
    return WritePrivateProfileStringA("Nimbo", "Key", "new", dir.file("p.ini").c_str());
}

void CheckProfile(const TempDir& dir, bool bOk)
{
    char sz[16] = "";
    GetPrivateProfileStringA("Nimbo", "Key", "", sz, sizeof sz, dir.file("p.ini").c_str());
    EXPECT_EQ(std::string(sz), bOk ? "new" : "old");
    size_t nFiles = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.path()))
        ++nFiles;
    EXPECT_EQ(nFiles, 1u) << "a file written aside is left";
}

void PrepareFind(const TempDir& dir)
{
    std::ofstream(dir.file("a.txt")) << "a";
}

bool FindFiles(const TempDir& dir)
{
    WIN32_FIND_DATAA data;
    HANDLE h = FindFirstFileA(dir.file("*.txt").c_str(), &data);
    if (h == INVALID_HANDLE_VALUE)
        return false;
    FindClose(h);
    return true;
}

bool WatchDirectory(const TempDir& dir)
{
    HANDLE h = FindFirstChangeNotificationA(dir.path().c_str(), FALSE, FILE_NOTIFY_CHANGE_LAST_WRITE);
    if (h == INVALID_HANDLE_VALUE)
        return false;
    FindCloseChangeNotification(h);
    return true;
}

const LayerCall g_aLayerCalls[] = {
    {"CreatePipe", "pipe2", EMFILE, ERROR_TOO_MANY_OPEN_FILES, MakePipe},
    {"DuplicateHandle", "fcntl", EMFILE, ERROR_TOO_MANY_OPEN_FILES, DuplicatePipeEnd},
    {"CreateEventA", "eventfd", EMFILE, ERROR_TOO_MANY_OPEN_FILES, MakeEvent},
    {"CreateThread", "eventfd", EMFILE, ERROR_TOO_MANY_OPEN_FILES, StartThread},
    {"CreateThread", "pthread_create", EAGAIN, ERROR_NOT_ENOUGH_MEMORY, StartThread},
    {"CreateProcessA", "posix_spawn", EAGAIN, ERROR_NOT_ENOUGH_MEMORY, StartChild},
    {"CreateProcessA", "pidfd_open", EMFILE, ERROR_TOO_MANY_OPEN_FILES, StartChild},
    {"CreateProcessA", "fcntl", EMFILE, ERROR_TOO_MANY_OPEN_FILES, StartChild},
    {"CreateFileA", "open", EACCES, ERROR_ACCESS_DENIED, OpenFile},
    {"CreateFileA", "fstat", EIO, ERROR_ACCESS_DENIED, OpenFile},
    {"_open", "open", EMFILE, ERROR_TOO_MANY_OPEN_FILES, OpenCrtFile},
    {"WritePrivateProfileStringA", "open", ENOSPC, ERROR_DISK_FULL, WriteProfile, PrepareProfile, CheckProfile},
    {"WritePrivateProfileStringA", "write", ENOSPC, ERROR_DISK_FULL, WriteProfile, PrepareProfile, CheckProfile},
    {"WritePrivateProfileStringA", "fsync", EIO, ERROR_IO_DEVICE, WriteProfile, PrepareProfile, CheckProfile},
    {"WritePrivateProfileStringA", "rename", EACCES, ERROR_ACCESS_DENIED, WriteProfile, PrepareProfile,
     CheckProfile},
    {"FindFirstFileA", "opendir", EMFILE, ERROR_TOO_MANY_OPEN_FILES, FindFiles, PrepareFind},
    {"FindFirstFileA", "readdir", EIO, ERROR_IO_DEVICE, FindFiles, PrepareFind},
    {"FindFirstChangeNotificationA", "inotify_init1", EMFILE, ERROR_TOO_MANY_OPEN_FILES, WatchDirectory},
    {"FindFirstChangeNotificationA", "inotify_add_watch", EACCES, ERROR_ACCESS_DENIED, WatchDirectory},
};

class EdgeLayerCall : public ::testing::TestWithParam<LayerCall>
{
};

}  // namespace

// Every call of the system function that the layer's call makes, failed in
// turn (the first, then the second, ...): each one that is hit fails the
// call with its error.
TEST_P(EdgeLayerCall, FailsWithTheErrorAndLeavesNothing)
{
    const LayerCall& c = GetParam();
    TempDir dir;
    auto callOnce = [&](bool* pbOk) {
        if (c.prepare)
            c.prepare(dir);
        *pbOk = c.call(dir);
    };
    bool bOk = false;
    callOnce(&bOk);
    ASSERT_TRUE(bOk) << "works without a failure";
    if (c.check)
        c.check(dir, true);
    const size_t nFds = OpenDescriptorsSettled(), nHandles = EdgeOpenHandles();
    unsigned nFailed = 0;
    for (unsigned nNth = 1; nNth < 50; ++nNth) {
        if (c.prepare)
            c.prepare(dir);
        bool bHit;
        DWORD dwError;
        {
            CEdgeFailure failure(c.pszCall, nNth, c.nErrno);
            bOk = c.call(dir);
            dwError = GetLastError();
            bHit = failure.Hit();
        }
        if (c.check)
            c.check(dir, bOk);
        EXPECT_EQ(OpenDescriptorsSettled(), nFds) << nNth;
        EXPECT_EQ(EdgeOpenHandles(), nHandles) << nNth;
        if (!bHit) {
            EXPECT_TRUE(bOk) << nNth;
            break;
        }
        if (!bOk) {
            ++nFailed;
            EXPECT_EQ(dwError, c.dwError) << "call " << nNth << " of " << c.pszCall;
        } else {
            EXPECT_TRUE(c.check) << "call " << nNth << " of " << c.pszCall << " failed, yet " << c.pszWhat
                                 << " succeeded";
        }
        callOnce(&bOk);
        EXPECT_TRUE(bOk) << "again after failing call " << nNth;
    }
    EXPECT_GE(nFailed, 1u) << "no failure of " << c.pszCall << " fails " << c.pszWhat;
}

INSTANTIATE_TEST_SUITE_P(Edge, EdgeLayerCall, ::testing::ValuesIn(g_aLayerCalls),
                         [](const ::testing::TestParamInfo<LayerCall>& info) {
                             return std::string(info.param.pszWhat) + "_" + info.param.pszCall;
                         });

// close() releases the descriptor even when it reports EINTR, and the
// number may at once be another thread's: the layer never closes it again.
// The replacement closes, lets a stand-in take the number as another
// thread's open would, and reports EINTR.
namespace {

std::atomic<int> g_fdClosed{-1}, g_nClosesOfIt{0}, g_fdStandIn{-1};

int CloseThenReportSignal(int fd)
{
    auto pfnClose = reinterpret_cast<int (*)(int)>(EdgeDefaultCall("close"));
    int fdExpected = -1;
    if (!g_fdClosed.compare_exchange_strong(fdExpected, fd)) {
        if (fd == g_fdClosed.load())
            g_nClosesOfIt.fetch_add(1);
        return pfnClose(fd);
    }
    g_nClosesOfIt.fetch_add(1);
    pfnClose(fd);
    dup2(g_fdStandIn.load(), fd);
    errno = EINTR;
    return -1;
}

struct Closer
{
    const char* pszName;
    std::function<void()> close;  // opens something of the layer's and closes it
};

void PrintTo(const Closer& c, std::ostream* pOut)
{
    *pOut << c.pszName;
}

class EdgeClose : public ::testing::TestWithParam<Closer>
{
};

}  // namespace

TEST_P(EdgeClose, NeverRetried)
{
    g_fdClosed.store(-1);
    g_nClosesOfIt.store(0);
    g_fdStandIn.store(open("/dev/null", O_RDONLY | O_CLOEXEC));
    ASSERT_GE(g_fdStandIn.load(), 0);
    ASSERT_TRUE(EdgeSetCall("close", reinterpret_cast<void (*)()>(&CloseThenReportSignal)));
    GetParam().close();
    EdgeReset();
    const int fd = g_fdClosed.load();
    ASSERT_GE(fd, 0) << "nothing was closed";
    EXPECT_EQ(1, g_nClosesOfIt.load()) << "descriptor " << fd << " closed again";
    EXPECT_NE(-1, fcntl(fd, F_GETFD)) << "the stand-in that took its number was closed";
    close(fd);
    close(g_fdStandIn.load());
}

INSTANTIATE_TEST_SUITE_P(
    Edge, EdgeClose,
    ::testing::Values(Closer{"CloseHandleOfAPipe",
                             [] {
                                 HANDLE hRead, hWrite;
                                 ASSERT_TRUE(CreatePipe(&hRead, &hWrite, nullptr, 0));
                                 CloseHandle(hRead);
                                 CloseHandle(hWrite);
                             }},
                      Closer{"CloseHandleOfAFile",
                             [] {
                                 TempDir dir;
                                 HANDLE h = CreateFileA((dir.str() + "/f").c_str(), GENERIC_WRITE, 0, nullptr,
                                                        CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
                                 ASSERT_NE(INVALID_HANDLE_VALUE, h);
                                 CloseHandle(h);
                             }},
                      Closer{"CrtClose",
                             [] {
                                 const int fd = _open("/dev/null", _O_RDONLY);
                                 ASSERT_GE(fd, 0);
                                 EXPECT_EQ(-1, _close(fd));
                                 EXPECT_EQ(EINTR, errno);
                             }}),
    [](const ::testing::TestParamInfo<Closer>& info) { return std::string(info.param.pszName); });
