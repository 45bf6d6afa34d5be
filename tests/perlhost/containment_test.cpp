// What a script does cannot end the host: exit anywhere in a script ends
// that script only, and code that a variable's magic runs (tie, overload)
// fails the call that ran it, with its text. The interpreter serves the
// next call as before.
#include <string>

#include "ktperl_probe.h"

namespace {

class KTPerlContainment : public KTPerlTest
{
protected:
    void SetUp() override
    {
        KTPerlTest::SetUp();
        ASSERT_TRUE(perl.Load());
    }
    // The interpreter still compiles, runs and captures.
    void ExpectUsable()
    {
        ASSERT_TRUE(perl.Run("Next", "print 'next ', 6 * 7;"));
        EXPECT_EQ(perl.Stdout(), "next 42");
        EXPECT_EQ(perl.Stderr(), "");
    }
    KTPerlProbe perl;
};

const char kTieDies[] =
    "package DyingTie;"
    "sub TIESCALAR { my $v = 'kept'; return bless \\$v, shift }"
    "sub FETCH { die \"no fetching today\\n\" }"
    "sub STORE { die \"no storing today\\n\" }"
    "package Source;"
    "our $tied; tie $tied, 'DyingTie';";

} // namespace

// exit ends the script where it is called: in the handler, inside an eval
// of its own, in a sub, at compile time, with or without a status. The
// call fails and says so where that call's errors go: the captured
// standard error.
TEST_F(KTPerlContainment, ExitEndsTheScriptOnly)
{
    struct Case
    {
        const char* script;
        bool bCompiles;
        const char* out;
        const char* err;
    } cases[] = {
        {"print 'before'; exit 3; print 'after';", true, "before", "exit 3 called: the script ended there.\n"},
        {"print 'before'; exit; print 'after';", true, "before", "exit 0 called: the script ended there.\n"},
        {"eval { exit 1 }; print 'still here';", true, "", "exit 1 called: the script ended there.\n"},
        {"sub deep { exit 4 } my @sorted = sort { deep() } 2, 1; print 'after';", true, "",
         "exit 4 called: the script ended there.\n"},
        {"print 'ran'; CORE::exit(5);", true, "ran", "exit 5 called: the script ended there.\n"},
        {"BEGIN { print 'compiling'; exit 2 } print 'never';", false, "compiling",
         "exit 2 called: the script ended there.\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.script);
        ScriptHandle h = perl.Compile("Leaver", c.script);
        if (c.bCompiles) {
            ASSERT_NE(h, -1) << perl.Stderr();
            EXPECT_FALSE(perl.Execute(h));
        } else {
            EXPECT_EQ(h, -1);
        }
        EXPECT_EQ(perl.Stdout(), c.out);
        EXPECT_EQ(perl.Stderr(), c.err);
        ExpectUsable();
        // The same package runs, and ends, again.
        if (c.bCompiles) {
            EXPECT_FALSE(perl.Execute(h));
            EXPECT_EQ(perl.Stderr(), c.err);
        }
    }
    EXPECT_TRUE(SeenBoxes().empty());
}

// A variable whose magic dies or exits: GetVariable and SetVariable fail
// with the text on the captured standard error, the value untouched.
TEST_F(KTPerlContainment, MagicOfAVariableFailsTheCall)
{
    ASSERT_TRUE(perl.Run("Setup", kTieDies));
    ScriptHandle h = perl.Compile("Source", "1");
    ASSERT_NE(h, -1);
    ASSERT_TRUE(perl.Run("Overloaded",
                         "package Grumpy; use overload '\"\"' => sub { die \"no text for you\\n\" };"
                         "package Source; our $object = bless {}, 'Grumpy';"
                         "package Leaving; sub TIESCALAR { bless {}, shift } sub FETCH { exit 6 } sub STORE { exit 7 }"
                         "package Source; our $leaving; tie $leaving, 'Leaving';"));
    perl.Run("Reset", "1"); // empty outputs

    struct Case
    {
        const char* name;
        const char* getErr;
        const char* setErr; // null: setting works
    } cases[] = {
        {"tied", "no fetching today\n", "no storing today\n"},
        {"object", "no text for you\n", nullptr},
        {"leaving", "exit 6 called: the script ended there.\n", "exit 7 called: the script ended there.\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string value = "untouched";
        EXPECT_FALSE(perl.GetVariable(h, c.name, value));
        EXPECT_EQ(value, "untouched");
        EXPECT_EQ(perl.Stderr(), c.getErr);
        if (c.setErr != nullptr) {
            perl.Run("Reset", "1");
            EXPECT_FALSE(perl.SetVariable(h, c.name, "new"));
            EXPECT_EQ(perl.Stderr(), c.setErr);
        }
        ExpectUsable();
    }
    // A variable tied to a class that works sees the host's value through
    // its STORE, and gives it back through its FETCH.
    ASSERT_TRUE(perl.Run("Upper", "package Upper; sub TIESCALAR { my $v; bless \\$v, shift }"
                                  "sub FETCH { ${$_[0]} } sub STORE { ${$_[0]} = uc $_[1] }"
                                  "package Source; our $upper; tie $upper, 'Upper';"));
    EXPECT_TRUE(perl.SetVariable(h, "upper", "loud"));
    std::string value;
    EXPECT_TRUE(perl.GetVariable(h, "upper", value));
    EXPECT_EQ(value, "LOUD");
    EXPECT_TRUE(SeenBoxes().empty());
}

// A death whose message cannot even be turned into text still makes the
// call fail with a text of its own, and a destructor that exits, in Clean
// or when the interpreter goes, ends neither the host nor the teardown.
TEST_F(KTPerlContainment, DeathsAndDestructorsThatMisbehave)
{
    ScriptHandle h = perl.Compile("Thrower", "package Unspeakable;"
                                             "use overload '\"\"' => sub { die bless {}, 'Unspeakable' },"
                                             "    'bool' => sub { die bless {}, 'Unspeakable' };"
                                             "package Thrower; die bless {}, 'Unspeakable';");
    ASSERT_NE(h, -1);
    // A death of the script like any other: on its standard error, no box.
    EXPECT_FALSE(perl.Execute(h));
    EXPECT_EQ(SeenBoxes().size(), 0u);
    EXPECT_EQ(perl.Stderr(), "Died with an error whose text cannot be had: turning it into text died again and again.\n");
    ExpectUsable();
    SeenBoxes().clear();

    ScriptHandle hObj = perl.Compile("Holder", "package Exiter; sub DESTROY { print 'destroyed;'; exit 8 }"
                                               "package Holder; our $object = bless {}, 'Exiter';");
    ASSERT_NE(hObj, -1);
    ASSERT_TRUE(perl.Execute(hObj));
    perl.Clean(hObj);
    EXPECT_EQ(perl.Stdout(), "destroyed;");
    EXPECT_EQ(perl.Stderr(), "exit 8 called: the script ended there.\n");
    ExpectUsable();
    ASSERT_TRUE(perl.Run("Global", "package Exiter2; sub DESTROY { exit 9 } package main; our $kept = bless {}, 'Exiter2';"));
    perl.Unload();
    EXPECT_EQ(perl.Perl(), nullptr);
    ASSERT_TRUE(perl.Load());
    ExpectUsable();
}
