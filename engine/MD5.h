// MD5.h: the MD5 message digest of RFC 1321, fed in pieces through a block.
#ifndef NIMBO_MD5_H
#define NIMBO_MD5_H

#include <cstdint>

#include "Digest.h"

// Equals standard MD5 for any data, except that a digest of no data at all
// is refused (AddData of 0 bytes first gives MD5 of the empty message), a
// negative length is refused, and FinalDigest leaves the object
// re-initialised. Errors are std::runtime_error; a call that throws changes
// nothing. No heap use.
class CMD5 : public CDigest
{
public:
    CMD5();
    ~CMD5() override;

    // Adds nLength bytes; throws for a negative length.
    void AddData(const void* pData, int nLength) override;
    // Writes the 16 digest bytes to pDigest, then Reset; throws when no
    // AddData came since the last reset.
    void FinalDigest(unsigned char* pDigest) override;
    // Back to the constructor's state; the block is not cleared.
    void Reset() override;
    // Digests m_byBlock into the state.
    void Transform() override;

private:
    bool m_bDataAdded;       // an AddData since the last reset
    uint32_t m_dwState[4];   // the chaining value A, B, C, D
    uint32_t m_dwCount[2];   // bits added mod 2^64, low word first
    unsigned char m_byBlock[64]; // the first (bits / 8) mod 64 bytes of the open block
};

#endif
