// File locks: one handle's exclusive lock keeps every other handle out, in
// this process and in others; a waiting request is granted as soon as the
// holder lets go (also by dying), and a cancelled one never holds the lock.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <string>

#include "child.h"
#include "windows.h"

namespace {

HANDLE OpenLockFile(const std::string& path, bool bOverlapped = true)
{
    return CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                       FILE_ATTRIBUTE_NORMAL | (bOverlapped ? FILE_FLAG_OVERLAPPED : 0), nullptr);
}

// TRUE when the lock was free at once.
bool TryLock(HANDLE h, DWORD dwFlags = LOCKFILE_EXCLUSIVE_LOCK)
{
    OVERLAPPED ov = {};
    return LockFileEx(h, dwFlags | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD, MAXDWORD, &ov) != FALSE;
}

// A request that waits, with its own event.
struct REQUEST
{
    OVERLAPPED ov = {};
    REQUEST() { ov.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr); }
    ~REQUEST() { CloseHandle(ov.hEvent); }
};

}  // namespace

// Holds an exclusive lock on argv[1], says so on standard output, then
// sleeps until it is killed (at most a minute).
NIMBO_CHILD(lock_holder)
{
    HANDLE h = OpenLockFile(argv[1], false);
    OVERLAPPED ov = {};
    if (h == INVALID_HANDLE_VALUE || !LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK, 0, MAXDWORD, MAXDWORD, &ov))
        return 1;
    std::puts("locked");
    std::fflush(stdout);
    Sleep(60000);
    return 0;
}

TEST(FilesLock, ExclusiveAndSharedLocksBetweenHandles)
{
    TempDir dir;
    const std::string path = dir.file("x.lock");
    HANDLE a = OpenLockFile(path), b = OpenLockFile(path);
    ASSERT_NE(a, INVALID_HANDLE_VALUE);
    ASSERT_NE(b, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(TryLock(a));
    EXPECT_FALSE(TryLock(b));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_LOCK_VIOLATION));
    EXPECT_FALSE(TryLock(b, 0));
    EXPECT_TRUE(UnlockFileEx(a, 0, MAXDWORD, MAXDWORD, nullptr));
    EXPECT_FALSE(UnlockFileEx(a, 0, MAXDWORD, MAXDWORD, nullptr));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_NOT_LOCKED));

    // Shared locks keep out only an exclusive one.
    EXPECT_TRUE(TryLock(a, 0));
    EXPECT_TRUE(TryLock(b, 0));
    HANDLE c = OpenLockFile(path);
    EXPECT_FALSE(TryLock(c));
    EXPECT_TRUE(CloseHandle(a));  // a closed handle gives its locks back
    EXPECT_TRUE(UnlockFileEx(b, 0, MAXDWORD, MAXDWORD, nullptr));
    EXPECT_TRUE(TryLock(c));
    CloseHandle(b);
    CloseHandle(c);

    // Bad arguments.
    OVERLAPPED ov = {};
    EXPECT_FALSE(LockFileEx(nullptr, 0, 0, 1, 0, &ov));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
    EXPECT_EQ(CreateFileA(dir.file("none").c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(CreateFileA(path.c_str(), GENERIC_READ, 0, nullptr, CREATE_NEW, 0, nullptr), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_FILE_EXISTS));
}

// A request waits while another process holds the lock and is granted when
// that process dies; its event tells.
TEST(FilesLock, WaitingRequestIsGrantedWhenTheHolderDies)
{
    TempDir dir;
    const std::string path = dir.file("x.lock");
    HANDLE hRead = nullptr, hWrite = nullptr;
    SECURITY_ATTRIBUTES sa = {sizeof sa, nullptr, TRUE};
    ASSERT_TRUE(CreatePipe(&hRead, &hWrite, &sa, 0));
    STARTUPINFOA si = {};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdOutput = hWrite;
    PROCESS_INFORMATION pi = {};
    std::string cmd = ChildCommandLine("lock_holder", {path});
    ASSERT_TRUE(CreateProcessA(nullptr, cmd.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi));
    CloseHandle(hWrite);
    char buf[16] = {};
    DWORD n = 0;
    ASSERT_EQ(WaitForSingleObject(hRead, 30000), WAIT_OBJECT_0);
    ASSERT_TRUE(ReadFile(hRead, buf, sizeof buf - 1, &n, nullptr));
    EXPECT_STREQ(buf, "locked\n");

    HANDLE h = OpenLockFile(path);
    REQUEST r;
    EXPECT_FALSE(LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK, 0, MAXDWORD, MAXDWORD, &r.ov));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_IO_PENDING));
    EXPECT_EQ(WaitForSingleObject(r.ov.hEvent, 200), WAIT_TIMEOUT);
    DWORD dw = 1;
    EXPECT_FALSE(GetOverlappedResult(h, &r.ov, &dw, FALSE));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_IO_INCOMPLETE));

    ASSERT_TRUE(TerminateProcess(pi.hProcess, 1));
    EXPECT_EQ(WaitForSingleObject(r.ov.hEvent, 30000), WAIT_OBJECT_0);
    EXPECT_TRUE(GetOverlappedResult(h, &r.ov, &dw, FALSE));
    EXPECT_EQ(dw, 0u);
    HANDLE other = OpenLockFile(path);
    EXPECT_FALSE(TryLock(other));
    CloseHandle(h);
    EXPECT_TRUE(TryLock(other));
    CloseHandle(other);
    WaitForSingleObject(pi.hProcess, 30000);
    CloseHandle(pi.hProcess);
    CloseHandle(pi.hThread);
    CloseHandle(hRead);
}

