// Script packages: compiling, handles, executing, cleaning, and the error
// box when a core sub itself fails.
#include <string>

#include "ktperl_probe.h"

namespace {

class KTPerlPackages : public KTPerlTest
{
protected:
    void SetUp() override
    {
        KTPerlTest::SetUp();
        ASSERT_TRUE(perl.Load());
    }
    KTPerlProbe perl;
};

} // namespace

TEST_F(KTPerlPackages, HandlesCountFromZeroAndTheTableGrows)
{
    const char* names[] = {"A", "B", "C", "D", "E"};
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(perl.Compile(names[i], "1"), i);
    EXPECT_EQ(perl.NextHandle(), 5);
    ASSERT_GE(perl.Packages().size(), 5u);
    EXPECT_EQ(perl.Packages()[3], "D");
    EXPECT_EQ(perl.Packages()[4], "E");
    EXPECT_TRUE(perl.Execute(4));
}

TEST_F(KTPerlPackages, PackageNames)
{
    struct Case
    {
        const char* name;
        bool bAccepted;
    } cases[] = {
        {"Config", true}, {"SetupScript", true}, {"x", true},       {"Z9", true},
        {"1abc", false},  {"my_script", false},  {"Foo::Bar", false}, {"", false},
        {nullptr, false}, {"_x", false},         {"a-b", false},    {"a b", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name ? c.name : "(null)");
        // Output that a call into the interpreter would reset.
        ASSERT_TRUE(perl.Run("Marker", "print 'marker';"));
        const int nNext = perl.NextHandle();
        ScriptHandle h = perl.Compile(c.name, "print 'compiled';");
        if (c.bAccepted) {
            EXPECT_EQ(h, nNext);
            EXPECT_TRUE(perl.Execute(h));
            EXPECT_EQ(perl.Stdout(), "compiled");
        } else {
            EXPECT_EQ(h, -1);
            EXPECT_EQ(perl.NextHandle(), nNext);
            EXPECT_EQ(perl.Stdout(), "marker");
        }
    }
    EXPECT_EQ(perl.Compile("Config", nullptr), -1);
    EXPECT_TRUE(SeenBoxes().empty());
}

TEST_F(KTPerlPackages, ScriptThatDoesNotCompile)
{
    struct Case
    {
        const char* script;
        const char* error;
    } cases[] = {
        {"print 'a' +;", "syntax error"},
        // A warning while compiling counts as failure too.
        {"use warnings; my $x; my $x;", "\"my\" variable $x masks earlier declaration"},
        {"BEGIN { die \"no start\\n\" }", "no start"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.script);
        const int nNext = perl.NextHandle();
        EXPECT_EQ(perl.Compile("Broken", c.script), -1);
        EXPECT_EQ(perl.NextHandle(), nNext);
        std::string err;
        EXPECT_TRUE(perl.GetStderr(err));
        EXPECT_NE(err.find(c.error), std::string::npos) << err;
    }
    EXPECT_TRUE(SeenBoxes().empty());
}

