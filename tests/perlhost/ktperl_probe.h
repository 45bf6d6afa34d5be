// ktperl_probe.h: what the KTPerl tests share: a KTPerl that shows its
// protected parts, and the error boxes seen through the MessageBoxA hook.
#ifndef NIMBO_TESTS_KTPERL_PROBE_H
#define NIMBO_TESTS_KTPERL_PROBE_H

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "KTPerl.h"
#include "nimbo_msgbox.h"

class KTPerlProbe : public KTPerl
{
public:
    using KTPerl::CallStringSub;
    using KTPerl::LoadScriptResource;
    using KTPerl::ReadWholeFile;
    using KTPerl::ShowPerlError;
    const std::vector<std::string>& Packages() const { return m_packages; }
    int NextHandle() const { return m_nextHandle; }
    PerlInterpreter* Perl() const { return m_perl; }
    bool EmptyOutputs() const { return m_emptyOutputs; }

    // Compiles and runs a one-off script in package name; true when both
    // worked. Resets the outputs, as every Compile and Execute does.
    bool Run(const char* name, const char* script)
    {
        ScriptHandle h = Compile(name, script);
        return h != -1 && Execute(h);
    }
    std::string Stdout()
    {
        std::string text;
        GetStdout(text);
        return text;
    }
    std::string Stderr()
    {
        std::string text;
        GetStderr(text);
        return text;
    }
};

struct SeenBox
{
    std::string text;
    std::string caption;
    UINT uType;
};

// The resident set of this process, in KiB (-1 when unknown): how the tests
// see an interpreter's memory grow.
long RssKiB();

// The boxes shown since the hook was installed.
std::vector<SeenBox>& SeenBoxes();

// Installs the hook for each test and takes it away after.
class KTPerlTest : public ::testing::Test
{
protected:
    void SetUp() override;
    void TearDown() override;
};

#endif
