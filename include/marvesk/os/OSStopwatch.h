/* Stopwatches (OSStopwatch): accumulated interval timing on the time base. */
#ifndef MARVESK_OS_OSSTOPWATCH_H
#define MARVESK_OS_OSSTOPWATCH_H

#include <marvesk/types.h>
#include <marvesk/os/OS.h>

MV_EXTERN_C_BEGIN

typedef struct OSStopwatch {
    char*  name;     /* caller's text, not copied */
    u32    hits;
    OSTime total;
    OSTime min;
    OSTime max;
    OSTime last;     /* time of the last start */
    BOOL   running;
    u32    _padding;
} OSStopwatch;
MV_STATIC_ASSERT(sizeof(OSStopwatch) == 48);

void   OSInitStopwatch(OSStopwatch* sw, char* name);
void   OSStartStopwatch(OSStopwatch* sw);
void   OSStopStopwatch(OSStopwatch* sw);
OSTime OSCheckStopwatch(OSStopwatch* sw);
void   OSResetStopwatch(OSStopwatch* sw);
void   OSDumpStopwatch(OSStopwatch* sw);

MV_EXTERN_C_END

#endif
