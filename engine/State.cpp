// A script's state handed from one version of its module to the next: the
// old module writes it on NM_SAVE_STATE, the new one reads it on
// NM_RESTORE_STATE. The engine only carries the bytes.
#include "Nimbo.h"

namespace {

BOOL __stdcall AppendState(NIMBO_STATE_WRITER* pWriter, const void* pData, DWORD cbData)
{
    if (pWriter == nullptr || (pData == nullptr && cbData != 0))
        return FALSE;
    std::vector<BYTE>& state = *static_cast<std::vector<BYTE>*>(pWriter->pContext);
    if (cbData > NIMBO_STATE_LIMIT - state.size())
        return FALSE;
    const BYTE* pBytes = static_cast<const BYTE*>(pData);
    state.insert(state.end(), pBytes, pBytes + cbData);
    return TRUE;
}

}  // namespace

bool CNimbo::SaveState(std::vector<BYTE>& state)
{
    state.clear();
    if (m_hModule == nullptr || m_pfnProcessMessage == nullptr)
        return false;
    NIMBO_STATE_WRITER writer = {&state, AppendState};
    SendToModule(NM_SAVE_STATE, reinterpret_cast<WPARAM>(&writer), 0);
    return true;
}

bool CNimbo::RestoreState(const std::vector<BYTE>& state)
{
    if (m_hModule == nullptr || m_pfnProcessMessage == nullptr)
        return false;
    if (!state.empty())
        SendToModule(NM_RESTORE_STATE, reinterpret_cast<WPARAM>(state.data()),
                     static_cast<LPARAM>(state.size()));
    return true;
}
