/* Memory-card model for the fake EXI bus, pluggable as device 0 of
 * channels 0 and 1 (the two slots).
 *
 * It decodes exactly the card's command set and fails the test (fk_fail)
 * on anything else:
 *   0x81 0x01|0x00   interrupt on/off       0x83 0x00 + read 1  status
 *   0x85 0x00 + read 2  vendor ID           0x89  clear status
 *   0x88 sleep, 0x87 wake up
 *   0x52 A1 A2 A3 A4, exactly `latency` dummy bytes, then a 512-byte DMA
 *        read at a 512-aligned address       (read segment)
 *   0xF2 A1 A2 A3 A4, then one page by DMA write, page-aligned (write page;
 *        bit 7 of A1 is set, and stripped, with 512-byte pages)
 *   0xF1 A1 A2  sector-aligned erase         0xF4 0x00 0x00  card erase
 * The address is A1<<17 | A2<<9 | A3<<7 | A4.
 *
 * Flash: with 128-byte pages a page write must land on erased bytes (0xFF)
 * and erases are explicit; cards with 512-byte pages erase as they write
 * (their erase-sector command is never sent), so their pages may be
 * overwritten. The image (cBlock x sectorSize bytes, erased to 0xFF) is
 * sparse: only written sectors take memory.
 *
 * A write page, sector erase or card erase is carried out when the
 * selection that sends it ends; then, with the interrupt enabled, the card
 * raises its EXI interrupt after the command's scripted delay on the
 * virtual clock. Injected status errors (fk_card_status_error) make the
 * next commands of those kinds fail: nothing is changed and the status
 * shows the bits until a clear-status command. */
#ifndef FK_CARD_H
#define FK_CARD_H

#include "fk_exi.h"

MV_EXTERN_C_BEGIN

typedef struct FkCardGeometry {
    u16 size;        /* megabits */
    u16 pageSize;    /* 128 or 512 */
    s32 sectorSize;  /* bytes per erase sector (one card block) */
    u16 cBlock;      /* blocks */
    u16 vendorID;
    s32 latency;     /* dummy bytes after a read command */
} FkCardGeometry;

/* Plugs a blank (erased) card into slot chan (0 or 1) with this geometry
 * (NULL: 4 Mbit, 128-byte pages, 8 KB sectors, 64 blocks, vendor 0xC221,
 * latency 4). The interrupt starts disabled. */
void fk_card_plug(s32 chan, const FkCardGeometry* geometry);
const FkCardGeometry* fk_card_geometry(s32 chan);

/* The image: reads see 0xFF where nothing was written; writes preload it
 * without the flash rules. */
void fk_card_image_read(s32 chan, u32 addr, void* buf, u32 len);
void fk_card_image_write(s32 chan, u32 addr, const void* buf, u32 len);
/* Sectors that hold memory (written since the last erase of them). */
int  fk_card_sectors_in_use(s32 chan);

/* The next `commands` commands of this kind (first byte 0xF2, 0xF1 or
 * 0xF4; 0 for any of them) fail with these status bits (e.g. 0x18). */
void fk_card_status_error(s32 chan, u8 command, u8 bits, int commands);
u8   fk_card_status(s32 chan);
BOOL fk_card_interrupt_enabled(s32 chan);
BOOL fk_card_asleep(s32 chan);
/* Delay of the interrupt after a command, by its first byte (0xF2, 0xF1,
 * 0xF4), in ticks. Defaults lie well below the transport's time-outs:
 * 0xF2 20000, 0xF1 400000, 0xF4 4000000. */
void fk_card_set_delay(s32 chan, u8 command, OSTime ticks);

/* Commands carried out, by first byte. */
int fk_card_count(s32 chan, u8 command);
/* One line per command: "INT ON", "INT OFF", "STATUS xx", "VENDOR xxxx",
 * "CLEAR", "SLEEP", "WAKE", "READ aaaaaaaa", "WRITE aaaaaaaa",
 * "ERASE aaaaaaaa", "ERASECARD"; a failed command ends in " FAIL xx". */
const char* fk_card_log_text(s32 chan);
int         fk_card_log_count(s32 chan);
const char* fk_card_log_line(s32 chan, int i);
void        fk_card_log_clear(s32 chan);

MV_EXTERN_C_END

#endif
