/* Boot-ROM model (see fk_osfont.h). */
#include "fk_osfont.h"

#include <marvesk/private/os.h>
#include <string.h>

/* Serves reads from an image that the test owns, and counts them as it goes. Each read is recorded
   first, then uses up a planned failure if one is left, and only then copies bytes. The reset hook
   drops the image and clears the counts. */
static const u8* gRom;
static u32 gRomSize;
static int gFailNext;
static int gReads;
static int gFailed;
static s32 gMaxPiece;

FK_ON_RESET(fk_osfont_reset)
{
    gRom = NULL;
    gRomSize = 0;
    gFailNext = 0;
    gReads = 0;
    gFailed = 0;
    gMaxPiece = 0;
}

void fk_rom_set(const u8* image, u32 size)
{
    gRom = image;
    gRomSize = image ? size : 0;
}

void fk_rom_fail_next(int n) { gFailNext = n; }
int fk_rom_reads(void) { return gReads; }
int fk_rom_failed_reads(void) { return gFailed; }
s32 fk_rom_max_piece(void) { return gMaxPiece; }

BOOL __OSReadROM(void* buffer, s32 length, s32 offset)
{
    u8* out = buffer;

    gReads++;
    if (length > gMaxPiece)
        gMaxPiece = length;
    if (gFailNext > 0) {
        gFailNext--;
        gFailed++;
        return FALSE;
    }
    if (length < 0 || offset < 0)
        fk_fail("__OSReadROM(%p, %d, %d): negative length or offset", buffer, (int)length, (int)offset);
    for (s32 i = 0; i < length; i++) {
        /* Both parts are non-negative here, so the unsigned sum cannot wrap round. */
        u32 at = (u32)offset + (u32)i;
        out[i] = at < gRomSize ? gRom[at] : 0;
    }
    return TRUE;
}
