// The tests' reference digest on Windows: the CryptoAPI's MD5. There is no
// crypt(3) of the platform; Nimbo's own stands in (see reference.h).
#include "reference.h"

#include <windows.h>
#include <wincrypt.h>

#include <gtest/gtest.h>

#include "DesCrypt.h"

std::string ReferenceMd5(const void* p, size_t n)
{
    HCRYPTPROV hProv = 0;
    HCRYPTHASH hHash = 0;
    BYTE byDigest[16];
    DWORD cbDigest = sizeof byDigest;
    EXPECT_TRUE(CryptAcquireContextA(&hProv, nullptr, nullptr, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT));
    EXPECT_TRUE(CryptCreateHash(hProv, CALG_MD5, 0, 0, &hHash));
    EXPECT_TRUE(CryptHashData(hHash, static_cast<const BYTE*>(p), static_cast<DWORD>(n), 0));
    EXPECT_TRUE(CryptGetHashParam(hHash, HP_HASHVAL, byDigest, &cbDigest, 0));
    CryptDestroyHash(hHash);
    CryptReleaseContext(hProv, 0);
    return std::string(reinterpret_cast<const char*>(byDigest), cbDigest);
}

void ReferenceCrypt(const char* pszPassword, const char* pszSalt, char* szResult)
{
    DesCrypt(pszPassword, pszSalt, szResult);
}
