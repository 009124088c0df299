/* AD16 register board model for the fake EXI bus (channel 2, device 0):
 * identify (0x00 0x00, then a 4-byte read of the identity), write register
 * (0xA0 and 4 bytes) and read register (0xA2, then a 4-byte read). */
#ifndef FK_AD16_H
#define FK_AD16_H

#include "fk_exi.h"

MV_EXTERN_C_BEGIN

/* Plugs the board in at (2, 0); identity answers both EXIGetID and the
 * identify command (0x04120000 for a real board). */
void fk_ad16_plug(u32 identity);
u32  fk_ad16_reg(void);
void fk_ad16_set_reg(u32 value);
/* Register writes and reads the board decoded. */
int  fk_ad16_writes(void);
int  fk_ad16_reads(void);

MV_EXTERN_C_END

#endif