// The script is the whole body of its handler: whatever ends a script text
// for Perl (a last comment line without a line end, __END__ or __DATA__ and
// what follows, POD, also at the very end) ends it here too, and an error
// names the script's own line.
TEST_F(KTPerlPackages, ScriptEndsAsAFileEnds)
{
    struct Case
    {
        const char* script;
        const char* out;
    } cases[] = {
        {"print 'last';\n# a comment without a line end", "last"},
        {"print 'code';\n__END__\nprint 'text';\n", "code"},
        {"print 'code';\r\n__END__\r\n}}} not perl {{{", "code"},
        {"print 'data';\n__DATA__\nwhatever", "data"},
        {"print 'a';\n\n=pod\n\nSome words.\n\n=cut\n\nprint 'b';\n", "ab"},
        {"print 'pod at the end';\n\n=head1 NAME\n\nundocumented\n", "pod at the end"},
        {"=pod\n\nat the very start\n\n=cut\nprint 'after pod';", "after pod"},
        {"print <<EOT;\nfirst\n__END__\n=head1 not pod\nEOT\nprint 'second';", "first\n__END__\n=head1 not pod\nsecond"},
        {"print <<~\"EOT\", <<'TWO';\n  __END__\n  EOT\n=cut\nTWO\n", "__END__\n=cut\n"},
        {"my $x = 2\n# no statement end before this comment", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.script);
        ScriptHandle h = perl.Compile("Ending", c.script);
        ASSERT_NE(h, -1) << perl.Stderr();
        EXPECT_TRUE(perl.Execute(h)) << perl.Stderr();
        EXPECT_EQ(perl.Stdout(), c.out);
    }
    // Line numbers are the script's own.
    EXPECT_EQ(perl.Compile("Lines", "print 1;\nprint 2 +;\n"), -1);
    EXPECT_NE(perl.Stderr().find(" line 2, "), std::string::npos) << perl.Stderr();
    ScriptHandle h = perl.Compile("Lines", "\n\nwarn 'here';");
    ASSERT_NE(h, -1);
    EXPECT_FALSE(perl.Execute(h));
    EXPECT_NE(perl.Stderr().find(" line 3."), std::string::npos) << perl.Stderr();
    EXPECT_TRUE(SeenBoxes().empty());
}

TEST_F(KTPerlPackages, ScriptThatOnlyPrints)
{
    ScriptHandle h = perl.Compile("Printer", "print \"hello\\n\"; print 'world';");
    ASSERT_NE(h, -1);
    // Compiling runs none of the script.
    std::string text = "untouched";
    EXPECT_FALSE(perl.GetStdout(text));
    EXPECT_EQ(text, "");
    EXPECT_TRUE(perl.Execute(h));
    EXPECT_TRUE(perl.GetStdout(text));
    EXPECT_EQ(text, "hello\nworld");
    text = "untouched";
    EXPECT_FALSE(perl.GetStderr(text));
    EXPECT_EQ(text, "");
    // Run again: the outputs were reset first.
    EXPECT_TRUE(perl.Execute(h));
    EXPECT_EQ(perl.Stdout(), "hello\nworld");
    // The handler is a class method of its package.
    ASSERT_TRUE(perl.Run("Args", "print scalar(@_), ':', $_[0], ':', __PACKAGE__;"));
    EXPECT_EQ(perl.Stdout(), "1:Args:Args");
}

TEST_F(KTPerlPackages, ScriptThatDiesOrWarns)
{
    struct Case
    {
        const char* script;
        const char* out;
        const char* err;
    } cases[] = {
        {"print 'before'; die \"boom\\n\"; print 'after';", "before", "boom\n"},
        {"print 'before'; warn \"careful\\n\"; print 'after';", "beforeafter", "careful\n"},
        {"print STDERR 'plain';", "", "plain"},
        {"my $z = 0; my $r = 1 / $z;", "", "Illegal division by zero"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.script);
        ScriptHandle h = perl.Compile("Failing", c.script);
        ASSERT_NE(h, -1);
        EXPECT_FALSE(perl.Execute(h));
        EXPECT_EQ(perl.Stdout(), c.out);
        std::string err;
        EXPECT_TRUE(perl.GetStderr(err));
        EXPECT_EQ(err.find(c.err), 0u) << err;
        // The package survives its death and runs again.
        EXPECT_FALSE(perl.Execute(h));
    }
    EXPECT_TRUE(SeenBoxes().empty());
}

