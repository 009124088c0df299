/* The standard library's time hooks: processor time, calendar time and the
 * time-zone offset. The time base starts at 2000-01-01; the C library's
 * calendar count starts at 1900-01-01. */
#include <marvesk/os/OS.h>
#include <marvesk/private/os.h>

/* Seconds from 1900-01-01 to 2000-01-01. */
#define SECONDS_1900_TO_2000 3155673600u

s64 __get_clock(void)
{
    return __OSGetSystemTime();
}

u32 __get_time(void)
{
    const s64 seconds = OSGetTime() / (s64)(OS_BUS_CLOCK >> 2);
    return (u32)seconds + SECONDS_1900_TO_2000;
}

int __to_gm_time(void)
{
    return 0;
}
