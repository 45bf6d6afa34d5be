// Package variables from the host: the name forms, reading, and the limits.
#include <string>

#include "ktperl_probe.h"

namespace {

class KTPerlVariables : public KTPerlTest
{
protected:
    void SetUp() override
    {
        // The base fixture goes first, so that its hook already records any box raised while
        // loading or compiling.
        KTPerlTest::SetUp();
        ASSERT_TRUE(perl.Load());
        // Compiling runs none of this, so a test can set $x before Execute. Unqualified names such
        // as $x and $out belong to package SetupScript.
        h = perl.Compile("SetupScript", "print \"in=$x\"; $out = \"computed $x\"; $n = 6 * 7;");
        ASSERT_NE(h, -1);
    }
    // What Perl itself sees under expr.
    std::string Seen(const char* expr)
    {
        // Testing defined() first keeps an undefined value, printed as 'undef', apart from an
        // empty one. The expression is pasted in twice, so it must have no side effects.
        const std::string script = std::string("print defined(") + expr + ") ? " + expr + " : 'undef';";
        ScriptHandle hProbe = perl.Compile("Probe", script.c_str());
        EXPECT_TRUE(perl.Execute(hProbe));
        std::string text = perl.Stdout();
        // Cleaning drops the package but does not give its number back: each call moves NextHandle
        // on by one.
        perl.Clean(hProbe);
        return text;
    }
    KTPerlProbe perl;
    ScriptHandle h = -1;
};

} // namespace

