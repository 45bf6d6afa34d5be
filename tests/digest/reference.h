// reference.h: the digest and crypt that the tests hold Nimbo's own against,
// from the platform: OpenSSL on Linux, the CryptoAPI on Windows.
#ifndef NIMBO_TESTS_DIGEST_REFERENCE_H
#define NIMBO_TESTS_DIGEST_REFERENCE_H

#include <cstddef>
#include <string>

// The MD5 digest of n bytes at p, 16 bytes.
std::string ReferenceMd5(const void* p, size_t n);

// crypt(3) of pszPassword with the two-character salt into szResult[14].
// Windows has none: there it is Nimbo's own, which the fixed tables of
// descrypt_test.cpp hold to OpenSSL's results.
void ReferenceCrypt(const char* pszPassword, const char* pszSalt, char* szResult);

#endif
