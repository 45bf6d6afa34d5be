// Private-profile files: what the engine's key files and the setup tool rely
// on, with the Windows meanings.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

#include "child.h"
#include "windows.h"

namespace {

std::string ReadText(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void WriteText(const std::string& path, const std::string& text)
{
    std::ofstream(path, std::ios::binary) << text;
}

std::string Get(const char* section, const char* entry, const std::string& file, const char* def = "<none>",
                DWORD nSize = 256)
{
    char buf[512];
    DWORD n = GetPrivateProfileStringA(section, entry, def, buf, nSize, file.c_str());
    EXPECT_EQ(n, std::strlen(buf));
    return buf;
}

// A list result ("a\0b\0\0") as "a|b|"; one cut by the buffer ("alpha\0b\0\0") as "alpha|b".
std::string GetList(const char* section, const std::string& file, DWORD nSize = 256, DWORD* pResult = nullptr)
{
    char buf[512];
    std::memset(buf, '#', sizeof buf);
    DWORD n = GetPrivateProfileStringA(section, nullptr, "", buf, nSize, file.c_str());
    if (pResult)
        *pResult = n;
    std::string out;
    for (DWORD i = 0; i < n; ++i)
        out += buf[i] ? buf[i] : '|';
    // Every name ends in a NUL, the list in one more; a cut name in two.
    EXPECT_EQ(buf[n], '\0');
    EXPECT_TRUE(n == 0 || buf[n - 1] == '\0' || buf[n + 1] == '\0');
    return out;
}

const char kSample[] =
    "; engine key file\n"
    "[Other]\n"
    "Key = other value\n"
    "\n"
    "[Nimbo]\n"
    "  Key  =  \"  quoted  \"  \r\n"
    "Version='1'\n"
    "; a comment inside\n"
    "Plain=   text with  blanks   \n"
    "\n"
    "[Last]\n"
    "x=1";

} // namespace

TEST(FilesProfile, ReadsWithWindowsMeanings)
{
    TempDir dir;
    const std::string ini = dir.file("k.ini");
    WriteText(ini, kSample);
    struct Case { const char* section; const char* entry; const char* expected; };
    const Case cases[] = {
        {"Nimbo", "Key", "  quoted  "},       // quotes go, blanks inside stay
        {"NIMBO", "key", "  quoted  "},       // names without regard to case
        {" nimbo ", " KEY ", "  quoted  "},   // blanks around names ignored
        {"Nimbo", "Version", "1"},            // single quotes too
        {"Nimbo", "Plain", "text with  blanks"},
        {"other", "KEY", "other value"},
        {"Last", "x", "1"},                   // last line without a line end
        {"Nimbo", "Missing", "<none>"},
        {"Missing", "Key", "<none>"},
        {"Nimbo", "; a comment inside", "<none>"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Get(c.section, c.entry, ini), c.expected) << c.section << "/" << c.entry;
    EXPECT_EQ(GetList(nullptr, ini), "Other|Nimbo|Last|");
    EXPECT_EQ(GetList("nimbo", ini), "Key|Version|Plain|");
}

TEST(FilesProfile, WriteKeepsEverythingElseByteForByte)
{
    TempDir dir;
    const std::string ini = dir.file("k.ini");
    WriteText(ini, kSample);
    ASSERT_TRUE(WritePrivateProfileStringA("NIMBO", "KEY", "abc", ini.c_str()));
    std::string expected = kSample;
    expected.replace(expected.find("  Key  ="), std::strlen("  Key  =  \"  quoted  \"  "), "Key=abc");
    EXPECT_EQ(ReadText(ini), expected);
    EXPECT_EQ(Get("Nimbo", "Key", ini), "abc");

    // A new entry goes at the end of its section, a new section at the end.
    ASSERT_TRUE(WritePrivateProfileStringA("Other", "New", "v", ini.c_str()));
    ASSERT_TRUE(WritePrivateProfileStringA("Fresh", "k", "w", ini.c_str()));
    std::string text = ReadText(ini);
    EXPECT_NE(text.find("Key = other value\nNew=v\n\n[Nimbo]"), std::string::npos) << text;
    EXPECT_TRUE(text.ends_with("[Last]\nx=1\n\n[Fresh]\nk=w\n")) << text;
    EXPECT_EQ(Get("Other", "Key", ini), "other value");
    EXPECT_EQ(Get("Nimbo", "Version", ini), "1");
    EXPECT_EQ(Get("Last", "x", ini), "1");
    EXPECT_NE(text.find("; engine key file\n"), std::string::npos);
    EXPECT_NE(text.find("; a comment inside\n"), std::string::npos);
}

TEST(FilesProfile, WriteToMissingFileCreatesIt)
{
    TempDir dir;
    const std::string ini = dir.file("test.ini");
    ASSERT_TRUE(WritePrivateProfileStringA("Nimbo", "Key", "K3y", ini.c_str()));
    EXPECT_EQ(ReadText(ini), "[Nimbo]\nKey=K3y\n");
    EXPECT_EQ(Get("nimbo", "key", ini), "K3y");
}

TEST(FilesProfile, ReplaceIsAtomicAndLeavesNoTempFile)
{
    TempDir dir;
    const std::string ini = dir.file("k.ini");
    WriteText(ini, "[A]\nx=1\n");
    std::filesystem::permissions(ini, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                                          std::filesystem::perms::group_read);
    for (int i = 0; i < 20; ++i)
        ASSERT_TRUE(WritePrivateProfileStringA("A", "x", std::to_string(i).c_str(), ini.c_str()));
    EXPECT_EQ(Get("A", "x", ini), "19");
    size_t nFiles = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
        ++nFiles;
        EXPECT_EQ(e.path().filename(), "k.ini");
    }
    EXPECT_EQ(nFiles, 1u);
    // The replacement keeps the file's permissions.
    EXPECT_EQ(std::filesystem::status(ini).permissions(),
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                  std::filesystem::perms::group_read);
    // A file that cannot be replaced is reported, and stays as it was.
    std::filesystem::permissions(dir.path(), std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
    if (::access(dir.str().c_str(), W_OK) != 0) { // root writes anyway
        EXPECT_FALSE(WritePrivateProfileStringA("A", "x", "lost", ini.c_str()));
        EXPECT_EQ(Get("A", "x", ini), "19");
    }
    std::filesystem::permissions(dir.path(), std::filesystem::perms::owner_all);
}

TEST(FilesProfile, DefaultAndTruncation)
{
    TempDir dir;
    const std::string ini = dir.file("k.ini");
    WriteText(ini, "[S]\nlong=0123456789\n[T]\nalpha=1\nbeta=2\n");
    EXPECT_EQ(Get("S", "none", dir.file("missing.ini"), "dflt"), "dflt");
    EXPECT_EQ(Get("S", "none", ini, "dflt  "), "dflt"); // trailing blanks of the default go
    EXPECT_EQ(Get("S", "none", ini, nullptr), "");
    EXPECT_EQ(Get("S", "long", ini, "", 5), "0123");   // nSize - 1 characters
    EXPECT_EQ(Get("S", "long", ini, "", 11), "0123456789");
    EXPECT_EQ(Get("S", "none", ini, "default", 4), "def");
    DWORD n = 0;
    EXPECT_EQ(GetList(nullptr, ini, 256, &n), "S|T|");
    EXPECT_EQ(n, 4u);
    // A list that does not fit: the last name is cut, two NULs, nSize - 2.
    EXPECT_EQ(GetList("T", ini, 9, &n), "alpha|b");
    EXPECT_EQ(n, 7u);
}

TEST(FilesProfile, DeleteEntryAndSection)
{
    TempDir dir;
    const std::string ini = dir.file("k.ini");
    WriteText(ini, "[A]\nx=1\ny=2\n\n[B]\nz=3\n\n[C]\nw=4\n");
    ASSERT_TRUE(WritePrivateProfileStringA("a", "X", nullptr, ini.c_str()));
    EXPECT_EQ(ReadText(ini), "[A]\ny=2\n\n[B]\nz=3\n\n[C]\nw=4\n");
    ASSERT_TRUE(WritePrivateProfileStringA("b", nullptr, nullptr, ini.c_str()));
    EXPECT_EQ(ReadText(ini), "[A]\ny=2\n\n[C]\nw=4\n");
    EXPECT_EQ(Get("B", "z", ini), "<none>");
    // Deleting what is not there changes nothing and creates nothing.
    ASSERT_TRUE(WritePrivateProfileStringA("Q", "q", nullptr, dir.file("none.ini").c_str()));
    EXPECT_FALSE(std::filesystem::exists(dir.file("none.ini")));
}

// A name that would read back as something else, or a text that would
// write lines of its own, is refused, for setting and for deleting alike:
// FALSE, ERROR_INVALID_PARAMETER, and the file as it was.
TEST(FilesProfile, RefusesWhatWouldCorruptTheFile)
{
    struct Case
    {
        const char* pszSection;
        const char* pszEntry;
        const char* pszValue;
    } aCases[] = {
        {"A", "x", "1\n[Evil]\ny=2"},
        {"A", "x", "1\r2"},
        {"A", "a=b", "1"},
        {"A", "[N", "v"},     // would read back as a section
        {"A", "[N=v", "v"},
        {"A", "  [N", "v"},   // blanks around a name do not count
        {"A", ";x", "v"},     // would read back as a comment
        {"A", "\t;x", "v"},
        {"A", "x\ny", "v"},
        {"A", "[N", nullptr},
        {"A]", "x", "1"},
        {"A\n", "x", "1"},
        {"A\rB", "x", "1"},
        {"A]", nullptr, nullptr},
    };
    TempDir dir;
    const std::string ini = dir.file("k.ini");
    WriteText(ini, "[A]\nx=1\n");
    for (const Case& c : aCases) {
        SCOPED_TRACE(std::string(c.pszSection) + " / " + (c.pszEntry ? c.pszEntry : "(null)"));
        SetLastError(0);
        EXPECT_FALSE(WritePrivateProfileStringA(c.pszSection, c.pszEntry, c.pszValue, ini.c_str()));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
        EXPECT_EQ(ReadText(ini), "[A]\nx=1\n");
    }
    // What may be stored reads back as it was written.
    ASSERT_TRUE(WritePrivateProfileStringA("A", "y[1]", "[v];=", ini.c_str()));
    ASSERT_TRUE(WritePrivateProfileStringA("[B", "z;", "w", ini.c_str()));
    EXPECT_EQ(Get("A", "y[1]", ini), "[v];=");
    EXPECT_EQ(Get("[B", "z;", ini), "w");
    EXPECT_EQ(Get("A", "x", ini), "1");
}

namespace {

// A section's list ("a=1\0b=2\0\0") as "a=1|b=2|"; the NUL after the
// result must be there.
std::string GetSection(const char* section, const std::string& file, DWORD nSize = 256, DWORD* pResult = nullptr)
{
    char buf[512];
    std::memset(buf, 'x', sizeof buf);
    DWORD n = GetPrivateProfileSectionA(section, buf, nSize, file.c_str());
    if (pResult)
        *pResult = n;
    std::string out;
    for (DWORD i = 0; i < n; ++i)
        out += buf[i] == '\0' ? '|' : buf[i];
    return buf[n] == '\0' ? out : out + "<no end>";
}

}  // namespace

// A whole section in one write: added to a new file or at the end, or put
// in place of the section's entries (comments inside it and later sections
// of the same name go); every other line stays byte for byte; read back in
// one piece.
TEST(FilesProfile, SectionWrittenAndReadWhole)
{
    TempDir dir;
    const std::string file = dir.file("s.ini");
    ASSERT_TRUE(WritePrivateProfileSectionA("Inputs", "a=1\0b = two words \0", file.c_str()));
    EXPECT_EQ(ReadText(file), "[Inputs]\na=1\nb=two words\n");
    EXPECT_EQ(GetSection("inputs", file), "a=1|b=two words|");
    EXPECT_EQ(Get("Inputs", "B", file), "two words");

    WriteText(file, "; head\r\n[Nimbo]\r\nKey=k\r\n[Inputs]\r\nold=1\r\n; gone\r\n[Other]\r\nx=y\r\n[inputs]\r\nolder=2\r\n");
    ASSERT_TRUE(WritePrivateProfileSectionA("Inputs", "c=3\0", file.c_str()));
    EXPECT_EQ(ReadText(file), "; head\r\n[Nimbo]\r\nKey=k\r\n[Inputs]\r\nc=3\n[Other]\r\nx=y\r\n");
    ASSERT_TRUE(WritePrivateProfileSectionA("Empty", "\0", file.c_str()));
    EXPECT_EQ(GetSection("Empty", file), "");
    EXPECT_EQ(GetSection("Missing", file), "");
    EXPECT_EQ(GetSection("Nimbo", dir.file("none.ini")), "");

    // Cut like a list: the result is nSize - 2, ended by two NULs.
    DWORD n = 0;
    EXPECT_EQ(GetSection("Other", file, 4, &n), "x=");
    EXPECT_EQ(n, 2u);
}

// What the file could not give back is refused, and nothing changes.
TEST(FilesProfile, SectionWriteRefusesWhatCannotBeRead)
{
    TempDir dir;
    const std::string file = dir.file("s.ini");
    WriteText(file, "[Inputs]\na=1\n");
    struct
    {
        const char* pszSection;
        std::string list;
    } cases[] = {
        {"Inputs", std::string("no equals\0", 10)},
        {"Inputs", std::string("=value\0", 7)},
        {"Inputs", std::string("[x=1\0", 5)},
        {"Inputs", std::string(";x=1\0", 5)},
        {"Inputs", std::string("x=1\nb=2\0", 8)},
        {"In]puts", std::string("x=1\0", 4)},
    };
    for (const auto& c : cases) {
        std::string list = c.list + '\0';
        SetLastError(0);
        EXPECT_FALSE(WritePrivateProfileSectionA(c.pszSection, list.data(), file.c_str())) << c.list;
        EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
    }
    EXPECT_FALSE(WritePrivateProfileSectionA("Inputs", nullptr, file.c_str()));
    EXPECT_EQ(ReadText(file), "[Inputs]\na=1\n");
}
