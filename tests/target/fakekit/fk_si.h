/* The fake SI (controller port) driver and retrace counter: the kit's SI
 * calls (si/SIBios.h) over per-channel scripts, with a transcript.
 *
 * Transcript lines: TYPE c | XFER c out-bytes in-count [refused] |
 * CMD c xxxxxxxx | POLL+ mask | POLL- mask | CMDS | RESP c | RATE. */
#ifndef FK_SI_H
#define FK_SI_H

#include "fakekit.h"
#include <marvesk/si/SIBios.h>
#include <marvesk/vi/VI.h>

MV_EXTERN_C_BEGIN

/* The device type word a channel reports (0 after a reset: nothing). */
void fk_si_set_type(s32 chan, u32 type);
/* Queues the script of the channel's next SITransfer: whether it is
 * accepted, the error bits its completion reports, and the bytes it
 * answers. Unscripted transfers are accepted, error 0, input untouched. */
void fk_si_script_transfer(s32 chan, BOOL accept, u32 errorBits, const u8* input, int inputLen);
/* The answer SIGetResponse hands out next (consumed by the read). */
void fk_si_set_response(s32 chan, BOOL present, u32 word0, u32 word1);
void fk_si_set_status(s32 chan, u32 status);
void fk_si_set_busy(s32 chan, BOOL busy);

/* Calls every registered polling handler at interrupt level; returns how
 * many ran. */
int  fk_si_poll(void);
u32  fk_si_polling_mask(void);
u32  fk_si_command(s32 chan);

/* Output bytes of the transfers, in order. */
int  fk_si_transfer_count(void);
int  fk_si_transfer_output(int i, const u8** bytes);

int         fk_si_log_count(void);
const char* fk_si_log_text(void);
void        fk_si_log_clear(void);

/* VIGetRetraceCount answers this counter. */
void fk_vi_set_retrace(u32 count);

MV_EXTERN_C_END

#endif
