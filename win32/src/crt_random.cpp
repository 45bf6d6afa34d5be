// The C run-time's cryptographic random numbers, from the kernel's source.
#include <cerrno>
#include <sys/random.h>

#include "io.h"

errno_t rand_s(unsigned int* pRandom)
{
    if (pRandom == nullptr)
        return EINVAL;
    unsigned int value;
    ssize_t n;
    do
        n = getrandom(&value, sizeof value, 0);
    while (n < 0 && errno == EINTR);
    if (n != static_cast<ssize_t>(sizeof value))
        return n < 0 ? errno : EIO;
    *pRandom = value;
    return 0;
}
