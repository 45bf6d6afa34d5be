// nimbo_shared.h: a flag shared by every running copy of one executable,
// standing in for a byte in a data section that the image declares shared.
//
// The flag lives in a shared-memory object whose name derives from the
// executable's resolved path and from the flag's own name, so copies of the
// same program see one flag and other programs see their own. Its word holds
// the process id of the copy that set it (0 = clear). A word set by a process
// that no longer exists counts as clear: a crashed copy must not block every
// later copy for ever.
#ifndef NIMBO_WIN32_SHARED_H
#define NIMBO_WIN32_SHARED_H

#include <atomic>
#include <cstdint>

class CSharedFlag
{
public:
    // pszName: a short identifier, unique within the program. Nothing is
    // mapped until the first use.
    explicit CSharedFlag(const char* pszName);
    CSharedFlag(const CSharedFlag&) = delete;
    CSharedFlag& operator=(const CSharedFlag&) = delete;

    // One atomic step: when the flag is clear, set it to this process and
    // return false; when it is set, change nothing and return true.
    bool TestAndSet();
    // Clear the flag, whoever set it.
    void Clear();
    // Set by a process that still exists.
    bool IsSet();
    // The process id held in the word (0 when clear); may name a dead one.
    uint32_t Owner();

private:
    std::atomic<uint32_t>* Word();

    const char* m_pszName;
    std::atomic<std::atomic<uint32_t>*> m_pWord{nullptr};
};

#endif
