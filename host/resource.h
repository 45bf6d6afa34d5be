// resource.h: the ids of NimboTest's resources and controls.
#ifndef NIMBO_HOST_RESOURCE_H
#define NIMBO_HOST_RESOURCE_H

#define IDM_ABOUTBOX 0x0010 // the About item of the system menu
#define IDD_ABOUTBOX 100
#define IDS_ABOUTBOX 101
#define IDD_NIMBOTEST_DIALOG 102
#define IDR_MAINFRAME 128 // the program icon
#define IDB_LOGO 129
#define IDB_GAME 131 // the game scene, 256 x 192 pixels

#define IDC_STOP 3
#define IDC_RUN 4
#define IDC_OUTPUT 1000
#define IDC_LOGO 1001
#define IDC_PICTURE 1003 // the group box around the game scene
#define IDC_GAME 1004
#define IDC_COUNTER 1005

#endif
