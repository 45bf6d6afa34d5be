// AboutDlg.h: the About box, template 100.
#ifndef NIMBO_HOST_ABOUTDLG_H
#define NIMBO_HOST_ABOUTDLG_H

#include "afxwin.h"

#include "resource.h"

class CAboutDlg : public CDialog
{
public:
    CAboutDlg() : CDialog(IDD_ABOUTBOX) {}

    enum { IDD = IDD_ABOUTBOX };
};

#endif
