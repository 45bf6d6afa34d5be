// The traditional crypt(3): the password's 7-bit characters are a DES key,
// the salt swaps pairs of bits of the expansion E, and a block of zeros is
// enciphered 25 times; the 64 bits of the result, in groups of 6, are
// written with the crypt(3) alphabet behind the salt.
//
// DES is written from its standard tables, bits numbered from 1 at the most
// significant end as the tables number them. The S-boxes are merged with the
// permutation P into eight tables of 64 words when first needed, so that a
// round is eight look-ups; everything else is done once per call.
#include "DesCrypt.h"

#include <cstddef>
#include <cstdint>

namespace {

const char g_szAlphabet[] = "./0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";

// Key permutation 1: 56 of the key's 64 bits, C then D.
const unsigned char g_byPC1[56] = {
    57, 49, 41, 33, 25, 17, 9,  1,  58, 50, 42, 34, 26, 18, 10, 2,  59, 51, 43,
    35, 27, 19, 11, 3,  60, 52, 44, 36, 63, 55, 47, 39, 31, 23, 15, 7,  62, 54,
    46, 38, 30, 22, 14, 6,  61, 53, 45, 37, 29, 21, 13, 5,  28, 20, 12, 4};

// Key permutation 2: a round key's 48 bits from C and D.
const unsigned char g_byPC2[48] = {
    14, 17, 11, 24, 1,  5,  3,  28, 15, 6,  21, 10, 23, 19, 12, 4,
    26, 8,  16, 7,  27, 20, 13, 2,  41, 52, 31, 37, 47, 55, 30, 40,
    51, 45, 33, 48, 44, 49, 39, 56, 34, 53, 46, 42, 50, 36, 29, 32};

// Left rotations of C and D before each of the 16 rounds.
const unsigned char g_byShifts[16] = {1, 1, 2, 2, 2, 2, 2, 2, 1, 2, 2, 2, 2, 2, 2, 1};

// The initial permutation; the final one is its inverse.
const unsigned char g_byIP[64] = {
    58, 50, 42, 34, 26, 18, 10, 2, 60, 52, 44, 36, 28, 20, 12, 4,
    62, 54, 46, 38, 30, 22, 14, 6, 64, 56, 48, 40, 32, 24, 16, 8,
    57, 49, 41, 33, 25, 17, 9,  1, 59, 51, 43, 35, 27, 19, 11, 3,
    61, 53, 45, 37, 29, 21, 13, 5, 63, 55, 47, 39, 31, 23, 15, 7};

// The permutation P of the round function's 32 bits.
const unsigned char g_byP[32] = {16, 7, 20, 21, 29, 12, 28, 17, 1,  15, 23, 26, 5,  18, 31, 10,
                                 2,  8, 24, 14, 32, 27, 3,  9,  19, 13, 30, 6,  22, 11, 4,  25};

// The eight S-boxes: row (outer bits) by column (inner four bits).
const unsigned char g_byS[8][4][16] = {
    {{14, 4, 13, 1, 2, 15, 11, 8, 3, 10, 6, 12, 5, 9, 0, 7},
     {0, 15, 7, 4, 14, 2, 13, 1, 10, 6, 12, 11, 9, 5, 3, 8},
     {4, 1, 14, 8, 13, 6, 2, 11, 15, 12, 9, 7, 3, 10, 5, 0},
     {15, 12, 8, 2, 4, 9, 1, 7, 5, 11, 3, 14, 10, 0, 6, 13}},
    {{15, 1, 8, 14, 6, 11, 3, 4, 9, 7, 2, 13, 12, 0, 5, 10},
     {3, 13, 4, 7, 15, 2, 8, 14, 12, 0, 1, 10, 6, 9, 11, 5},
     {0, 14, 7, 11, 10, 4, 13, 1, 5, 8, 12, 6, 9, 3, 2, 15},
     {13, 8, 10, 1, 3, 15, 4, 2, 11, 6, 7, 12, 0, 5, 14, 9}},
    {{10, 0, 9, 14, 6, 3, 15, 5, 1, 13, 12, 7, 11, 4, 2, 8},
     {13, 7, 0, 9, 3, 4, 6, 10, 2, 8, 5, 14, 12, 11, 15, 1},
     {13, 6, 4, 9, 8, 15, 3, 0, 11, 1, 2, 12, 5, 10, 14, 7},
     {1, 10, 13, 0, 6, 9, 8, 7, 4, 15, 14, 3, 11, 5, 2, 12}},
    {{7, 13, 14, 3, 0, 6, 9, 10, 1, 2, 8, 5, 11, 12, 4, 15},
     {13, 8, 11, 5, 6, 15, 0, 3, 4, 7, 2, 12, 1, 10, 14, 9},
     {10, 6, 9, 0, 12, 11, 7, 13, 15, 1, 3, 14, 5, 2, 8, 4},
     {3, 15, 0, 6, 10, 1, 13, 8, 9, 4, 5, 11, 12, 7, 2, 14}},
    {{2, 12, 4, 1, 7, 10, 11, 6, 8, 5, 3, 15, 13, 0, 14, 9},
     {14, 11, 2, 12, 4, 7, 13, 1, 5, 0, 15, 10, 3, 9, 8, 6},
     {4, 2, 1, 11, 10, 13, 7, 8, 15, 9, 12, 5, 6, 3, 0, 14},
     {11, 8, 12, 7, 1, 14, 2, 13, 6, 15, 0, 9, 10, 4, 5, 3}},
    {{12, 1, 10, 15, 9, 2, 6, 8, 0, 13, 3, 4, 14, 7, 5, 11},
     {10, 15, 4, 2, 7, 12, 9, 5, 6, 1, 13, 14, 0, 11, 3, 8},
     {9, 14, 15, 5, 2, 8, 12, 3, 7, 0, 4, 10, 1, 13, 11, 6},
     {4, 3, 2, 12, 9, 5, 15, 10, 11, 14, 1, 7, 6, 0, 8, 13}},
    {{4, 11, 2, 14, 15, 0, 8, 13, 3, 12, 9, 7, 5, 10, 6, 1},
     {13, 0, 11, 7, 4, 9, 1, 10, 14, 3, 5, 12, 2, 15, 8, 6},
     {1, 4, 11, 13, 12, 3, 7, 14, 10, 15, 6, 8, 0, 5, 9, 2},
     {6, 11, 13, 8, 1, 4, 10, 7, 9, 5, 0, 15, 14, 2, 3, 12}},
    {{13, 2, 8, 4, 6, 15, 11, 1, 10, 9, 3, 14, 5, 0, 12, 7},
     {1, 15, 13, 8, 10, 3, 7, 4, 12, 5, 6, 11, 0, 14, 9, 2},
     {7, 11, 4, 1, 9, 12, 14, 2, 0, 6, 10, 13, 15, 3, 5, 8},
     {2, 1, 14, 7, 4, 10, 8, 13, 15, 12, 9, 0, 3, 5, 6, 11}}};

// Bit n (1 = most significant) of a value of nWidth bits.
inline uint64_t Bit(uint64_t v, int n, int nWidth)
{
    return (v >> (nWidth - n)) & 1;
}

// The bits of v that table names, in its order: the result has one bit per
// entry, the first entry most significant.
template <std::size_t nEntries>
uint64_t Permute(uint64_t v, int nWidth, const unsigned char (&table)[nEntries])
{
    uint64_t r = 0;
    for (std::size_t i = 0; i < nEntries; ++i)
        r = (r << 1) | Bit(v, table[i], nWidth);
    return r;
}

// S-box i and P together: the round function's share of six input bits.
struct SPTables
{
    uint32_t dw[8][64];

