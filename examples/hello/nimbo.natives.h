// The natives that hello offers its script, one declaration per line.
NIMBO_NATIVE void NIMBO_NATIVE_CALL Print(const char* text); // one line on standard output
NIMBO_NATIVE int NIMBO_NATIVE_CALL Health(); // the player's health
NIMBO_NATIVE void NIMBO_NATIVE_CALL TakeDamage(int damage); // lowers it
NIMBO_NATIVE void NIMBO_NATIVE_CALL Finished(); // the script is done; the host may end
