// The running flag shared by every copy of one executable.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <set>
#include <string>

#include "child.h"
#include "nimbo_shared.h"
#include "windows.h"

// Sets the named flag and keeps it until killed; exit 2 when it was set.
NIMBO_CHILD(kernel_flag_hold)
{
    CSharedFlag flag(argv[1]);
    if (flag.TestAndSet())
        return 2;
    Sleep(60000);
    return 0;
}

// Exit 1 when the named flag is set by a live process, else 0.
NIMBO_CHILD(kernel_flag_isset)
{
    CSharedFlag flag(argv[1]);
    return flag.IsSet() ? 1 : 0;
}

namespace {

DWORD RunToEnd(const std::string& cmd)
{
    STARTUPINFOA si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    std::string line = cmd;
    if (!CreateProcessA(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si,
                        &pi))
        return 0xDEAD;
    DWORD code = 0xDEAD;
    if (WaitForSingleObject(pi.hProcess, 30000) == WAIT_OBJECT_0)
        GetExitCodeProcess(pi.hProcess, &code);
    CloseHandle(pi.hProcess);
    CloseHandle(pi.hThread);
    return code;
}

// A copy of the test binary at another path is another executable. It
// lives beside the binary under a fixed name, so that runs do not leave a
// shared object behind for each temporary path. Empty when it can't be made.
std::string OtherExecutable()
{
    std::string copy = SelfPath() + "-othercopy";
    std::string aside = copy + "." + std::to_string(getpid());
    std::error_code ec;
    std::filesystem::copy_file(SelfPath(), aside,
                               std::filesystem::copy_options::overwrite_existing, ec);
    if (!ec)
        std::filesystem::rename(aside, copy, ec);
    return ec ? std::string() : copy;
}

}  // namespace

// Parallel test processes use distinct flag names; each test clears its own
// flag first (a copy that died holding it counts as clear anyway).
TEST(KernelSharedFlag, SetInOneProcessSeenByAnotherOfTheSameExecutableOnly)
{
    const char* pszName = "kernel-test-seen";
    CSharedFlag flag(pszName);
    flag.Clear();
    EXPECT_EQ(0u, RunToEnd(ChildCommandLine("kernel_flag_isset", {pszName})));
    ASSERT_FALSE(flag.TestAndSet());
    EXPECT_TRUE(flag.TestAndSet());  // set: nothing changes
    EXPECT_TRUE(flag.IsSet());
    EXPECT_EQ(uint32_t(getpid()), flag.Owner());
    EXPECT_EQ(1u, RunToEnd(ChildCommandLine("kernel_flag_isset", {pszName})));

    std::string copy = OtherExecutable();
    ASSERT_NE("", copy);
    std::string cmd = "\"" + copy + "\" --nimbo-child kernel_flag_isset " + pszName;
    EXPECT_EQ(0u, RunToEnd(cmd));

    flag.Clear();
    EXPECT_FALSE(flag.IsSet());
    EXPECT_EQ(0u, RunToEnd(ChildCommandLine("kernel_flag_isset", {pszName})));
}

TEST(KernelSharedFlag, ClearOnceItsOwnerIsKilled)
{
    const char* pszName = "kernel-test-owner";
    CSharedFlag flag(pszName);
    flag.Clear();
    STARTUPINFOA si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    std::string cmd = ChildCommandLine("kernel_flag_hold", {pszName});
    ASSERT_TRUE(CreateProcessA(nullptr, cmd.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                               &si, &pi));
    for (int i = 0; i < 30000 && flag.Owner() != pi.dwProcessId; ++i)
        Sleep(1);
    ASSERT_EQ(pi.dwProcessId, flag.Owner());
    EXPECT_TRUE(flag.IsSet());
    EXPECT_TRUE(flag.TestAndSet());  // held by a live copy

    ASSERT_TRUE(TerminateProcess(pi.hProcess, 1));
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(pi.hProcess, 30000));
    // Ended but not yet reaped: already gone for the flag.
    EXPECT_FALSE(flag.IsSet());
    EXPECT_EQ(pi.dwProcessId, flag.Owner());
    EXPECT_FALSE(flag.TestAndSet());
    EXPECT_EQ(uint32_t(getpid()), flag.Owner());
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeProcess(pi.hProcess, &code));
    EXPECT_EQ(1u, code);
    CloseHandle(pi.hProcess);
    CloseHandle(pi.hThread);
    flag.Clear();
}

