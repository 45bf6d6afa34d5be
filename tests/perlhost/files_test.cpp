// Script texts from files and from the executable's resources.
#include <filesystem>
#include <fstream>
#include <string>

#include "child.h"
#include "ktperl_probe.h"

namespace {

// Checks the way of a script's text from a file or a resource into the interpreter. The tests
// write exact bytes to a temporary directory, read or compile them, then execute the handle and
// compare the captured output. ReadWholeFile and LoadScriptResource are also called directly,
// without an interpreter, to pin down what they do with their output arguments on failure.
void WriteFile(const std::string& path, const std::string& bytes)
{
    // Binary mode keeps CR LF and NUL bytes as given; the temporary stream closes at the end of
    // the statement, so the file is complete before it is read.
    std::ofstream(path, std::ios::binary) << bytes;
}

class KTPerlFiles : public KTPerlTest
{
protected:
    void SetUp() override
    {
        KTPerlTest::SetUp();
        // A failure here makes GoogleTest skip the test body, so no test runs on an unloaded
        // interpreter.
        ASSERT_TRUE(perl.Load());
    }
    KTPerlProbe perl;
    TempDir dir;
};

} // namespace

TEST_F(KTPerlFiles, ReadWholeFileTakesTheBytesAsTheyAre)
{
    const std::string bytes = "line one\r\nline two\n\tend";
    WriteFile(dir.file("plain.pl"), bytes);
    std::string text;
    EXPECT_TRUE(KTPerlProbe::ReadWholeFile(dir.file("plain.pl").c_str(), text));
    EXPECT_EQ(text, bytes);

    // The length 5 is needed because a string built from the bare literal would stop at the NUL;
    // reading then cuts the text there, leaving "ab".
    WriteFile(dir.file("nul.pl"), std::string("ab\0cd", 5));
    EXPECT_TRUE(KTPerlProbe::ReadWholeFile(dir.file("nul.pl").c_str(), text));
    EXPECT_EQ(text, "ab");

    const std::string big(1 << 20, 'x');
    WriteFile(dir.file("big.pl"), big);
    EXPECT_TRUE(KTPerlProbe::ReadWholeFile(dir.file("big.pl").c_str(), text));
    EXPECT_EQ(text, big);

    WriteFile(dir.file("empty.pl"), "");
    // One marker serves the three failing reads below: none of them may touch the output string.
    text = "untouched";
    EXPECT_FALSE(KTPerlProbe::ReadWholeFile(dir.file("empty.pl").c_str(), text));
    EXPECT_FALSE(KTPerlProbe::ReadWholeFile(dir.file("missing.pl").c_str(), text));
    EXPECT_FALSE(KTPerlProbe::ReadWholeFile(dir.str().c_str(), text)); // a directory
    EXPECT_EQ(text, "untouched");
}

TEST_F(KTPerlFiles, CompileFile)
{
    // CR LF line ends reach Perl unchanged, and Perl takes them.
    WriteFile(dir.file("crlf.pl"), "print 'one';\r\nprint \"two\";\r\n");
    ScriptHandle h = perl.CompileFile("FromFile", dir.file("crlf.pl").c_str());
    ASSERT_EQ(h, 0);
    EXPECT_TRUE(perl.Execute(h));
    EXPECT_EQ(perl.Stdout(), "onetwo");

    const char withNul[] = "print 'kept';\0print 'dropped';";
    // sizeof counts the literal's own terminator as well; taking off 1 drops that one and keeps
    // the NUL in the middle.
    WriteFile(dir.file("nul.pl"), std::string(withNul, sizeof withNul - 1));
    h = perl.CompileFile("WithNul", dir.file("nul.pl").c_str());
    ASSERT_EQ(h, 1);
    EXPECT_TRUE(perl.Execute(h));
    EXPECT_EQ(perl.Stdout(), "kept");

    WriteFile(dir.file("empty.pl"), "");
    WriteFile(dir.file("bad.pl"), "print 'x' +;");
    EXPECT_EQ(perl.CompileFile("Empty", dir.file("empty.pl").c_str()), -1);
    EXPECT_EQ(perl.CompileFile("Missing", dir.file("missing.pl").c_str()), -1);
    EXPECT_EQ(perl.CompileFile("Dir", dir.str().c_str()), -1);
    EXPECT_EQ(perl.CompileFile("Bad", dir.file("bad.pl").c_str()), -1);
    EXPECT_NE(perl.Stderr().find("syntax error"), std::string::npos);
    // crlf.pl compiled above, so it is the package name, beginning with a digit, that is refused.
    EXPECT_EQ(perl.CompileFile("1bad", dir.file("crlf.pl").c_str()), -1);
    // The two successes took handles 0 and 1; the five failures used up none.
    EXPECT_EQ(perl.NextHandle(), 2);
    EXPECT_TRUE(SeenBoxes().empty());
}

