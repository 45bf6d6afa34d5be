// What the kit's drivers share: finding the kit, a run that leaves nothing
// behind, running a program.
//
// A run and its signals. The signals that end a process but can be caught
// are blocked in every thread of the driver and taken by a thread of their
// own, which ends the run from there, whatever the driver's main thread is
// doing (waiting for a program, or stuck in its own work on a file that
// never gives its bytes). The programs the driver runs start with no signal
// blocked and every signal at its default.
//
// Work directories are named "nimbo-kit-<pid>-<start>-XXXXXX", <start> being
// when the process <pid> started (in clock ticks since boot): a directory
// whose process no longer runs (or whose pid now belongs to a process
// started at another time) was left by a run killed outright, and the next
// run removes it.
#include "kit.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace fs = std::filesystem;

namespace {

const int g_anEndingSignals[] = {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGPIPE};
const char g_szWorkPrefix[] = "nimbo-kit-";

const char* g_pszTool = "kit";
std::string g_strWorkDir;
// The run's end, once: whoever takes this lock first ends the process and
// never lets go. It also guards the list of files to remove.
std::mutex g_endMutex;
std::vector<std::string> g_removeAtEnd;
std::atomic<pid_t> g_child{0};  // the program the driver waits for, or 0

sigset_t EndingSignals()
{
    sigset_t set;
    sigemptyset(&set);
    for (int sig : g_anEndingSignals)
        sigaddset(&set, sig);
    return set;
}

// When the process started, in clock ticks since boot; 0 when it does not
// exist.
unsigned long long StartTime(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    if (!std::getline(in, stat))
        return 0;
    const size_t close = stat.rfind(')');
    if (close == std::string::npos)
        return 0;
    // After the name: the state is field 3, the start time field 22.
    std::istringstream fields(stat.substr(close + 1));
    std::string field;
    for (int i = 3; i <= 22; i++)
        if (!(fields >> field))
            return 0;
    return std::strtoull(field.c_str(), nullptr, 10);
}

std::string TempRoot()
{
    const char* pszTmp = std::getenv("TMPDIR");
    return pszTmp != nullptr && *pszTmp ? pszTmp : "/tmp";
}

// The work directories of this user's runs whose process is gone.
void SweepStaleWorkDirs(const std::string& root)
{
    DIR* d = opendir(root.c_str());
    if (d == nullptr)
        return;
    std::vector<std::string> stale;
    while (dirent* e = readdir(d)) {
        unsigned long pid = 0;
        unsigned long long start = 0;
        int nUsed = 0;
        if (std::strncmp(e->d_name, g_szWorkPrefix, sizeof g_szWorkPrefix - 1) != 0 ||
            std::sscanf(e->d_name + sizeof g_szWorkPrefix - 1, "%lu-%llu-%n", &pid, &start, &nUsed) != 2 ||
            nUsed == 0 || pid == 0 || pid > INT_MAX)
            continue;
        struct stat st;
        if (fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode) ||
            st.st_uid != getuid())
            continue;
        if (StartTime(pid_t(pid)) != start)
            stale.push_back(root + "/" + e->d_name);
    }
    closedir(d);
    std::error_code ec;
    for (const std::string& dir : stale)
        fs::remove_all(dir, ec);
}

// With g_endMutex held.
void RemoveWhatTheRunLeaves()
{
    for (const std::string& path : g_removeAtEnd)
        std::remove(path.c_str());
    if (!g_strWorkDir.empty()) {
        std::error_code ec;
        fs::remove_all(g_strWorkDir, ec);
    }
}

// A signal that ends a process came: the programs of the run end first
// (all of the driver's process group when it leads one, as when a host
// started it; else the program it waits for), then the run's files go,
// then the driver ends. Whatever of the group still runs then goes with it.
[[noreturn]] void EndBySignal(int sig)
{
    g_endMutex.lock();
    const bool bLeader = getpgrp() == getpid();
    const pid_t child = g_child;
    if (bLeader)
        kill(0, sig);  // blocked here: it reaches the others
    else if (child > 0)
        kill(child, sig);
    if (child > 0) {
        // Until the program has ended (the main thread may reap it first).
        for (int i = 0; i < 200 && kill(child, 0) == 0 && waitpid(child, nullptr, WNOHANG) == 0; i++)
            usleep(10000);
        kill(child, SIGKILL);
    }
    RemoveWhatTheRunLeaves();
    if (bLeader)
        kill(0, SIGKILL);
    signal(sig, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    raise(sig);
    _exit(128 + sig);
}

void TakeSignals()
{
    const sigset_t set = EndingSignals();
    int sig = 0;
    while (sigwait(&set, &sig) != 0) {
    }
    EndBySignal(sig);
}

}  // namespace

