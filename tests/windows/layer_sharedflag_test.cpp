// The running flag on Windows: one word for every copy of the executable
// that this user runs, in which a copy that has ended holds nothing.
#include <gtest/gtest.h>

#include <windows.h>

#include <string>

#include "child.h"
#include "winchild.h"
#include "nimbo_shared.h"

// Sets the named flag and exits at once without clearing it: exit 2 when it
// was set already.
NIMBO_CHILD(flag_set_and_die)
{
    CSharedFlag flag(argv[1]);
    return flag.TestAndSet() ? 2 : 0;
}

// Sets the named flag and holds it until its standard input ends; exit 2
// when it was set already.
NIMBO_CHILD(flag_hold)
{
    CSharedFlag flag(argv[1]);
    if (flag.TestAndSet())
        return 2;
    DWORD dwWritten = 0;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), "held", 4, &dwWritten, nullptr);
    char by;
    DWORD dwRead = 0;
    ReadFile(GetStdHandle(STD_INPUT_HANDLE), &by, 1, &dwRead, nullptr);
    return 0;
}

// Exit 1 when the named flag is set by a live copy, else 0.
NIMBO_CHILD(flag_isset)
{
    CSharedFlag flag(argv[1]);
    return flag.IsSet() ? 1 : 0;
}

namespace {

// A flag name of this test run alone.
std::string FreshName(const char* pszWhat)
{
    return std::string(pszWhat) + "-" + std::to_string(GetCurrentProcessId()) + "-" +
           std::to_string(GetTickCount());
}

DWORD RunFlagChild(const char* pszChild, const std::string& strName)
{
    return RunChild(ChildCommandLine(pszChild, {strName}), 30000);
}

}  // namespace

TEST(WindowsSharedFlag, OneProcessSetsTestsAndClears)
{
    const std::string strName = FreshName("own");
    CSharedFlag flag(strName.c_str());
    EXPECT_FALSE(flag.IsSet());
    EXPECT_FALSE(flag.TestAndSet());
    EXPECT_TRUE(flag.IsSet());
    EXPECT_EQ(flag.Owner(), GetCurrentProcessId());
    EXPECT_TRUE(flag.TestAndSet());
    flag.Clear();
    EXPECT_FALSE(flag.IsSet());
    EXPECT_EQ(flag.Owner(), 0u);
}

TEST(WindowsSharedFlag, AnotherCopySeesItAndCannotTakeIt)
{
    const std::string strName = FreshName("copies");
    CSharedFlag flag(strName.c_str());
    ASSERT_FALSE(flag.TestAndSet());
    EXPECT_EQ(RunFlagChild("flag_isset", strName), 1u);
    EXPECT_EQ(RunFlagChild("flag_set_and_die", strName), 2u);
    flag.Clear();
    EXPECT_EQ(RunFlagChild("flag_isset", strName), 0u);
}

TEST(WindowsSharedFlag, FlagsOfOtherNamesAreOthers)
{
    const std::string strA = FreshName("a"), strB = FreshName("b");
    CSharedFlag a(strA.c_str()), b(strB.c_str());
    ASSERT_FALSE(a.TestAndSet());
    EXPECT_FALSE(b.IsSet());
    a.Clear();
}

// A copy that set the flag and ended without clearing it leaves its id in
// the word, but the flag counts as clear and can be taken.
TEST(WindowsSharedFlag, ACopyThatEndedHoldsNothing)
{
    const std::string strName = FreshName("dead");
    CSharedFlag flag(strName.c_str());
    flag.IsSet();  // keeps the mapping open, so the dead copy's word stays
    ASSERT_EQ(RunFlagChild("flag_set_and_die", strName), 0u);
    EXPECT_NE(flag.Owner(), 0u);
    EXPECT_FALSE(flag.IsSet());
    EXPECT_FALSE(flag.TestAndSet());
    EXPECT_EQ(flag.Owner(), GetCurrentProcessId());
    flag.Clear();
}

// While a live copy holds it, this one cannot take it.
TEST(WindowsSharedFlag, ALiveHolderKeepsIt)
{
    const std::string strName = FreshName("live");
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    HANDLE hInRd = nullptr, hInWr = nullptr, hOutRd = nullptr, hOutWr = nullptr;
    ASSERT_TRUE(CreatePipe(&hInRd, &hInWr, &sa, 0));
    ASSERT_TRUE(CreatePipe(&hOutRd, &hOutWr, &sa, 0));
    SetHandleInformation(hInWr, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(hOutRd, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOA si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = hInRd;
    si.hStdOutput = hOutWr;
    si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION pi{};
    std::string strLine = ChildCommandLine("flag_hold", {strName});
    ASSERT_TRUE(CreateProcessA(nullptr, strLine.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi));
    CloseHandle(hInRd);
    CloseHandle(hOutWr);
    char szLine[8] = {};
    DWORD dwRead = 0;
    ASSERT_TRUE(ReadFile(hOutRd, szLine, 4, &dwRead, nullptr));
    EXPECT_EQ(std::string(szLine, dwRead), "held");

    CSharedFlag flag(strName.c_str());
    EXPECT_TRUE(flag.IsSet());
    EXPECT_TRUE(flag.TestAndSet());
    EXPECT_EQ(flag.Owner(), pi.dwProcessId);

    CloseHandle(hInWr);  // the holder ends
    EXPECT_EQ(WaitForSingleObject(pi.hProcess, 30000), WAIT_OBJECT_0);
    EXPECT_FALSE(flag.IsSet());
    CloseHandle(hOutRd);
    CloseHandle(pi.hProcess);
    CloseHandle(pi.hThread);
}
