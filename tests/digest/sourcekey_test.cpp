// The source key against a key built directly from the platform's MD5 and
// crypt(3) (reference.h), and against keys that Linux computed, which every
// platform must give byte for byte.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>

#include "SourceKey.h"
#include "child.h"
#include "reference.h"

namespace {

// The salt the engine uses; a key written by one build must be checked by
// the next, so a change of it is a change of every stored key.
const char* const kSalt = "Nb";

std::string WriteFile(const std::string& path, const std::string& bytes)
{
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
}

std::string ExpectedKey(const std::string& bytes)
{
    const std::string d = ReferenceMd5(bytes.data(), bytes.size());
    static const char digits[] = "0123456789ABCDEF";
    std::string hex;
    for (unsigned char c : d) {
        hex += digits[c >> 4];
        hex += digits[c & 15];
    }
    std::string key;
    for (int q = 0; q < 4; ++q) {
        char out[14];
        ReferenceCrypt(hex.substr(8 * q, 8).c_str(), kSalt, out);
        key.append(out + 2, 11);
    }
    return key;
}

std::string KeyOf(const std::string& path)
{
    char szKey[64];
    std::memset(szKey, '#', sizeof szKey);
    szKey[0] = '\0';
    EXPECT_TRUE(ComputeSourceKey(path.c_str(), szKey)) << path;
    EXPECT_EQ(szKey[44], '\0');
    EXPECT_EQ(szKey[45], '#') << "wrote past the 45-byte key";
    return szKey;
}

std::string Content(size_t n, unsigned seed)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i)
        s[i] = static_cast<char>((i * 131 + seed) ^ (i >> 7));
    return s;
}

} // namespace

TEST(SourceKey, FortyFourCharactersOfTheCryptAlphabet)
{
    TempDir dir;
    std::string key = KeyOf(WriteFile(dir.file("test.cpp"), "int main() { return 0; }\n"));
    ASSERT_EQ(key.size(), 44u);
    EXPECT_EQ(key.find_first_not_of("./0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"),
              std::string::npos)
        << key;
}

TEST(SourceKey, DependsOnTheBytesOnly)
{
    TempDir dir;
    const std::string src = Content(3000, 1);
    std::string a = KeyOf(WriteFile(dir.file("a.cpp"), src));
    EXPECT_EQ(KeyOf(WriteFile(dir.file("other name.cpp"), src)), a);
    std::string changed = src;
    changed[1234] ^= 1;
    EXPECT_NE(KeyOf(WriteFile(dir.file("a.cpp"), changed)), a);
    EXPECT_EQ(KeyOf(WriteFile(dir.file("a.cpp"), src)), a);
}

TEST(SourceKey, EqualsMd5AndCryptOfTheWholeContent)
{
    TempDir dir;
    // Around the 16384-byte read block, and several blocks.
    for (size_t n : {1u, 16383u, 16384u, 16385u, 3u * 16384u + 17u}) {
        const std::string src = Content(n, static_cast<unsigned>(n));
        EXPECT_EQ(KeyOf(WriteFile(dir.file("s.cpp"), src)), ExpectedKey(src)) << n << " bytes";
    }
}

TEST(SourceKey, EmptySourceHasTheKeyOfTheEmptyMessage)
{
    TempDir dir;
    std::string key = KeyOf(WriteFile(dir.file("empty.cpp"), ""));
    EXPECT_EQ(key.size(), 44u);
    EXPECT_EQ(key, ExpectedKey(""));
}

TEST(SourceKey, MissingSourceLeavesTheBufferUntouched)
{
    TempDir dir;
    char szKey[45];
    std::memset(szKey, 'q', sizeof szKey);
    EXPECT_FALSE(ComputeSourceKey(dir.file("missing.cpp").c_str(), szKey));
    for (char c : szKey)
        EXPECT_EQ(c, 'q');
}

// Keys stored by one platform are checked by the other: these are the keys
// that the engine on Linux (OpenSSL's MD5 and DES_fcrypt at the time)
// computed for the same bytes.
TEST(SourceKey, TheSameKeysOnEveryPlatform)
{
    struct KeyCase
    {
        size_t nBytes;
        unsigned nSeed;
        const char* pszKey;
    };
    const KeyCase cases[] = {
        {0u, 0u, "f4WMvGAbG4Qlv25Al4sNtUX0CxFTI/7YcFmtxoELRgoQ"},
        {1u, 1u, "7lqMiZQ7Qlwmo.Akcu4rA6vzwDWo4TPMEf2xqmxSMo06"},
        {100u, 7u, "WeSEYnmgD3IXCijlj6qofMONRXwhaTna2AGiwTnf.zYA"},
        {16383u, 2u, "6/jwNokuNUsjZHIj1va2jsu7vvMMpP0sA.0AOIF0lkwc"},
        {16384u, 3u, "oBu9nesmhsQYgRgeagrN.2uNKDm2cK4pg32HKiru0f16"},
        {16385u, 4u, "KYV7.xEQbDYTUGqIc3f20Urf.ZCT/KL5w2VTT.CJcojA"},
        {70000u, 5u, "x7.8oMwL4.cI.uh.Fq49ssF4lqaNrhEMgR8HCEXDmvh2"},
    };
    TempDir dir;
    for (const KeyCase& c : cases)
        EXPECT_EQ(KeyOf(WriteFile(dir.file("s.cpp"), Content(c.nBytes, c.nSeed))), c.pszKey) << c.nBytes << " bytes";
    EXPECT_EQ(KeyOf(WriteFile(dir.file("t.cpp"), "int main() { return 0; }\r\n")), "AY27Kq2T9r.9SFyfs8T.gcQo.sLfJ1FgAYrLHb8B2Uks");
}
