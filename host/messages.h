// The messages between NimboTest and its scripts: the engine's three. The
// setup tool copies this first paragraph into MyNimbo.h and nimbo.h; further
// messages of the host go here, without an empty line, from 4 on.
#define NM_RUN 1
#define NM_ABORT 2
#define NM_REGISTER_NATIVES 3
