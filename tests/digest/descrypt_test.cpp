// DesCrypt on fixed passwords and salts, whose crypt(3) results OpenSSL's
// DES_fcrypt gave: the same table holds on every platform, also where no
// OpenSSL is at hand.
#include <gtest/gtest.h>

#include <string>

#include "DesCrypt.h"

namespace {

struct CryptCase
{
    const char* pszPassword;
    const char* pszSalt;
    const char* pszExpected;
};

const CryptCase kCases[] = {
    {"", "Nb", "NbFsGrDbabtbI"},
    {"0123ABCD", "Nb", "Nb6ifWcPsQ38w"},
    {"FFFFFFFF", "Nb", "NbNv.M6SexATA"},
    {"00000000", "Nb", "NbNtyID55AQC."},
    {"9E107D9D", "Nb", "NbArb.pOfedQ6"},
    {"D41D8CD9", "Nb", "Nbf4WMvGAbG4Q"},
    {"password", "ab", "abJnggxhB/yWI"},
    {"longer than eight", "zz", "zz.JiwC6aD7cA"},  // only the first 8 count
    {"test", "./", "./H7.I.sVn7zo"},
    {"\xff\x80\x7f", "A9", "A9r2vjC7AXLqA"},  // 8-bit characters lose their top bit
};

}  // namespace

TEST(DesCrypt, GivesTheTraditionalResults)
{
    for (const CryptCase& c : kCases) {
        char szResult[32];
        std::string(sizeof szResult - 1, '#').copy(szResult, sizeof szResult);
        DesCrypt(c.pszPassword, c.pszSalt, szResult);
        EXPECT_STREQ(szResult, c.pszExpected) << "password \"" << c.pszPassword << "\", salt " << c.pszSalt;
        EXPECT_EQ(szResult[14], '#') << "wrote past the 14-byte result";
    }
}

TEST(DesCrypt, OnlyTheFirstEightCharactersCount)
{
    char szShort[14], szLong[14];
    DesCrypt("ABCDEFGH", "Nb", szShort);
    DesCrypt("ABCDEFGHIJKLMNOP", "Nb", szLong);
    EXPECT_STREQ(szShort, szLong);
}