    SPTables()
    {
        for (int i = 0; i < 8; ++i) {
            for (int b = 0; b < 64; ++b) {
                const int nRow = ((b >> 4) & 2) | (b & 1);
                const int nCol = (b >> 1) & 15;
                // S-box i fills bits 4i+1 .. 4i+4 of the 32 before P.
                const uint64_t s = static_cast<uint64_t>(g_byS[i][nRow][nCol]) << (28 - 4 * i);
                dw[i][b] = static_cast<uint32_t>(Permute(s, 32, g_byP));
            }
        }
    }
};

const SPTables& SP()
{
    static const SPTables tables;
    return tables;
}

// The 16 round keys, 48 bits each, of an 8-byte key.
void KeySchedule(uint64_t qwKey, uint64_t (&qwRoundKeys)[16])
{
    const uint64_t cd = Permute(qwKey, 64, g_byPC1);
    uint32_t c = static_cast<uint32_t>(cd >> 28) & 0x0FFFFFFF;
    uint32_t d = static_cast<uint32_t>(cd) & 0x0FFFFFFF;
    for (int r = 0; r < 16; ++r) {
        for (int s = 0; s < g_byShifts[r]; ++s) {
            c = ((c << 1) | (c >> 27)) & 0x0FFFFFFF;
            d = ((d << 1) | (d >> 27)) & 0x0FFFFFFF;
        }
        qwRoundKeys[r] = Permute((static_cast<uint64_t>(c) << 28) | d, 56, g_byPC2);
    }
}

// The expansion E of 32 bits into 48: eight groups of six, group i taking
// bits 4i .. 4i+5 of the half, bit 0 being bit 32 and bit 33 bit 1.
inline uint64_t Expand(uint32_t r)
{
    const uint64_t x = (static_cast<uint64_t>(r & 1) << 33) | (static_cast<uint64_t>(r) << 1) | (r >> 31);
    uint64_t e = 0;
    for (int i = 0; i < 8; ++i)
        e = (e << 6) | ((x >> (28 - 4 * i)) & 0x3F);
    return e;
}

// A salt character's six bits.
unsigned SaltValue(char ch)
{
    for (unsigned i = 0; i < 64; ++i) {
        if (g_szAlphabet[i] == ch)
            return i;
    }
    return 0;
}

}  // namespace

