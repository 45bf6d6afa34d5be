// StateCheck.h: what a reload does with a script's state, told per variable.
//
// ON_STATE (the kit's <nimbo_state.h>) writes each variable with its name
// and its layout; the next version takes a variable of the same name only
// when its layout is the same. The reloader asks the new version for its own
// state before it hands the old one over, and compares the two here, so
// that what it tells the host is what the new version did.
#ifndef NIMBO_STATE_CHECK_H
#define NIMBO_STATE_CHECK_H

#include <string>
#include <vector>

#include <windows.h>

// The report of handing handed to the version whose own state is fresh:
// "count kept; speed refused: int became float; g_extra is new", and in
// *pnKept the variables it takes. A state that is not ON_STATE's (a
// handler's own bytes) cannot be read: the report is empty and *pnKept -1.
std::string CompareStates(const std::vector<BYTE>& handed, const std::vector<BYTE>& fresh, int* pnKept);

#endif
