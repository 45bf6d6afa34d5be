// A module that loads cleanly; its exports fault or throw when called.
#include "fault.h"
#include <stdexcept>

extern "C" __declspec(dllexport) int Fine()
{
    return 42;
}

extern "C" __declspec(dllexport) void Segv()
{
    AccessViolation();
}

extern "C" __declspec(dllexport) void Throw()
{
    throw std::runtime_error("thrown by the module");
}
