// The natives that NimboTest offers its scripts, in the order of the NATIVES
// table. The setup tool reads this file line by line: one declaration per
// line, NIMBO_NATIVE before the result, NIMBO_NATIVE_CALL after it, and every
// parameter named.
NIMBO_NATIVE void NIMBO_NATIVE_CALL SetCounter(int value); // shown over the picture
NIMBO_NATIVE void NIMBO_NATIVE_CALL TakeDamage(int damage); // "Took %d damage!" or "Miss!"
NIMBO_NATIVE void NIMBO_NATIVE_CALL PrintText(const char* text); // into the output pane
NIMBO_NATIVE int NIMBO_NATIVE_CALL ReturnZero(int value); // always 0
NIMBO_NATIVE const char* NIMBO_NATIVE_CALL ReturnEmptyText(int first, int second); // always ""
