// nimbo_shared.h: a flag shared by every running copy of one executable,
// standing in for a byte in a data section that the image declares shared.
//
// The flag lives in a file of the user's own whose name derives from the
// executable's resolved path and from the flag's own name, mapped shared, so
// copies of the same program see one flag and other programs see their own.
// Only the user who runs the program can create or change it: the file lies
// in a directory of the user's own that nobody else may enter
// ($XDG_RUNTIME_DIR/nimbo, else /tmp/nimbo-<uid>), and both are checked for
// owner and rights before the word is used. Its word holds the process id of
// the copy that set it (0 = clear). A word set by a process that no longer
// exists counts as clear: a crashed copy must not block every later copy for
// ever. The last copy that lets go of the flag removes the file. (On Windows,
// win32/windows: a named file mapping of the session for this user alone.)
#ifndef NIMBO_WIN32_SHARED_H
#define NIMBO_WIN32_SHARED_H

#include <atomic>
#include <cstdint>
#include <string>

class CSharedFlag
{
public:
    // pszName: a short identifier, unique within the program, of letters,
    // digits, '-' and '_'. Nothing is mapped until the first use.
    explicit CSharedFlag(const char* pszName);
    // Removes the file when no other copy uses the flag. The word stays
    // mapped for the life of the process.
    ~CSharedFlag();
    CSharedFlag(const CSharedFlag&) = delete;
    CSharedFlag& operator=(const CSharedFlag&) = delete;

    // One atomic step: when the flag is clear, set it to this process and
    // return false; when it is set, change nothing and return true, with
    // ERROR_BUSY. When the flag cannot be had at all (its directory or file
    // belongs to someone else or is open to others: ERROR_ACCESS_DENIED; or
    // the system refuses it), also true, with the reason as the last error:
    // there is never a word of this process alone, which would let another
    // copy run at the same time.
    bool TestAndSet();
    // Clear the flag, whoever set it.
    void Clear();
    // Set by a process that still exists; false when the flag cannot be had.
    bool IsSet();
    // The process id held in the word (0 when clear); may name a dead one.
    uint32_t Owner();
    // The file that holds the word (on Windows the mapping's name), or null
    // (with the last error) when the flag cannot be had.
    const char* Path();
    // Narrows the flag to a scope: copies of the program that give the same
    // scope share one flag, and each scope has its own (a digest of it is
    // added to the flag's name); null or "" is the program's one flag
    // again. Only before the first use: false, nothing changed, after it.
    bool SetScope(const char* pszScope);

private:
    std::atomic<uint32_t>* Word();
    bool Map();

    const char* m_pszName;
    const char* m_pszBaseName = nullptr;  // the name without a scope, once scoped
    std::string m_strScopedName;
    std::atomic<std::atomic<uint32_t>*> m_pWord{nullptr};
    int m_fd = -1;           // holds the shared lock that says "in use"
    std::string m_strPath;
};

inline bool CSharedFlag::SetScope(const char* pszScope)
{
    if (m_pWord.load() != nullptr)
        return false;
    if (m_pszBaseName == nullptr)
        m_pszBaseName = m_pszName;
    if (pszScope == nullptr || pszScope[0] == '\0') {
        m_pszName = m_pszBaseName;
        return true;
    }
    // FNV-1a, 64 bits: the name only has to tell the scopes apart.
    uint64_t h = 14695981039346656037ull;
    for (const char* p = pszScope; *p; ++p) {
        h ^= static_cast<unsigned char>(*p);
        h *= 1099511628211ull;
    }
    static const char szHex[] = "0123456789abcdef";
    m_strScopedName = std::string(m_pszBaseName) + "-";
    for (int nShift = 60; nShift >= 0; nShift -= 4)
        m_strScopedName += szHex[(h >> nShift) & 0xF];
    m_pszName = m_strScopedName.c_str();
    return true;
}

#endif
