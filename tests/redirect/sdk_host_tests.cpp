// A host program of ten lines, derived from CRedirect, built against the
// staged SDK with the real compiler and pkg-config, runs a child.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "child.h"

namespace {

NIMBO_CHILD(hello)
{
    std::printf("hello from a child\n");
    return 4;
}

const char HOST_SOURCE[] = R"(#include <Redirect.h>
#include <atomic>
#include <cstdio>
struct CHost : CRedirect {
    std::atomic<bool> bEnded{false};
    void OnChildStdOutWrite(LPCSTR s) override { std::fputs(s, stdout); }
    void OnChildTerminate(DWORD dw) override { std::printf("exit %u\n", unsigned(dw)); bEnded = true; }
};
int main(int, char** argv) {
    CHost host;
    if (!host.StartChildProcess(argv[1], false)) return 1;
    for (int i = 0; i < 20000 && !host.bEnded; ++i) Sleep(1);
    host.Close();
    return host.bEnded ? 0 : 2;
}
)";

// One argument for the shell, whatever it holds.
std::string ShellQuote(const std::string& s)
{
    std::string out = "'";
    for (char c : s)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

std::string ReadAll(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Runs a shell command with its output (both streams) into a file; returns
// the exit status and the output.
int RunShell(const std::string& cmd, const std::string& outFile, std::string* pOutput)
{
    int rc = std::system((cmd + " >" + ShellQuote(outFile) + " 2>&1").c_str());
    *pOutput = ReadAll(outFile);
    return rc;
}

TEST(RedirectSdk, TenLineHostBuildsAgainstTheSdkAndRunsAChild)
{
    TempDir dir;
    std::ofstream(dir.file("host.cpp")) << HOST_SOURCE;

    std::string flags;
    ASSERT_EQ(RunShell("PKG_CONFIG_PATH=" + ShellQuote(NIMBO_SDK_DIR) + " pkg-config --cflags --libs nimbo",
                  dir.file("pkg-config.txt"), &flags),
              0)
        << flags;
    while (!flags.empty() && (flags.back() == '\n' || flags.back() == ' '))
        flags.pop_back();

    std::string output;
    ASSERT_EQ(RunShell(ShellQuote(NIMBO_CXX) + " -Wall -Wextra -Werror " NIMBO_HOST_SANITIZE " " +
                      ShellQuote(dir.file("host.cpp")) + " -o " + ShellQuote(dir.file("host")) +
                      " " + flags,
                  dir.file("compile.txt"), &output),
              0)
        << output;

    ASSERT_EQ(RunShell(ShellQuote(dir.file("host")) + " " + ShellQuote(ChildCommandLine("hello")),
                  dir.file("run.txt"), &output),
              0)
        << output;
    EXPECT_EQ(output, "hello from a child\nexit 4\n");
}

}  // namespace
