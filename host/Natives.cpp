// The five natives. They run on the script's worker thread and reach the
// dialog through g_pTestDlg; before any dialog has started a script they do
// nothing, and once the dialog's window is gone the dialog ignores them.
#include "Natives.h"

#include <stdio.h>

#include "NimboTestDlg.h"

static const char g_szEmptyText[] = "";

NIMBO_NATIVE void NIMBO_NATIVE_CALL SetCounter(int value)
{
    CNimboTestDlg* pDlg = g_pTestDlg;
    if (pDlg == NULL)
        return;
    pDlg->SetDlgItemInt(IDC_COUNTER, static_cast<UINT>(value), TRUE);
}

NIMBO_NATIVE void NIMBO_NATIVE_CALL TakeDamage(int damage)
{
    CNimboTestDlg* pDlg = g_pTestDlg;
    if (pDlg == NULL)
        return;
    if (damage != 0) {
        char szText[256];
        snprintf(szText, sizeof szText, "Took %d damage!\n", damage);
        pDlg->AppendOutput(szText);
    } else {
        pDlg->AppendOutput("Miss!\n");
    }
}

NIMBO_NATIVE void NIMBO_NATIVE_CALL PrintText(const char* text)
{
    CNimboTestDlg* pDlg = g_pTestDlg;
    if (pDlg == NULL)
        return;
    pDlg->AppendOutput(text);
}

NIMBO_NATIVE int NIMBO_NATIVE_CALL ReturnZero(int /*value*/)
{
    return 0;
}

NIMBO_NATIVE const char* NIMBO_NATIVE_CALL ReturnEmptyText(int /*first*/, int /*second*/)
{
    return g_szEmptyText;
}
