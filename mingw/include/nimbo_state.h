/* nimbo_state.h of the script tool chain: a script's state handed to its
 * next version when the host reloads it (for instance nimbo-run --watch).
 *
 * Include it after "nimbo.h". Before it unloads a version, the host stops
 * its run and sends NM_SAVE_STATE; after it has loaded the next version, and
 * before that version's NM_RUN, it sends NM_RESTORE_STATE with the bytes the
 * old one wrote. The state is plain bytes: no pointers (into the old
 * module's memory, which is gone by then), no objects that own memory.
 *
 * The short way, for state kept in one variable (a struct of plain data):
 *
 *     static struct { int nCount; double dTotal; } g_state;
 *     BEGIN_MESSAGE_MAP
 *         ON_MESSAGE(NM_RUN, OnRun)
 *         ON_STATE(g_state)
 *     END_MESSAGE_MAP
 *
 * A version whose variable has another size starts from its own initial
 * value: the state of a different layout is not taken.
 */
#ifndef NIMBO_KIT_STATE_H
#define NIMBO_KIT_STATE_H

#include <windows.h>

/* The engine's messages, and what NM_SAVE_STATE hands over: as the host's
 * Nimbo.h defines them (a test holds the two alike). The host refuses to
 * send these values itself. */
#define NM_SAVE_STATE ((UINT)0xFFFFFF00u)
#define NM_RESTORE_STATE ((UINT)0xFFFFFF01u)

/* pfnWrite appends cbData bytes to the state and returns TRUE, or FALSE (the
 * state unchanged) past the engine's limit of 64 MiB. */
typedef struct _NIMBO_STATE_WRITER {
    void* pContext;
    BOOL(__stdcall* pfnWrite)(struct _NIMBO_STATE_WRITER* pWriter, const void* pData, DWORD cbData);
} NIMBO_STATE_WRITER;

/* In an NM_SAVE_STATE handler: appends cb bytes to the state. */
NIMBO_KIT_INLINE BOOL NimboSaveState(WPARAM wParam, const void* pData, size_t cb)
{
    NIMBO_STATE_WRITER* pWriter = (NIMBO_STATE_WRITER*)wParam;
    if (pWriter == 0 || cb > 0xFFFFFFFFu)
        return FALSE;
    return pWriter->pfnWrite(pWriter, pData, (DWORD)cb);
}

/* In an NM_RESTORE_STATE handler: copies the state into pData when it holds
 * exactly cb bytes; otherwise FALSE, and pData keeps its value. */
NIMBO_KIT_INLINE BOOL NimboRestoreState(WPARAM wParam, LPARAM lParam, void* pData, size_t cb)
{
    if (wParam == 0 || lParam < 0 || (size_t)lParam != cb)
        return FALSE;
    memcpy(pData, (const void*)wParam, cb);
    return TRUE;
}

/* Two entries of a message map that hand var over: its bytes are saved,
 * and restored when the size matches. var must be plain data. */
#define ON_STATE(var)                                                                      \
    ON_MESSAGE_INLINE(NM_SAVE_STATE)                                                        \
    static_assert(__is_trivially_copyable(__typeof__(var)), "the state must be plain data"); \
    return NimboSaveState(wParam, &(var), sizeof(var)) ? 0 : -1;                            \
    ON_MESSAGE_INLINE(NM_RESTORE_STATE)                                                     \
    return NimboRestoreState(wParam, lParam, &(var), sizeof(var)) ? 0 : -1;

#endif
