// RunNatives.h: nimbo-run's natives (nimbo.natives.h) and its own output.
#ifndef NIMBO_RUN_NATIVES_H
#define NIMBO_RUN_NATIVES_H

#include <windows.h>

// The event that the natives which wait (Pause) end early on: signalled
// while a run is being stopped. Null: they just wait.
void SetStoppingEvent(HANDLE hStopping);

// A line of nimbo-run's own on standard error: "nimbo-run: " and the text.
void Say(const char* pszFormat, ...) __attribute__((format(printf, 1, 2)));
// Text as it is on standard error (a tool's output).
void SayRaw(const char* pszText);

#endif
