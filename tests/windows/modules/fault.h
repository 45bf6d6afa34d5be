// fault.h: an access violation that the compiler cannot see coming. (A
// store through a pointer it knows to be null is undefined, and g++ drops
// it; through a volatile pointer to volatile memory it stays.)
#ifndef NIMBO_TESTS_WINDOWS_FAULT_H
#define NIMBO_TESTS_WINDOWS_FAULT_H

inline void AccessViolation()
{
    volatile int* volatile pNull = nullptr;
    *pNull = 1;
}

#endif
