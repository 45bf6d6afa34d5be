// What the kit's drivers share, on Windows (kit.h): finding the kit, a run
// that leaves nothing behind, running a program.
//
// The programs a driver runs belong to a job object of the run that ends
// them when its last handle closes: the driver's end, however it comes (a
// host that ends the tool with TerminateProcess, as a time-out does, or a
// host that dies and takes its tools' handles with it), ends the compiler
// too. A console's Ctrl-C, Ctrl-Break or close ends the programs of the
// run, removes its files and ends the driver, as a signal does on POSIX.
//
// Work directories are named "nimbo-kit-<pid>-<start>-<n>", <start> being
// when the process <pid> started (its creation time): a directory whose
// process no longer runs (or whose pid now belongs to a process started at
// another time) was left by a run ended outright, and the next run removes
// it. Paths are written with '/', which Windows and the tool chain accept.
#include "kit.h"

#include <windows.h>
#include <aclapi.h>
#include <shlobj.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>

namespace fs = std::filesystem;

const char KIT_PROGRAM_SUFFIX[] = ".exe";

namespace {

const char g_szWorkPrefix[] = "nimbo-kit-";

const char* g_pszTool = "kit";
std::string g_strWorkDir;
std::mutex g_endMutex;  // the run's end, once; guards the files to remove
std::vector<std::string> g_removeAtEnd;
HANDLE g_hJob = NULL;  // the run's programs; ends them when the driver ends
std::atomic<HANDLE> g_hChild{NULL};

std::string Slashed(std::string path)
{
    for (char& c : path)
        if (c == '\\')
            c = '/';
    return path;
}

std::string SystemText(DWORD dwError)
{
    char sz[512];
    DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, NULL, dwError, 0, sz,
                             sizeof sz, NULL);
    while (n > 0 && (sz[n - 1] == '\n' || sz[n - 1] == '\r' || sz[n - 1] == ' ' || sz[n - 1] == '.'))
        n--;
    std::string text(sz, n);
    return text.empty() ? "error " + std::to_string(dwError) : text;
}

// When the process started (its creation time); 0 when it does not run.
unsigned long long StartTime(DWORD dwPid)
{
    HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, dwPid);
    if (h == NULL)
        return 0;
    FILETIME created, exited, kernel, user;
    unsigned long long start = 0;
    if (WaitForSingleObject(h, 0) == WAIT_TIMEOUT && GetProcessTimes(h, &created, &exited, &kernel, &user))
        start = (static_cast<unsigned long long>(created.dwHighDateTime) << 32) | created.dwLowDateTime;
    CloseHandle(h);
    return start;
}

std::string TempRoot()
{
    char sz[MAX_PATH + 1];
    DWORD n = GetTempPathA(sizeof sz, sz);
    std::string root = n > 0 && n < sizeof sz ? Slashed(std::string(sz, n)) : std::string(".");
    while (root.size() > 3 && root.back() == '/')
        root.pop_back();
    return root;
}

void SweepStaleWorkDirs(const std::string& root)
{
    std::error_code ec;
    std::vector<fs::path> stale;
    for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        unsigned long pid = 0;
        unsigned long long start = 0;
        int nUsed = 0;
        if (name.compare(0, sizeof g_szWorkPrefix - 1, g_szWorkPrefix) != 0 ||
            std::sscanf(name.c_str() + sizeof g_szWorkPrefix - 1, "%lu-%llu-%n", &pid, &start, &nUsed) != 2 ||
            nUsed == 0 || pid == 0 || !it->is_directory(ec) || it->is_symlink(ec))
            continue;
        if (StartTime(DWORD(pid)) != start)
            stale.push_back(it->path());
    }
    for (const fs::path& dir : stale)
        fs::remove_all(dir, ec);
}

void RemoveWhatTheRunLeaves()
{
    for (const std::string& path : g_removeAtEnd)
        DeleteFileA(path.c_str());
    if (!g_strWorkDir.empty()) {
        std::error_code ec;
        fs::remove_all(g_strWorkDir, ec);
    }
}

// The console's Ctrl-C, Ctrl-Break or close: the run's programs end, its
// files go, the driver ends (on the handler's own thread).
BOOL WINAPI OnConsoleEnd(DWORD dwType)
{
    g_endMutex.lock();
    if (g_hJob != NULL)
        TerminateJobObject(g_hJob, 128 + 2);
    if (HANDLE hChild = g_hChild)
        WaitForSingleObject(hChild, 2000);
    RemoveWhatTheRunLeaves();
    ExitProcess(dwType == CTRL_C_EVENT ? 128 + 2 : 128 + 15);
}