TEST_F(KTPerlVariables, NameForms)
{
    // Only a leading "::" makes a name absolute. "A::x" has its separator further in, so it still
    // lands below the script's own package.
    struct Case
    {
        const char* name;
        const char* perlName;
    } cases[] = {
        {"x", "$SetupScript::x"},
        {"::x", "$main::x"},
        {"::Other::x", "$Other::x"},
        {"A::x", "$SetupScript::A::x"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Still undefined here, although earlier rows have set their variables: "x" and "::x" do
        // not share storage.
        EXPECT_EQ(Seen(c.perlName), "undef");
        ASSERT_TRUE(perl.SetVariable(h, c.name, c.name));
        EXPECT_EQ(Seen(c.perlName), c.name);
        std::string value;
        EXPECT_TRUE(perl.GetVariable(h, c.name, value));
        EXPECT_EQ(value, c.name);
    }
    EXPECT_TRUE(SeenBoxes().empty());
}

TEST_F(KTPerlVariables, ScriptReadsAndWritesItsPackageVariables)
{
    ASSERT_TRUE(perl.SetVariable(h, "x", "from the host"));
    EXPECT_TRUE(perl.Execute(h));
    EXPECT_EQ(perl.Stdout(), "in=from the host");
    std::string value;
    EXPECT_TRUE(perl.GetVariable(h, "out", value));
    EXPECT_EQ(value, "computed from the host");
    EXPECT_TRUE(perl.GetVariable(h, "n", value)); // a number, converted
    EXPECT_EQ(value, "42");
    // Setting again replaces the value.
    ASSERT_TRUE(perl.SetVariable(h, "x", "again"));
    EXPECT_TRUE(perl.Execute(h));
    EXPECT_EQ(perl.Stdout(), "in=again");
    // Setting and reading reset no output.
    EXPECT_EQ(perl.Stdout(), "in=again");
}

TEST_F(KTPerlVariables, UndefinedAgainstMissing)
{
    ScriptHandle hDecl = perl.Compile("Decl", "our $declared;");
    ASSERT_NE(hDecl, -1);
    std::string value = "untouched";
    // "our" creates the variable while compiling, so it is found without any Execute; being
    // undefined, it reads as empty text.
    EXPECT_TRUE(perl.GetVariable(hDecl, "declared", value));
    EXPECT_EQ(value, "");
    value = "untouched";
    EXPECT_FALSE(perl.GetVariable(hDecl, "missing", value));
    EXPECT_EQ(value, "untouched");
    EXPECT_FALSE(perl.GetVariable(hDecl, "", value));
    EXPECT_FALSE(perl.GetVariable(hDecl, nullptr, value));
    EXPECT_FALSE(perl.SetVariable(hDecl, "", "1"));
    EXPECT_FALSE(perl.SetVariable(hDecl, nullptr, "1"));
    EXPECT_EQ(value, "untouched");
    // Reading never creates the variable.
    ASSERT_TRUE(perl.Run("Probe", "print exists($Decl::{missing}) ? 'created' : 'absent';"));
    EXPECT_EQ(perl.Stdout(), "absent");
}

TEST_F(KTPerlVariables, TextEndsAtTheFirstNul)
{
    // Captured output and a variable's value are taken up to a NUL.
    EXPECT_FALSE(perl.Run("Nul", "print \"out\\0hidden\"; print STDERR \"err\\0hidden\"; $v = \"ab\\0cd\";"));
    EXPECT_EQ(perl.Stdout(), "out");
    EXPECT_EQ(perl.Stderr(), "err");
    std::string value;
    // Run keeps its handle to itself; its compile was the latest to succeed, so the handle is
    // NextHandle() - 1.
    ASSERT_TRUE(perl.GetVariable(perl.NextHandle() - 1, "v", value));
    EXPECT_EQ(value, "ab");
}

TEST_F(KTPerlVariables, QualifiedNameMustFitIn256Bytes)
{
    // "SetupScript::" is 13 characters; 242 more make 255.
    const std::string fits(242, 'f');
    // 13 + 243 = 256 characters, which leaves no room for the terminating NUL in 256 bytes.
    const std::string tooLong(243, 'g');
    EXPECT_TRUE(perl.SetVariable(h, fits.c_str(), "fits"));
    std::string value;
    EXPECT_TRUE(perl.GetVariable(h, fits.c_str(), value));
    EXPECT_EQ(value, "fits");
    EXPECT_FALSE(perl.SetVariable(h, tooLong.c_str(), "too long"));
    value = "untouched";
    EXPECT_FALSE(perl.GetVariable(h, tooLong.c_str(), value));
    EXPECT_EQ(value, "untouched");

    // The leading "::" does not count towards the limit: 255 characters and a NUL fill the 256
    // bytes, and one more character is refused.
    const std::string absFits = "::" + std::string(255, 'a');
    const std::string absTooLong = "::" + std::string(256, 'b');
    EXPECT_TRUE(perl.SetVariable(h, absFits.c_str(), "fits"));
    EXPECT_TRUE(perl.GetVariable(h, absFits.c_str(), value));
    EXPECT_EQ(value, "fits");
    EXPECT_FALSE(perl.SetVariable(h, absTooLong.c_str(), "too long"));
    // Nothing was created under a shortened name.
    EXPECT_EQ(Seen("scalar(grep { /^g+$/ } keys %SetupScript::)"), "0");
    // A name cut down to 255 letters would still match the pattern and make the count 1. Absolute
    // names without a package go into main, hence %main:: here.
    EXPECT_EQ(Seen("scalar(grep { /^b+$/ } keys %main::)"), "0");
}

TEST_F(KTPerlVariables, ReadOnlyVariableIsRefused)
{
    // BEGIN runs during Compile, so no Execute is needed. Assigning a reference to a literal makes
    // $Ro::constant an alias of that read-only value.
    ScriptHandle hRo = perl.Compile("Ro", "BEGIN { *Ro::constant = \\'fixed'; }");
    ASSERT_NE(hRo, -1);
    EXPECT_FALSE(perl.SetVariable(hRo, "constant", "changed"));
    std::string value;
    EXPECT_TRUE(perl.GetVariable(hRo, "constant", value));
    EXPECT_EQ(value, "fixed");
}
