// resource.h: the setup tool's resource ids.
#ifndef NIMBO_SETUP_RESOURCE_H
#define NIMBO_SETUP_RESOURCE_H

#define IDD_ABOUTBOX 100
#define IDS_ABOUTBOX 101
#define IDD_NIMBOSETUP_DIALOG 102
#define IDR_MAINFRAME 128
#define IDB_LOGO 129

#define IDC_LOGO 1001
#define IDC_OUTPUT 1003
#define IDC_ERRORS 1004
#define IDC_PROJECTPATH 1005
#define IDC_MINGWDIR 1006
#define IDC_NIMBODIR 1007
#define IDC_OUTPUTPATH 1008

// The system menu's About item.
#define IDM_ABOUTBOX 0x0010

// The scripts the program carries as resources of type 69: the
// interpreter's core script (2222) and the generator (2223).
#define IDR_SETUPSCRIPT 2223

#endif