const char KIT_PROGRAM_SUFFIX[] = "";

std::string KitToolPath(const std::string& kitRoot, const std::string& built)
{
    return !built.empty() && built[0] == '/' ? built : kitRoot + "/" + built;
}

bool KitCanRun(const std::string& path)
{
    return access(path.c_str(), X_OK) == 0;
}

bool KitReplaceFile(const std::string& from, const std::string& to, std::string* pError)
{
    if (rename(from.c_str(), to.c_str()) == 0)
        return true;
    *pError = std::strerror(errno);
    return false;
}

bool KitPrivateDir(const std::string& dir)
{
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        return false;
    struct stat st;
    return lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid() &&
           (st.st_mode & 022) == 0;
}

bool KitOwnedFile(const std::string& path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid();
}

std::string KitUserCacheBase()
{
    std::string base;
    const char* pszXdg = std::getenv("XDG_CACHE_HOME");
    const char* pszHome = std::getenv("HOME");
    if (pszXdg != nullptr && pszXdg[0] == '/')
        base = pszXdg;
    else if (pszHome != nullptr && pszHome[0] == '/')
        base = std::string(pszHome) + "/.cache";
    else
        return "";
    mkdir(base.c_str(), 0700);
    return base;
}

std::string KitFileStamp(const std::string& path)
{
    struct stat st;
    if (stat(path.c_str(), &st) != 0)
        return "";
    return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + ":" + std::to_string(st.st_size) + ":" +
           std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
}

intptr_t KitTryLock(const std::string& path)
{
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return -1;
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

void KitUnlock(intptr_t lock)
{
    flock(int(lock), LOCK_UN);
    close(int(lock));
}

std::string KitBinDir()
{
    char szPath[PATH_MAX];
    if (realpath("/proc/self/exe", szPath) == nullptr)
        return ".";
    std::string path = szPath;
    size_t slash = path.rfind('/');
    return slash == 0 ? std::string("/") : path.substr(0, slash);
}

bool StartKitRun(const char* pszTool)
{
    g_pszTool = pszTool;
    const sigset_t set = EndingSignals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    try {
        std::thread(TakeSignals).detach();
    } catch (...) {
        Complain(pszTool, "cannot watch for signals");
        return false;
    }
    // The parent's end comes as SIGTERM; a parent gone before this line is
    // seen here.
    const pid_t parent = getppid();
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != parent)
        kill(getpid(), SIGTERM);

    const std::string root = TempRoot();
    SweepStaleWorkDirs(root);
    std::string pattern = root + "/" + g_szWorkPrefix + std::to_string(getpid()) + "-" +
                          std::to_string(StartTime(getpid())) + "-XXXXXX";
    std::vector<char> templ(pattern.begin(), pattern.end());
    templ.push_back('\0');
    std::lock_guard<std::mutex> lock(g_endMutex);
    if (mkdtemp(templ.data()) == nullptr) {
        Complain(pszTool, "cannot make a work directory in " + root + ": " + std::strerror(errno));
        return false;
    }
    g_strWorkDir = templ.data();
    setenv("TMPDIR", g_strWorkDir.c_str(), 1);
    return true;
}

const std::string& KitWorkDir()
{
    return g_strWorkDir;
}

void RemoveAtEnd(const std::string& path)
{
    std::lock_guard<std::mutex> lock(g_endMutex);
    g_removeAtEnd.push_back(path);
}

void EndKitRun(int nExitCode)
{
    g_endMutex.lock();
    RemoveWhatTheRunLeaves();
    std::fflush(stdout);
    std::fflush(stderr);
    _exit(nExitCode);
}

int RunProgram(const std::vector<std::string>& args, bool bQuiet)
{
    std::vector<char*> argv;
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    sigdelset(&all, SIGKILL);
    sigdelset(&all, SIGSTOP);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (bQuiet) {
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    }
    pid_t pid;
    int rc = args[0].find('/') == std::string::npos
                 ? posix_spawnp(&pid, argv[0], &actions, &attr, argv.data(), environ)
                 : posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) {
        if (!bQuiet)
            Complain(g_pszTool, "cannot run " + args[0] + ": " + std::strerror(rc));
        return 127;
    }
    g_child = pid;
    int status = 0;
    pid_t r;
    while ((r = waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
    }
    g_child = 0;
    if (r != pid)
        return 127;
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    return 128 + WTERMSIG(status);
}

void Complain(const char* pszTool, const std::string& text)
{
    std::fprintf(stderr, "%s: %s\n", pszTool, text.c_str());
}
