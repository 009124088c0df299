/* Fake of the kit's memory-card core (fk_cardcore.h). */
#include "fk_cardcore.h"

#include <stddef.h>
#include <string.h>

#include "fk_bytes.h"

/* Byte offsets in a system block, from the records the card library uses. */
#define DIR_CHECK_CODE   (CARD_DIR_CHECK_OFFSET + offsetof(CARDDirCheck, checkCode))
#define DIR_CHECK_SUM    (CARD_DIR_CHECK_OFFSET + offsetof(CARDDirCheck, checkSum))
#define DIR_CHECK_SUMINV (CARD_DIR_CHECK_OFFSET + offsetof(CARDDirCheck, checkSumInv))
/* The FAT constants count 16-bit words, so doubling them gives byte offsets: the check code in
   word 2 is at byte 4 and the free count in word 3 at byte 6. */
#define FAT_CHECK_CODE   (2 * CARD_FAT_CHECKCODE)
#define FAT_FREE_BLOCKS  (2 * CARD_FAT_FREEBLOCKS)

/* Scripted answers and the write counter. The reset zeroes all of it, which makes 0 the default
   unmount result and leaves both access checks unscripted. */
static struct {
    s32 unmountResult[2];
    BOOL readableScripted, writableScripted;
    s32 readableResult, writableResult;
    int writes;
} C;

FK_ON_RESET(fk_cardcore_reset)
{
    memset(&C, 0, sizeof C);
}

void __CARDCheckSum(void* ptr, int length, u16* checkSum, u16* checkSumInv)
{
    const u8* p = (const u8*)ptr;
    u16 sum = 0;
    u16 inv = 0;
    int i;

    /* An odd last byte is left out, as the loop needs two bytes per step. For the words 0x0001 and
       0xFFFF the sum wraps to 0, and the inverted sum is 0xFFFE + 0 = 0xFFFE. */
    for (i = 0; i + 1 < length; i += 2) {
        u16 w = fk_loadBe16(p + i);
        sum = (u16)(sum + w);
        inv = (u16)(inv + (w ^ 0xFFFF));
    }
    *checkSum = sum;
    *checkSumInv = inv;
}

/* Needs a card plugged into the slot, because sector size and block count come from its geometry.
   One static buffer serves all five blocks, so each pass refills it completely before writing it
   out. */
void fk_cardcore_format(s32 chan, u16 encoding)
{
    const FkCardGeometry* g = fk_card_geometry(chan);
    static u8 block[CARD_SYSTEM_BLOCK_SIZE];
    u16 sum, inv;
    int n;

    memset(block, 0, sizeof block);
    fk_storeBe16(block + CARD_WORKAREA_ENCODING, encoding);
    fk_card_image_write(chan, 0, block, sizeof block);
    for (n = 1; n <= 2; n++) {
        /* 0xFF in the first byte of gameName is what Access and __CARDSeek take for a free entry.
           The zeroed tail gives both copies check code 0, so InForce settles on the first. */
        memset(block, 0xFF, CARD_DIR_CHECK_OFFSET);
        memset(block + CARD_DIR_CHECK_OFFSET, 0, CARD_SYSTEM_BLOCK_SIZE - CARD_DIR_CHECK_OFFSET);
        __CARDCheckSum(block, CARD_DIR_CHECKED_BYTES, &sum, &inv);
        fk_storeBe16(block + DIR_CHECK_SUM, sum);
        fk_storeBe16(block + DIR_CHECK_SUMINV, inv);
        /* Blocks lie a sector apart: with 0x2000-byte sectors the two copies go to 0x2000 and
           0x4000. */
        fk_card_image_write(chan, (u32)g->sectorSize * (u32)n, block, sizeof block);
    }
    for (n = 3; n <= 4; n++) {
        memset(block, 0, sizeof block);
        /* A 64-block card has 64 - 5 = 59 free blocks. */
        fk_storeBe16(block + FAT_FREE_BLOCKS, (u16)(g->cBlock - CARD_NUM_SYSTEM_BLOCK));
        fk_card_image_write(chan, (u32)g->sectorSize * (u32)n, block, sizeof block);
    }
}

/* The copy in force of a pair: the higher check code (compared as a
 * signed 16-bit difference, so the counter may wrap), the first on a tie. */
static void* InForce(u8* first, u8* second, size_t checkCodeOffset)
{
    s16 a = (s16)fk_loadBe16(first + checkCodeOffset);
    s16 b = (s16)fk_loadBe16(second + checkCodeOffset);

    /* The cast makes the wrap work: from 0x7FFF to 0x8000 the difference is -65535, which becomes
       1, so the second copy wins. */
    return (s16)(b - a) > 0 ? second : first;
}

