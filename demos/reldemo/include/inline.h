/* The shared helper both demo modules call. Module A keeps the one
 * out-of-line (weak) copy, so module B calls it across the module boundary. */
#ifndef RELDEMO_INLINE_H
#define RELDEMO_INLINE_H

#include <marvesk/os/OS.h>

void InlineFunc(int a, int b);

#ifdef RELDEMO_INLINE_HOME
MV_WEAK void InlineFunc(int a, int b)
{
    OSReport("%d + %d = %d\n", a, b, a + b);
}
#endif

#endif
