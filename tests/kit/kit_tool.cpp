/*
 * Runs the kit's compiler and linker as child processes and hands back their exit codes and
 * captured output, with small helpers for the files around them. BuildScript puts the sources into
 * a directory through WriteText and ReadText, then goes through RunTool once per step. Nothing is
 * kept between calls, so all state lives in the returned results and on disk.
 */
#include "kit_tool.h"

#include <fstream>
#include <sstream>
#include <thread>

#include "windows.h"

namespace {

// Appends by count, since the bytes carry no terminator. The loop ends when ReadFile fails, which
// happens once the last write end is closed.
void Drain(HANDLE hRead, std::string* pText)
{
    char buf[4096];
    DWORD n = 0;
    while (ReadFile(hRead, buf, sizeof buf, &n, nullptr) && n > 0)
        pText->append(buf, n);
}

}  // namespace

ToolResult RunTool(const std::string& cmdline)
{
    ToolResult r;
    SECURITY_ATTRIBUTES sa = {sizeof sa, nullptr, TRUE};
    HANDLE hOutR, hOutW, hErrR, hErrW;
    if (!CreatePipe(&hOutR, &hOutW, &sa, 0) || !CreatePipe(&hErrR, &hErrW, &sa, 0))
        return r;
    STARTUPINFOA si = {};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdOutput = hOutW;
    si.hStdError = hErrW;
    PROCESS_INFORMATION pi = {};
    std::string line = cmdline;
    BOOL bStarted = CreateProcessA(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi);
    // The child holds its own copies. Were these left open, the readers would never see the end of
    // the pipes and the joins below would hang.
    CloseHandle(hOutW);
    CloseHandle(hErrW);
    // One thread per pipe, started before the wait: a child that fills either pipe would otherwise
    // block and run into the timeout.
    std::thread outReader(Drain, hOutR, &r.out);
    std::thread errReader(Drain, hErrR, &r.err);
    if (bStarted) {
        if (WaitForSingleObject(pi.hProcess, 120000) != WAIT_OBJECT_0)
            TerminateProcess(pi.hProcess, 9999);
        DWORD dw = 0;
        GetExitCodeProcess(pi.hProcess, &dw);
        r.nExit = int(dw);
        CloseHandle(pi.hProcess);
        CloseHandle(pi.hThread);
    }
    outReader.join();
    errReader.join();
    CloseHandle(hOutR);
    CloseHandle(hErrR);
    return r;
}

std::string KitBin()
{
    return std::string(NIMBO_KIT_DIR) + "/bin";
}

BuildResult BuildScript(const std::string& dir, const std::string& name, const std::string& source,
                        const std::string& kitBin)
{
    for (const char* psz : {"/nimbo.h", "/nimbo.def"})
        WriteText(dir + psz, ReadText(NIMBO_KIT_SCRIPT_FILES + std::string(psz)));
    WriteText(dir + "/" + name + ".cpp", source);
    const std::string base = dir + "/" + name;
    BuildResult b;
    b.compile = RunTool("\"" + kitBin + "/g++\" -c -DBUILD_DLL -o \"" + base + ".o\" \"" + base + ".cpp\"");
    // Any text on standard error, even a warning, skips the link; b.link then keeps its nExit of
    // -1 and Clean() is false.
    if (b.compile.nExit == 0 && b.compile.err.empty())
        b.link = RunTool("\"" + kitBin + "/dllwrap\" --output-lib=\"" + base + ".a\" --dllname=\"" + base +
                         ".nmb\" --driver-name=g++ --def=\"" + dir + "/nimbo.def\" \"" + base + ".o\"");
    return b;
}

void WriteText(const std::string& path, const std::string& text)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// A file that cannot be opened reads as an empty string.
std::string ReadText(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::string Literal(const std::string& text)
{
    std::string s = "\"";
    for (char c : text) {
        // For example, a"b\c becomes "a\"b\\c" with its outer quotes.
        if (c == '\\' || c == '"')
            s += '\\';
        s += c;
    }
    return s + "\"";
}

bool IsMapped(const std::string& path)
{
    std::ifstream maps("/proc/self/maps");
    std::string line;
    // The path ends its line in the maps file, so only the tail is compared; the size test keeps
    // the subtraction from wrapping on shorter lines.
    while (std::getline(maps, line))
        if (line.size() >= path.size() && line.compare(line.size() - path.size(), path.size(), path) == 0)
            return true;
    return false;
}
