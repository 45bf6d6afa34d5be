// FindFirstFileA / FindNextFileA: the entries of one directory that match a
// pattern of '*' and '?'.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "child.h"
#include "windows.h"

namespace {

// The names found, sorted; "<none>" with the error when nothing matched.
std::vector<std::string> Find(const std::string& pattern)
{
    WIN32_FIND_DATAA data;
    HANDLE h = FindFirstFileA(pattern.c_str(), &data);
    if (h == INVALID_HANDLE_VALUE)
        return {"<none " + std::to_string(GetLastError()) + ">"};
    std::vector<std::string> names;
    // FindFirstFileA has already put the first match in data, so its name is taken before
    // FindNextFileA overwrites it.
    do
        names.push_back(data.cFileName);
    while (FindNextFileA(h, &data));
    // Read before FindClose, which may set an error of its own; this code tells the end of the
    // matches from a real failure.
    EXPECT_EQ(GetLastError(), DWORD(ERROR_NO_MORE_FILES));
    EXPECT_TRUE(FindClose(h));
    // Directory order is not fixed, so the names are sorted by byte value: '.' before 'A', then
    // '[', then 'a'.
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace

TEST(FilesFind, PatternsOfStarAndQuestionMark)
{
    TempDir dir;
    for (const char* name : {"a.nmb", "a.nmb.nimbo-12.tmp", "a.nmb.nimbo-7.tmp", "ab.nmb", "A.nmb", "[x].cpp",
                             "x", ".hidden"})
        std::ofstream(dir.file(name)) << "12345";
    std::filesystem::create_directory(dir.file("sub.d"));
    using Names = std::vector<std::string>;
    const std::string d = dir.str() + "/";
    EXPECT_EQ(Find(d + "a.nmb.nimbo-*.tmp"), (Names{"a.nmb.nimbo-12.tmp", "a.nmb.nimbo-7.tmp"}));
    EXPECT_EQ(Find(d + "a.nmb"), (Names{"a.nmb"}));
    // '?' takes exactly one character, so ab.nmb stays out.
    EXPECT_EQ(Find(d + "?.nmb"), (Names{"A.nmb", "a.nmb"}));
    // Brackets are plain characters here; as a shell-style set, the pattern would match "x.cpp"
    // instead.
    EXPECT_EQ(Find(d + "[x].cpp"), (Names{"[x].cpp"}));
    EXPECT_EQ(Find(d + "*"), (Names{".hidden", "A.nmb", "[x].cpp", "a.nmb", "a.nmb.nimbo-12.tmp",
                                    "a.nmb.nimbo-7.tmp", "ab.nmb", "sub.d", "x"}));
    // Two dots are needed, which leaves out a.nmb, sub.d and .hidden.
    EXPECT_EQ(Find(d + "*.*.*"), (Names{"a.nmb.nimbo-12.tmp", "a.nmb.nimbo-7.tmp"}));
    EXPECT_EQ(Find(d + "b*"), (Names{"<none " + std::to_string(ERROR_FILE_NOT_FOUND) + ">"}));
    EXPECT_EQ(Find(d + "no-such-dir/*"), (Names{"<none " + std::to_string(ERROR_PATH_NOT_FOUND) + ">"}));

    WIN32_FIND_DATAA data;
    HANDLE h = FindFirstFileA((d + "sub.d").c_str(), &data);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(data.dwFileAttributes, DWORD(FILE_ATTRIBUTE_DIRECTORY));
    FindClose(h);
    h = FindFirstFileA((d + "x").c_str(), &data);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(data.dwFileAttributes, DWORD(FILE_ATTRIBUTE_NORMAL));
    EXPECT_EQ(data.nFileSizeLow, 5u);
    // A pattern without wildcards has one match, so the next call finds nothing.
    EXPECT_FALSE(FindNextFileA(h, &data));
    EXPECT_TRUE(FindClose(h));
    // The first close ended the handle; a second one must fail.
    EXPECT_FALSE(FindClose(h));
}
