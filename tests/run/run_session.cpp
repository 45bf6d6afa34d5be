#include "run_session.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "child.h"

extern char** environ;

std::string StagedNimboRunPath()
{
    return NIMBO_TEST_SDK_DIR "/nimbo-run";
}

// Every copy of a program shares one running flag, so the tests run a copy
// of their own (with the staged kit beside it, through a link): tests in
// parallel, and a nimbo-run that the user runs meanwhile, never take each
// other's turn.
std::string NimboRunPath()
{
    // Made on the first call and kept until exit, so later calls return the same copy.
    static TempDir* pDir = nullptr;
    if (pDir == nullptr) {
        pDir = new TempDir;
        std::filesystem::copy_file(StagedNimboRunPath(), pDir->file("nimbo-run"));
        std::filesystem::create_directory_symlink(std::string(NIMBO_TEST_SDK_DIR) + "/MinGW", pDir->file("MinGW"));
        std::atexit([] { delete pDir; });
    }
    return pDir->file("nimbo-run");
}

CRunSession::CRunSession(const std::vector<std::string>& args, const std::string& cwd,
                         const std::string& program)
{
    int afdOut[2], afdErr[2];
    if (pipe2(afdOut, O_CLOEXEC) != 0 || pipe2(afdErr, O_CLOEXEC) != 0)
        return;
    std::vector<std::string> all = {program};
    all.insert(all.end(), args.begin(), args.end());
    // These pointers lead into the strings of all, which must not change or go away before the
    // spawn.
    std::vector<char*> argv;
    for (std::string& a : all)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, afdOut[1], 1);
    posix_spawn_file_actions_adddup2(&actions, afdErr[1], 2);
    posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    if (posix_spawn(&m_pid, program.c_str(), &actions, nullptr, argv.data(), environ) != 0)
        m_pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    // The parent's write ends must go: while one is open, read never reports the end and joining
    // the readers would hang. After a failed spawn this also ends both readers at once.
    close(afdOut[1]);
    close(afdErr[1]);
    m_outReader = std::thread(&CRunSession::Reader, this, afdOut[0], &m_strOut);
    m_errReader = std::thread(&CRunSession::Reader, this, afdErr[0], &m_strErr);
}

namespace {

// The processes whose parent is pid, from /proc.
std::vector<pid_t> ChildrenOf(pid_t pid)
{
    std::vector<pid_t> children;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::ifstream in(entry.path() / "stat");
        std::string stat;
        std::getline(in, stat);
        // pid (comm) state ppid ...: the name may hold blanks and parentheses.
        const size_t nEnd = stat.rfind(')');
        if (nEnd == std::string::npos)
            continue;
        std::istringstream rest(stat.substr(nEnd + 1));
        char state;
        pid_t ppid = 0;
        if (rest >> state >> ppid && ppid == pid)
            children.push_back(pid_t(std::stoi(name)));
    }
    return children;
}

}  // namespace

CRunSession::~CRunSession()
{
    if (m_pid > 0 && Wait(0) == -1) {
        // What it started first (a debugger's program would outlive it).
        for (pid_t child : ChildrenOf(m_pid))
            kill(child, SIGKILL);
        kill(m_pid, SIGKILL);
        Wait(30000);
    }
    if (m_outReader.joinable())
        m_outReader.join();
    if (m_errReader.joinable())
        m_errReader.join();
}

void CRunSession::Reader(int fd, std::string* pText)
{
    char buffer[4096];
    for (;;) {
        ssize_t n = read(fd, buffer, sizeof buffer);
        // A signal that interrupts the read is not the end of the text.
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        std::lock_guard<std::mutex> lock(m_mutex);
        pText->append(buffer, size_t(n));
        m_changed.notify_all();
    }
    close(fd);
}

// The predicate runs with m_mutex held, so it must not call Out or Err, which lock it again. The
// child's end does not cut the wait short.
bool CRunSession::WaitFor(const std::function<bool(const std::string&, const std::string&)>& pred,
                          int nMs)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_for(lock, std::chrono::milliseconds(nMs),
                              [&] { return pred(m_strOut, m_strErr); });
}

bool CRunSession::WaitForOut(const std::string& text, int nMs)
{
    return WaitFor([&](const std::string& out, const std::string&) { return out.find(text) != std::string::npos; },
                   nMs);
}

bool CRunSession::WaitForErr(const std::string& text, int nMs)
{
    return WaitFor([&](const std::string&, const std::string& err) { return err.find(text) != std::string::npos; },
                   nMs);
}

void CRunSession::Interrupt()
{
    if (m_pid > 0)
        kill(m_pid, SIGINT);
}

int CRunSession::Wait(int nMs)
{
    if (m_pid <= 0)
        return -1;
    if (m_nStatus != -1)
        return m_nStatus;
    // Checks before it sleeps, in steps of 10 ms: with nMs = 25 it looks at 0, 10, 20 and 30, then
    // gives up.
    for (int nWaited = 0;; nWaited += 10) {
        int status = 0;
        pid_t r = waitpid(m_pid, &status, WNOHANG);
        if (r == m_pid) {
            // Exit code 3 gives 3, death by SIGINT (2) gives 130. Kept because a child can be
            // reaped only once.
            m_nStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            // Everything it wrote is read once the pipes are closed.
            if (m_outReader.joinable())
                m_outReader.join();
            if (m_errReader.joinable())
                m_errReader.join();
            return m_nStatus;
        }
        if (nWaited >= nMs)
            return -1;
        usleep(10000);
    }
}

std::string CRunSession::Out()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_strOut;
}

std::string CRunSession::Err()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_strErr;
}

// Returns -1 if the child still runs after four minutes; the session's destructor then kills it.
int RunToEnd(const std::vector<std::string>& args, const std::string& cwd, std::string* pOut,
             std::string* pErr)
{
    CRunSession session(args, cwd);
    const int nStatus = session.Wait(240000);
    if (pOut)
        *pOut = session.Out();
    if (pErr)
        *pErr = session.Err();
    return nStatus;
}
