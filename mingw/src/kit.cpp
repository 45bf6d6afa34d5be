// What the kit's drivers share: finding the kit, running a program.
#include "kit.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

std::string KitBinDir()
{
    char szPath[PATH_MAX];
    if (realpath("/proc/self/exe", szPath) == nullptr)
        return ".";
    std::string path = szPath;
    size_t slash = path.rfind('/');
    return slash == 0 ? std::string("/") : path.substr(0, slash);
}

int RunProgram(const std::vector<std::string>& args)
{
    std::vector<char*> argv;
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    pid_t pid;
    int rc = args[0].find('/') == std::string::npos
                 ? posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ)
                 : posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ);
    if (rc != 0) {
        Complain(program_invocation_short_name, "cannot run " + args[0] + ": " + std::strerror(rc));
        return 127;
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return 127;
    }
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    return 128 + WTERMSIG(status);
}

void Complain(const char* pszTool, const std::string& text)
{
    std::fprintf(stderr, "%s: %s\n", pszTool, text.c_str());
}