TEST_F(KTPerlPackages, CleanKeepsTheOutputs)
{
    ScriptHandle h = perl.Compile("Cleaned", "print 'last words'; warn \"and a warning\\n\";");
    ASSERT_NE(h, -1);
    EXPECT_FALSE(perl.Execute(h));
    perl.Clean(h);
    EXPECT_EQ(perl.Packages()[h], "");
    EXPECT_EQ(perl.Stdout(), "last words");
    EXPECT_EQ(perl.Stderr(), "and a warning\n");
    // The package is gone from Perl too.
    ASSERT_TRUE(perl.Run("Probe", "print defined(&Cleaned::handler) ? 'there' : 'gone', "
                                  "defined($main::Cache{Cleaned}) ? ',cached' : '';"));
    EXPECT_EQ(perl.Stdout(), "gone");
}

TEST_F(KTPerlPackages, SameNameCompiledTwice)
{
    ScriptHandle h1 = perl.Compile("Twice", "print 'old';");
    ASSERT_TRUE(perl.SetVariable(h1, "fromOld", "1"));
    ScriptHandle h2 = perl.Compile("Twice", "print 'new';");
    EXPECT_EQ(h1, 0);
    EXPECT_EQ(h2, 1);
    // One package, with the newer code; compiling again deleted the old
    // package with its variables.
    EXPECT_TRUE(perl.Execute(h1));
    EXPECT_EQ(perl.Stdout(), "new");
    EXPECT_TRUE(perl.Execute(h2));
    EXPECT_EQ(perl.Stdout(), "new");
    std::string value = "untouched";
    EXPECT_FALSE(perl.GetVariable(h2, "fromOld", value));

    // Cleaning one invalidates that one only; the other then runs nothing.
    perl.Clean(h1);
    EXPECT_FALSE(perl.Execute(h1));
    EXPECT_TRUE(perl.Execute(h2));
    EXPECT_EQ(perl.Stdout(), "");
    // Setting a variable through it makes a new, empty package.
    EXPECT_TRUE(perl.SetVariable(h2, "x", "fresh"));
    ASSERT_TRUE(perl.Run("Probe", "print defined(&Twice::handler) ? 'handler' : 'empty', ',', $Twice::x;"));
    EXPECT_EQ(perl.Stdout(), "empty,fresh");
    EXPECT_TRUE(SeenBoxes().empty());
}

TEST_F(KTPerlPackages, FailingSecondCompileOfAName)
{
    ScriptHandle h1 = perl.Compile("Again", "print 'first';");
    ASSERT_EQ(h1, 0);
    EXPECT_EQ(perl.Compile("Again", "print 'second' +;"), -1);
    EXPECT_EQ(perl.NextHandle(), 1);
    // The first package was deleted before the second compile failed.
    EXPECT_TRUE(perl.Execute(h1));
    EXPECT_EQ(perl.Stdout(), "");
    EXPECT_TRUE(SeenBoxes().empty());
}

TEST_F(KTPerlPackages, RefusedHandles)
{
    ScriptHandle hLive = perl.Compile("Live", "print 'live';");
    ScriptHandle hCleaned = perl.Compile("Gone", "print 'gone';");
    ASSERT_EQ(hCleaned, 1);
    perl.Clean(hCleaned);
    const ScriptHandle refused[] = {-1, perl.NextHandle(), hCleaned, 1000};
    for (const ScriptHandle& h : refused) {
        SCOPED_TRACE(h);
        EXPECT_FALSE(perl.Execute(h));
        EXPECT_FALSE(perl.SetVariable(h, "x", "1"));
        std::string value = "untouched";
        EXPECT_FALSE(perl.GetVariable(h, "x", value));
        EXPECT_EQ(value, "untouched");
        perl.Clean(h);
        EXPECT_EQ(perl.NextHandle(), 2);
    }
    EXPECT_TRUE(perl.Execute(hLive));
    EXPECT_EQ(perl.Stdout(), "live");
    EXPECT_TRUE(SeenBoxes().empty());
}

