// The natives of nimbo-run, the command-line host: what a script that runs
// under nimbo-run may call. NimboGen turns this file into nimbo-run's glue
// and into the nimbo.h that nimbo-run puts beside its scripts.
NIMBO_NATIVE void NIMBO_NATIVE_CALL Print(const char* text); // the text and a line end, on standard output
NIMBO_NATIVE void NIMBO_NATIVE_CALL PrintNumber(double number); // the number, shortest form, and a line end
NIMBO_NATIVE double NIMBO_NATIVE_CALL Milliseconds(); // a monotonic clock, in milliseconds
NIMBO_NATIVE void NIMBO_NATIVE_CALL Pause(unsigned int milliseconds); // sleeps; ends early when the run is asked to stop