// Windows' rules for one argument of a command line, as the C run time
// reads them back.
void AppendQuoted(std::string& line, const std::string& arg)
{
    if (!line.empty())
        line += ' ';
    if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string::npos) {
        line += arg;
        return;
    }
    line += '"';
    for (size_t i = 0;; i++) {
        size_t nSlashes = 0;
        while (i < arg.size() && arg[i] == '\\')
            i++, nSlashes++;
        if (i == arg.size()) {
            line.append(nSlashes * 2, '\\');
            break;
        }
        if (arg[i] == '"')
            line.append(nSlashes * 2 + 1, '\\');
        else
            line.append(nSlashes, '\\');
        line += arg[i];
    }
    line += '"';
}

}  // namespace

std::string KitBinDir()
{
    char sz[MAX_PATH + 1];
    DWORD n = GetModuleFileNameA(NULL, sz, sizeof sz);
    if (n == 0 || n >= sizeof sz)
        return ".";
    std::string path = Slashed(std::string(sz, n));
    return path.substr(0, path.rfind('/'));
}

std::string KitToolPath(const std::string& kitRoot, const std::string& built)
{
    const bool bAbsolute = (built.size() > 1 && built[1] == ':') || (!built.empty() && (built[0] == '/' || built[0] == '\\'));
    return bAbsolute ? built : kitRoot + "/" + built;
}

bool KitCanRun(const std::string& path)
{
    const DWORD dwAttr = GetFileAttributesA(path.c_str());
    return dwAttr != INVALID_FILE_ATTRIBUTES && (dwAttr & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

bool KitReplaceFile(const std::string& from, const std::string& to, std::string* pError)
{
    if (MoveFileExA(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING))
        return true;
    *pError = SystemText(GetLastError());
    return false;
}

namespace {

// Whether the file's owner is this process's user. A file whose owner cannot
// be read is not.
bool OwnedByUser(const std::string& path)
{
    PSID pOwner = NULL;
    PSECURITY_DESCRIPTOR pDescriptor = NULL;
    if (GetNamedSecurityInfoA(path.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &pOwner, NULL, NULL,
                              NULL, &pDescriptor) != ERROR_SUCCESS)
        return false;
    bool bOwned = false;
    HANDLE hToken = NULL;
    if (OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &hToken)) {
        char buffer[256];
        DWORD dwSize = 0;
        if (GetTokenInformation(hToken, TokenUser, buffer, sizeof buffer, &dwSize))
            bOwned = EqualSid(pOwner, reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid) != FALSE;
        CloseHandle(hToken);
    }
    LocalFree(pDescriptor);
    return bOwned;
}

// A file or directory itself, not a link or junction to one.
bool IsPlain(DWORD dwAttr, bool bDirectory)
{
    return dwAttr != INVALID_FILE_ATTRIBUTES && (dwAttr & FILE_ATTRIBUTE_REPARSE_POINT) == 0 &&
           ((dwAttr & FILE_ATTRIBUTE_DIRECTORY) != 0) == bDirectory;
}

}  // namespace

// Windows gives a new directory the rights of its parent; one of the
// user's own, below the user's profile, is the user's alone.
bool KitPrivateDir(const std::string& dir)
{
    CreateDirectoryA(dir.c_str(), NULL);
    return IsPlain(GetFileAttributesA(dir.c_str()), true) && OwnedByUser(dir);
}

bool KitOwnedFile(const std::string& path)
{
    return IsPlain(GetFileAttributesA(path.c_str()), false) && OwnedByUser(path);
}

std::string KitUserCacheBase()
{
    char sz[MAX_PATH];
    if (SHGetFolderPathA(NULL, CSIDL_LOCAL_APPDATA | CSIDL_FLAG_CREATE, NULL, SHGFP_TYPE_CURRENT, sz) != S_OK)
        return "";
    return Slashed(sz);
}

std::string KitFileStamp(const std::string& path)
{
    HANDLE h = CreateFileA(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, NULL,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, NULL);
    if (h == INVALID_HANDLE_VALUE)
        return "";
    BY_HANDLE_FILE_INFORMATION info;
    std::string stamp;
    if (GetFileInformationByHandle(h, &info)) {
        char sz[128];
        std::snprintf(sz, sizeof sz, "%lx:%lx%08lx:%lx%08lx:%lx%08lx", info.dwVolumeSerialNumber,
                      info.nFileIndexHigh, info.nFileIndexLow, info.nFileSizeHigh, info.nFileSizeLow,
                      info.ftLastWriteTime.dwHighDateTime, info.ftLastWriteTime.dwLowDateTime);
        stamp = sz;
    }
    CloseHandle(h);
    return stamp;
}

// An open that shares nothing is the lock: a second one fails at once.
intptr_t KitTryLock(const std::string& path)
{
    HANDLE h = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, NULL, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, NULL);
    return h == INVALID_HANDLE_VALUE ? -1 : reinterpret_cast<intptr_t>(h);
}

