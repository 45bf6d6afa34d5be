// The natives that the engine's and the kit's test scripts call, in the order
// of the NATIVES table. NimboGen reads this file when the tests are built and
// writes the nimbo.h and nimbo.def that the scripts compile against, as a
// host's build would; tests/engine/natives.h is the host side of the table.
NIMBO_NATIVE void NIMBO_NATIVE_CALL Note(const char* text); // every text, in order
NIMBO_NATIVE int NIMBO_NATIVE_CALL Twice(int n); // 2 * n
NIMBO_NATIVE int NIMBO_NATIVE_CALL Host(int nWhat, int nArg); // the host's own code at work
