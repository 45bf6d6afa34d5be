// The natives that the benchmark host offers its scripts. Add is the native
// of the natives-heavy loop; Started marks the first native call of a run.
NIMBO_NATIVE int NIMBO_NATIVE_CALL Add(int a, int b); // a + b, wrapping at 32 bits
NIMBO_NATIVE void NIMBO_NATIVE_CALL Started(int value); // a run has reached its first native
