// Load with a broken core script. Each variant is a program of its own that
// carries its core script as resource 2222; KTPERL_CORE_VARIANT names it.
#include <cstring>
#include <string>

#include "io.h"
#include "ktperl_probe.h"

namespace {

struct Variant
{
    const char* name;
    // The box's text begins with this ...
    const char* prefix;
    // ... and, unless null, goes on with this somewhere after it.
    const char* contains;
    // The whole text is the prefix.
    bool bExact;
};

const Variant g_variants[] = {
    // The core sub "test" is missing: the call to it dies.
    {"notest", "Error while running persistent interpreter :\n\n"
               "Undefined subroutine &main::test called.\n", nullptr, true},
    // The start-up block dies because an in-memory handle cannot be opened.
    {"begindies", "Error while running persistent interpreter :\n\nCan't open STDOUT: ",
     "BEGIN failed--compilation aborted", false},
    // The core script does not compile: outside any eval, Perl reports the
    // error on STDERR (by then the in-memory one) and leaves $@ false.
    {"syntax", "Error while running persistent interpreter .", nullptr, true},
    // The main program exits with a non-zero status: perl_run fails, $@ false.
    {"exitrun", "Error while running persistent interpreter .", nullptr, true},
    // The program carries no core script at all.
    {"nocore", "Error while running persistent interpreter : the core script "
               "(resource 2222 of type 69) is missing.", nullptr, true},
};

const Variant& ThisVariant()
{
    for (const Variant& v : g_variants)
        if (std::strcmp(v.name, KTPERL_CORE_VARIANT) == 0)
            return v;
    ADD_FAILURE() << "unknown variant " << KTPERL_CORE_VARIANT;
    return g_variants[0];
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
    const Variant& v = ThisVariant();
    SCOPED_TRACE(v.name);
    KTPerlProbe perl;
    for (int attempt = 0; attempt < 2; ++attempt) {
        SeenBoxes().clear();
        EXPECT_FALSE(perl.Load());
        ASSERT_EQ(SeenBoxes().size(), 1u);
        const SeenBox& box = SeenBoxes()[0];
        EXPECT_EQ(box.caption, "Perl Persistent Interpreter Error");
        EXPECT_EQ(box.uType, MB_ICONERROR);
        if (v.bExact) {
            EXPECT_EQ(box.text, v.prefix);
        } else {
            EXPECT_EQ(box.text.compare(0, std::strlen(v.prefix), v.prefix), 0) << box.text;
            if (v.contains != nullptr) {
                EXPECT_NE(box.text.find(v.contains, std::strlen(v.prefix)), std::string::npos)
                    << box.text;
            }
        }
        // Unloaded, the package table as it was, the host's handles open.
        EXPECT_EQ(perl.Perl(), nullptr);
        EXPECT_EQ(perl.NextHandle(), 0);
        EXPECT_EQ(perl.Packages().size(), 3u);
        EXPECT_EQ(perl.Compile("Config", "1"), -1);
        EXPECT_TRUE(StandardHandlesOpen());
    }
}
