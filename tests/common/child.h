// child.h: test binaries that re-run themselves as the child processes their
// tests need, and a temporary directory that cleans up after itself.
//
//   NIMBO_CHILD(exit3) { return 3; }
//   std::string cmd = ChildCommandLine("exit3", {"arg"});  // for CreateProcessA
//
// Started as "<test binary> --nimbo-child NAME ARGS...", the binary runs the
// named entry instead of the tests and exits with its result. A child named
// "as_PROGRAM" also runs when the binary is started under the name PROGRAM
// (a link to it, standing in for that program), with all its arguments.
#ifndef NIMBO_TESTS_CHILD_H
#define NIMBO_TESTS_CHILD_H

#include <filesystem>
#include <initializer_list>
#include <string>
#include <vector>

typedef int (*CHILDPROC)(int argc, char** argv);

struct ChildRegistrar
{
    ChildRegistrar(const char* name, CHILDPROC proc);
};

#define NIMBO_CHILD(name)                                                   \
    static int NimboChild_##name(int argc, char** argv);                    \
    static ChildRegistrar g_nimboChildReg_##name(#name, NimboChild_##name); \
    static int NimboChild_##name([[maybe_unused]] int argc, [[maybe_unused]] char** argv)

// Runs the named child when argv asks for one; returns -1 when it does not.
// main() calls this first.
int RunChildIfAsked(int argc, char** argv, bool* pbWasChild);

// The resolved path of the running test binary.
std::string SelfPath();

// Quotes one argument so that the Windows command-line rules give it back.
std::string QuoteArgument(const std::string& arg);

// A command line that starts this binary as the named child.
std::string ChildCommandLine(const char* name, std::initializer_list<std::string> args = {});

// Whether a process runs (one that has ended but has not been reaped yet,
// a zombie, does not).
bool ProcessRuns(int pid);
// The running processes whose command line holds strText.
std::vector<int> ProcessesMentioning(const std::string& strText);
// Waits up to nTimeoutMs ms until no running process mentions strText; true
// then.
bool NoProcessMentions(const std::string& strText, unsigned nTimeoutMs);

// A fresh directory below the system's temporary directory, removed with
// everything in it when the object goes.
class TempDir
{
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return m_path; }
    std::string str() const { return m_path.string(); }
    std::string file(const std::string& name) const { return (m_path / name).string(); }

private:
    std::filesystem::path m_path;
};

#endif
