/* A fake of the kit's memory-card core (mounting, seeking, access checks,
 * block writes, checksums) on top of the card model (fk_card.h), for tests
 * of the card modules. It calls back into the card library (the transport's
 * handlers and __CARDWritePage): a test program lists the card library
 * again after the fake kit, or links them as a group.
 *
 * System blocks as this fake lays them out (each 8 KB piece at the start
 * of card block n, held in the work area at n x 8 KB):
 *   block 0  ID block: the 16-bit text encoding at byte 36
 *            (CARD_WORKAREA_ENCODING)
 *   block 1, 2  directory copies: 127 entries, check record at 0x1FC0
 *   block 3, 4  FAT copies: u16 words; word 2 checkCode, word 3 free
 *            blocks, word n (n >= 5) the block after block n (0xFFFF: last)
 * The copy in force is the one with the higher checkCode (block 1 or 3 on
 * a tie).
 *
 * Checksum (__CARDCheckSum), the tests' oracle: over the big-endian 16-bit
 * words w of the data, checkSum = sum of w and checkSumInv = sum of
 * (w XOR 0xFFFF), both modulo 2^16. */
#ifndef FK_CARDCORE_H
#define FK_CARDCORE_H

#include "fk_card.h"
#include <marvesk/card/CARDPriv.h>

MV_EXTERN_C_BEGIN

#define FK_CARD_NOPERM (-10) /* what the access checks give another game's entry */
#define FK_CARD_FAT_LAST 0xFFFF

/* Writes blank system blocks to the card model's image: every directory
 * entry free (all 0xFF), both check codes 0, every data block free; the ID
 * block carries the encoding. */
void fk_cardcore_format(s32 chan, u16 encoding);
/* Mounts the card of slot chan as the kit's mount code leaves it: fills
 * the control block from the model's geometry, EXIAttach(chan,
 * __CARDExtHandler), EXISetExiCallback(chan, __CARDExiHandler), the card's
 * interrupt enabled, the five system blocks read from the image into
 * workArea (40 KB, 32-byte aligned), the copies in force chosen, mountStep
 * 7, result 0. No unlock step. Returns 0, or -3 when no card answers. */
s32 fk_cardcore_mount(s32 chan, void* workArea);

/* Scripts CARDUnmount's answer for a slot (default 0); calls are traced
 * as "CARDUnmount n". */
void fk_cardcore_unmount_result(s32 chan, s32 result);
/* The next access check of this kind ("readable" or "writable") answers
 * result instead of the default, which is 0 for an entry of the slot's
 * game and maker, -4 for a free entry and FK_CARD_NOPERM otherwise. */
void fk_cardcore_access_result(const char* kind, s32 result);
/* Number of __CARDWrite calls since the reset; each is also traced as
 * "__CARDWrite chan addr length". */
int  fk_cardcore_write_count(void);

MV_EXTERN_C_END

#endif
