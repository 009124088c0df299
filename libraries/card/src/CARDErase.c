/* Erase of a range of a file: the blocks covering [offset, offset + length)
 * are erased one after another along the file's FAT chain; when the range
 * is done the entry's time is stamped and the directory written back. The
 * slot is held from the seek until the last step releases it. */
#define MV_MODULE_FILE "CARDErase"
#include <marvesk/card/CARDPriv.h>
#include <marvesk/os/OS.h>

/* Offset of n within a unit of size bytes. */
#define OFFSET(n, size) ((n) & ((size) - 1))

static void EraseCallback(s32 chan, s32 result);

/* Time of a change: seconds of the OS time base, low 32 bits. */
static u32 Now(void)
{
    return (u32)(OSGetTime() / (OSTime)OS_TIMER_CLOCK);
}

/* Takes the caller's callback out, releases the slot and reports. */
static void Finish(s32 chan, CARDControl* card, CARDCallback callback, s32 result)
{
    __CARDPutControlBlock(card, result);
    ASSERT(callback);
    if (callback != NULL)
        callback(chan, result);
}

static s32 EraseBlock(s32 chan, CARDControl* card, u16 block)
{
    return __CARDEraseSector(chan, (u32)card->sectorSize * block, EraseCallback);
}

/* One step of the walk: the block just erased is done; erase the next one
 * of the range, or finish through the directory update. */
static void EraseStep(s32 chan, s32 result)
{
    CARDControl* card = &__CARDBlock[chan];
    CARDFileInfo* fileInfo = card->fileInfo;
    CARDCallback callback;

    if (result < 0)
        goto finish;
    if (fileInfo->length < 0) {
        result = CARD_RESULT_CANCELED;
        goto finish;
    }
    fileInfo->length -= card->sectorSize;
    if (fileInfo->length > 0) {
        u16* fat = __CARDGetFatBlock(card);

        fileInfo->offset += card->sectorSize;
        fileInfo->iBlock = fat[fileInfo->iBlock];
        if (fileInfo->iBlock < CARD_NUM_SYSTEM_BLOCK || card->cBlock <= fileInfo->iBlock) {
            result = CARD_RESULT_BROKEN;
            goto finish;
        }
        result = EraseBlock(chan, card, fileInfo->iBlock);
        if (result < 0)
            goto finish;
        return;
    }
    __CARDGetDirBlock(card)[fileInfo->fileNo].time = Now();
    /* The update's end releases the slot and calls back. */
    callback = card->apiCallback;
    card->apiCallback = NULL;
    result = __CARDUpdateDir(chan, callback);
    if (result < 0)
        Finish(chan, card, callback, result);
    return;

finish:
    callback = card->apiCallback;
    card->apiCallback = NULL;
    Finish(chan, card, callback, result);
}

/* Cards with 512-byte pages complete an erase at once, inside
 * __CARDEraseSector. Such completions are taken by this loop instead of by
 * recursion, so the stack stays flat however long the file's chain. */
static struct {
    BOOL running;
    BOOL pending;
    s32 result;
} Walk[2];

static void EraseCallback(s32 chan, s32 result)
{
    Walk[chan].pending = TRUE;
    Walk[chan].result = result;
    if (Walk[chan].running)
        return;
    Walk[chan].running = TRUE;
    while (Walk[chan].pending) {
        Walk[chan].pending = FALSE;
        EraseStep(chan, Walk[chan].result);
    }
    Walk[chan].running = FALSE;
}

s32 CARDEraseAsync(CARDFileInfo* fileInfo, s32 length, s32 offset, CARDCallback callback)
{
    CARDControl* card;
    CARDDir* dir;
    s32 result;

    ASSERT(0 < length);
    result = __CARDSeek(fileInfo, length, offset, &card);
    if (result < 0)
        return result;
    ASSERTMSG(OFFSET(offset, card->sectorSize) == 0, "Failed assertion OFFSET(offset, card->sectorSize) == 0");
    ASSERTMSG(OFFSET(length, card->sectorSize) == 0, "Failed assertion OFFSET(length, card->sectorSize) == 0");
    if (OFFSET(offset, card->sectorSize) != 0 || OFFSET(length, card->sectorSize) != 0)
        return __CARDPutControlBlock(card, CARD_RESULT_FATAL_ERROR);
    dir = __CARDGetDirBlock(card);
    result = __CARDIsWritable(card, &dir[fileInfo->fileNo]);
    if (result < 0)
        return __CARDPutControlBlock(card, result);
    card->apiCallback = callback ? callback : __CARDDefaultApiCallback;
    result = EraseBlock(fileInfo->chan, card, fileInfo->iBlock);
    if (result < 0)
        __CARDPutControlBlock(card, result);
    return result;
}

s32 CARDErase(CARDFileInfo* fileInfo, s32 length, s32 offset)
{
    s32 result = CARDEraseAsync(fileInfo, length, offset, __CARDSyncCallback);

    if (result < 0)
        return result;
    return __CARDSync(fileInfo->chan);
}
