// The MD5 digest of RFC 1321. Every byte passes through m_byBlock, so the
// speed lies in Transform: 64 steps written out, the round functions in the
// forms that let the processor start on a step before the previous one ends.
#include "MD5.h"

#include <bit>
#include <cstring>
#include <stdexcept>

namespace {

// Assembles a little-endian word, the byte order MD5 reads its message in. Bytes 01 02 03 04 give
// 0x04030201 on any host.
inline uint32_t LoadLE32(const unsigned char* p)
{
    // Copying through memcpy keeps the load valid for a pointer of any alignment, and costs no
    // aliasing trouble.
    uint32_t v;
    std::memcpy(&v, p, 4);
    if constexpr (std::endian::native == std::endian::big)
        v = __builtin_bswap32(v);
    return v;
}

// The inverse of LoadLE32, used for the length field and the digest, so both come out the same on
// hosts of either byte order.
inline void StoreLE32(unsigned char* p, uint32_t v)
{
    if constexpr (std::endian::native == std::endian::big)
        v = __builtin_bswap32(v);
    std::memcpy(p, &v, 4);
}

} // namespace

// The four round functions. F and I are written so that the part without b,
// the word of the step just before, is computed early; G splits into two
// terms that are added separately, because they never share a bit.
#define MD5_F(b, c, d) ((((c) ^ (d)) & (b)) ^ (d))
#define MD5_H(b, c, d) ((b) ^ (c) ^ (d))
#define MD5_I(b, c, d) ((c) ^ ((b) | ~(d)))

// The arguments are expanded more than once, so they must be plain variables without side effects.
// All sums wrap mod 2^32, which uint32_t gives. The rotation comes before b is added; the other
// order gives a different digest.
#define MD5_STEP(f, a, b, c, d, x, t, s)  \
    do {                                  \
        (a) += (x) + (t);                 \
        (a) += f((b), (c), (d));          \
        (a) = std::rotl((a), (s)) + (b);  \
    } while (0)

// Has a G of its own instead of taking f: only the second line needs b, the result of the step
// before, so the first sum can already be under way.
#define MD5_STEP_G(a, b, c, d, x, t, s)   \
    do {                                  \
        (a) += (x) + (t) + ((c) & ~(d));  \
        (a) += (b) & (d);                 \
        (a) = std::rotl((a), (s)) + (b);  \
    } while (0)

CMD5::CMD5()
{
    // m_byBlock stays unset here, which is harmless: with a bit count of zero no byte of it counts
    // as data, and both AddData and FinalDigest write it before Transform reads it.
    CMD5::Reset();
}

CMD5::~CMD5() {}

void CMD5::Reset()
{
    m_bDataAdded = false;
    m_dwState[0] = 0x67452301;
    m_dwState[1] = 0xEFCDAB89;
    m_dwState[2] = 0x98BADCFE;
    m_dwState[3] = 0x10325476;
    m_dwCount[0] = 0;
    m_dwCount[1] = 0;
}

void CMD5::AddData(const void* pData, int nLength)
{
    if (nLength < 0)
        throw std::runtime_error("FileDigest ERROR: in CMD5::AddData(), Data Length should be >= 0!");
    // Set before the return for zero length, so an empty piece still counts as data for
    // FinalDigest, and pData is not read for it.
    m_bDataAdded = true;
    if (nLength == 0)
        return;

    const unsigned char* pInput = static_cast<const unsigned char*>(pData);
    uint32_t dwLength = static_cast<uint32_t>(nLength);
    // Bytes already waiting in the block, 0 to 63. It must be taken before the count below is
    // advanced.
    uint32_t dwIndex = (m_dwCount[0] >> 3) & 0x3F;

    const uint32_t dwBits = dwLength << 3;
    m_dwCount[0] += dwBits;
    // An unsigned sum that wrapped is smaller than either addend, so this detects the carry into
    // the high word.
    if (m_dwCount[0] < dwBits)
        ++m_dwCount[1];
    // The three bits that the shift by 3 pushed out of dwBits. For 0x20000000 bytes dwBits is 0
    // and this adds 1, which is 2^32 bits.
    m_dwCount[1] += dwLength >> 29;

    // Tops up a partly filled block first. With 6 bytes waiting and 100 arriving, 58 complete the
    // block, and the remaining 42 become the new tail.
    if (dwIndex != 0) {
        const uint32_t dwRoom = 64 - dwIndex;
        if (dwLength < dwRoom) {
            std::memcpy(m_byBlock + dwIndex, pInput, dwLength);
            return;
        }
        std::memcpy(m_byBlock + dwIndex, pInput, dwRoom);
        Transform();
        pInput += dwRoom;
        dwLength -= dwRoom;
    }
    for (; dwLength >= 64; pInput += 64, dwLength -= 64) {
        std::memcpy(m_byBlock, pInput, 64);
        Transform();
    }
    // Keeps the tail, 0 to 63 bytes, for the next AddData or for the padding.
    std::memcpy(m_byBlock, pInput, dwLength);
}

