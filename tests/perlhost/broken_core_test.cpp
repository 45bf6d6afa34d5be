// Load with a broken core script. Each variant is a program of its own that
// carries its core script as resource 2222; KTPERL_CORE_VARIANT names it.
#include <cerrno>
#include <cstring>
#include <sstream>
#include <string>

#include "io.h"
#include "ktperl_probe.h"

namespace {

const char g_szPrefix[] = "Error while running persistent interpreter ";

// The number (from 1) of the first line of this program's core script that
// begins with start.
int CoreLine(const std::string& start)
{
    DWORD dwSize = 0;
    const char* pCore = KTPerlProbe::LoadScriptResource(2222, dwSize);
    std::istringstream core(std::string(pCore ? pCore : "", pCore ? dwSize : 0));
    std::string line;
    for (int n = 1; std::getline(core, line); ++n)
        if (line.compare(0, start.size(), start) == 0)
            return n;
    ADD_FAILURE() << "no line beginning with " << start;
    return 0;
}

// The box text that Load must show for this program's core script.
std::string ExpectedText(const std::string& variant)
{
    if (variant == "notest") // the core sub "test" is missing
        return std::string(g_szPrefix) + ":\n\nUndefined subroutine &main::test called.\n";
    if (variant == "begindies") { // an in-memory handle cannot be opened
        // Perl appends its note to $@ itself; the place goes only to STDERR.
        return std::string(g_szPrefix) + ":\n\nCan't open STDOUT: " + std::strerror(ENOENT) +
               " at -e line " + std::to_string(CoreLine("    open(STDOUT")) +
               ".\nBEGIN failed--compilation aborted";
    }
    // The core script does not compile: outside any eval, Perl reports the
    // error on STDERR (by then the in-memory one) and leaves $@ false.
    if (variant == "syntax")
        return std::string(g_szPrefix) + ".";
    // The main program exits with a non-zero status: perl_run fails, $@ false.
    if (variant == "exitrun")
        return std::string(g_szPrefix) + ".";
    // The program carries no core script at all.
    if (variant == "nocore")
        return std::string(g_szPrefix) + ": the core script (resource 2222 of type 69) is missing.";
    ADD_FAILURE() << "unknown variant " << variant;
    return "";
}

bool StandardHandlesOpen()
{
    for (int fd = 1; fd <= 2; ++fd) {
        const int copy = _dup(fd);
        if (copy < 0)
            return false;
        _close(copy);
    }
    return true;
}

} // namespace

TEST_F(KTPerlTest, BrokenCoreScriptFailsLoad)
{
    const std::string expected = ExpectedText(KTPERL_CORE_VARIANT);
    KTPerlProbe perl;
    // A failed Load leaves nothing behind: the next one starts from nothing
    // and fails the same way.
    for (int attempt = 0; attempt < 2; ++attempt) {
        SeenBoxes().clear();
        EXPECT_FALSE(perl.Load());
        ASSERT_EQ(SeenBoxes().size(), 1u);
        const SeenBox& box = SeenBoxes()[0];
        EXPECT_EQ(box.text, expected);
        EXPECT_EQ(box.caption, "Perl Persistent Interpreter Error");
        EXPECT_EQ(box.uType, MB_ICONERROR);
        // Unloaded, the package table as it was, the host's handles open.
        EXPECT_EQ(perl.Perl(), nullptr);
        EXPECT_EQ(perl.NextHandle(), 0);
        EXPECT_EQ(perl.Packages().size(), 3u);
        EXPECT_EQ(perl.Compile("Config", "1"), -1);
        EXPECT_TRUE(StandardHandlesOpen());
    }
}