void DesCrypt(const char* pszPassword, const char* pszSalt, char* pszResult)
{
    // The key: each of the first 8 characters shifted left by one; a
    // shorter password is padded with zeros.
    uint64_t qwKey = 0;
    bool bEnd = false;
    for (int i = 0; i < 8; ++i) {
        unsigned char ch = bEnd ? 0 : static_cast<unsigned char>(pszPassword[i]);
        bEnd = bEnd || ch == 0;
        qwKey = (qwKey << 8) | static_cast<unsigned char>(ch << 1);
    }
    uint64_t qwRoundKeys[16];
    KeySchedule(qwKey, qwRoundKeys);

    // Salt bit j swaps bits j+1 and j+25 of E's output (bit 0 is the low bit
    // of the first character).
    const char chSalt0 = pszSalt[0];
    const char chSalt1 = chSalt0 == '\0' ? '\0' : pszSalt[1];
    const unsigned nSalt = SaltValue(chSalt0) | (SaltValue(chSalt1) << 6);
    uint32_t dwSaltBits = 0;
    for (int j = 0; j < 12; ++j) {
        if (nSalt & (1u << j))
            dwSaltBits |= 0x800000u >> j;
    }

    // 25 encipherments of zeros; IP of zeros is zeros, and between two
    // encipherments the final and the initial permutation cancel.
    const SPTables& sp = SP();
    uint32_t l = 0, r = 0;
    for (int n = 0; n < 25; ++n) {
        for (int k = 0; k < 16; ++k) {
            uint64_t e = Expand(r);
            uint32_t eL = static_cast<uint32_t>(e >> 24), eR = static_cast<uint32_t>(e) & 0xFFFFFF;
            const uint32_t dwSwap = (eL ^ eR) & dwSaltBits;
            e = (static_cast<uint64_t>(eL ^ dwSwap) << 24 | (eR ^ dwSwap)) ^ qwRoundKeys[k];
            uint32_t f = 0;
            for (int i = 0; i < 8; ++i)
                f |= sp.dw[i][(e >> (42 - 6 * i)) & 0x3F];
            const uint32_t t = l ^ f;
            l = r;
            r = t;
        }
        const uint32_t t = l;  // the last round does not swap the halves
        l = r;
        r = t;
    }
    uint64_t qwBlock = (static_cast<uint64_t>(l) << 32) | r;
    uint64_t qwOut = 0;
    for (int i = 1; i <= 64; ++i) {
        // The final permutation: output bit IP[i] is input bit i.
        qwOut |= Bit(qwBlock, i, 64) << (64 - g_byIP[i - 1]);
    }

    // The salt as given, then the 64 bits and two zero bits in 11 groups of
    // six, the most significant first.
    pszResult[0] = chSalt0;
    pszResult[1] = chSalt1;
    for (int g = 0; g < 10; ++g)
        pszResult[2 + g] = g_szAlphabet[(qwOut >> (58 - 6 * g)) & 0x3F];
    pszResult[12] = g_szAlphabet[(qwOut << 2) & 0x3F];
    pszResult[13] = '\0';
}