// A core sub that fails itself is an interpreter failure: it is shown in the
// box, and the operation fails. A script replaces the sub while it compiles.
TEST_F(KTPerlTest, FailingCoreSubIsShownInTheBox)
{
    const char* subs[] = {"compile", "execute", "clean", "get_stdout", "get_stderr"};
    for (const char* sub : subs) {
        SCOPED_TRACE(sub);
        KTPerlProbe perl;
        ASSERT_TRUE(perl.Load());
        ScriptHandle hVictim = perl.Compile("Victim", "print 'victim';");
        ASSERT_EQ(hVictim, 0);
        const std::string saboteur = std::string("BEGIN { *main::") + sub +
                                     " = sub { die \"broken " + sub + "\\n\" }; }";
        perl.Compile("Saboteur", saboteur.c_str());
        SeenBoxes().clear();

        const std::string sub_name = sub;
        std::string text = "untouched";
        if (sub_name == "compile") {
            EXPECT_EQ(perl.Compile("Another", "1"), -1);
            EXPECT_EQ(perl.NextHandle(), 2);
        } else if (sub_name == "execute") {
            EXPECT_FALSE(perl.Execute(hVictim));
        } else if (sub_name == "clean") {
            perl.Clean(hVictim);
            EXPECT_EQ(perl.Packages()[hVictim], "Victim"); // the handle stays valid
        } else if (sub_name == "get_stdout") {
            EXPECT_FALSE(perl.GetStdout(text));
        } else {
            EXPECT_FALSE(perl.GetStderr(text));
        }
        ASSERT_EQ(SeenBoxes().size(), 1u);
        EXPECT_EQ(SeenBoxes()[0].text, "broken " + sub_name + "\n");
        EXPECT_EQ(SeenBoxes()[0].caption, "Perl Persistent Interpreter Error");
        EXPECT_EQ(SeenBoxes()[0].uType, MB_ICONERROR);
        EXPECT_EQ(text, "untouched");
        SeenBoxes().clear();
    }
}

TEST_F(KTPerlTest, CallStringSubOfAMissingSub)
{
    KTPerlProbe perl;
    std::string text = "untouched";
    EXPECT_FALSE(perl.CallStringSub("get_stdout", text));
    EXPECT_TRUE(SeenBoxes().empty());
    ASSERT_TRUE(perl.Load());
    EXPECT_FALSE(perl.CallStringSub("no_such_sub", text));
    EXPECT_EQ(text, "untouched");
    ASSERT_EQ(SeenBoxes().size(), 1u);
    EXPECT_EQ(SeenBoxes()[0].text.find("Undefined subroutine &main::no_such_sub called"), 0u)
        << SeenBoxes()[0].text;
    // An undefined result is the empty text.
    ASSERT_TRUE(perl.Run("Undef", "*main::give_undef = sub { return undef };"));
    text = "untouched";
    EXPECT_TRUE(perl.CallStringSub("give_undef", text));
    EXPECT_EQ(text, "");
}

// The arguments of a call into the core script are temporaries of the
// caller; nothing at the host's level would ever free them unless each call
// has a scope of its own: 20000 executions of a package with a 240-character
// name would keep some 7 MB, 500 compiles of a 100 kB script 50 MB.
TEST_F(KTPerlPackages, RepeatedCallsKeepNoArguments)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer holds freed memory back; resident size says nothing";
#endif
    const std::string name(240, 'N');
    const std::string script = "# " + std::string(100000, '-') + "\n1;";
    ScriptHandle h = perl.Compile(name.c_str(), script.c_str());
    ASSERT_NE(h, -1);
    for (int i = 0; i < 100; ++i)
        ASSERT_TRUE(perl.Execute(h));
    long before = RssKiB();
    for (int i = 0; i < 20000; ++i)
        perl.Execute(h);
    EXPECT_LT(RssKiB() - before, 3 * 1024);
    before = RssKiB();
    for (int i = 0; i < 500; ++i)
        h = perl.Compile(name.c_str(), script.c_str());
    EXPECT_LT(RssKiB() - before, 8 * 1024);
    EXPECT_TRUE(perl.Execute(h));
}
