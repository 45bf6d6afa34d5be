// The Windows command-line rules, through real children that report the
// arguments they were given.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "child.h"
#include "windows.h"

// Writes each argument (the program's too) as "<length>:<bytes>".
NIMBO_CHILD(kernel_argv)
{
    std::string out;
    for (int i = -2; i < argc; ++i) {  // argv[-2] is the program, [-1] the flag
        std::string a = argv[i];
        out += std::to_string(a.size()) + ":" + a;
    }
    std::fwrite(out.data(), 1, out.size(), stdout);
    return 0;
}

NIMBO_CHILD(kernel_cwd)
{
    char sz[4096];
    if (!getcwd(sz, sizeof sz))
        return 1;
    std::fputs(sz, stdout);
    return 0;
}

namespace {

// Runs the command line with standard output on a pipe; the output, or
// "<failed>" when the child could not be started.
std::string RunCapturing(std::string cmd, LPCSTR pszApplication = nullptr,
                         LPCSTR pszDirectory = nullptr)
{
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    HANDLE hRead, hWrite;
    EXPECT_TRUE(CreatePipe(&hRead, &hWrite, &sa, 0));
    STARTUPINFOA si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdOutput = hWrite;
    si.hStdError = hWrite;
    PROCESS_INFORMATION pi{};
    BOOL bStarted = CreateProcessA(pszApplication, cmd.data(), nullptr, nullptr, TRUE, 0, nullptr,
                                   pszDirectory, &si, &pi);
    CloseHandle(hWrite);
    std::string out;
    if (bStarted) {
        // The few bytes fit in the pipe: the child's end comes first, and
        // once it is gone the reads end too.
        if (WaitForSingleObject(pi.hProcess, 30000) != WAIT_OBJECT_0) {
            ADD_FAILURE() << "child did not end: " << cmd;
            TerminateProcess(pi.hProcess, 1);
            WaitForSingleObject(pi.hProcess, 30000);
        }
        char buf[4096];
        DWORD n;
        while (ReadFile(hRead, buf, sizeof buf, &n, nullptr))
            out.append(buf, n);
        EXPECT_EQ(DWORD(ERROR_BROKEN_PIPE), GetLastError());
        CloseHandle(pi.hProcess);
        CloseHandle(pi.hThread);
    } else {
        out = "<failed>";
    }
    CloseHandle(hRead);
    return out;
}

std::string Encode(const std::vector<std::string>& args)
{
    std::string out;
    for (const std::string& a : args)
        out += std::to_string(a.size()) + ":" + a;
    return out;
}

}  // namespace

TEST(KernelCommandLine, SplitsTheWayWindowsProgramsDo)
{
    struct CASE
    {
        const char* pszTail;
        std::vector<std::string> args;
    } cases[] = {
        {"a b\tc", {"a", "b", "c"}},
        {"  spaced   out  ", {"spaced", "out"}},
        {R"("/path with blanks/file.cpp" -o "/out dir/x.o")",
         {"/path with blanks/file.cpp", "-o", "/out dir/x.o"}},
        {R"(ab"c d"ef)", {"abc def"}},
        {R"("")", {""}},
        {R"(a\b c\\d e\\\f)", {R"(a\b)", R"(c\\d)", R"(e\\\f)"}},  // no quote: literal
        {R"("dir\\")", {R"(dir\)"}},                  // 2n + quote: n and a delimiter
        {R"(a\\\\"b c")", {R"(a\\b c)"}},
        {R"(a\"b)", {R"(a"b)"}},                      // 2n+1 + quote: n and a literal quote
        {R"(a\\\"b)", {R"(a\"b)"}},
        {R"(say \"hi there\")", {"say", R"("hi)", R"(there")"}},
        {R"("a ""quoted"" word")", {R"(a "quoted" word)"}},  // doubled quote inside quotes
        {R"("C:\Program Files\x\\" next)", {R"(C:\Program Files\x\)", "next"}},
        {R"("unterminated arg)", {"unterminated arg"}},
    };
    std::string program = SelfPath();
    for (const CASE& c : cases) {
        std::vector<std::string> expected = {program, "--nimbo-child", "kernel_argv"};
        expected.insert(expected.end(), c.args.begin(), c.args.end());
        EXPECT_EQ(Encode(expected), RunCapturing(ChildCommandLine("kernel_argv") + " " + c.pszTail))
            << c.pszTail;
    }
}

// The program name: quotes group blanks, backslashes stay as they are, and
// a bare name is looked up along PATH.
TEST(KernelCommandLine, ProgramNames)
{
    TempDir dir;
    std::filesystem::create_directory(dir.path() / "a dir");
    std::string link = (dir.path() / "a dir" / "the test").string();
    std::filesystem::create_symlink(SelfPath(), link);
    std::vector<std::string> expected = {link, "--nimbo-child", "kernel_argv", "x y"};
    EXPECT_EQ(Encode(expected),
              RunCapturing("\"" + link + "\" --nimbo-child kernel_argv \"x y\""));
    // Half quoted: the quotes are removed, the blank is kept.
    std::string half = (dir.path() / "a").string() + R"(" "dir/the" "test)";
    EXPECT_EQ(Encode(expected), RunCapturing(half + " --nimbo-child kernel_argv \"x y\""));

    // lpApplicationName names the program; the command line is the argv.
    expected = {"anything", "--nimbo-child", "kernel_argv"};
    EXPECT_EQ(Encode(expected), RunCapturing("anything --nimbo-child kernel_argv", link.c_str()));

    // A bare name along PATH.
    std::string oldPath = getenv("PATH") ? getenv("PATH") : "";
    setenv("PATH", (dir.path() / "a dir").c_str(), 1);
    std::string out = RunCapturing("\"the test\" --nimbo-child kernel_argv");
    setenv("PATH", oldPath.c_str(), 1);
    EXPECT_EQ(Encode({"the test", "--nimbo-child", "kernel_argv"}), out);
}

TEST(KernelCommandLine, CurrentDirectoryOfTheChild)
{
    TempDir dir;
    std::string expected = std::filesystem::canonical(dir.path()).string();
    EXPECT_EQ(expected, RunCapturing(ChildCommandLine("kernel_cwd"), nullptr, dir.str().c_str()));
    EXPECT_EQ("<failed>", RunCapturing(ChildCommandLine("kernel_cwd"), nullptr,
                                       dir.file("missing").c_str()));
    EXPECT_EQ(DWORD(ERROR_DIRECTORY), GetLastError());
}
