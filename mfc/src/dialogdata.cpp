// Data exchange and the dialog's own commands: the same for every back end
// of the layer.
#include "afxwin.h"

BOOL CDialog::UpdateData(BOOL bSaveAndValidate)
{
    CDataExchange dx(this, bSaveAndValidate);
    DoDataExchange(&dx);
    return TRUE;
}

BOOL CDialog::OnInitDialog()
{
    UpdateData(FALSE);
    return TRUE;
}

void CDialog::OnOK()
{
    if (!UpdateData(TRUE))
        return;
    EndDialog(IDOK);
}

void CDialog::OnCancel()
{
    EndDialog(IDCANCEL);
}

void CDialog::DoDataExchange(CDataExchange* /*pDX*/)
{
}

// The close box and the system menu's Close are IDCANCEL, unless the
// dialog's IDCANCEL button is disabled.
void CDialog::OnClose()
{
    CWnd* pCancel = GetDlgItem(IDCANCEL);
    if (pCancel != nullptr && !pCancel->IsWindowEnabled())
        return;
    OnCommand(MAKEWPARAM(IDCANCEL, BN_CLICKED), 0);
}

BEGIN_MESSAGE_MAP(CDialog, CWnd)
    ON_COMMAND(IDOK, OnOK)
    ON_COMMAND(IDCANCEL, OnCancel)
END_MESSAGE_MAP()

void DDX_Text(CDataExchange* pDX, int nIDC, CString& value)
{
    if (pDX->m_bSaveAndValidate)
        pDX->m_pDlgWnd->GetDlgItemText(nIDC, value);
    else
        pDX->m_pDlgWnd->SetDlgItemText(nIDC, value);
}

void DDX_Text(CDataExchange* pDX, int nIDC, std::string& value)
{
    if (pDX->m_bSaveAndValidate) {
        CWnd* pItem = pDX->m_pDlgWnd->GetDlgItem(nIDC);
        value.clear();
        if (pItem != nullptr)
            pItem->GetWindowText(value);
    } else {
        pDX->m_pDlgWnd->SetDlgItemText(nIDC, value.c_str());
    }
}

void DDX_Control(CDataExchange* pDX, int nIDC, CWnd& rControl)
{
    if (rControl.m_pLink != nullptr)
        return;
    CWnd* pItem = pDX->m_pDlgWnd->GetDlgItem(nIDC);
    if (pItem != nullptr)
        rControl.m_pLink = pItem->m_pLink;
}
