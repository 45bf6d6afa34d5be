// gen_fixture.h: a host project laid out for the generator in a temporary
// directory: the generator's working directory (work/), the project (proj/)
// and its output directory (out/) with a script directory below it.
#ifndef NIMBO_TESTS_GEN_FIXTURE_H
#define NIMBO_TESTS_GEN_FIXTURE_H

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "child.h"
#include "genrun.h"

// The engine's three messages, as a host's message header gives them.
inline const std::string kPlainMessages =
    "#define NM_RUN 1\n#define NM_ABORT 2\n#define NM_REGISTER_NATIVES 3\n";

// The bytes of a literal, NULs included.
template <size_t N>
std::string Bytes(const char (&text)[N])
{
    return std::string(text, N - 1);
}

// Files of the working directory that the generator copies, with bytes that
// a text copy would change.
inline const std::string kTemplateBytes = Bytes("// template\r\n\0\xff\x1a end");
inline const std::string kLibBytes = Bytes("!<arch>\n\0\x01\r\n\xfe");
inline const std::string kLibDebugBytes = Bytes("!<arch>\n\0debug\r\n");
inline const std::string kNimboHBytes = "// the engine's Nimbo.h\n";
inline const std::string kRedirectHBytes = "// the engine's Redirect.h\n";

class GenFixture : public ::testing::Test
{
public:
    void SetUp() override
    {
        namespace fs = std::filesystem;
        fs::create_directories(Work());
        fs::create_directories(Project());
        fs::create_directories(Output());
        WriteFile(Work() / "messages.h", kPlainMessages);
        WriteFile(Work() / "template.cpp", kTemplateBytes);
        WriteFile(Work() / "NimboLib.lib", kLibBytes);
        WriteFile(Work() / "NimboLib-d.lib", kLibDebugBytes);
        WriteFile(Work() / "Nimbo.h", kNimboHBytes);
        WriteFile(Work() / "Redirect.h", kRedirectHBytes);
    }

    std::filesystem::path Work() const { return m_root.path() / "work"; }
    std::filesystem::path Project() const { return m_root.path() / "proj"; }
    std::filesystem::path Output() const { return m_root.path() / "out"; }

    // NimboGen on this layout, started in the temporary directory.
    RUNRESULT Generate(const std::string& nimboDir, const std::string& mingwDir = "MinGW/bin")
    {
        return RunNimboGen(GenArgs(Project().string(), Output().string(), nimboDir, mingwDir,
                                   Work().string()),
                           m_root.path());
    }

    TempDir m_root;
};

#endif
