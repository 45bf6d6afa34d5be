// DesCrypt against OpenSSL's DES_fcrypt over many passwords and every salt
// of the crypt(3) alphabet.
#include <gtest/gtest.h>

#include <openssl/des.h>

#include <cstdio>
#include <random>
#include <string>

#include "DesCrypt.h"

namespace {
const char kAlphabet[] = "./0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";

void ExpectSame(const std::string& strPassword, const char* pszSalt)
{
    char szOwn[14], szOpenSsl[14];
    DesCrypt(strPassword.c_str(), pszSalt, szOwn);
    DES_fcrypt(strPassword.c_str(), pszSalt, szOpenSsl);
    ASSERT_STREQ(szOwn, szOpenSsl) << "password \"" << strPassword << "\", salt " << pszSalt;
}
}  // namespace

// The source key's own passwords: 8 upper-case hex digits, the salt "Nb".
TEST(DesCryptOpenSsl, HexDigitPasswordsAsTheSourceKeyUsesThem)
{
    std::mt19937 rng(17);
    for (int n = 0; n < 20000; ++n) {
        char szHex[9];
        std::snprintf(szHex, sizeof szHex, "%08X", static_cast<unsigned>(rng()));
        ExpectSame(szHex, "Nb");
    }
}

// Passwords of 0 to 12 bytes of any value but NUL, with every one of the
// 4096 salts.
TEST(DesCryptOpenSsl, AnyPasswordWithEverySalt)
{
    std::mt19937 rng(1);
    for (int i = 0; i < 64; ++i) {
        for (int j = 0; j < 64; ++j) {
            const char szSalt[3] = {kAlphabet[i], kAlphabet[j], '\0'};
            for (int k = 0; k < 4; ++k) {
                std::string strPassword(rng() % 13, '\0');
                for (char& ch : strPassword)
                    ch = static_cast<char>(1 + rng() % 255);
                ExpectSame(strPassword, szSalt);
            }
        }
    }
}