s32 fk_cardcore_mount(s32 chan, void* workArea)
{
    const FkCardGeometry* g = fk_card_geometry(chan);
    CARDControl* card = &__CARDBlock[chan];
    u8* wa = (u8*)workArea;
    s32 result;
    int n;

    if (((u32)(uintptr_t)workArea & 31) != 0)
        fk_fail("fk_cardcore_mount: work area %p not 32-byte aligned", workArea);
    card->size = g->size;
    card->pageSize = g->pageSize;
    card->sectorSize = g->sectorSize;
    card->cBlock = g->cBlock;
    card->vendorID = g->vendorID;
    card->latency = g->latency;
    card->workArea = workArea;
    if (!EXIAttach(chan, __CARDExtHandler))
        return CARD_RESULT_NOCARD;
    EXISetExiCallback(chan, __CARDExiHandler);
    card->attached = TRUE;
    /* The interrupt command has to select the card, and EXISelect accepts only a locked device. No
       callback is given, so a channel already in use ends the test instead of waiting. */
    if (!EXILock(chan, 0, NULL))
        fk_fail("fk_cardcore_mount: the EXI lock of channel %d is taken", chan);
    result = __CARDEnableInterrupt(chan, TRUE);
    EXIUnlock(chan);
    /* The source advances by the sector size but the destination by 8 KB, so the work area is
       packed whatever the sector size. With 0x4000-byte sectors, block 2 is read from 0x8000 into
       wa + 0x4000. */
    for (n = 0; n < CARD_NUM_SYSTEM_BLOCK; n++)
        fk_card_image_read(chan, (u32)g->sectorSize * (u32)n, wa + n * CARD_SYSTEM_BLOCK_SIZE, CARD_SYSTEM_BLOCK_SIZE);
    card->currentDir = (CARDDir*)InForce(wa + CARD_WORKAREA_DIR0, wa + CARD_WORKAREA_DIR1, DIR_CHECK_CODE);
    card->currentFat = (u16*)InForce(wa + 3 * CARD_SYSTEM_BLOCK_SIZE, wa + 4 * CARD_SYSTEM_BLOCK_SIZE, FAT_CHECK_CODE);
    card->mountStep = CARD_MOUNT_STEP_REPORT_REMOVAL;
    card->result = result;
    return result;
}

/* ---- Card-core calls -------------------------------------------------------- */

s32 CARDUnmount(s32 chan)
{
    fk_trace("CARDUnmount %d", chan);
    return chan == 0 || chan == 1 ? C.unmountResult[chan] : CARD_RESULT_FATAL_ERROR;
}

void fk_cardcore_unmount_result(s32 chan, s32 result)
{
    if (chan != 0 && chan != 1)
        fk_fail("fk_cardcore_unmount_result: slot %d", chan);
    C.unmountResult[chan] = result;
}

void fk_cardcore_access_result(const char* kind, s32 result)
{
    if (strcmp(kind, "readable") == 0) {
        C.readableScripted = TRUE;
        C.readableResult = result;
    } else if (strcmp(kind, "writable") == 0) {
        C.writableScripted = TRUE;
        C.writableResult = result;
    } else {
        fk_fail("fk_cardcore_access_result: kind %s", kind);
    }
}

/* The free test comes first, since an entry full of 0xFF would otherwise fail the game comparison
   and give FK_CARD_NOPERM. card->diskID must be set beforehand; fk_cardcore_mount does not set it. */
static s32 Access(CARDControl* card, CARDDir* ent)
{
    if (ent->gameName[0] == 0xFF)
        return CARD_RESULT_NOFILE;
    if (memcmp(ent->gameName, card->diskID->gameName, 4) != 0 || memcmp(ent->company, card->diskID->company, 2) != 0)
        return FK_CARD_NOPERM;
    return CARD_RESULT_READY;
}

s32 __CARDIsReadable(CARDControl* card, CARDDir* ent)
{
    if (C.readableScripted) {
        /* Dropping the flag makes the script serve one check; the next one compares the entry
           again. */
        C.readableScripted = FALSE;
        return C.readableResult;
    }
    return Access(card, ent);
}

s32 __CARDIsWritable(CARDControl* card, CARDDir* ent)
{
    if (C.writableScripted) {
        C.writableScripted = FALSE;
        return C.writableResult;
    }
    return Access(card, ent);
}

