// Change notifications on a directory: which changes each filter sees,
// FindNextChangeNotification taking what was reported, the directory's own
// removal, waits together with other objects, and the refused arguments.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "child.h"
#include "windows.h"

namespace fs = std::filesystem;

namespace {

// Generous for a loaded machine: a change that is reported comes at once.
const DWORD SEEN = 10000;

void WriteFile(const std::string& path, const std::string& text)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

struct ChangeCase
{
    const char* pszName;
    DWORD dwFilter;
    std::function<void(const TempDir&)> change;
    bool bSeen;
};

class KernelChange : public ::testing::TestWithParam<ChangeCase>
{
};

// In a directory holding "old" (a file) and "sub/inner" (a file in a
// subdirectory): the change, then the handle either signalled or not (the
// system reports a change while the call that made it runs, so "not" is
// known at once); a change that is not seen leaves the handle working.
TEST_P(KernelChange, FilterSeesItsChanges)
{
    const ChangeCase& c = GetParam();
    TempDir dir;
    WriteFile(dir.file("old"), "old");
    fs::create_directory(dir.path() / "sub");
    WriteFile(dir.file("sub/inner"), "inner");
    HANDLE h = FindFirstChangeNotificationA(dir.str().c_str(), FALSE, c.dwFilter);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_TIMEOUT);
    c.change(dir);
    if (c.bSeen) {
        EXPECT_EQ(WaitForSingleObject(h, SEEN), WAIT_OBJECT_0);
    } else {
        // Not seen: a change that the filter sees comes through afterwards.
        EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_TIMEOUT);
        WriteFile(dir.file("witness"), "w");
        EXPECT_EQ(WaitForSingleObject(h, SEEN), WAIT_OBJECT_0);
    }
    EXPECT_TRUE(FindCloseChangeNotification(h));
}

const DWORD NAMES = FILE_NOTIFY_CHANGE_FILE_NAME;
const DWORD WRITES = FILE_NOTIFY_CHANGE_LAST_WRITE;
const DWORD ATTRIBUTES = FILE_NOTIFY_CHANGE_ATTRIBUTES;

INSTANTIATE_TEST_SUITE_P(
    Kernel, KernelChange,
    ::testing::Values(
        ChangeCase{"CreateSeenByNames", NAMES, [](const TempDir& d) { WriteFile(d.file("new"), ""); }, true},
        ChangeCase{"DeleteSeenByNames", NAMES, [](const TempDir& d) { fs::remove(d.file("old")); }, true},
        ChangeCase{"RenameSeenByNames", NAMES,
                   [](const TempDir& d) { fs::rename(d.file("sub/inner"), d.file("moved")); }, true},
        ChangeCase{"WriteSeenByWrites", WRITES, [](const TempDir& d) { WriteFile(d.file("old"), "new"); }, true},
        ChangeCase{"ReplaceByRenameSeenByNames", NAMES,
                   [](const TempDir& d) {
                       WriteFile(d.file("old.tmp"), "new");
                       fs::rename(d.file("old.tmp"), d.file("old"));
                   },
                   true},
        ChangeCase{"ChmodSeenByAttributes", ATTRIBUTES,
                   [](const TempDir& d) { chmod(d.file("old").c_str(), 0600); }, true},
        ChangeCase{"ChmodNotSeenByWrites", WRITES | NAMES,
                   [](const TempDir& d) { chmod(d.file("old").c_str(), 0600); }, false},
        ChangeCase{"SubdirectoryNotSeen", NAMES | WRITES,
                   [](const TempDir& d) { WriteFile(d.file("sub/inner"), "changed"); }, false},
        ChangeCase{"DirectoryRemovedIsSeen", ATTRIBUTES,
                   [](const TempDir& d) {
                       fs::path p = d.path().string() + ".moved";
                       fs::rename(d.path(), p);
                       fs::rename(p, d.path());
                   },
                   true}),
    [](const ::testing::TestParamInfo<ChangeCase>& info) { return std::string(info.param.pszName); });

// FindNextChangeNotification takes every change reported: the handle stays
// unsignalled until the next change, which signals it again; in a wait with
// an event, each is reported by its own index.
TEST(KernelChange, NextTakesTheReportedChanges)
{
    TempDir dir;
    HANDLE h = FindFirstChangeNotificationA(dir.str().c_str(), FALSE, NAMES | WRITES);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    HANDLE hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    HANDLE ah[2] = {hEvent, h};
    for (int i = 0; i < 3; ++i) {
        WriteFile(dir.file("f" + std::to_string(i)), "x");
        WriteFile(dir.file("f" + std::to_string(i)), "xy");
        EXPECT_EQ(WaitForMultipleObjects(2, ah, FALSE, SEEN), WAIT_OBJECT_0 + 1);
        EXPECT_TRUE(FindNextChangeNotification(h));
        EXPECT_EQ(WaitForMultipleObjects(2, ah, FALSE, 0), WAIT_TIMEOUT);
    }
    SetEvent(hEvent);
    EXPECT_EQ(WaitForMultipleObjects(2, ah, FALSE, SEEN), WAIT_OBJECT_0);
    EXPECT_TRUE(CloseHandle(h));  // CloseHandle closes a change handle too
    EXPECT_FALSE(FindNextChangeNotification(h));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
    EXPECT_FALSE(FindCloseChangeNotification(hEvent));  // not a change handle
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
    CloseHandle(hEvent);
}

TEST(KernelChange, RefusedArguments)
{
    TempDir dir;
    WriteFile(dir.file("file"), "");
    struct
    {
        std::string strPath;
        BOOL bSubtree;
        DWORD dwFilter, dwError;
    } cases[] = {
        {dir.file("missing"), FALSE, NAMES, ERROR_PATH_NOT_FOUND},
        {dir.file("file"), FALSE, NAMES, ERROR_DIRECTORY},
        {dir.str(), TRUE, NAMES, ERROR_INVALID_PARAMETER},
        {dir.str(), FALSE, 0, ERROR_INVALID_PARAMETER},
        {dir.str(), FALSE, 0x80000000u, ERROR_INVALID_PARAMETER},
    };
    for (const auto& c : cases) {
        SetLastError(0);
        EXPECT_EQ(FindFirstChangeNotificationA(c.strPath.c_str(), c.bSubtree, c.dwFilter),
                  INVALID_HANDLE_VALUE)
            << c.strPath;
        EXPECT_EQ(GetLastError(), c.dwError) << c.strPath;
    }
}

}  // namespace
