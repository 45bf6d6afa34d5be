#include "natives.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include <gtest/gtest.h>

std::string g_strScriptDir;
std::string g_strMinGWDir;
bool g_bSendNatives = true;
HANDLE g_hPause = NULL;
std::atomic<int> g_nPauses{0};
std::string g_strProfile;

namespace {
std::mutex g_mutex;
std::vector<std::string> g_notes;

void __stdcall Note(const char* text)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    g_notes.push_back(text);
}

int __stdcall Twice(int n)
{
    return 2 * n;
}

int* volatile g_pNowhere = nullptr;

// A fault meant to reach the processor, out of the undefined-behaviour
// sanitizer's sight.
__attribute__((no_sanitize("undefined"), noinline)) void WriteNowhere()
{
    *g_pNowhere = 1;
}

int __stdcall Host(int nWhat, int nArg)
{
    switch (nWhat) {
    case HOST_FAULT:
        WriteNowhere();
        return 0;
    case HOST_PROFILE: {
        char szValue[16], szRead[16] = "";
        std::snprintf(szValue, sizeof szValue, "%d", nArg);
        WritePrivateProfileStringA("Nimbo", "Count", szValue, g_strProfile.c_str());
        GetPrivateProfileStringA("Nimbo", "Count", "", szRead, sizeof szRead, g_strProfile.c_str());
        return std::atoi(szRead);
    }
    case HOST_PRINT: {
        std::printf("host %d\n", nArg);
        std::vector<char> buffer(size_t(64 + nArg % 4096));
        return int(buffer.size());
    }
    case HOST_PAUSE:
        ++g_nPauses;
        return int(WaitForSingleObject(g_hPause, DWORD(nArg)));
    default:
        return -1;
    }
}
}  // namespace

void Nimbo_Init(char* nimbodir, char* mingwdir)
{
    std::strcpy(nimbodir, g_strScriptDir.c_str());
    std::strcpy(mingwdir, g_strMinGWDir.c_str());
}

void Nimbo_RegisterNatives(CNimbo& nimbo)
{
    NATIVES natives;
    natives.fnNote = Note;
    natives.fnTwice = Twice;
    natives.fnHost = Host;
    if (g_bSendNatives)
        nimbo.nmbSendMessage(NM_REGISTER_NATIVES, (WPARAM)&natives);
}

std::vector<std::string> TakeNotes()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    std::vector<std::string> notes;
    notes.swap(g_notes);
    return notes;
}

bool WaitForNote(const std::string& text, DWORD dwTimeout)
{
    const DWORD dwStart = GetTickCount();
    do {
        {
            std::lock_guard<std::mutex> lock(g_mutex);
            for (const std::string& s : g_notes)
                if (s == text)
                    return true;
        }
        Sleep(5);
    } while (GetTickCount() - dwStart < dwTimeout);
    return false;
}

std::string KitDir()
{
    return NIMBO_TEST_KIT_DIR;
}

std::string ScriptFilesDir()
{
    return NIMBO_TEST_SCRIPT_FILES_DIR;
}

ScriptDir::ScriptDir()
{
    for (const char* name : {"nimbo.h", "nimbo.def"})
        std::filesystem::copy_file(std::filesystem::path(ScriptFilesDir()) / name, m_dir.path() / name);
    g_strScriptDir = m_dir.str();
    g_strMinGWDir = KitDir();
    g_bSendNatives = true;
    TakeNotes();
}

void ScriptDir::Write(const std::string& name, const std::string& text) const
{
    std::ofstream(file(name), std::ios::binary | std::ios::trunc) << text;
}

std::string ScriptDir::Read(const std::string& name) const
{
    std::ifstream in(file(name), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

bool ScriptDir::Exists(const std::string& name) const
{
    return std::filesystem::exists(m_dir.path() / name);
}

std::vector<std::string> ScriptDir::Files() const
{
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(m_dir.path()))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

KitCopy::KitCopy()
{
    namespace fs = std::filesystem;
    const fs::path staged = fs::path(KitDir()).parent_path();  // <sdk>/MinGW
    for (const char* sub : {"bin", "include", "lib"}) {
        fs::create_directories(m_dir.path() / sub);
        for (const auto& entry : fs::directory_iterator(staged / sub))
            if (entry.is_regular_file())
                fs::copy_file(entry.path(), m_dir.path() / sub / entry.path().filename());
    }
}

bool IsMapped(const std::string& path)
{
    std::ifstream maps("/proc/self/maps");
    std::string line;
    // A module whose file was deleted shows as "<path> (deleted)".
    while (std::getline(maps, line))
        if (line.find(" " + path) != std::string::npos)
            return true;
    return false;
}

bool BuildScript(CNimbo& nimbo, const ScriptDir& dir, const std::string& name,
                 const std::string& text)
{
    dir.Write(name + ".cpp", text);
    return nimbo.Compile(name.c_str());
}

DWORD WaitForWorker(CNimbo& nimbo, DWORD dwTimeout)
{
    if (nimbo.m_hThread == nullptr || WaitForSingleObject(nimbo.m_hThread, dwTimeout) != WAIT_OBJECT_0)
        return STILL_ACTIVE;
    DWORD dwExitCode = STILL_ACTIVE;
    GetExitCodeThread(nimbo.m_hThread, &dwExitCode);
    return dwExitCode;
}

PROCESS_INFORMATION StartChild(const std::string& cmdline)
{
    std::vector<char> buffer(cmdline.begin(), cmdline.end());
    buffer.push_back('\0');
    STARTUPINFOA si = {};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi = {};
    if (!CreateProcessA(nullptr, buffer.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi))
        return PROCESS_INFORMATION{};
    CloseHandle(pi.hThread);
    pi.hThread = nullptr;
    return pi;
}

DWORD WaitForChild(PROCESS_INFORMATION& pi, DWORD dwTimeout)
{
    if (pi.hProcess == nullptr)
        return STILL_ACTIVE;
    DWORD dwExitCode = STILL_ACTIVE;
    if (WaitForSingleObject(pi.hProcess, dwTimeout) == WAIT_OBJECT_0)
        GetExitCodeProcess(pi.hProcess, &dwExitCode);
    else
        TerminateProcess(pi.hProcess, 1), WaitForSingleObject(pi.hProcess, 5000);
    CloseHandle(pi.hProcess);
    pi.hProcess = nullptr;
    return dwExitCode;
}

DWORD RunChild(const std::string& cmdline, DWORD dwTimeout)
{
    PROCESS_INFORMATION pi = StartChild(cmdline);
    return WaitForChild(pi, dwTimeout);
}

std::string LinkSelf(const TempDir& dir)
{
    const std::filesystem::path exe = std::filesystem::canonical(dir.path()) / "host";
    std::error_code ec;
    std::filesystem::create_hard_link(SelfPath(), exe, ec);
    if (ec)
        std::filesystem::copy_file(SelfPath(), exe);
    return exe.string();
}
