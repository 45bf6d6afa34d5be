// The running flag shared by every copy of one executable: where it lives,
// who may touch it, and when it goes.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

#include "child.h"
#include "nimbo_shared.h"
#include "windows.h"

namespace fs = std::filesystem;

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

// Uses the named flag once: exit 0 when it could be set (and clears it
// again), 1 when it was busy, 2 when it was refused with
// ERROR_ACCESS_DENIED, 3 for any other failure.
NIMBO_CHILD(kernel_flag_try)
{
    CSharedFlag flag(argv[1]);
    if (!flag.TestAndSet()) {
        flag.Clear();
        return 0;
    }
    const DWORD dwError = GetLastError();
    return dwError == ERROR_BUSY ? 1 : dwError == ERROR_ACCESS_DENIED ? 2 : 3;
}

namespace {

bool Start(const std::string& cmd, PROCESS_INFORMATION* pInfo)
{
    STARTUPINFOA si{};
    si.cb = sizeof si;
    std::string line = cmd;
    return CreateProcessA(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, pInfo);
}

void End(PROCESS_INFORMATION& pi)
{
    TerminateProcess(pi.hProcess, 1);
    WaitForSingleObject(pi.hProcess, 30000);
    CloseHandle(pi.hProcess);
    CloseHandle(pi.hThread);
}

DWORD RunToEnd(const std::string& cmd)
{
    PROCESS_INFORMATION pi{};
    if (!Start(cmd, &pi))
        return 0xDEAD;
    DWORD code = 0xDEAD;
    if (WaitForSingleObject(pi.hProcess, 30000) == WAIT_OBJECT_0)
        GetExitCodeProcess(pi.hProcess, &code);
    CloseHandle(pi.hProcess);
    CloseHandle(pi.hThread);
    return code;
}

// A copy of the test binary at another path is another executable. It
// lives beside the binary under a fixed name. Empty when it can't be made.
std::string OtherExecutable()
{
    std::string copy = SelfPath() + "-othercopy";
    std::string aside = copy + "." + std::to_string(getpid());
    std::error_code ec;
    fs::copy_file(SelfPath(), aside, fs::copy_options::overwrite_existing, ec);
    if (!ec)
        fs::rename(aside, copy, ec);
    return ec ? std::string() : copy;
}

// A runtime directory of the test's own (as the system gives each user
// one), in $XDG_RUNTIME_DIR for the test and the children it starts.
class KernelSharedFlagPlace : public ::testing::Test
{
protected:
    void SetUp() override
    {
        const char* pszOld = std::getenv("XDG_RUNTIME_DIR");
        m_bHadOld = pszOld != nullptr;
        if (m_bHadOld)
            m_strOld = pszOld;
        fs::permissions(m_runtime.path(), fs::perms::owner_all, fs::perm_options::replace);
        setenv("XDG_RUNTIME_DIR", m_runtime.str().c_str(), 1);
        m_strName = "kernel-test-place-" + std::to_string(getpid());
    }
    void TearDown() override
    {
        if (m_bHadOld)
            setenv("XDG_RUNTIME_DIR", m_strOld.c_str(), 1);
        else
            unsetenv("XDG_RUNTIME_DIR");
    }
    fs::path FlagDir() const { return m_runtime.path() / "nimbo"; }