void KitUnlock(intptr_t lock)
{
    CloseHandle(reinterpret_cast<HANDLE>(lock));
}

bool StartKitRun(const char* pszTool)
{
    g_pszTool = pszTool;
    // No error box of the system's for a program that cannot load.
    SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
    g_hJob = CreateJobObjectA(NULL, NULL);
    if (g_hJob != NULL) {
        JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits = {};
        limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
        SetInformationJobObject(g_hJob, JobObjectExtendedLimitInformation, &limits, sizeof limits);
    }
    SetConsoleCtrlHandler(OnConsoleEnd, TRUE);

    const std::string root = TempRoot();
    SweepStaleWorkDirs(root);
    const DWORD dwPid = GetCurrentProcessId();
    const std::string stem =
        root + "/" + g_szWorkPrefix + std::to_string(dwPid) + "-" + std::to_string(StartTime(dwPid)) + "-";
    std::lock_guard<std::mutex> lock(g_endMutex);
    DWORD dwError = ERROR_ALREADY_EXISTS;
    for (unsigned n = GetTickCount() % 100000; dwError == ERROR_ALREADY_EXISTS && n < 0xffffffffu; n += 7919) {
        const std::string dir = stem + std::to_string(n);
        if (CreateDirectoryA(dir.c_str(), NULL)) {
            g_strWorkDir = dir;
            break;
        }
        dwError = GetLastError();
    }
    if (g_strWorkDir.empty()) {
        Complain(pszTool, "cannot make a work directory in " + root + ": " + SystemText(dwError));
        return false;
    }
    // gcc takes the first of TMPDIR, TMP and TEMP.
    for (const char* pszName : {"TMPDIR", "TMP", "TEMP"})
        SetEnvironmentVariableA(pszName, g_strWorkDir.c_str());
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
    ExitProcess(UINT(nExitCode));
}

int RunProgram(const std::vector<std::string>& args, bool bQuiet)
{
    std::string line;
    for (const std::string& a : args)
        AppendQuoted(line, a);
    std::vector<char> cmd(line.begin(), line.end());
    cmd.push_back('\0');

    STARTUPINFOA si = {};
    si.cb = sizeof si;
    HANDLE hNul = INVALID_HANDLE_VALUE;
    if (bQuiet) {
        SECURITY_ATTRIBUTES sa = {sizeof sa, NULL, TRUE};
        hNul = CreateFileA("NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                           OPEN_EXISTING, 0, NULL);
        si.dwFlags = STARTF_USESTDHANDLES;
        si.hStdInput = si.hStdOutput = si.hStdError = hNul;
    }
    PROCESS_INFORMATION pi = {};
    // A name without a directory is looked up as CreateProcess does (the
    // driver's directory, then PATH).
    const BOOL bStarted =
        CreateProcessA(NULL, cmd.data(), NULL, NULL, TRUE, CREATE_SUSPENDED, NULL, NULL, &si, &pi);
    const DWORD dwError = GetLastError();
    if (hNul != INVALID_HANDLE_VALUE)
        CloseHandle(hNul);
    if (!bStarted) {
        if (!bQuiet)
            Complain(g_pszTool, "cannot run " + args[0] + ": " + SystemText(dwError));
        return 127;
    }
    if (g_hJob != NULL)
        AssignProcessToJobObject(g_hJob, pi.hProcess);
    g_hChild = pi.hProcess;
    ResumeThread(pi.hThread);
    CloseHandle(pi.hThread);
    WaitForSingleObject(pi.hProcess, INFINITE);
    DWORD dwExit = 127;
    GetExitCodeProcess(pi.hProcess, &dwExit);
    g_hChild = NULL;
    CloseHandle(pi.hProcess);
    return int(dwExit);
}

void Complain(const char* pszTool, const std::string& text)
{
    std::fprintf(stderr, "%s: %s\n", pszTool, text.c_str());
}
