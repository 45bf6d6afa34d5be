// The program entry of a dialog program: the layer runs the global
// application object, as MFC's WinMain does.
#include "afxwin.h"

int main(int argc, char** argv)
{
    return AfxWinMain(argc, argv);
}
