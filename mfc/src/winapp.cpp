// The application object and the program's start-up: the same for every
// back end of the layer.
#include "afxwin.h"

namespace {
CWinApp* g_pApp = nullptr;
} // namespace

CWinApp::CWinApp(LPCSTR lpszAppName) : m_pMainWnd(nullptr), m_pszAppName(lpszAppName), m_hInstance(nullptr)
{
    g_pApp = this;
}

CWinApp::~CWinApp()
{
    if (g_pApp == this)
        g_pApp = nullptr;
}

BOOL CWinApp::InitInstance()
{
    return TRUE;
}

int CWinApp::Run()
{
    return ExitInstance();
}

int CWinApp::ExitInstance()
{
    return 0;
}

CWinApp* AfxGetApp()
{
    return g_pApp;
}

CWnd* AfxGetMainWnd()
{
    return g_pApp ? g_pApp->m_pMainWnd : nullptr;
}

int AfxWinMain(int argc, char** argv)
{
    CWinApp* pApp = AfxGetApp();
    if (pApp == nullptr || !AfxWinInit(argc, argv))
        return -1;
    int nReturnCode = pApp->InitInstance() ? pApp->Run() : pApp->ExitInstance();
    AfxWinTerm();
    return nReturnCode;
}
