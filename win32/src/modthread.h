// modthread.h: the threads that a script module's code starts (internal).
#ifndef NIMBO_WIN32_SRC_MODTHREAD_H
#define NIMBO_WIN32_SRC_MODTHREAD_H

namespace nimbo {

// Makes sure that threads created from now on while a thread runs a script
// module's code are known as that module's (modthread.cpp).
void WatchScriptThreads();

// A script module (module.cpp's record, as CurrentScriptModule gives it)
// stays mapped while pinned: by each thread its code started, until that
// thread ends.
void PinScriptModule(void* pvModule);
void UnpinScriptModule(void* pvModule);
// The calling thread, started by the module's code, unpins the module as
// the very last thing it does. False when that cannot be arranged.
bool EndThreadWithModule(void* pvModule);
// For a thread that TerminateThread ends: its modules' thread_local
// destructors are dropped without running.
void DropThreadEnd();

}  // namespace nimbo

#endif