void CMD5::FinalDigest(unsigned char* pDigest)
{
    if (!m_bDataAdded)
        throw std::runtime_error("FileDigest ERROR: in CMD5::FinalDigest(), No data Added before call!");

    const uint32_t dwIndex = (m_dwCount[0] >> 3) & 0x3F;
    // The index is at most 63, because a full block is digested at once, so there is always room
    // for this marker byte.
    m_byBlock[dwIndex] = 0x80;
    // The length needs bytes 56 to 63. With index 55 the marker just fits before it and nothing is
    // zeroed; with index 56 the padding spills into a second block.
    if (dwIndex <= 55) {
        std::memset(m_byBlock + dwIndex + 1, 0, 55 - dwIndex);
    } else {
        std::memset(m_byBlock + dwIndex + 1, 0, 63 - dwIndex);
        Transform();
        std::memset(m_byBlock, 0, 56);
    }
    // The padding was written straight into the block, not through AddData, so the count still
    // holds the message's length alone.
    StoreLE32(m_byBlock + 56, m_dwCount[0]);
    StoreLE32(m_byBlock + 60, m_dwCount[1]);
    Transform();

    for (int i = 0; i < 4; ++i)
        StoreLE32(pDigest + 4 * i, m_dwState[i]);
    Reset();
}