namespace {
// The flag object whose word holds this process's id. Other test processes
// create flag objects at the same time, so an object is told by its content,
// not by when it appeared.
std::string FlagObjectOfThisProcess()
{
    std::string found;
    for (const auto& e : std::filesystem::directory_iterator("/dev/shm")) {
        if (e.path().filename().string().rfind("nimbo-flag-", 0) != 0)
            continue;
        int fd = open(e.path().c_str(), O_RDONLY);
        if (fd < 0)
            continue;
        uint32_t word = 0;
        if (read(fd, &word, sizeof word) == sizeof word && word == uint32_t(getpid()))
            found = e.path().string();
        close(fd);
    }
    return found;
}
}  // namespace

// An object that others may write is not trusted: each process then keeps
// its own word, and another user cannot block or spoof the flag.
TEST(KernelSharedFlag, ObjectOpenToOthersIsNotUsed)
{
    std::string name = "kernel-test-open-" + std::to_string(getpid());
    EXPECT_EQ(0u, RunToEnd(ChildCommandLine("kernel_flag_isset", {name})));  // creates it
    std::string object;
    {
        CSharedFlag mine(name.c_str());
        ASSERT_FALSE(mine.TestAndSet());
        object = FlagObjectOfThisProcess();
        mine.Clear();
    }
    ASSERT_NE("", object);
    struct stat st;
    ASSERT_EQ(0, stat(object.c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 0777);  // private to the user
    ASSERT_EQ(0, chmod(object.c_str(), 0666));

    CSharedFlag flag(name.c_str());
    EXPECT_FALSE(flag.TestAndSet());
    EXPECT_TRUE(flag.IsSet());
    EXPECT_EQ(0u, RunToEnd(ChildCommandLine("kernel_flag_isset", {name})));
    flag.Clear();
    std::filesystem::remove(object);
}

// The system gives a dead owner's process id to another program in time; a
// live process of another executable is no owner.
TEST(KernelSharedFlag, OwnerIdReusedByAnotherProgramCountsAsClear)
{
    std::string name = "kernel-test-reuse-" + std::to_string(getpid());
    CSharedFlag flag(name.c_str());
    ASSERT_FALSE(flag.TestAndSet());  // maps the word, creating the object
    std::string object = FlagObjectOfThisProcess();
    ASSERT_NE("", object);
    flag.Clear();

    std::string copy = OtherExecutable();
    ASSERT_NE("", copy);
    std::string cmd = "\"" + copy + "\" --nimbo-child kernel_sleep 60000";
    STARTUPINFOA si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    ASSERT_TRUE(CreateProcessA(nullptr, cmd.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                               &si, &pi));
    // Put the other program's id into the word, as a dead owner would have
    // left it.
    int fd = open(object.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    void* pv = mmap(nullptr, sizeof(uint32_t), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    ASSERT_NE(MAP_FAILED, pv);
    static_cast<std::atomic<uint32_t>*>(pv)->store(pi.dwProcessId);
    munmap(pv, sizeof(uint32_t));

    EXPECT_EQ(pi.dwProcessId, flag.Owner());
    EXPECT_FALSE(flag.IsSet());
    EXPECT_FALSE(flag.TestAndSet());
    EXPECT_EQ(uint32_t(getpid()), flag.Owner());

    TerminateProcess(pi.hProcess, 1);
    WaitForSingleObject(pi.hProcess, 30000);
    CloseHandle(pi.hProcess);
    CloseHandle(pi.hThread);
    flag.Clear();
    std::filesystem::remove(object);
}
