// Digest.h: the interface of the engine's message digests.
#ifndef NIMBO_DIGEST_H
#define NIMBO_DIGEST_H

// A digest is fed a message in pieces of any size (AddData), then yields it
// (FinalDigest) and is at once ready for the next message. Transform digests
// one block of the object's own; AddData and FinalDigest call it through the
// virtual table.
class CDigest
{
public:
    virtual ~CDigest() {}
    virtual void AddData(const void* pData, int nLength) = 0;
    virtual void FinalDigest(unsigned char* pDigest) = 0;
    virtual void Reset() = 0;
    virtual void Transform() = 0;
};

#endif
