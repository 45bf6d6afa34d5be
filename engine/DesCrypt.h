// DesCrypt.h: the traditional DES-based crypt(3), the step of the source
// key that turns digits of a digest into characters.
#ifndef NIMBO_DESCRYPT_H
#define NIMBO_DESCRYPT_H

// The crypt(3) of pszPassword (its first 8 characters count) with the
// two-character salt pszSalt, into pszResult (at least 14 bytes): the two
// salt characters, 11 characters of "./0-9A-Za-z" and a NUL: the result
// every crypt(3) gives, OpenSSL's DES_fcrypt too, for a salt of that
// alphabet (a character outside it counts as '.'). No state, no
// allocation: any thread may call it.
void DesCrypt(const char* pszPassword, const char* pszSalt, char* pszResult);

#endif
