// GetFileAttributesExA: a file's size, kind and time of its last write, by
// its path, through symbolic links.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "child.h"
#include "windows.h"

namespace {

uint64_t Time(const FILETIME& ft)
{
    return (uint64_t(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
}

TEST(FilesAttributes, SizeKindAndLastWrite)
{
    TempDir dir;
    const std::string file = dir.file("f");
    std::ofstream(file) << "12345";
    WIN32_FILE_ATTRIBUTE_DATA data;
    ASSERT_TRUE(GetFileAttributesExA(file.c_str(), GetFileExInfoStandard, &data));
    EXPECT_EQ(data.dwFileAttributes, FILE_ATTRIBUTE_NORMAL);
    EXPECT_EQ(data.nFileSizeLow, 5u);
    EXPECT_EQ(data.nFileSizeHigh, 0u);

    // A write at a known later time: the time moves, and it is the file's.
    struct timespec times[2] = {{0, UTIME_OMIT}, {2000000000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
    ASSERT_TRUE(GetFileAttributesExA(file.c_str(), GetFileExInfoStandard, &data));
    EXPECT_EQ(Time(data.ftLastWriteTime), (2000000000ull + 11644473600ull) * 10000000ull);

    // Through a link: the file it names.
    std::filesystem::create_symlink(file, dir.file("link"));
    WIN32_FILE_ATTRIBUTE_DATA linked;
    ASSERT_TRUE(GetFileAttributesExA(dir.file("link").c_str(), GetFileExInfoStandard, &linked));
    EXPECT_EQ(Time(linked.ftLastWriteTime), Time(data.ftLastWriteTime));
    EXPECT_EQ(linked.nFileSizeLow, 5u);

    ASSERT_TRUE(GetFileAttributesExA(dir.str().c_str(), GetFileExInfoStandard, &data));
    EXPECT_EQ(data.dwFileAttributes, FILE_ATTRIBUTE_DIRECTORY);
    // A FIFO is no file to read: a reader would wait for a writer.
    ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0600), 0);
    ASSERT_TRUE(GetFileAttributesExA(dir.file("fifo").c_str(), GetFileExInfoStandard, &data));
    EXPECT_EQ(data.dwFileAttributes, FILE_ATTRIBUTE_DEVICE);
}

TEST(FilesAttributes, WhatNamesNothing)
{
    TempDir dir;
    std::ofstream(dir.file("f")) << "";
    WIN32_FILE_ATTRIBUTE_DATA data;
    struct
    {
        std::string strPath;
        DWORD dwError;
    } cases[] = {{dir.file("missing"), ERROR_FILE_NOT_FOUND}, {dir.file("f/below"), ERROR_PATH_NOT_FOUND}};
    for (const auto& c : cases) {
        EXPECT_FALSE(GetFileAttributesExA(c.strPath.c_str(), GetFileExInfoStandard, &data));
        EXPECT_EQ(GetLastError(), c.dwError) << c.strPath;
    }
    EXPECT_FALSE(GetFileAttributesExA(dir.file("f").c_str(), GET_FILEEX_INFO_LEVELS(1), &data));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
}

}  // namespace
