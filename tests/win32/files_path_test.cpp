// The shell path functions with '/' as the separator.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "shlwapi.h"

// Runs the path functions on fixed inputs and checks both the return value and the text left
// behind. PathAppendA and PathRemoveFileSpecA edit the caller's buffer in place, so the tests copy
// the starting path into a MAX_PATH buffer first.
TEST(FilesPath, PathIsRelative)
{
    EXPECT_FALSE(PathIsRelativeA("/usr/bin"));
    EXPECT_FALSE(PathIsRelativeA("/"));
    EXPECT_TRUE(PathIsRelativeA("MyNimboDir"));
    EXPECT_TRUE(PathIsRelativeA("./x"));
    EXPECT_TRUE(PathIsRelativeA(""));
}

TEST(FilesPath, PathAppendTable)
{
    struct Case { const char* path; const char* more; const char* expected; };
    // The joined path is resolved as a whole. With "dir" and "../..", the first ".." cancels "dir"
    // and the second has nothing left to cancel, so it stays; with "dir" and "..", nothing remains
    // and the result is "." rather than an empty string.
    const Case cases[] = {
        {"/home/user", "MyNimboDir", "/home/user/MyNimboDir"},
        {"/home/user/", "MyNimboDir", "/home/user/MyNimboDir"},     // one separator
        {"/home/user//", "MyNimboDir", "/home/user/MyNimboDir"},
        {"/home/user", "MinGW/bin/", "/home/user/MinGW/bin/"},       // trailing '/' kept
        {"/home/user/bin", "../MyNimboDir", "/home/user/MyNimboDir"},
        {"/home/user/bin", "..", "/home/user"},
        {"/home/user/bin", "../", "/home/user"},
        {"/home/user", "./a/./b", "/home/user/a/b"},
        {"/home/user", ".", "/home/user"},
        {"/home/./user/../x", "y", "/home/x/y"},                    // the first part too
        {"/", "..", "/"},                                           // no way above the root
        {"/a", "../../b", "/b"},
        {"/", "etc", "/etc"},
        {"/home/user", "/opt/nimbo", "/opt/nimbo"},                 // absolute replaces
        {"/home/user", "", "/home/user"},
        {"", "name", "name"},
        {"dir", "name", "dir/name"},
        {"dir", "../..", ".."},                                     // stays the same file
        {"dir", "..", "."},
    };
    for (const Case& c : cases) {
        char buf[MAX_PATH];
        std::strcpy(buf, c.path);
        EXPECT_TRUE(PathAppendA(buf, c.more)) << c.path << " + " << c.more;
        EXPECT_STREQ(buf, c.expected) << c.path << " + " << c.more;
    }
}

TEST(FilesPath, PathAppendRefusesWhatDoesNotFit)
{
    char buf[MAX_PATH];
    std::string base = "/" + std::string(200, 'd');
    std::strcpy(buf, base.c_str());
    // With MAX_PATH at 260, base has 201 characters and more gets 58: 201 + 1 + 58 = 260, which
    // leaves no room for the NUL.
    std::string more(MAX_PATH - base.size() - 1, 'n'); // exactly MAX_PATH with the '/'
    EXPECT_FALSE(PathAppendA(buf, more.c_str()));
    // A refused append leaves the buffer as it was.
    EXPECT_STREQ(buf, base.c_str());
    more.pop_back(); // MAX_PATH - 1 characters and the NUL fit
    EXPECT_TRUE(PathAppendA(buf, more.c_str()));
    EXPECT_EQ(std::strlen(buf), static_cast<size_t>(MAX_PATH - 1));
    // What ".." brings back under the limit is fine.
    std::strcpy(buf, base.c_str());
    // Written out, this is 201 + 1 + 103 = 305 characters; the limit applies to the resolved path,
    // not to the parts.
    EXPECT_TRUE(PathAppendA(buf, (std::string(100, 'x') + "/..").c_str()));
    EXPECT_STREQ(buf, base.c_str());
}

TEST(FilesPath, PathRemoveFileSpecTable)
{
    struct Case { const char* path; const char* expected; bool removed; };
    // The flag tells whether anything was cut. A separator before the last name goes with it,
    // doubled or not, except the root's own '/'.
    const Case cases[] = {
        {"/home/user/NimboSetup", "/home/user", true},
        {"/home/user/", "/home/user", true},
        {"/home//x", "/home", true},
        {"/x", "/", true},
        {"/", "/", false},
        {"name", "", true},
        {"dir/name", "dir", true},
        {"", "", false},
    };
    for (const Case& c : cases) {
        char buf[MAX_PATH];
        std::strcpy(buf, c.path);
        EXPECT_EQ(PathRemoveFileSpecA(buf) != FALSE, c.removed) << c.path;
        EXPECT_STREQ(buf, c.expected) << c.path;
    }
}
