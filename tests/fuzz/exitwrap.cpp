// Linked with -Wl,--wrap=exit: a tool's exit inside a harness's target
// becomes fuzz::ToolExit; every other exit (libFuzzer's own) is the real one.
#include <cstdio>

#include "harness.h"

extern "C" [[noreturn]] void __real_exit(int status);

extern "C" [[noreturn]] void __wrap_exit(int status)
{
    if (fuzz::insideTarget()) {
        std::fflush(nullptr);
        throw fuzz::ToolExit{status};
    }
    __real_exit(status);
}