// A file that an editor saved with a UTF-8 byte order mark compiles as
// perl compiles such a script file: the mark is not part of the text.
TEST_F(KTPerlFiles, ByteOrderMarkOfAFile)
{
    // The escape \xBF ends at the p because p is no hex digit; a script beginning with a letter
    // from a to f would be read into it.
    WriteFile(dir.file("bom.pl"), "\xEF\xBB\xBFprint 'marked';\n");
    ScriptHandle h = perl.CompileFile("Marked", dir.file("bom.pl").c_str());
    ASSERT_NE(h, -1) << perl.Stderr();
    EXPECT_TRUE(perl.Execute(h));
    EXPECT_EQ(perl.Stdout(), "marked");
    // Only at the start, and only from a file.
    WriteFile(dir.file("inner.pl"), "print 'a';\n\xEF\xBB\xBFprint 'b';\n");
    EXPECT_EQ(perl.CompileFile("Inner", dir.file("inner.pl").c_str()), -1);
    EXPECT_EQ(perl.Compile("Text", "\xEF\xBB\xBFprint 'c';"), -1);
    EXPECT_TRUE(SeenBoxes().empty());
}

TEST_F(KTPerlFiles, CompileResource)
{
    ScriptHandle h = perl.CompileResource("FromResource", 3000);
    ASSERT_EQ(h, 0);
    EXPECT_TRUE(perl.Execute(h));
    EXPECT_EQ(perl.Stdout(), "from a resource");

    h = perl.CompileResource("WithNul", 3002);
    ASSERT_EQ(h, 1);
    EXPECT_TRUE(perl.Execute(h));
    EXPECT_EQ(perl.Stdout(), "before the NUL");

    EXPECT_EQ(perl.CompileResource("Empty", 3001), -1);
    EXPECT_EQ(perl.CompileResource("Missing", 4444), -1);
    // Resource 3000 compiled above under another name, so this failure comes from the name alone.
    EXPECT_EQ(perl.CompileResource("my_name", 3000), -1);
    EXPECT_EQ(perl.NextHandle(), 2);
    EXPECT_TRUE(SeenBoxes().empty());

    // The same arguments succeeded above; the only difference is that Load was not called on this
    // object.
    KTPerlProbe unloaded;
    EXPECT_EQ(unloaded.CompileResource("FromResource", 3000), -1);
}

TEST_F(KTPerlTest, LoadScriptResource)
{
    // 777 is a marker that shows whether the call wrote the size.
    DWORD dwSize = 777;
    const char* pCore = KTPerlProbe::LoadScriptResource(2222, dwSize);
    ASSERT_NE(pCore, nullptr);
    EXPECT_EQ(dwSize, std::filesystem::file_size(KTPERL_CORE_PATH));
    EXPECT_EQ(std::string(pCore, 5), "# KTP");
    // The size leaves out the terminator, but a NUL must follow the counted bytes.
    EXPECT_EQ(pCore[dwSize], '\0');

    dwSize = 777;
    EXPECT_EQ(KTPerlProbe::LoadScriptResource(3001, dwSize), nullptr); // empty
    EXPECT_EQ(dwSize, 0u);
    dwSize = 777;
    EXPECT_EQ(KTPerlProbe::LoadScriptResource(4444, dwSize), nullptr); // missing
    // Both failures return null, and the size tells them apart: an empty resource sets it to 0, a
    // missing one leaves it alone.
    EXPECT_EQ(dwSize, 777u);
}
