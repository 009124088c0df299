/* Boot-ROM model for the font tests: __OSReadROM serves a ROM image the
 * test supplies (bytes past its end read as 0) and can be made to fail a
 * number of times first, as a busy ROM does. */
#ifndef FK_OSFONT_H
#define FK_OSFONT_H

#include "fakekit.h"

MV_EXTERN_C_BEGIN

/* The ROM contents (not copied: keep them alive); NULL for an empty ROM. */
void fk_rom_set(const u8* image, u32 size);
/* The next n reads fail (return FALSE) without touching the buffer. */
void fk_rom_fail_next(int n);
/* __OSReadROM calls since the reset: all, and those that failed. */
int  fk_rom_reads(void);
int  fk_rom_failed_reads(void);
/* Largest length asked for in one call. */
s32  fk_rom_max_piece(void);

MV_EXTERN_C_END

#endif
