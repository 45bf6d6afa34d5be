// The SDK is enough for a host: a program of a few lines, outside the build
// tree, with its own Nimbo_Init and Nimbo_RegisterNatives, built with the
// system's g++ and pkg-config against <build>/sdk, compiles, loads and runs
// a script with the staged tool chain.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "natives.h"
#include "sdkhost.h"

namespace {

const char* kHostProgram = R"(#include "Nimbo.h"
#include <cstdio>
#include <cstring>

// Names of the engine's and the layer's own helpers are free for a host:
// the SDK's headers declare none of them.
struct CSharedFlag { int n; };
static int CallGuarded = 1, GuardedCall = 2, SetMessageBoxHook = 3;
struct NIMBO_RESOURCE { int n; };

// The natives, as the generated glue would declare them.
typedef void (__stdcall* lpfnNote)(const char* text);
typedef int (__stdcall* lpfnTwice)(int n);
typedef int (__stdcall* lpfnHost)(int nWhat, int nArg);
typedef struct { lpfnNote fnNote; lpfnTwice fnTwice; lpfnHost fnHost; } NATIVES;
void __stdcall Note(const char* text) { std::printf("%s\n", text); }
int __stdcall Twice(int n) { return 2 * n; }
int __stdcall Host(int, int) { return 0; }

void Nimbo_Init(char* nimbodir, char* mingwdir)
{
    std::strcpy(nimbodir, "scripts");  // beside the executable
    std::strcpy(mingwdir, MINGW_DIR);
}

void Nimbo_RegisterNatives(CNimbo& nimbo)
{
    NATIVES natives = {Note, Twice, Host};
    nimbo.nmbSendMessage(NM_REGISTER_NATIVES, (WPARAM)&natives);
}

int main()
{
    CNimbo nimbo;
    if (!nimbo.IsUpToDate("hello") && !nimbo.Compile("hello"))
        return 1;
    if (!nimbo.Load("hello") || !nimbo.Run(21, 0, THREAD_PRIORITY_NORMAL))
        return 2;
    return nimbo.Stop(10000, false) ? 0 : 3;
}
)";

const char* kHelloScript = R"(#include "nimbo.h"
DECLARE_NATIVE_FUNCTIONS
BEGIN_MESSAGE_MAP
ON_MESSAGE_INLINE(NM_RUN)
    char text[64];
    snprintf(text, sizeof text, "hello from the script: %d", Twice((int)wParam));
    Note(text);
END_MESSAGE_MAP
)";

// The SDK's layer headers are the ones a host uses, and the types that a
// host and its scripts share are one definition, in the SDK and the kit.
TEST(Sdk, HoldsWhatAHostUses)
{
    const std::filesystem::path sdk = NIMBO_TEST_SDK_DIR;
    std::vector<std::string> headers;
    for (const auto& e : std::filesystem::directory_iterator(sdk / "include"))
        headers.push_back(e.path().filename().string());
    std::sort(headers.begin(), headers.end());
    EXPECT_EQ(headers, (std::vector<std::string>{"io.h", "nimbo_abi.h", "shlwapi.h", "windows.h"}));
    auto read = [](const std::filesystem::path& p) {
        std::stringstream text;
        text << std::ifstream(p).rdbuf();
        return text.str();
    };
    const std::string abi = read(sdk / "include/nimbo_abi.h");
    EXPECT_NE(abi.find("typedef uintptr_t WPARAM;"), std::string::npos);
    EXPECT_EQ(read(sdk / "MinGW/include/nimbo_abi.h"), abi);
    EXPECT_NE(read(sdk / "MinGW/include/windows.h").find("#include \"nimbo_abi.h\""), std::string::npos);
    EXPECT_EQ(read(sdk / "MinGW/include/windows.h").find("typedef uintptr_t WPARAM;"), std::string::npos);
}

TEST(Sdk, HostOfAFewLines)
{
    TempDir dir;
    ASSERT_TRUE(BuildSdkHost(dir, "hello.cpp", kHelloScript, kHostProgram));

    for (int nRun = 0; nRun < 2; ++nRun) {  // compiles, then finds its module up to date
        const std::string run = "cd / && " + QuoteArgument(dir.file("host")) + " > " +
                                QuoteArgument(dir.file("run.txt")) + " 2>&1";
        EXPECT_EQ(std::system(run.c_str()), 0) << std::ifstream(dir.file("run.txt")).rdbuf();
        std::stringstream out;
        out << std::ifstream(dir.file("run.txt")).rdbuf();
        EXPECT_EQ(out.str(), "hello from the script: 42\n");
        EXPECT_TRUE(std::filesystem::exists(dir.path() / "scripts/hello.nmb"));
        EXPECT_TRUE(std::filesystem::exists(dir.path() / "scripts/hello.ini"));
    }
}

}  // namespace
