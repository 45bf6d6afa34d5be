// Script messages, for the host (MyNimbo.h) and for every script (nimbo.h).
// The generator copies this first paragraph only: a host adds its own
// messages here, without an empty line, with values from 4 on.
#define NM_RUN 1
#define NM_ABORT 2
#define NM_REGISTER_NATIVES 3

// NM_RUN, NM_ABORT and NM_REGISTER_NATIVES are the engine's; their values are
// fixed. (UINT)-1 is reserved: the message maps open with it.
