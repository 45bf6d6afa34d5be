// ModuleExists and IsUpToDate: only the source's bytes count, and every
// doubt answers "compile again".
#include <gtest/gtest.h>

#include <filesystem>

#include "natives.h"
#include "scripts.h"

namespace {

std::string StoredKey(const ScriptDir& dir, const std::string& name)
{
    char szKey[256];
    GetPrivateProfileStringA("Nimbo", "Key", "", szKey, sizeof szKey, dir.file(name + ".ini").c_str());
    return szKey;
}

TEST(UpToDate, FollowsTheSourceBytes)
{
    ScriptDir dir;
    CNimbo nimbo;
    EXPECT_FALSE(nimbo.ModuleExists("probe"));
    EXPECT_FALSE(nimbo.IsUpToDate("probe"));
    ASSERT_TRUE(BuildScript(nimbo, dir, "probe", kProbeScript));
    EXPECT_TRUE(nimbo.ModuleExists("probe"));
    EXPECT_TRUE(nimbo.IsUpToDate("probe"));

    const std::string key = StoredKey(dir, "probe");
    ASSERT_EQ(key.size(), 44u);
    EXPECT_EQ(key.find_first_not_of(
                  "./0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"),
              std::string::npos);

    // One byte changed, then restored: file times do not count.
    std::string changed = kProbeScript;
    changed[changed.size() / 2] ^= 0x01;
    dir.Write("probe.cpp", changed);
    EXPECT_FALSE(nimbo.IsUpToDate("probe"));
    dir.Write("probe.cpp", kProbeScript);
    EXPECT_TRUE(nimbo.IsUpToDate("probe"));

    // The same bytes under another name: the same key.
    ASSERT_TRUE(BuildScript(nimbo, dir, "copy", kProbeScript));
    EXPECT_EQ(StoredKey(dir, "copy"), key);

    // A stored key that differs in the case of one letter.
    const size_t i = key.find_first_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ");
    ASSERT_NE(i, std::string::npos);
    std::string other = key;
    other[i] ^= 0x20;
    WritePrivateProfileStringA("Nimbo", "Key", other.c_str(), dir.file("probe.ini").c_str());
    EXPECT_FALSE(nimbo.IsUpToDate("probe"));
    WritePrivateProfileStringA("Nimbo", "Key", key.c_str(), dir.file("probe.ini").c_str());
    EXPECT_TRUE(nimbo.IsUpToDate("probe"));

    // No key file, an empty key, no source.
    std::filesystem::rename(dir.file("probe.ini"), dir.file("probe.ini.aside"));
    EXPECT_FALSE(nimbo.IsUpToDate("probe"));
    WritePrivateProfileStringA("Nimbo", "Key", "", dir.file("probe.ini").c_str());
    EXPECT_FALSE(nimbo.IsUpToDate("probe"));
    std::filesystem::rename(dir.file("probe.ini.aside"), dir.file("probe.ini"));
    std::filesystem::rename(dir.file("probe.cpp"), dir.file("probe.cpp.aside"));
    EXPECT_FALSE(nimbo.IsUpToDate("probe"));
    std::filesystem::rename(dir.file("probe.cpp.aside"), dir.file("probe.cpp"));
    EXPECT_TRUE(nimbo.IsUpToDate("probe"));

    // The module deleted, the key still matching.
    std::filesystem::remove(dir.file("probe.nmb"));
    EXPECT_FALSE(nimbo.ModuleExists("probe"));
    EXPECT_FALSE(nimbo.IsUpToDate("probe"));
}

// Sources of one read block and of one block and one byte: the key covers
// the last byte too.
TEST(UpToDate, BlockSizedSources)
{
    ScriptDir dir;
    CNimbo nimbo;
    for (size_t cb : {16384u, 16385u}) {
        std::string text = kProbeScript;
        text += "//";
        text += std::string(cb - text.size() - 1, 'x');
        text += "\n";
        ASSERT_EQ(text.size(), cb);
        const std::string name = "block" + std::to_string(cb);
        ASSERT_TRUE(BuildScript(nimbo, dir, name, text));
        EXPECT_TRUE(nimbo.IsUpToDate(name.c_str()));
        text.back() = 'y';
        dir.Write(name + ".cpp", text);
        EXPECT_FALSE(nimbo.IsUpToDate(name.c_str())) << cb;
    }
}

// Without its directories the engine trusts no module.
TEST(UpToDate, EmptyMinGWDirTrustsNoModule)
{
    ScriptDir dir;
    {
        CNimbo nimbo;
        ASSERT_TRUE(BuildScript(nimbo, dir, "probe", kProbeScript));
        ASSERT_TRUE(nimbo.IsUpToDate("probe"));
    }
    g_strMinGWDir = "";
    CNimbo nimbo;
    EXPECT_FALSE(nimbo.ModuleExists("probe"));
    EXPECT_FALSE(nimbo.IsUpToDate("probe"));
    EXPECT_FALSE(nimbo.Compile("probe"));
    EXPECT_TRUE(dir.Exists("probe.nmb"));
    EXPECT_TRUE(dir.Exists("probe.ini"));
}

}  // namespace
