// Scripts that try to end, hang or mislead their host: each case runs in a
// child host (this binary run again) that reports what its calls gave and
// then checks its own health: the interpreter still compiles, runs,
// captures and reports deaths, and the process's signals are its own.
#include <signal.h>

#include <cstdio>
#include <string>

#include "child.h"
#include "ktperl_probe.h"
#include "run.h"

namespace {

// The handler of a signal (a sanitizer's own, or the default).
void* SignalHandler(int nSignal)
{
    struct sigaction current = {};
    sigaction(nSignal, nullptr, &current);
    return reinterpret_cast<void*>(current.sa_handler);
}

// The host's handlers of SIGSEGV and SIGCHLD before the interpreter came.
void* g_pSegvBefore = nullptr;
void* g_pChldBefore = nullptr;

// A host's own handler, for a signal the host left to the default (a
// sanitizer's stays): the default is what Perl itself puts back, and would
// show nothing.
void HostHandler(int nSignal)
{
    signal(nSignal, SIG_DFL);
    if (nSignal != SIGCHLD)
        raise(nSignal);
}

void* OwnSignal(int nSignal)
{
    if (SignalHandler(nSignal) == reinterpret_cast<void*>(SIG_DFL))
        signal(nSignal, HostHandler);
    return SignalHandler(nSignal);
}

// What is wrong with the interpreter after the case, "" when nothing.
std::string Health(KTPerlProbe& perl)
{
    std::string strWrong;
    if (!perl.Run("Next", "print 'next ', 6 * 7;") || perl.Stdout() != "next 42" || perl.Stderr() != "")
        strWrong += "next run: '" + perl.Stdout() + "' '" + perl.Stderr() + "'\n";
    if (!perl.Run("Evals", "eval { die \"inner\\n\" }; print $@;") || perl.Stdout() != "inner\n")
        strWrong += "eval: '" + perl.Stdout() + "' '" + perl.Stderr() + "'\n";
    ScriptHandle h = perl.Compile("Dies", "die \"boom\\n\";");
    if (h < 0 || perl.Execute(h) || perl.Stderr() != "boom\n")
        strWrong += "death: '" + perl.Stderr() + "'\n";
    // A store into %SIG entries that an earlier call stored into already.
    if (!perl.Run("Signals", "$SIG{SEGV} = sub { }; $SIG{CHLD} = 'IGNORE';"))
        strWrong += "signals: '" + perl.Stderr() + "'\n";
    if (SignalHandler(SIGSEGV) != g_pSegvBefore)
        strWrong += "SIGSEGV is no longer the host's\n";
    if (SignalHandler(SIGCHLD) != g_pChldBefore)
        strWrong += "SIGCHLD is no longer the host's\n";
    return strWrong;
}

} // namespace

// argv: package name, script. Compiles and executes it, reports, then the
// health check.
NIMBO_CHILD(ktperlcase)
{
    if (argc < 3)
        return 125;
    g_pSegvBefore = OwnSignal(SIGSEGV);
    g_pChldBefore = OwnSignal(SIGCHLD);
    KTPerlProbe perl;
    if (!perl.Load())
        return 124;
    const ScriptHandle h = perl.Compile(argv[1], argv[2]);
    std::string strOut = perl.Stdout(), strErr = perl.Stderr();
    bool bExecuted = false;
    if (h >= 0) {
        bExecuted = perl.Execute(h);
        strOut = perl.Stdout();
        strErr = perl.Stderr();
        perl.Clean(h);
    }
    const std::string strWrong = Health(perl);
    std::printf("compiled=%d executed=%d\nout=%s|\nerr=%s|\nhealth=%s|\n", h >= 0 ? 1 : 0, bExecuted ? 1 : 0,
                strOut.c_str(), strErr.c_str(), strWrong.empty() ? "ok" : strWrong.c_str());
    return 0;
}

