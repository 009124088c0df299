/* Stopwatches: a named accumulator of repeated intervals on the time base
 * (total, number of intervals, shortest and longest), printed in
 * microseconds. No locking: a stopwatch belongs to one thread.
 *
 * min starts at 0xFFFFFFFF ticks (not the largest 64-bit value), so a
 * stopwatch that was never stopped reports that as its minimum. */
#include <marvesk/os/OS.h>
#include <marvesk/os/OSStopwatch.h>

#define STOPWATCH_MIN_START ((OSTime)0xFFFFFFFFu)

/* ticks x 8 / ((bus clock / 4) / 125000): the divisor in 32 bits, the
 * rest in signed 64 bits. */
static s64 TicksToMicroseconds(OSTime ticks)
{
    u32 divisor = OS_TIMER_CLOCK / 125000;
    return (ticks * 8) / (s64)divisor;
}

void OSInitStopwatch(OSStopwatch* sw, char* name)
{
    sw->name = name;
    sw->hits = 0;
    sw->total = 0;
    sw->min = STOPWATCH_MIN_START;
    sw->max = 0;
}

void OSStartStopwatch(OSStopwatch* sw)
{
    sw->running = TRUE;
    sw->last = OSGetTime();
}

void OSStopStopwatch(OSStopwatch* sw)
{
    OSTime interval;

    if (!sw->running)
        return;
    interval = OSGetTime() - sw->last;
    sw->total += interval;
    sw->running = FALSE;
    sw->hits++;
    if (interval > sw->max)
        sw->max = interval;
    if (interval < sw->min)
        sw->min = interval;
}

OSTime OSCheckStopwatch(OSStopwatch* sw)
{
    OSTime total = sw->total;

    if (sw->running)
        total += OSGetTime() - sw->last;
    return total;
}

void OSResetStopwatch(OSStopwatch* sw)
{
    OSInitStopwatch(sw, sw->name);
}

void OSDumpStopwatch(OSStopwatch* sw)
{
    /* With no completed interval there is no mean: report 0 rather than
     * divide by zero. */
    OSTime mean = sw->hits != 0 ? sw->total / (s64)sw->hits : 0;

    OSReport("Stopwatch [%s]\t:\n", sw->name);
    OSReport("\tTotal= %lld us\n", TicksToMicroseconds(sw->total));
    OSReport("\tHits = %d \n", sw->hits);
    OSReport("\tMin  = %lld us\n", TicksToMicroseconds(sw->min));
    OSReport("\tMax  = %lld us\n", TicksToMicroseconds(sw->max));
    OSReport("\tMean = %lld us\n", TicksToMicroseconds(mean));
}
