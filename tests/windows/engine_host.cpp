#include "engine_host.h"

#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

std::string g_strScriptDir;
std::string g_strMinGWDir;

namespace {
std::mutex g_notesMutex;
std::vector<std::string> g_notes;

void __stdcall Note(const char* text)
{
    std::lock_guard<std::mutex> lock(g_notesMutex);
    g_notes.push_back(text ? text : "");
}

int __stdcall Twice(int n)
{
    return 2 * n;
}

int __stdcall Host(int nWhat, int nArg)
{
    return nWhat + nArg;
}
}  // namespace

void Nimbo_Init(char* nimbodir, char* mingwdir)
{
    std::strcpy(nimbodir, g_strScriptDir.c_str());
    std::strcpy(mingwdir, g_strMinGWDir.c_str());
}

// The table is a local, so its address is good only until the message returns.
void Nimbo_RegisterNatives(CNimbo& nimbo)
{
    NATIVES natives;
    natives.fnNote = Note;
    natives.fnTwice = Twice;
    natives.fnHost = Host;
    nimbo.nmbSendMessage(NM_REGISTER_NATIVES, reinterpret_cast<WPARAM>(&natives));
}

std::vector<std::string> TakeNotes()
{
    std::lock_guard<std::mutex> lock(g_notesMutex);
    std::vector<std::string> notes;
    notes.swap(g_notes);
    return notes;
}

// A found note stays in the list, so an old one matches too; call TakeNotes first to wait for a
// new one. The list is read before the clock, so a zero time-out still looks once.
bool WaitForNote(const std::string& strText, DWORD dwTimeout)
{
    const DWORD dwStart = GetTickCount();
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(g_notesMutex);
            for (const std::string& note : g_notes) {
                if (note == strText)
                    return true;
            }
        }
        // Unsigned subtraction survives the wrap of the tick count: from 0xFFFFFFF0 to 0x10 gives
        // 32 ms.
        if (GetTickCount() - dwStart > dwTimeout)
            return false;
        Sleep(5);
    }
}

ScriptDir::ScriptDir()
{
    for (const char* pszFile : {"nimbo.h", "nimbo.def"})
        std::filesystem::copy_file(std::filesystem::path(HostPath(NIMBO_TEST_SCRIPT_FILES_DIR)) / pszFile, m_dir.path() / pszFile);
    g_strScriptDir = m_dir.str();
    g_strMinGWDir = StandInDir();
}

void ScriptDir::AddModule(const std::string& strModule, const std::string& strName) const
{
    std::filesystem::copy_file(std::filesystem::path(ModulesDir()) / (strModule + ".nmb"),
                               m_dir.path() / (strName + ".nmb"), std::filesystem::copy_options::overwrite_existing);
}

void ScriptDir::Write(const std::string& name, const std::string& text) const
{
    // Binary mode keeps "\r\n" as given; the temporary stream closes the file at the end of this
    // statement.
    std::ofstream(file(name), std::ios::binary) << text;
}

std::string ScriptDir::Read(const std::string& name) const
{
    std::ifstream in(file(name), std::ios::binary);
    std::stringstream ss;
    // An empty or missing file gives an empty string.
    ss << in.rdbuf();
    return ss.str();
}

bool ScriptDir::Exists(const std::string& name) const
{
    return std::filesystem::exists(file(name));
}

std::string ModulesDir()
{
    return HostPath(NIMBO_TEST_SCRIPT_MODULE_DIR);
}

std::string StandInDir()
{
    return HostPath(NIMBO_TEST_STANDIN_DIR);
}

// STILL_ACTIVE also stands for no thread and for a failed query.
DWORD WaitForWorker(CNimbo& nimbo, DWORD dwTimeout)
{
    if (nimbo.m_hThread == nullptr || WaitForSingleObject(nimbo.m_hThread, dwTimeout) != WAIT_OBJECT_0)
        return STILL_ACTIVE;
    DWORD dwCode = STILL_ACTIVE;
    GetExitCodeThread(nimbo.m_hThread, &dwCode);
    return dwCode;
}


std::string ScriptDir::MakeKit() const
{
    namespace fs = std::filesystem;
    const fs::path kit = m_dir.path() / "kit";
    fs::create_directories(kit);
    for (const char* pszTool : {"g++.exe", "dllwrap.exe"})
        fs::copy_file(fs::path(StandInDir()) / "standin.exe", kit / pszTool);
    fs::copy_file(fs::path(ModulesDir()) / "counter.nmb", kit / "module.nmb");
    // Replaces the path set by the constructor, so call this before the engine reads its
    // directories.
    g_strMinGWDir = kit.string();
    return g_strMinGWDir;
}
