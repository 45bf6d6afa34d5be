// The C run-time's cryptographic random numbers, from the kernel's source.
#include <cerrno>

#include "edge.h"
#include "io.h"

using namespace nimbo;

errno_t rand_s(unsigned int* pRandom)
{
    if (pRandom == nullptr)
        return EINVAL;
    unsigned int value;
    const ssize_t n = RetryOnSignal([&] { return os::getrandom(&value, sizeof value, 0); });
    if (n != static_cast<ssize_t>(sizeof value))
        return n < 0 ? errno : EIO;
    *pRandom = value;
    return 0;
}