    TempDir m_runtime;
    std::string m_strName;
    bool m_bHadOld = false;
    std::string m_strOld;
};

fs::perms Rights(const fs::path& p)
{
    return fs::symlink_status(p).permissions() & fs::perms::mask;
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
    EXPECT_EQ(DWORD(ERROR_BUSY), GetLastError());
    EXPECT_TRUE(flag.IsSet());
    EXPECT_EQ(uint32_t(getpid()), flag.Owner());
    EXPECT_EQ(1u, RunToEnd(ChildCommandLine("kernel_flag_isset", {pszName})));
    EXPECT_EQ(1u, RunToEnd(ChildCommandLine("kernel_flag_try", {pszName})));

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
    PROCESS_INFORMATION pi{};
    ASSERT_TRUE(Start(ChildCommandLine("kernel_flag_hold", {pszName}), &pi));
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

// The system gives a dead owner's process id to another program in time; a
// live process of another executable is no owner.
TEST(KernelSharedFlag, OwnerIdReusedByAnotherProgramCountsAsClear)
{
    std::string name = "kernel-test-reuse-" + std::to_string(getpid());
    CSharedFlag flag(name.c_str());
    ASSERT_FALSE(flag.TestAndSet());  // maps the word, creating the file
    ASSERT_NE(nullptr, flag.Path());
    const std::string file = flag.Path();
    flag.Clear();

    std::string copy = OtherExecutable();
    ASSERT_NE("", copy);
    PROCESS_INFORMATION pi{};
    ASSERT_TRUE(Start("\"" + copy + "\" --nimbo-child kernel_sleep 60000", &pi));
    // Put the other program's id into the word, as a dead owner would have
    // left it.
    int fd = open(file.c_str(), O_RDWR);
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
    End(pi);
    flag.Clear();
}

// In the user's runtime directory, in a directory of its own, both closed
// to everyone else; without a usable runtime directory, in /tmp/nimbo-<uid>.
TEST_F(KernelSharedFlagPlace, LivesInADirectoryOfTheUsersOwn)
{
    {
        CSharedFlag flag(m_strName.c_str());
        ASSERT_NE(nullptr, flag.Path()) << GetLastError();
        const fs::path file = flag.Path();
        EXPECT_EQ(file.parent_path(), FlagDir());
        EXPECT_EQ(Rights(FlagDir()), fs::perms::owner_all);
        EXPECT_EQ(Rights(file), fs::perms::owner_read | fs::perms::owner_write);
        struct stat st;
        ASSERT_EQ(0, stat(file.c_str(), &st));
        EXPECT_EQ(st.st_uid, geteuid());
        ASSERT_EQ(0, stat(FlagDir().c_str(), &st));
        EXPECT_EQ(st.st_uid, geteuid());
        EXPECT_NE(file.filename().string().find(m_strName), std::string::npos);
    }
    const fs::path fallback = "/tmp/nimbo-" + std::to_string(geteuid());
    for (bool bOpenToOthers : {false, true}) {
        if (bOpenToOthers)
            fs::permissions(m_runtime.path(), fs::perms::others_exec, fs::perm_options::add);
        else
            unsetenv("XDG_RUNTIME_DIR");
        CSharedFlag flag(m_strName.c_str());
        ASSERT_NE(nullptr, flag.Path()) << GetLastError();
        EXPECT_EQ(fs::path(flag.Path()).parent_path(), fallback);
        EXPECT_EQ(Rights(fallback), fs::perms::owner_all);
        setenv("XDG_RUNTIME_DIR", m_runtime.str().c_str(), 1);
    }
}

// A place that someone else could write to is never used, and the flag is
// not had at all: TestAndSet says so with ERROR_ACCESS_DENIED, in this
// process and in another copy, instead of a word of each process alone.
struct Spoiler
{
    const char* pszName;
    bool bNeedsRoot;  // only root can give a file to someone else
    std::function<void(const fs::path& dir, const fs::path& file)> spoil;
};

void PrintTo(const Spoiler& s, std::ostream* pOut)
{
    *pOut << s.pszName;
}

class KernelSharedFlagRefused : public KernelSharedFlagPlace, public ::testing::WithParamInterface<Spoiler>
{
};

TEST_P(KernelSharedFlagRefused, NeverFallsBackToAWordOfItsOwn)
{
    if (GetParam().bNeedsRoot && geteuid() != 0)
        GTEST_SKIP() << "only root can make a file that belongs to another user";
    CSharedFlag flag(m_strName.c_str());  // makes the file, and keeps it
    ASSERT_NE(nullptr, flag.Path());
    GetParam().spoil(FlagDir(), flag.Path());

    CSharedFlag fresh(m_strName.c_str());
    EXPECT_TRUE(fresh.TestAndSet());
    EXPECT_EQ(DWORD(ERROR_ACCESS_DENIED), GetLastError());
    EXPECT_FALSE(fresh.IsSet());
    EXPECT_EQ(0u, fresh.Owner());
    EXPECT_EQ(nullptr, fresh.Path());
    EXPECT_EQ(2u, RunToEnd(ChildCommandLine("kernel_flag_try", {m_strName})));
}

// Put right, the same object has the flag: a refusal is not remembered.
TEST_F(KernelSharedFlagPlace, RefusedUntilPutRight)
{
    ASSERT_EQ(0, mkdir(FlagDir().c_str(), 0777));
    ASSERT_EQ(0, chmod(FlagDir().c_str(), 0777));
    CSharedFlag flag(m_strName.c_str());
    EXPECT_TRUE(flag.TestAndSet());
    EXPECT_EQ(DWORD(ERROR_ACCESS_DENIED), GetLastError());
    ASSERT_EQ(0, chmod(FlagDir().c_str(), 0700));
    EXPECT_FALSE(flag.TestAndSet());
    EXPECT_EQ(uint32_t(getpid()), flag.Owner());
    flag.Clear();
}

INSTANTIATE_TEST_SUITE_P(
    KernelSharedFlag, KernelSharedFlagRefused,
    ::testing::Values(
        Spoiler{"DirectoryOpenToOthers", false,
                [](const fs::path& dir, const fs::path&) {
                    fs::permissions(dir, fs::perms::group_all | fs::perms::others_exec, fs::perm_options::add);
                }},
        Spoiler{"FileOpenToOthers", false,
                [](const fs::path&, const fs::path& file) {
                    fs::permissions(file, fs::perms::others_read | fs::perms::others_write, fs::perm_options::add);
                }},
        // Readable is open enough: another user could watch which copy runs.
        Spoiler{"FileReadableByOthers", false,
                [](const fs::path&, const fs::path& file) {
                    fs::permissions(file, fs::perms(0604), fs::perm_options::replace);
                }},
        Spoiler{"FileReadableByTheGroup", false,
                [](const fs::path&, const fs::path& file) {
                    fs::permissions(file, fs::perms(0640), fs::perm_options::replace);
                }},
        Spoiler{"DirectoryReadableByOthers", false,
                [](const fs::path& dir, const fs::path&) {
                    fs::permissions(dir, fs::perms(0755), fs::perm_options::replace);
                }},
        Spoiler{"FileWithASecondLink", false,
                [](const fs::path& dir, const fs::path& file) { fs::create_hard_link(file, dir / "second"); }},
        Spoiler{"FileIsALink", false,
                [](const fs::path& dir, const fs::path& file) {
                    fs::rename(file, dir / "elsewhere");
                    fs::create_symlink(dir / "elsewhere", file);
                }},
        Spoiler{"DirectoryIsALink", false,
                [](const fs::path& dir, const fs::path&) {
                    fs::rename(dir, dir.parent_path() / "elsewhere");
                    fs::create_directory_symlink(dir.parent_path() / "elsewhere", dir);
                }},
        Spoiler{"DirectoryOfAnotherUser", true,
                [](const fs::path& dir, const fs::path&) { ASSERT_EQ(0, chown(dir.c_str(), 65534, 65534)); }},
        Spoiler{"FileOfAnotherUser", true,
                [](const fs::path&, const fs::path& file) { ASSERT_EQ(0, chown(file.c_str(), 65534, 65534)); }}),
    [](const ::testing::TestParamInfo<Spoiler>& info) { return std::string(info.param.pszName); });

// The file goes with the last copy that used the flag, and not before; one
// that a killed copy left is used again, its word clear.
TEST_F(KernelSharedFlagPlace, GoesWithTheLastCopyThatUsedIt)
{
    const char* pszName = m_strName.c_str();
    std::string file;
    {
        CSharedFlag flag(pszName);
        ASSERT_NE(nullptr, flag.Path());
        file = flag.Path();
        EXPECT_EQ(0u, RunToEnd(ChildCommandLine("kernel_flag_try", {m_strName})));
        EXPECT_TRUE(fs::exists(file)) << "in use here: the other copy's end left it";
    }
    EXPECT_FALSE(fs::exists(file));
    EXPECT_EQ(0u, RunToEnd(ChildCommandLine("kernel_flag_try", {m_strName})));
    EXPECT_FALSE(fs::exists(file));

    PROCESS_INFORMATION pi{};
    ASSERT_TRUE(Start(ChildCommandLine("kernel_flag_hold", {m_strName}), &pi));
    for (int i = 0; i < 30000 && !fs::exists(file); ++i)
        Sleep(1);
    {
        CSharedFlag flag(pszName);
        for (int i = 0; i < 30000 && flag.Owner() != pi.dwProcessId; ++i)
            Sleep(1);
        EXPECT_EQ(flag.Owner(), pi.dwProcessId);
    }
    EXPECT_TRUE(fs::exists(file)) << "still in use by the other copy";
    End(pi);  // killed: nothing removes the file
    EXPECT_TRUE(fs::exists(file));
    {
        CSharedFlag flag(pszName);
        EXPECT_EQ(flag.Owner(), pi.dwProcessId);
        EXPECT_FALSE(flag.IsSet());
        EXPECT_FALSE(flag.TestAndSet());
        EXPECT_EQ(flag.Path(), file);
        flag.Clear();
    }
    EXPECT_FALSE(fs::exists(file));
}
