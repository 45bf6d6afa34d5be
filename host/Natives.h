// Natives.h: the natives NimboTest hands its scripts, declared as its
// natives header (nimbo.natives.h) lists them.
#ifndef NIMBO_HOST_NATIVES_H
#define NIMBO_HOST_NATIVES_H

#include "MyNimbo.h"

// Shows the value in the counter over the game scene.
NIMBO_NATIVE void NIMBO_NATIVE_CALL SetCounter(int value);
// Prints "Took <damage> damage!" or, for 0, "Miss!", each with a line end.
NIMBO_NATIVE void NIMBO_NATIVE_CALL TakeDamage(int damage);
// Prints the text as it is.
NIMBO_NATIVE void NIMBO_NATIVE_CALL PrintText(const char* text);
// Always 0.
NIMBO_NATIVE int NIMBO_NATIVE_CALL ReturnZero(int value);
// Always the same empty text, valid for the life of the program.
NIMBO_NATIVE const char* NIMBO_NATIVE_CALL ReturnEmptyText(int first, int second);

#endif
