/* A decrementer model for the timer module: SPR 22 counts down one per
 * virtual time-base tick from the value last written, and the decrementer
 * exception (8) is raised when bit 31 becomes set, i.e. value + 1 ticks
 * after the write. The exception is delivered by fk_dec_run while
 * interrupts are enabled (one that falls due while they are disabled
 * waits for the next fk_dec_run with them enabled), at interrupt level,
 * to the handler installed with __OSSetExceptionHandler, with the current
 * context (or a scratch one) as the interrupted context. That handler
 * must end in OSLoadContext of the same context, which resumes the run. */
#ifndef FK_OSTIMER_H
#define FK_OSTIMER_H

#include "fakekit.h"

MV_EXTERN_C_BEGIN

/* Plugs the model into SPR 22 for the running test (fk_reset unplugs it).
 * The decrementer starts at 0 and disarmed. */
void   fk_dec_install(void);
/* Moves virtual time on by ticks (alarms fire as with fk_advance) and
 * delivers every decrementer exception that falls due on the way. */
void   fk_dec_run(OSTime ticks);
/* The decrementer's value now. */
u32    fk_dec_value(void);
/* TRUE while an exception is still to come from the last write. */
BOOL   fk_dec_armed(void);
/* Decrementer reads and writes made while interrupts were enabled (an
 * exception could have come between a read and the write that uses it). */
int    fk_dec_unprotected_accesses(void);
/* Exceptions delivered since the reset, and the virtual time of the last. */
int    fk_dec_deliveries(void);
OSTime fk_dec_last_delivery_time(void);

MV_EXTERN_C_END

#endif
