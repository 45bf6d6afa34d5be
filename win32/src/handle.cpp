// The handle table and CloseHandle, for every kind of object of the layer.
#include "handle.h"

#include <cerrno>
#include <ctime>
#include <vector>

namespace nimbo {

namespace {

// A slot's generation changes each time it is freed, so a stale handle value
// never reaches the object that reuses the slot.
struct SLOT
{
    uint32_t nGeneration = 1;
    KOBJECT pObject;
};

// The table never shrinks; freed slots are reused first.
constexpr size_t MAX_HANDLES = 1u << 20;

CLayerMutex g_tableMutex;
std::vector<SLOT>& Slots()
{
    static std::vector<SLOT>* pSlots = new std::vector<SLOT>;  // lives to the end
    return *pSlots;
}
std::vector<uint32_t>& FreeSlots()
{
    static std::vector<uint32_t>* pFree = new std::vector<uint32_t>;
    return *pFree;
}

// Handle value: generation in the high half, (slot + 1) * 4 in the low
// half, like Windows' multiples of 4; never 0 and never -1.
HANDLE Encode(uint32_t nSlot, uint32_t nGeneration)
{
    uint64_t v = (uint64_t(nGeneration) << 32) | (uint64_t(nSlot + 1) << 2);
    return reinterpret_cast<HANDLE>(static_cast<uintptr_t>(v));
}

bool Decode(HANDLE h, uint32_t* pnSlot, uint32_t* pnGeneration)
{
    uint64_t v = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(h));
    uint32_t nLow = uint32_t(v);
    if (nLow == 0 || (nLow & 3) != 0)
        return false;
    *pnSlot = (nLow >> 2) - 1;
    *pnGeneration = uint32_t(v >> 32);
    return true;
}

}  // namespace

HANDLE NewHandle(KOBJECT pObject)
{
    CLayerLock lock(g_tableMutex);
    std::vector<SLOT>& slots = Slots();
    std::vector<uint32_t>& free = FreeSlots();
    uint32_t nSlot;
    if (!free.empty()) {
        nSlot = free.back();
        free.pop_back();
    } else {
        if (slots.size() >= MAX_HANDLES) {
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return nullptr;
        }
        nSlot = uint32_t(slots.size());
        slots.emplace_back();
    }
    slots[nSlot].pObject = std::move(pObject);
    return Encode(nSlot, slots[nSlot].nGeneration);
}

KOBJECT LookupHandle(HANDLE h)
{
    uint32_t nSlot, nGeneration;
    if (Decode(h, &nSlot, &nGeneration)) {
        CLayerLock lock(g_tableMutex);
        std::vector<SLOT>& slots = Slots();
        if (nSlot < slots.size() && slots[nSlot].nGeneration == nGeneration &&
            slots[nSlot].pObject)
            return slots[nSlot].pObject;
    }
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
}

KOBJECT RemoveHandle(HANDLE h)
{
    uint32_t nSlot, nGeneration;
    KOBJECT pObject;
    if (Decode(h, &nSlot, &nGeneration)) {
        CLayerLock lock(g_tableMutex);
        std::vector<SLOT>& slots = Slots();
        if (nSlot < slots.size() && slots[nSlot].nGeneration == nGeneration &&
            slots[nSlot].pObject) {
            pObject = std::move(slots[nSlot].pObject);
            slots[nSlot].pObject.reset();
            if (++slots[nSlot].nGeneration == 0)
                slots[nSlot].nGeneration = 1;
            FreeSlots().push_back(nSlot);
        }
    }
    if (!pObject)
        SetLastError(ERROR_INVALID_HANDLE);
    return pObject;  // released outside the table's lock
}

size_t OpenHandleCount()
{
    CLayerLock lock(g_tableMutex);
    return Slots().size() - FreeSlots().size();
}

namespace {
// Owned by the thread; created on its first blocking call.
thread_local std::vector<KOBJECT>* t_pHeld = nullptr;
thread_local struct HELDOWNER
{
    ~HELDOWNER() { delete t_pHeld; }
} t_heldOwner;

std::vector<KOBJECT>& HeldList()
{
    (void)t_heldOwner;
    if (!t_pHeld)
        t_pHeld = new std::vector<KOBJECT>;
    return *t_pHeld;
}
}  // namespace

// Changes to the list are made while termination is deferred, so the list is
// always whole when the thread start reads it.
CHeld::CHeld()
{
    CDeferTermination defer;
    m_nMark = HeldList().size();
}

CKernelObject* CHeld::Add(KOBJECT pObject)
{
    CKernelObject* p = pObject.get();
    if (p) {
        CDeferTermination defer;
        HeldList().push_back(std::move(pObject));
    }
    return p;
}

CHeld::~CHeld()
{
    CDeferTermination defer;
    std::vector<KOBJECT>& list = HeldList();
    if (list.size() > m_nMark)
        list.resize(m_nMark);
}

void ReleaseHeldObjects()
{
    if (t_pHeld)
        t_pHeld->clear();
}

DWORD ErrorFromErrno(int err)
{
    switch (err) {
    case 0:
        return ERROR_SUCCESS;
    case ENOENT:
        return ERROR_FILE_NOT_FOUND;
    case ENOTDIR:
        return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EROFS:
        return ERROR_ACCESS_DENIED;
    case EBADF:
        return ERROR_INVALID_HANDLE;
    case ENOMEM:
    case EAGAIN:
    case ENOLCK:
        return ERROR_NOT_ENOUGH_MEMORY;
    case EMFILE:
    case ENFILE:
        return ERROR_TOO_MANY_OPEN_FILES;
    case ENOSPC:
    case EDQUOT:
        return ERROR_DISK_FULL;
    case EIO:
        return ERROR_IO_DEVICE;
    case EEXIST:
        return ERROR_ALREADY_EXISTS;
    case ENOEXEC:
        return ERROR_BAD_FORMAT;
    case EPIPE:
        return ERROR_BROKEN_PIPE;
    case ENAMETOOLONG:
        return ERROR_PATH_NOT_FOUND;
    default:
        return ERROR_INVALID_PARAMETER;
    }
}

FILETIME ToFileTime(const struct timespec& ts)
{
    const uint64_t n = (uint64_t(ts.tv_sec) + 11644473600ull) * 10000000ull + uint64_t(ts.tv_nsec) / 100;
    return FILETIME{DWORD(n), DWORD(n >> 32)};
}

}  // namespace nimbo

// Closes a handle of any kind. The object itself goes with its last handle
// and once no call in progress uses it; a running thread or process goes on.
BOOL WINAPI CloseHandle(HANDLE hObject)
{
    nimbo::CDeferTermination defer;
    if (hObject == nimbo::CurrentProcessPseudoHandle())
        return TRUE;  // the pseudo handle needs no closing, as on Windows
    nimbo::KOBJECT pObject = nimbo::RemoveHandle(hObject);
    return pObject ? TRUE : FALSE;
}
