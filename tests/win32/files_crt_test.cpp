// The C run-time's low-level file names over POSIX descriptors.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <unistd.h>

#include "child.h"
#include "io.h"

TEST(FilesCrt, OpenWriteSeekReadRoundTrip)
{
    TempDir dir;
    const std::string path = dir.file("data.bin");
    int fd = _open(path.c_str(), _O_WRONLY | _O_CREAT | _O_TRUNC | _O_BINARY, _S_IREAD | _S_IWRITE);
    ASSERT_GE(fd, 0);
    // No child process may inherit it.
    EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    EXPECT_EQ(_write(fd, "key\r\nfile", 9), 9); // no line-end translation
    EXPECT_EQ(_tell(fd), 9);
    EXPECT_EQ(_close(fd), 0);
    EXPECT_EQ(std::filesystem::file_size(path), 9u);

    fd = _open(path.c_str(), _O_RDONLY | _O_BINARY);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(_lseek(fd, 0, SEEK_END), 9);
    EXPECT_EQ(_lseek(fd, 3, SEEK_SET), 3);
    char buf[16] = {};
    EXPECT_EQ(_read(fd, buf, sizeof buf), 6);
    EXPECT_STREQ(buf, "\r\nfile");
    EXPECT_EQ(_read(fd, buf, sizeof buf), 0);
    EXPECT_EQ(_close(fd), 0);
    EXPECT_EQ(_read(fd, buf, 1), -1);
}

TEST(FilesCrt, AccessModesAndUnlink)
{
    TempDir dir;
    const std::string path = dir.file("m.nmb");
    EXPECT_EQ(_access(path.c_str(), 0), -1);
    std::ofstream(path) << "x";
    for (int mode : {0, 2, 4, 6})
        EXPECT_EQ(_access(path.c_str(), mode), 0) << mode;
    EXPECT_EQ(_access(path.c_str(), 1), -1); // not a mode of the C run-time
    // Without _S_IWRITE a new file is read-only, as on Windows.
    const std::string ro = dir.file("ro.txt");
    int fd = _open(ro.c_str(), _O_WRONLY | _O_CREAT, _S_IREAD);
    ASSERT_GE(fd, 0);
    _close(fd);
    EXPECT_EQ(std::filesystem::status(ro).permissions() & std::filesystem::perms::owner_write,
              std::filesystem::perms::none);
    EXPECT_EQ(_unlink(path.c_str()), 0);
    EXPECT_EQ(_access(path.c_str(), 0), -1);
    EXPECT_EQ(_unlink(path.c_str()), -1);
}
