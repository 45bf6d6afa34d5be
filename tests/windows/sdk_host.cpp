// A host of its own, built against the staged Windows SDK alone (its
// NimboLib.lib and two headers) the way a MinGW host's project builds:
// loads the script named in argv[2] from the script directory argv[1],
// runs it until its first note, stops it and unloads it. Prints each step;
// exit code 0 when all went as it should.
#include <Nimbo.h>

#include <cstdio>
#include <cstring>

typedef void(__stdcall* lpfnNote)(const char* text);
typedef int(__stdcall* lpfnTwice)(int n);
typedef int(__stdcall* lpfnHost)(int nWhat, int nArg);

typedef struct
{
    lpfnNote fnNote;
    lpfnTwice fnTwice;
    lpfnHost fnHost;
} NATIVES;

static const char* g_pszScriptDir = "";
static volatile LONG g_nNotes = 0;

static void __stdcall Note(const char* text)
{
    std::printf("note: %s\n", text);
    std::fflush(stdout);
    InterlockedIncrement(&g_nNotes);
}

static int __stdcall Twice(int n)
{
    return 2 * n;
}

static int __stdcall Host(int nWhat, int nArg)
{
    return nWhat + nArg;
}

void Nimbo_Init(char* nimbodir, char* mingwdir)
{
    std::strcpy(nimbodir, g_pszScriptDir);
    std::strcpy(mingwdir, "MinGW\\bin");
}

void Nimbo_RegisterNatives(CNimbo& nimbo)
{
    NATIVES natives = {Note, Twice, Host};
    nimbo.nmbSendMessage(NM_REGISTER_NATIVES, reinterpret_cast<WPARAM>(&natives));
}

int main(int argc, char** argv)
{
    if (argc != 3)
        return 2;
    g_pszScriptDir = argv[1];
    CNimbo nimbo;
    if (!nimbo.Load(argv[2])) {
        std::printf("load failed\n");
        return 3;
    }
    std::printf("loaded\n");
    if (!nimbo.Run(0, 0, THREAD_PRIORITY_NORMAL)) {
        std::printf("run failed\n");
        return 4;
    }
    const DWORD dwStart = GetTickCount();
    while (g_nNotes == 0 && GetTickCount() - dwStart < 10000)
        Sleep(5);
    if (!nimbo.Stop(5000, false)) {
        std::printf("stop failed\n");
        return 5;
    }
    std::printf("stopped\n");
    nimbo.Unload();
    std::printf("unloaded\n");
    return g_nNotes >= 2 ? 0 : 6;  // "running", then "stopped"
}
