/* Stopwatches: a named accumulator of repeated intervals on the time base
 * (total, number of intervals, shortest and longest), printed in
 * microseconds. No locking: a stopwatch belongs to one thread.
 *
 * min starts at the largest OSTime, so any first interval becomes the
 * minimum, however long; a stopwatch with no completed interval reports a
 * minimum (and a mean) of 0 rather than a value no interval had. */
#include <marvesk/os/OS.h>
#include <marvesk/os/OSStopwatch.h>

#define STOPWATCH_MIN_START ((OSTime)0x7FFFFFFFFFFFFFFFLL)

/* ticks x 8 / ((bus clock / 4) / 125000): the divisor in 32 bits, the
 * rest in signed 64 bits. Split as 8 (ticks / d) + 8 (ticks % d) / d,
 * which truncates the same way and cannot overflow for any OSTime. */
static s64 TicksToMicroseconds(OSTime ticks)
{
    s64 divisor = (s64)(u32)(OS_TIMER_CLOCK / 125000);
    return (ticks / divisor) * 8 + ((ticks % divisor) * 8) / divisor;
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
    /* With no completed interval there is no mean (report 0 rather than
     * divide by zero) and no minimum (report 0, not the starting value). */
    OSTime mean = sw->hits != 0 ? sw->total / (s64)sw->hits : 0;
    OSTime min = sw->hits != 0 ? sw->min : 0;

    OSReport("Stopwatch [%s]\t:\n", sw->name);
    OSReport("\tTotal= %lld us\n", TicksToMicroseconds(sw->total));
    OSReport("\tHits = %d \n", sw->hits);
    OSReport("\tMin  = %lld us\n", TicksToMicroseconds(min));
    OSReport("\tMax  = %lld us\n", TicksToMicroseconds(sw->max));
    OSReport("\tMean = %lld us\n", TicksToMicroseconds(mean));
}