void CMD5::Transform()
{
    const unsigned char* p = m_byBlock;
    const uint32_t x0 = LoadLE32(p + 0), x1 = LoadLE32(p + 4), x2 = LoadLE32(p + 8),
                   x3 = LoadLE32(p + 12), x4 = LoadLE32(p + 16), x5 = LoadLE32(p + 20),
                   x6 = LoadLE32(p + 24), x7 = LoadLE32(p + 28), x8 = LoadLE32(p + 32),
                   x9 = LoadLE32(p + 36), x10 = LoadLE32(p + 40), x11 = LoadLE32(p + 44),
                   x12 = LoadLE32(p + 48), x13 = LoadLE32(p + 52), x14 = LoadLE32(p + 56),
                   x15 = LoadLE32(p + 60);
    uint32_t a = m_dwState[0], b = m_dwState[1], c = m_dwState[2], d = m_dwState[3];

    // Round 1
    MD5_STEP(MD5_F, a, b, c, d, x0, 0xd76aa478, 7);
    // The roles of a, b, c and d rotate by one each step, in place of moving values; after four
    // steps they are back where they began.
    MD5_STEP(MD5_F, d, a, b, c, x1, 0xe8c7b756, 12);
    MD5_STEP(MD5_F, c, d, a, b, x2, 0x242070db, 17);
    MD5_STEP(MD5_F, b, c, d, a, x3, 0xc1bdceee, 22);
    MD5_STEP(MD5_F, a, b, c, d, x4, 0xf57c0faf, 7);
    MD5_STEP(MD5_F, d, a, b, c, x5, 0x4787c62a, 12);
    MD5_STEP(MD5_F, c, d, a, b, x6, 0xa8304613, 17);
    MD5_STEP(MD5_F, b, c, d, a, x7, 0xfd469501, 22);
    MD5_STEP(MD5_F, a, b, c, d, x8, 0x698098d8, 7);
    MD5_STEP(MD5_F, d, a, b, c, x9, 0x8b44f7af, 12);
    MD5_STEP(MD5_F, c, d, a, b, x10, 0xffff5bb1, 17);
    MD5_STEP(MD5_F, b, c, d, a, x11, 0x895cd7be, 22);
    MD5_STEP(MD5_F, a, b, c, d, x12, 0x6b901122, 7);
    MD5_STEP(MD5_F, d, a, b, c, x13, 0xfd987193, 12);
    MD5_STEP(MD5_F, c, d, a, b, x14, 0xa679438e, 17);
    MD5_STEP(MD5_F, b, c, d, a, x15, 0x49b40821, 22);

    // Round 2
    MD5_STEP_G(a, b, c, d, x1, 0xf61e2562, 5);
    // Round 2 takes word (5i + 1) mod 16 at its step i, counted from 0: 1, 6, 11, 0 and so on.
    MD5_STEP_G(d, a, b, c, x6, 0xc040b340, 9);
    MD5_STEP_G(c, d, a, b, x11, 0x265e5a51, 14);
    MD5_STEP_G(b, c, d, a, x0, 0xe9b6c7aa, 20);
    MD5_STEP_G(a, b, c, d, x5, 0xd62f105d, 5);
    MD5_STEP_G(d, a, b, c, x10, 0x02441453, 9);
    MD5_STEP_G(c, d, a, b, x15, 0xd8a1e681, 14);
    MD5_STEP_G(b, c, d, a, x4, 0xe7d3fbc8, 20);
    MD5_STEP_G(a, b, c, d, x9, 0x21e1cde6, 5);
    MD5_STEP_G(d, a, b, c, x14, 0xc33707d6, 9);
    MD5_STEP_G(c, d, a, b, x3, 0xf4d50d87, 14);
    MD5_STEP_G(b, c, d, a, x8, 0x455a14ed, 20);
    MD5_STEP_G(a, b, c, d, x13, 0xa9e3e905, 5);
    MD5_STEP_G(d, a, b, c, x2, 0xfcefa3f8, 9);
    MD5_STEP_G(c, d, a, b, x7, 0x676f02d9, 14);
    MD5_STEP_G(b, c, d, a, x12, 0x8d2a4c8a, 20);

    // Round 3
    MD5_STEP(MD5_H, a, b, c, d, x5, 0xfffa3942, 4);
    // Round 3 takes word (3i + 5) mod 16: 5, 8, 11, 14 and so on.
    MD5_STEP(MD5_H, d, a, b, c, x8, 0x8771f681, 11);
    MD5_STEP(MD5_H, c, d, a, b, x11, 0x6d9d6122, 16);
    MD5_STEP(MD5_H, b, c, d, a, x14, 0xfde5380c, 23);
    MD5_STEP(MD5_H, a, b, c, d, x1, 0xa4beea44, 4);
    MD5_STEP(MD5_H, d, a, b, c, x4, 0x4bdecfa9, 11);
    MD5_STEP(MD5_H, c, d, a, b, x7, 0xf6bb4b60, 16);
    MD5_STEP(MD5_H, b, c, d, a, x10, 0xbebfbc70, 23);
    MD5_STEP(MD5_H, a, b, c, d, x13, 0x289b7ec6, 4);
    MD5_STEP(MD5_H, d, a, b, c, x0, 0xeaa127fa, 11);
    MD5_STEP(MD5_H, c, d, a, b, x3, 0xd4ef3085, 16);
    MD5_STEP(MD5_H, b, c, d, a, x6, 0x04881d05, 23);
    MD5_STEP(MD5_H, a, b, c, d, x9, 0xd9d4d039, 4);
    MD5_STEP(MD5_H, d, a, b, c, x12, 0xe6db99e5, 11);
    MD5_STEP(MD5_H, c, d, a, b, x15, 0x1fa27cf8, 16);
    MD5_STEP(MD5_H, b, c, d, a, x2, 0xc4ac5665, 23);

    // Round 4
    MD5_STEP(MD5_I, a, b, c, d, x0, 0xf4292244, 6);
    // Round 4 takes word 7i mod 16: 0, 7, 14, 5 and so on.
    MD5_STEP(MD5_I, d, a, b, c, x7, 0x432aff97, 10);
    MD5_STEP(MD5_I, c, d, a, b, x14, 0xab9423a7, 15);
    MD5_STEP(MD5_I, b, c, d, a, x5, 0xfc93a039, 21);
    MD5_STEP(MD5_I, a, b, c, d, x12, 0x655b59c3, 6);
    MD5_STEP(MD5_I, d, a, b, c, x3, 0x8f0ccc92, 10);
    MD5_STEP(MD5_I, c, d, a, b, x10, 0xffeff47d, 15);
    MD5_STEP(MD5_I, b, c, d, a, x1, 0x85845dd1, 21);
    MD5_STEP(MD5_I, a, b, c, d, x8, 0x6fa87e4f, 6);
    MD5_STEP(MD5_I, d, a, b, c, x15, 0xfe2ce6e0, 10);
    MD5_STEP(MD5_I, c, d, a, b, x6, 0xa3014314, 15);
    MD5_STEP(MD5_I, b, c, d, a, x13, 0x4e0811a1, 21);
    MD5_STEP(MD5_I, a, b, c, d, x4, 0xf7537e82, 6);
    MD5_STEP(MD5_I, d, a, b, c, x11, 0xbd3af235, 10);
    MD5_STEP(MD5_I, c, d, a, b, x2, 0x2ad7d2bb, 15);
    MD5_STEP(MD5_I, b, c, d, a, x9, 0xeb86d391, 21);

    // Adding to the old state, not replacing it, chains this block to those before it.
    m_dwState[0] += a;
    m_dwState[1] += b;
    m_dwState[2] += c;
    m_dwState[3] += d;
}
