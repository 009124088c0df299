/* The application timer on the processor's decrementer (OSTimer). */
#ifndef MARVESK_OS_OSTIMER_H
#define MARVESK_OS_OSTIMER_H

#include <marvesk/types.h>

MV_EXTERN_C_BEGIN

typedef void (*OSTimerCallback)(void);

/* Modes. */
#define OS_TIMER_PERIODIC 1
#define OS_TIMER_ONESHOT  2

/* time: decrementer ticks, below 0x80000000. */
void            OSInitTimer(u32 time, u32 mode);
OSTimerCallback OSSetTimerCallback(OSTimerCallback callback);
void            OSStartTimer(void);
void            OSStopTimer(void);

MV_EXTERN_C_END

#endif
