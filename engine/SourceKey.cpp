// The source key: the MD5 digest of a script source in upper-case hex, each
// quarter of the 32 digits put through the DES-based crypt(3), and the 11
// characters after the salt of each result joined into 44.
#include "SourceKey.h"

#include <cstdio>
#include <cstring>
#include "DesCrypt.h"
#include "MD5.h"

namespace {

// The library's salt: the same for the key a compilation writes and the key
// a check computes, so a key stays valid across builds of the engine.
const char g_szKeySalt[] = "Nb";

const char g_szHexDigits[] = "0123456789ABCDEF";

const int SOURCE_BLOCK = 16384;

} // namespace

bool ComputeSourceKey(const char* pszSourcePath, char* pszKey)
{
    FILE* pFile = std::fopen(pszSourcePath, "rb");
    if (pFile == nullptr)
        return false;

    CMD5 md5;
    unsigned char byBuffer[SOURCE_BLOCK];
    long nTotal = 0;
    size_t nRead;
    while ((nRead = std::fread(byBuffer, 1, SOURCE_BLOCK, pFile)) != 0) {
        md5.AddData(byBuffer, static_cast<int>(nRead));
        nTotal += static_cast<long>(nRead);
    }
    std::fclose(pFile);

    // An empty source gets the key of the empty message's digest: adding
    // zero bytes is what lets CMD5 digest no data, so an empty file has a
    // well-defined key like any other.
    if (nTotal == 0)
        md5.AddData(byBuffer, 0);
    unsigned char byDigest[16];
    md5.FinalDigest(byDigest);

    char szHex[33];
    for (int i = 0; i < 16; ++i) {
        szHex[2 * i] = g_szHexDigits[byDigest[i] >> 4];
        szHex[2 * i + 1] = g_szHexDigits[byDigest[i] & 0x0F];
    }
    szHex[32] = '\0';

    char szKey[45];
    for (int q = 0; q < 4; ++q) {
        char szPassword[9];
        std::memcpy(szPassword, szHex + 8 * q, 8);
        szPassword[8] = '\0';
        char szCrypt[14];
        DesCrypt(szPassword, g_szKeySalt, szCrypt);
        std::memcpy(szKey + 11 * q, szCrypt + 2, 11);
    }
    szKey[44] = '\0';
    std::memcpy(pszKey, szKey, sizeof szKey);
    return true;
}