BOOL __CARDCompareFileName(CARDDir* ent, const char* fileName)
{
    int i;

    for (i = 0; i < CARD_FILENAME_MAX; i++) {
        if (ent->fileName[i] != (u8)fileName[i])
            return FALSE;
        if (fileName[i] == '\0')
            return TRUE;
    }
    /* A name that fills the whole field has no terminator in the entry, so after CARD_FILENAME_MAX
       equal bytes the string must end exactly here. */
    return fileName[CARD_FILENAME_MAX] == '\0';
}

u16* __CARDGetFatBlock(CARDControl* card)
{
    return card->currentFat;
}

/* Success keeps the control block claimed and hands it over in pcard, so the caller has to put it
   back. Errors found after the claim put it back here and leave fileInfo and pcard unchanged. */
s32 __CARDSeek(CARDFileInfo* fileInfo, s32 length, s32 offset, CARDControl** pcard)
{
    CARDControl* card;
    CARDDir* ent;
    u16 block;
    s32 result;
    s32 i;

    result = __CARDGetControlBlock(fileInfo->chan, &card);
    if (result < 0)
        return result;
    if (fileInfo->fileNo < 0 || fileInfo->fileNo >= CARD_MAX_FILE || offset < 0 || length < 0)
        return __CARDPutControlBlock(card, CARD_RESULT_FATAL_ERROR);
    ent = &card->currentDir[fileInfo->fileNo];
    if (ent->gameName[0] == 0xFF)
        return __CARDPutControlBlock(card, CARD_RESULT_NOFILE);
    /* Computed in 64 bits so that neither side overflows. The entry's length counts blocks: 2
       blocks of 0x2000 bytes allow offset 0x2000 with length 0x2000, but not one byte more. */
    if ((s64)offset + length > (s64)ent->length * card->sectorSize)
        return __CARDPutControlBlock(card, CARD_RESULT_FATAL_ERROR);
    block = ent->startBlock;
    /* Follows one FAT link per whole sector before the offset: 0x5000 with 0x2000-byte sectors
       takes 2 links. Each number is range-checked before it indexes the table, so the 0xFFFF end
       mark is never used as an index. */
    for (i = 0; i < offset / card->sectorSize; i++) {
        if (block < CARD_NUM_SYSTEM_BLOCK || block >= card->cBlock)
            return __CARDPutControlBlock(card, CARD_RESULT_BROKEN);
        block = card->currentFat[block];
    }
    if (block < CARD_NUM_SYSTEM_BLOCK || block >= card->cBlock)
        return __CARDPutControlBlock(card, CARD_RESULT_BROKEN);
    fileInfo->offset = offset;
    fileInfo->length = length;
    fileInfo->iBlock = block;
    card->fileInfo = fileInfo;
    *pcard = card;
    return CARD_RESULT_READY;
}

/* __CARDWrite: one page after another through the transport. */
static void WritePageCallback(s32 chan, s32 result)
{
    CARDControl* card = &__CARDBlock[chan];
    CARDCallback callback;

    /* Runs after each page. On success it moves on and starts the next page with itself as
       callback, returning early because another call will follow. The last page, a failed page or
       one that cannot be started goes on to the caller's callback. */
    if (result >= 0) {
        card->xferred += card->pageSize;
        card->addr += card->pageSize;
        card->buffer = (u8*)card->buffer + card->pageSize;
        if (--card->repeat > 0) {
            result = __CARDWritePage(chan, WritePageCallback);
            if (result >= 0)
                return;
        }
    }
    callback = card->xferCallback;
    if (callback != NULL) {
        /* Cleared before the call, because the callback may start another __CARDWrite that
           installs its own; clearing afterwards would wipe that one. */
        card->xferCallback = NULL;
        callback(chan, result);
    }
}

s32 __CARDWrite(s32 chan, u32 addr, s32 length, void* dst, CARDCallback callback)
{
    CARDControl* card = &__CARDBlock[chan];

    fk_trace("__CARDWrite %d %08x %x", chan, addr, (u32)length);
    C.writes++;
    if (!card->attached)
        return CARD_RESULT_NOCARD;
    if (length <= 0 || length % card->pageSize != 0 || addr % card->pageSize != 0)
        fk_fail("__CARDWrite: %08x+%x is not whole pages", addr, (u32)length);
    /* The transfer state must be complete before the first page starts, as __CARDWritePage
       receives only the slot and the page callback. For example, 0x2000 bytes in 128-byte pages
       make repeat 64. */
    card->xferCallback = callback;
    card->repeat = length / card->pageSize;
    card->addr = addr;
    card->buffer = dst;
    card->xferred = 0;
    return __CARDWritePage(chan, WritePageCallback);
}

int fk_cardcore_write_count(void)
{
    return C.writes;
}
