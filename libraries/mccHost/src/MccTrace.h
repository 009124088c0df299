// Debugger traces of the checking build; the optimised build drops them.
#ifndef MCCHOST_MCCTRACE_H
#define MCCHOST_MCCTRACE_H

#include <cstdio>

#include "zv/win32.h"

#if KIT_CHECKING
#define MCC_TRACE(...)                                                   \
    do {                                                                 \
        char mccTraceLine_[1100];                                        \
        std::snprintf(mccTraceLine_, sizeof mccTraceLine_, __VA_ARGS__); \
        zv::OutputDebugStringA(mccTraceLine_);                           \
    } while (0)
// Reports a broken expectation and carries on: the call after it then fails
// on its own.
#define MCC_ASSERT_TEXT(cond, text)                                                          \
    do {                                                                                     \
        if (!(cond)) MCC_TRACE("%s(%d) : Failed assertion %s\n", __FILE__, __LINE__, text); \
    } while (0)
#else
#define MCC_TRACE(...) \
    do {               \
    } while (0)
#define MCC_ASSERT_TEXT(cond, text) \
    do {                            \
    } while (0)
#endif

#endif
