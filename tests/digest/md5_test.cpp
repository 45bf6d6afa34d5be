// CMD5 against RFC 1321's test suite and the platform's MD5 (reference.h).
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "MD5.h"
#include "reference.h"

namespace {

std::string Hex(const unsigned char* p, size_t n)
{
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        // High half first: the byte 0xD4 gives "d4".
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}

// Ends the message and returns its digest as lower-case hex. Tests that reuse the object rely on
// FinalDigest leaving it ready for a new message.
std::string Final(CMD5& md5)
{
    unsigned char d[16];
    md5.FinalDigest(d);
    return Hex(d, 16);
}

std::string Whole(const std::string& msg)
{
    CMD5 md5;
    md5.AddData(msg.data(), static_cast<int>(msg.size()));
    return Final(md5);
}

std::string ByteByByte(const std::string& msg)
{
    CMD5 md5;
    // The zero-length call counts as data. Without it an empty message, for which the loop does
    // not run, would make FinalDigest throw.
    md5.AddData(msg.data(), 0);
    for (char c : msg)
        md5.AddData(&c, 1);
    return Final(md5);
}

std::string ReferenceHex(const void* p, size_t n)
{
    const std::string d = ReferenceMd5(p, n);
    // ReferenceMd5 returns raw bytes in a string, which may include NUL, so the size is passed on.
    return Hex(reinterpret_cast<const unsigned char*>(d.data()), d.size());
}

const char* const kEmptyMd5 = "d41d8cd98f00b204e9800998ecf8427e";
// The tests compare these texts with what() character by character, so a change of wording in CMD5
// must be made here as well.
const char* const kNoDataText = "FileDigest ERROR: in CMD5::FinalDigest(), No data Added before call!";
const char* const kNegativeText = "FileDigest ERROR: in CMD5::AddData(), Data Length should be >= 0!";

} // namespace

TEST(MD5, Rfc1321SuiteWholeAndByteByByte)
{
    struct Case { const char* msg; const char* digest; };
    const Case cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Whole(c.msg), c.digest) << '"' << c.msg << '"';
        EXPECT_EQ(ByteByByte(c.msg), c.digest) << '"' << c.msg << '"';
    }
}

TEST(MD5, PaddingBoundaries)
{
    // Padding takes at least 9 bytes, one marker and an 8-byte length. 55 + 9 = 64 just fills a
    // block, while 56 needs a second one; 119 and 120 are the same edge one block later.
    for (size_t n : {55u, 56u, 63u, 64u, 65u, 119u, 120u, 128u}) {
        std::string msg(n, '\0');
        for (size_t i = 0; i < n; ++i)
            msg[i] = static_cast<char>('A' + i % 26);
        EXPECT_EQ(Whole(msg), ReferenceHex(msg.data(), n)) << n << " bytes";
        EXPECT_EQ(ByteByByte(msg), ReferenceHex(msg.data(), n)) << n << " bytes";
    }
}

TEST(MD5, ZeroLengthAddDataGivesTheEmptyMessage)
{
    CMD5 md5;
    // A null pointer must be accepted when the length is 0.
    md5.AddData(nullptr, 0);
    EXPECT_EQ(Final(md5), kEmptyMd5);
}

TEST(MD5, FinalDigestWithoutDataThrowsAndChangesNothing)
{
    CMD5 md5;
    unsigned char d[16];
    // A known pattern, so that any write to the buffer before the exception shows up below.
    std::memset(d, 0x5A, sizeof d);
    try {
        md5.FinalDigest(d);
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), kNoDataText);
    }
    for (unsigned char b : d)
        EXPECT_EQ(b, 0x5A); // the result buffer is not written either
    // The object is still a fresh one.
    md5.AddData("abc", 3);
    EXPECT_EQ(Final(md5), "900150983cd24fb0d6963f7d28e17f72");
}

TEST(MD5, SecondFinalDigestInARowThrows)
{
    CMD5 md5;
    md5.AddData("a", 1);
    EXPECT_EQ(Final(md5), "0cc175b9c0f1b6a831c399e269772661");
    unsigned char d[16];
    try {
        // The first digest used up the data, so the object counts as having none until AddData is
        // called again.
        md5.FinalDigest(d);
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), kNoDataText);
    }
}

TEST(MD5, NegativeLengthThrowsAndLeavesTheMessageAlone)
{
    const std::string msg = "The quick brown fox jumps over the lazy dog, twice over the lazy dog";
    // The message has 68 bytes. The cuts put the failed call before any data, inside the first
    // block, exactly at its end, and 3 bytes into the second block.
    for (size_t cut : {0u, 1u, 30u, 64u, 67u}) {
        CMD5 md5;
        md5.AddData(msg.data(), static_cast<int>(cut));
        try {
            md5.AddData(msg.data() + cut, -1);
            FAIL() << "no exception";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), kNegativeText);
        }
        // Adding the rest must give the digest of the whole message, which shows that the failed
        // call changed neither the buffered bytes nor the length.
        md5.AddData(msg.data() + cut, static_cast<int>(msg.size() - cut));
        EXPECT_EQ(Final(md5), ReferenceHex(msg.data(), msg.size())) << "cut at " << cut;
    }
    // On a fresh object the failed call does not count as data either.
    CMD5 md5;
    EXPECT_THROW(md5.AddData("x", -1), std::runtime_error);
    unsigned char d[16];
    EXPECT_THROW(md5.FinalDigest(d), std::runtime_error);
}

TEST(MD5, SecondMessageOnTheSameObject)
{
    CMD5 md5;
    md5.AddData("message digest", 14);
    md5.AddData("xyz", 3); // leaves a partial block behind
    EXPECT_EQ(Final(md5), ReferenceHex("message digestxyz", 17));
    // The same object starts over: neither the 17 bytes of the first message nor their count may
    // reach this digest.
    md5.AddData("abc", 3);
    EXPECT_EQ(Final(md5), "900150983cd24fb0d6963f7d28e17f72");
}

TEST(MD5, RandomDataInRandomSplitsMatchesTheReference)
{
    // The fixed seed makes a failing round repeatable.
    std::mt19937 rng(20261222);
    for (int round = 0; round < 200; ++round) {
        size_t n = std::uniform_int_distribution<size_t>(0, 5000)(rng);
        std::vector<unsigned char> data(n);
        for (auto& b : data)
            b = static_cast<unsigned char>(rng());
        CMD5 md5;
        // n can be 0, and then the loop below adds nothing; this call keeps Final from throwing.
        md5.AddData(data.data(), 0);
        size_t pos = 0;
        while (pos < n) {
            // Pieces of 0 to 200 bytes cover empty calls, partial blocks and calls that span
            // several 64-byte blocks; the last piece is cut to what remains.
            size_t piece = std::uniform_int_distribution<size_t>(0, 200)(rng);
            if (piece > n - pos)
                piece = n - pos;
            md5.AddData(data.data() + pos, static_cast<int>(piece));
            pos += piece;
        }
        // ASSERT ends the test at the first bad round, whose number and size are enough to find it
        // again.
        ASSERT_EQ(Final(md5), ReferenceHex(data.data(), n)) << "round " << round << ", " << n << " bytes";
    }
}
