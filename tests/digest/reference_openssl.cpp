// The tests' reference digest and crypt on Linux: OpenSSL's.
#include "reference.h"

#include <openssl/des.h>
#include <openssl/evp.h>

#include <gtest/gtest.h>

std::string ReferenceMd5(const void* p, size_t n)
{
    unsigned char d[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    // A failure is recorded against the running test but does not stop it. len comes back as 16
    // for MD5, and the bytes may include NUL.
    EXPECT_EQ(EVP_Digest(p, n, d, &len, EVP_md5(), nullptr), 1);
    return std::string(reinterpret_cast<const char*>(d), len);
}

void ReferenceCrypt(const char* pszPassword, const char* pszSalt, char* szResult)
{
    DES_fcrypt(pszPassword, pszSalt, szResult);
}
