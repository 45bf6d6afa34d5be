// The C run-time's low-level file names over POSIX descriptors.
#include <gtest/gtest.h>

#include <cerrno>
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

// A file created with _SH_DENYRW is its owner's alone; with _O_EXCL the
// open never goes through a link planted at the path, and leaves its target
// alone.
TEST(FilesCrt, SopenDenyingOthersAndExclusive)
{
    namespace fs = std::filesystem;
    TempDir dir;
    const std::string path = dir.file("private.tmp");
    int fd = 7;
    ASSERT_EQ(_sopen_s(&fd, path.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY, _SH_DENYRW,
                       _S_IREAD | _S_IWRITE),
              0);
    ASSERT_GE(fd, 0);
    EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    EXPECT_EQ(_write(fd, "x", 1), 1);
    _close(fd);
    EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    // It exists now: no second exclusive creation.
    EXPECT_EQ(_sopen_s(&fd, path.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL, _SH_DENYRW, _S_IWRITE), EEXIST);
    EXPECT_EQ(fd, -1);

    const std::string target = dir.file("target"), link = dir.file("link");
    std::ofstream(target) << "the target";
    fs::create_symlink(target, link);
    EXPECT_EQ(_sopen_s(&fd, link.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_TRUNC, _SH_DENYRW, _S_IWRITE),
              EEXIST);
    fs::create_symlink(dir.file("nowhere"), dir.file("dangling"));
    EXPECT_EQ(_sopen_s(&fd, dir.file("dangling").c_str(), _O_WRONLY | _O_CREAT | _O_EXCL, _SH_DENYRW, _S_IWRITE),
              EEXIST);
    EXPECT_FALSE(fs::exists(dir.file("nowhere")));
    std::ifstream in(target);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, "the target");

    // Without a denying mode, as _open.
    ASSERT_EQ(_sopen_s(&fd, dir.file("shared").c_str(), _O_WRONLY | _O_CREAT, _SH_DENYNO, _S_IREAD), 0);
    _close(fd);
    EXPECT_EQ(fs::status(dir.file("shared")).permissions() & fs::perms::owner_write, fs::perms::none);
    EXPECT_EQ(_sopen_s(&fd, dir.file("no/such/dir").c_str(), _O_RDONLY, _SH_DENYNO, 0), ENOENT);
}

TEST(FilesCrt, RandSGivesValuesNobodyCanPredict)
{
    unsigned int values[64];
    for (unsigned int& v : values)
        ASSERT_EQ(rand_s(&v), 0);
    // 64 draws of 32 bits: a repeat, or no bit that ever changes, would be
    // no random source.
    unsigned int changed = 0;
    for (int i = 1; i < 64; ++i) {
        EXPECT_NE(values[i], values[0]);
        changed |= values[i] ^ values[0];
    }
    EXPECT_EQ(changed, 0xFFFFFFFFu);
    EXPECT_EQ(rand_s(nullptr), EINVAL);
}
