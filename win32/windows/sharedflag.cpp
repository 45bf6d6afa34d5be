// CSharedFlag on Windows: one word in a named file mapping per executable
// and flag name, holding the process id of the copy that set it.
//
// A data section that the image declares shared would be one word for every
// process of the image, whoever runs it: any user could then set it (block
// every other user's scripts) or clear it. The mapping is the same word for
// the copies that one user runs in one session: it lives in the session's
// namespace, it is made with access for its creator alone, and one that
// another user made is refused: then there is no flag at all (ERROR_ACCESS_
// DENIED), never a word of the process alone, which would let two copies
// run scripts at once. Like a shared section it goes with the last process
// that has it open.
#include "nimbo_shared.h"

#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

namespace {

// FNV-1a, 64 bits: the mapping's name only has to tell executables apart.
uint64_t Hash(const std::string& s)
{
    uint64_t h = 14695981039346656037ull;
    for (unsigned char c : s) {
        h ^= c;
        h *= 1099511628211ull;
    }
    return h;
}

// The full path of a process's executable, upper-cased (paths compare
// without case on Windows); empty when it cannot be had.
std::string ExecutableOf(HANDLE hProcess)
{
    char szPath[MAX_PATH * 4];
    DWORD cch = sizeof szPath;
    if (!QueryFullProcessImageNameA(hProcess, 0, szPath, &cch))
        return std::string();
    CharUpperBuffA(szPath, cch);
    return std::string(szPath, cch);
}

struct LocalFreer
{
    void operator()(void* p) const { LocalFree(p); }
};

// The user this process runs as, as a SID string; empty when unknown.
std::string UserSid()
{
    HANDLE hToken = NULL;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &hToken))
        return std::string();
    union {
        TOKEN_USER user;
        BYTE by[256];
    } info;
    DWORD cb = 0;
    const BOOL bOk = GetTokenInformation(hToken, TokenUser, &info, sizeof info, &cb);
    CloseHandle(hToken);
    char* pszSid = nullptr;
    if (!bOk || !ConvertSidToStringSidA(info.user.User.Sid, &pszSid))
        return std::string();
    std::unique_ptr<char, LocalFreer> sid(pszSid);
    return sid.get();
}

// Whether the object's owner is the user whose SID string is strSid.
bool OwnedBy(HANDLE hObject, const std::string& strSid)
{
    PSID pOwner = nullptr;
    PSECURITY_DESCRIPTOR pSD = nullptr;
    if (GetSecurityInfo(hObject, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION, &pOwner, nullptr,
                        nullptr, nullptr, &pSD) != ERROR_SUCCESS)
        return false;
    std::unique_ptr<void, LocalFreer> sd(pSD);
    char* pszOwner = nullptr;
    if (pOwner == nullptr || !ConvertSidToStringSidA(pOwner, &pszOwner))
        return false;
    std::unique_ptr<char, LocalFreer> owner(pszOwner);
    return strSid == owner.get();
}

// The shared word, or null (with the last error) when it cannot be had;
// *pName is the mapping's name. The mapping stays open (and mapped) for the
// life of the process.
std::atomic<uint32_t>* MapSharedWord(const char* pszName, std::string* pName)
{
    const std::string strExe = ExecutableOf(GetCurrentProcess());
    const std::string strSid = UserSid();
    if (strExe.empty() || strSid.empty()) {
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    char szObject[96];
    std::snprintf(szObject, sizeof szObject, "Local\\nimbo-flag-%016llx",
                  static_cast<unsigned long long>(Hash(strExe + '\0' + pszName)));
    *pName = szObject;

    // Full access for this user alone, owner this user.
    const std::string strSddl = "O:" + strSid + "D:P(A;;GA;;;" + strSid + ")";
    PSECURITY_DESCRIPTOR pSD = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorA(strSddl.c_str(), SDDL_REVISION_1,
                                                              &pSD, nullptr))
        return nullptr;
    std::unique_ptr<void, LocalFreer> sd(pSD);
    SECURITY_ATTRIBUTES sa = {sizeof sa, pSD, FALSE};
    HANDLE hMapping = CreateFileMappingA(INVALID_HANDLE_VALUE, &sa, PAGE_READWRITE, 0,
                                         sizeof(std::atomic<uint32_t>), szObject);
    if (hMapping == NULL)
        return nullptr;
    if (GetLastError() == ERROR_ALREADY_EXISTS && !OwnedBy(hMapping, strSid)) {
        CloseHandle(hMapping);
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    // A new mapping is filled with zeros: clear.
    void* pView = MapViewOfFile(hMapping, FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, 0);
    if (pView == nullptr) {
        const DWORD dwError = GetLastError();
        CloseHandle(hMapping);
        SetLastError(dwError);
        return nullptr;
    }
    return static_cast<std::atomic<uint32_t>*>(pView);
}

// Whether process dwPid exists and runs this executable: a word left by a
// copy that has ended, or whose id now names another program, is clear.
bool OwnerAlive(uint32_t dwPid)
{
    if (dwPid == GetCurrentProcessId())
        return true;
    HANDLE hProcess = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, dwPid);
    if (hProcess == NULL)
        return GetLastError() == ERROR_ACCESS_DENIED;  // it exists, someone else's
    const bool bAlive = WaitForSingleObject(hProcess, 0) == WAIT_TIMEOUT &&
                        ExecutableOf(hProcess) == ExecutableOf(GetCurrentProcess());
    CloseHandle(hProcess);
    return bAlive;
}

std::mutex g_mapMutex;

}  // namespace

CSharedFlag::CSharedFlag(const char* pszName) : m_pszName(pszName) {}

// The mapping goes with the last handle of any copy, as a shared section
// goes with its last process: nothing to remove here.
CSharedFlag::~CSharedFlag() {}

// The mapping, made at the first use that can have it; a refusal is tried
// again at the next use.
std::atomic<uint32_t>* CSharedFlag::Word()
{
    std::atomic<uint32_t>* pWord = m_pWord.load(std::memory_order_acquire);
    if (pWord != nullptr)
        return pWord;
    std::lock_guard<std::mutex> lock(g_mapMutex);
    pWord = m_pWord.load(std::memory_order_acquire);
    if (pWord == nullptr) {
        pWord = MapSharedWord(m_pszName, &m_strPath);
        if (pWord != nullptr)
            m_pWord.store(pWord, std::memory_order_release);
    }
    return pWord;
}

bool CSharedFlag::TestAndSet()
{
    std::atomic<uint32_t>* pWord = Word();
    if (pWord == nullptr)
        return true;  // the last error says why
    const uint32_t dwSelf = GetCurrentProcessId();
    uint32_t dwOwner = pWord->load();
    for (;;) {
        if (dwOwner != 0 && OwnerAlive(dwOwner)) {
            SetLastError(ERROR_BUSY);
            return true;
        }
        if (pWord->compare_exchange_strong(dwOwner, dwSelf))
            return false;
    }
}

void CSharedFlag::Clear()
{
    if (std::atomic<uint32_t>* pWord = Word())
        pWord->store(0);
}

bool CSharedFlag::IsSet()
{
    std::atomic<uint32_t>* pWord = Word();
    if (pWord == nullptr)
        return false;
    const uint32_t dwOwner = pWord->load();
    return dwOwner != 0 && OwnerAlive(dwOwner);
}

uint32_t CSharedFlag::Owner()
{
    std::atomic<uint32_t>* pWord = Word();
    return pWord ? pWord->load() : 0;
}

const char* CSharedFlag::Path()
{
    return Word() ? m_strPath.c_str() : nullptr;
}