// A cancelled request ends at once and never keeps the lock: when the
// holder lets go, the next comer gets it.
TEST(FilesLock, CancelledRequestNeverHoldsTheLock)
{
    TempDir dir;
    const std::string path = dir.file("x.lock");
    HANDLE holder = OpenLockFile(path), waiter = OpenLockFile(path), next = OpenLockFile(path);
    ASSERT_TRUE(TryLock(holder));
    REQUEST r;
    EXPECT_FALSE(LockFileEx(waiter, LOCKFILE_EXCLUSIVE_LOCK, 0, MAXDWORD, MAXDWORD, &r.ov));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_IO_PENDING));
    EXPECT_TRUE(CancelIoEx(waiter, &r.ov));
    EXPECT_EQ(WaitForSingleObject(r.ov.hEvent, 0), WAIT_OBJECT_0);
    EXPECT_FALSE(GetOverlappedResult(waiter, &r.ov, nullptr, TRUE));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_OPERATION_ABORTED));
    EXPECT_FALSE(CancelIoEx(waiter, &r.ov));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_NOT_FOUND));

    ASSERT_TRUE(UnlockFileEx(holder, 0, MAXDWORD, MAXDWORD, nullptr));
    // The cancelled request's helper may take the lock for a moment, then
    // gives it back.
    bool bTaken = false;
    for (int i = 0; i < 3000 && !bTaken; ++i) {
        bTaken = TryLock(next);
        if (!bTaken)
            Sleep(1);
    }
    EXPECT_TRUE(bTaken);
    EXPECT_FALSE(UnlockFileEx(waiter, 0, MAXDWORD, MAXDWORD, nullptr));

    // A handle closed while its request waits: the request goes with it.
    REQUEST r2;
    EXPECT_FALSE(LockFileEx(waiter, LOCKFILE_EXCLUSIVE_LOCK, 0, MAXDWORD, MAXDWORD, &r2.ov));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_IO_PENDING));
    CloseHandle(waiter);
    ASSERT_TRUE(UnlockFileEx(next, 0, MAXDWORD, MAXDWORD, nullptr));
    bTaken = false;
    for (int i = 0; i < 3000 && !bTaken; ++i) {
        bTaken = TryLock(holder);
        if (!bTaken)
            Sleep(1);
    }
    EXPECT_TRUE(bTaken);
    CloseHandle(holder);
    CloseHandle(next);
}

// A handle without FILE_FLAG_OVERLAPPED waits in LockFileEx itself, until
// the holder lets go.
TEST(FilesLock, PlainHandleWaitsForTheLock)
{
    TempDir dir;
    const std::string path = dir.file("x.lock");
    struct RELEASER
    {
        HANDLE hHolder;
        std::atomic<bool> bReleasing{false};
    } releaser;
    releaser.hHolder = OpenLockFile(path);
    ASSERT_TRUE(TryLock(releaser.hHolder));
    HANDLE hThread = CreateThread(
        nullptr, 0,
        [](LPVOID p) -> DWORD {
            RELEASER* pReleaser = static_cast<RELEASER*>(p);
            Sleep(300);
            pReleaser->bReleasing = true;
            return UnlockFileEx(pReleaser->hHolder, 0, MAXDWORD, MAXDWORD, nullptr) ? 0 : 1;
        },
        &releaser, 0, nullptr);
    HANDLE plain = OpenLockFile(path, false);
    OVERLAPPED ov = {};
    EXPECT_TRUE(LockFileEx(plain, LOCKFILE_EXCLUSIVE_LOCK, 0, MAXDWORD, MAXDWORD, &ov));
    EXPECT_TRUE(releaser.bReleasing);
    EXPECT_EQ(WaitForSingleObject(hThread, 30000), WAIT_OBJECT_0);
    EXPECT_FALSE(TryLock(releaser.hHolder));
    CloseHandle(hThread);
    CloseHandle(plain);
    CloseHandle(releaser.hHolder);
}