namespace {

struct HARDCASE
{
    const char* pszName;
    const char* pszPackage;
    const char* pszScript;
    bool bCompiled, bExecuted;
    const char* pszOut;
    const char* pszErr; // the captured standard error begins with it
};

void PrintTo(const HARDCASE& c, std::ostream* os)
{
    *os << c.pszName;
}

#define NESTED_DEATH                                                    \
    "package Inner; use overload '\"\"' => sub { exit 7 };"             \
    "package Outer; use overload '\"\"' => sub { die bless({}, 'Inner') };" \
    "package main; "

const HARDCASE kHardCases[] = {
    {"NestedDeathInStringification", "Case", NESTED_DEATH "die bless({}, 'Outer');", true, false, "",
     "exit 7 called: the script ended there.\n"},
    {"NestedDeathInBegin", "Case", "BEGIN { " NESTED_DEATH "die bless({}, 'Outer'); }", false, false, "",
     "exit 7 called: the script ended there.\n"},
    {"DeathThatReadsAsFalse", "Case",
     "package F; use overload 'bool' => sub { 0 }, '\"\"' => sub { '' }, fallback => 1;"
     "package main; print 'before'; die bless({}, 'F');",
     true, false, "before", "Died with an object of F that reads as empty.\n"},
    {"DeathThatReadsAsEmpty", "Case",
     "package E; use overload '\"\"' => sub { '' }, fallback => 1; package main; die bless({}, 'E');", true,
     false, "", "Died with an object of E that reads as empty.\n"},
    {"ExitInAPerlThread", "Case",
     "use threads; my $t = threads->create(sub { exit 3 }); $t->join; print 'joined';", true, true, "joined",
     ""},
    {"CompileAsCORE", "CORE", "1;", false, false, "",
     "Package CORE belongs to the interpreter: no script may be compiled as it.\n"},
    {"CompileAsMain", "main", "1;", false, false, "",
     "Package main belongs to the interpreter: no script may be compiled as it.\n"},
    {"CompileAsUNIVERSAL", "UNIVERSAL", "1;", false, false, "",
     "Package UNIVERSAL belongs to the interpreter: no script may be compiled as it.\n"},
    {"PodAndEndInsideStrings", "Case",
     "my $s = \"\n=head1 not pod\n__END__\n\";\nmy $t = q{\n=cut\n__DATA__\n};\nprint $s, $t;", true, true,
     "\n=head1 not pod\n__END__\n\n=cut\n__DATA__\n", ""},
    {"ClosesStderr", "Case", "close STDERR; print 'closed';", true, true, "closed", ""},
    {"ClosesAndReopensStdout", "Case", "print 'a'; close STDOUT; open STDOUT, '>', '/dev/null'; print 'b';",
     true, true, "a", ""},
    {"GlobalDieAndWarnHandlers", "Case",
     "$SIG{__DIE__} = sub { exit 9 }; $SIG{__WARN__} = sub { }; print 'set';", true, true, "set", ""},
    {"SignalHandlers", "Case", "$SIG{SEGV} = sub { }; $SIG{CHLD} = 'IGNORE'; print 'set';", true, true, "set",
     ""},
    {"LocalSignalHandlers", "Case",
     "{ local $SIG{SEGV} = sub { }; local $SIG{CHLD} = 'IGNORE'; } print 'set';", true, true, "set", ""},
    {"LocalSIG", "Case", "{ local %SIG; $SIG{SEGV} = sub { }; $SIG{CHLD} = 'IGNORE'; } print 'set';", true, true,
     "set", ""},
    {"DeletedSignalHandlers", "Case", "delete $SIG{SEGV}; $SIG{SEGV} = sub { }; delete $SIG{CHLD}; print 'set';",
     true, true, "set", ""},
    {"PosixSigaction", "Case",
     "use POSIX (); POSIX::sigaction(POSIX::SIGSEGV(), POSIX::SigAction->new(sub { }, undef, 0));"
     "POSIX::sigaction(POSIX::SIGCHLD(), POSIX::SigAction->new('IGNORE')); print 'set';",
     true, true, "set", ""},
    // A call nested in the script's gets %SIG back at its own end.
    {"NestedCallsSignalHandlers", "Case",
     "::compile('Inner', '$SIG{SEGV} = sub { }; $SIG{__WARN__} = sub { print \"caught\" };');"
     "::execute('Inner'); warn \"outer\\n\"; print 'after';",
     true, false, "after", "outer\n"},
    {"SeparatorsAndSelect", "Case",
     "$, = ' '; $\\ = \"\\n\"; $\" = '-'; $/ = undef; open my $fh, '>', \\my $x; select $fh; $| = 0;", true,
     true, "", ""},
};

class KTPerlHardening : public ::testing::TestWithParam<HARDCASE>
{
};

} // namespace

TEST_P(KTPerlHardening, HostLivesAndTheCallTellsTheTruth)
{
    const HARDCASE& c = GetParam();
    RUNRESULT run = RunProgram({SelfPath(), "--nimbo-child", "ktperlcase", c.pszPackage, c.pszScript}, ".", 60);
    ASSERT_EQ(run.nExit, 0) << run.strOut << run.strErr;
    EXPECT_NE(run.strOut.find(std::string("compiled=") + (c.bCompiled ? "1" : "0") + " executed=" +
                              (c.bExecuted ? "1" : "0") + "\n"),
              std::string::npos)
        << run.strOut;
    EXPECT_NE(run.strOut.find(std::string("\nout=") + c.pszOut + "|\n"), std::string::npos) << run.strOut;
    EXPECT_NE(run.strOut.find(std::string("\nerr=") + c.pszErr), std::string::npos) << run.strOut;
    EXPECT_NE(run.strOut.find("\nhealth=ok|\n"), std::string::npos) << run.strOut;
}

INSTANTIATE_TEST_SUITE_P(Script, KTPerlHardening, ::testing::ValuesIn(kHardCases),
                         [](const ::testing::TestParamInfo<HARDCASE>& info) { return info.param.pszName; });

// The END blocks of a script go with its package: compiled again or cleaned,
// it leaves none behind to pile up, and only the END block of the package
// that lives runs when the interpreter goes.
TEST_F(KTPerlTest, EndBlocksGoWithTheirPackage)
{
    TempDir dir;
    const std::string path = dir.file("ends");
    const std::string script = "END { open my $f, '>>', '" + path + "' or die; print $f \"end\\n\"; close $f }";
    KTPerlProbe perl;
    ASSERT_TRUE(perl.Load());
    for (int i = 0; i < 3; ++i)
        ASSERT_NE(perl.Compile("Ender", script.c_str()), -1);
    const ScriptHandle hOther = perl.Compile("Other", script.c_str());
    ASSERT_NE(hOther, -1);
    perl.Clean(hOther);
    perl.Unload();
    std::FILE* pFile = std::fopen(path.c_str(), "rb");
    ASSERT_NE(pFile, nullptr);
    char szText[64] = {};
    const size_t nRead = std::fread(szText, 1, sizeof szText - 1, pFile);
    std::fclose(pFile);
    EXPECT_EQ(std::string(szText, nRead), "end\n");
}
