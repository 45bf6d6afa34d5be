#include "child.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <thread>

#ifdef _WIN32
#include <windows.h>
#endif

namespace {
std::map<std::string, CHILDPROC>& Registry()
{
    // Built at first use, so registrars in other source files can use it during static
    // initialisation, whatever their order.
    static std::map<std::string, CHILDPROC> registry;
    return registry;
}
}  // namespace

ChildRegistrar::ChildRegistrar(const char* name, CHILDPROC proc)
{
    // A second registration under the same name replaces the first.
    Registry()[name] = proc;
}

int RunChildIfAsked(int argc, char** argv, bool* pbWasChild)
{
    *pbWasChild = false;
    // Started under the name of a child (a link to the binary named after
    // it, standing in for a program): that child, with every argument.
    if (argc >= 1) {
        std::string name = std::filesystem::path(argv[0]).stem().string();
        auto it = Registry().find("as_" + name);
        if (it != Registry().end()) {
            *pbWasChild = true;
            return it->second(argc, argv);
        }
    }
    if (argc < 3 || std::strcmp(argv[1], "--nimbo-child") != 0)
        return -1;
    *pbWasChild = true;
    auto it = Registry().find(argv[2]);
    if (it == Registry().end()) {
        std::fprintf(stderr, "no child named '%s'\n", argv[2]);
        return 125;
    }
    return it->second(argc - 2, argv + 2);
}

std::string SelfPath()
{
#ifdef _WIN32
    char szPath[MAX_PATH];
    DWORD dwLen = GetModuleFileNameA(nullptr, szPath, MAX_PATH);
    return std::string(szPath, dwLen < MAX_PATH ? dwLen : 0);
#else
    return std::filesystem::read_symlink("/proc/self/exe").string();
#endif
}

std::string QuoteArgument(const std::string& arg)
{
    // An empty argument must be quoted too, or it would vanish from the command line.
    if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string::npos)
        return arg;
    std::string out = "\"";
    size_t backslashes = 0;
    for (char c : arg) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        // Backslashes count as escapes only before a quote: one backslash and a quote become three
        // backslashes and the quote.
        if (c == '"')
            out.append(backslashes * 2 + 1, '\\');
        else
            out.append(backslashes, '\\');
        backslashes = 0;
        out += c;
    }
    // The closing quote follows, so a trailing run is doubled.
    out.append(backslashes * 2, '\\');
    out += '"';
    return out;
}

std::string ChildCommandLine(const char* name, std::initializer_list<std::string> args)
{
    std::string cmd = QuoteArgument(SelfPath()) + " --nimbo-child " + name;
    for (const std::string& a : args)
        cmd += " " + QuoteArgument(a);
    return cmd;
}

TempDir::TempDir()
{
    std::random_device rd;
    std::filesystem::path base = std::filesystem::temp_directory_path();
    for (;;) {
        char name[32];
        std::snprintf(name, sizeof name, "nimbo-test-%08x", static_cast<unsigned>(rd()));
        std::error_code ec;
        if (std::filesystem::create_directory(base / name, ec)) {
            m_path = base / name;
            return;
        }
        // No error means the name already existed, so another is tried.
        if (ec)
            std::abort();
    }
}

TempDir::~TempDir()
{
    std::error_code ec;
    std::filesystem::remove_all(m_path, ec);
}

bool ProcessRuns(int pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string s;
    if (!std::getline(stat, s))
        return false;
    // The program name in parentheses may itself hold ')' or spaces; the state letter stands two
    // places after the last ')'.
    size_t n = s.rfind(')');
    return n != std::string::npos && n + 2 < s.size() && s[n + 2] != 'Z' && s[n + 2] != 'X';
}

std::vector<int> ProcessesMentioning(const std::string& strText)
{
    std::vector<int> pids;
    DIR* d = opendir("/proc");
    if (!d)
        return pids;
    while (dirent* e = readdir(d)) {
        const int pid = std::atoi(e->d_name);
        if (pid <= 0)
            continue;
        // Arguments here are separated by NUL bytes, so text spanning two of them with a space
        // does not match.
        std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        if (ss.str().find(strText) != std::string::npos && ProcessRuns(pid))
            pids.push_back(pid);
    }
    closedir(d);
    return pids;
}

bool NoProcessMentions(const std::string& strText, unsigned nTimeoutMs)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(nTimeoutMs);
    while (!ProcessesMentioning(strText).empty()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}
