/* One-shot (and periodic) alarms of the console kit. Handlers run in
 * interrupt context with the interrupted context. */
#ifndef MARVESK_OS_OSALARM_H
#define MARVESK_OS_OSALARM_H

#include <marvesk/types.h>
#include <marvesk/os/OSContext.h>

MV_EXTERN_C_BEGIN

typedef struct OSAlarm OSAlarm;
typedef void (*OSAlarmHandler)(OSAlarm* alarm, OSContext* context);

struct OSAlarm {
    OSAlarmHandler handler;
    u32            tag;
    s64            fire;     /* absolute time (ticks) */
    OSAlarm*       prev;
    OSAlarm*       next;
    s64            period;
    s64            start;
};
MV_STATIC_ASSERT(sizeof(OSAlarm) == 40);

void OSInitAlarm(void);
void OSCreateAlarm(OSAlarm* alarm);
/* Fires the handler once, tick ticks from now. */
void OSSetAlarm(OSAlarm* alarm, s64 tick, OSAlarmHandler handler);
void OSSetPeriodicAlarm(OSAlarm* alarm, s64 start, s64 period, OSAlarmHandler handler);
void OSCancelAlarm(OSAlarm* alarm);

MV_EXTERN_C_END

#endif
