// Programs started with posix_spawn, their outputs captured in files of a
// private temporary directory.
#include "run.h"

#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>

#include "child.h"

extern char** environ;

namespace fs = std::filesystem;

namespace {

std::string ReadCapture(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

} // namespace

RUNRESULT RunProgram(const std::vector<std::string>& argv, const fs::path& cwd, int nTimeoutSec)
{
    RUNRESULT result;
    // Its destructor deletes the capture files, so they must be read before the function returns.
    TempDir capture;
    const std::string outPath = capture.file("stdout"), errPath = capture.file("stderr");

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // The actions run in the child before the program is executed, so a relative argv[0] is looked
    // up from cwd.
    posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());

    std::vector<char*> args;
    for (const std::string& arg : argv)
        args.push_back(const_cast<char*>(arg.c_str()));
    // posix_spawn needs a null-terminated array; its pointers borrow the strings of argv, which
    // outlive the call.
    args.push_back(nullptr);

    pid_t pid = 0;
    int rc = posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        // nExit keeps its -1, so a failed start looks like an abnormal end with a reason in
        // strErr.
        result.strErr = "posix_spawn failed: " + std::string(std::strerror(rc));
        return result;
    }

    int status = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(nTimeoutSec);
    for (;;) {
        // WNOHANG returns 0 while the program still runs, which leads on to the deadline check.
        pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid)
            break;
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            // Reaps the killed process and sets status to a death by signal, so nExit stays -1
            // below.
            waitpid(pid, &status, 0);
            result.strErr = "timed out\n";
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (WIFEXITED(status))
        result.nExit = WEXITSTATUS(status);
    result.strOut = ReadCapture(outPath);
    // Appended, so the timeout note stays in front of what the program wrote.
    result.strErr += ReadCapture(errPath);
    return result;
}
