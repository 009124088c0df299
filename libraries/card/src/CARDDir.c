/* Directory update: the directory block (127 entries, then the check
 * record at 0x1FC0) is written back through two alternating copies. The
 * card keeps the directory in blocks 1 and 2, the work area holds their
 * copies at 0x2000 and 0x4000, and currentDir points at the copy in force.
 * An update bumps checkCode, sums the block, erases the in-force copy's
 * block and writes it; only then does the other copy take over (receiving
 * the same bytes), so a failed erase or write leaves the copy in force
 * unchanged and the card always holds one complete earlier directory. */
#define MV_MODULE_FILE "CARDDir"
#include <marvesk/card/CARDPriv.h>
#include <marvesk/os/OS.h>

#include <string.h>

static CARDDirCheck* DirCheck(CARDDir* dir)
{
    return (CARDDirCheck*)((u8*)dir + CARD_DIR_CHECK_OFFSET);
}

/* Card address of a directory copy: its block number is its offset in
 * the work area in 8 KB pieces. */
static u32 DirAddress(CARDControl* card, CARDDir* dir)
{
    u32 block = (u32)((u8*)dir - (u8*)card->workArea) / CARD_SYSTEM_BLOCK_SIZE;

    return (u32)card->sectorSize * block;
}

CARDDir* __CARDGetDirBlock(CARDControl* card)
{
    ASSERT(card->currentDir);
    return card->currentDir;
}

/* The end of an update: the slot is released here unless the caller's own
 * completion goes on (apiCallback set), then the update's callback runs. */
static void Finish(s32 chan, CARDControl* card, s32 result)
{
    CARDCallback callback;

    if (card->apiCallback == NULL)
        __CARDPutControlBlock(card, result);
    callback = card->eraseCallback;
    if (callback != NULL) {
        card->eraseCallback = NULL;
        callback(chan, result);
    }
}

static void WriteCallback(s32 chan, s32 result)
{
    CARDControl* card = &__CARDBlock[chan];

    if (result >= 0) {
        CARDDir* dir0 = (CARDDir*)((u8*)card->workArea + CARD_WORKAREA_DIR0);
        CARDDir* dir1 = (CARDDir*)((u8*)card->workArea + CARD_WORKAREA_DIR1);

        if (card->currentDir == dir0) {
            card->currentDir = dir1;
            memcpy(dir1, dir0, CARD_SYSTEM_BLOCK_SIZE);
        } else {
            ASSERT(card->currentDir == dir1);
            card->currentDir = dir0;
            memcpy(dir0, dir1, CARD_SYSTEM_BLOCK_SIZE);
        }
    }
    Finish(chan, card, result);
}

static void EraseCallback(s32 chan, s32 result)
{
    CARDControl* card = &__CARDBlock[chan];

    if (result >= 0) {
        CARDDir* dir = card->currentDir;

        result = __CARDWrite(chan, DirAddress(card, dir), CARD_SYSTEM_BLOCK_SIZE, dir, WriteCallback);
        if (result >= 0)
            return;
    }
    Finish(chan, card, result);
}

s32 __CARDUpdateDir(s32 chan, CARDCallback callback)
{
    CARDControl* card;
    CARDDir* dir;
    CARDDirCheck* check;
    s32 result;

    ASSERT(0 <= chan && chan < 2);
    if (chan < 0 || chan >= 2)
        return CARD_RESULT_FATAL_ERROR;
    card = &__CARDBlock[chan];
    if (!card->attached)
        return CARD_RESULT_NOCARD;
    dir = card->currentDir;
    check = DirCheck(dir);
    ++check->checkCode;
    __CARDCheckSum(dir, CARD_DIR_CHECKED_BYTES, &check->checkSum, &check->checkSumInv);
    DCStoreRange(dir, CARD_SYSTEM_BLOCK_SIZE);
    card->eraseCallback = callback;
    result = __CARDEraseSector(chan, DirAddress(card, dir), EraseCallback);
    if (result < 0)
        card->eraseCallback = NULL; /* the caller hands the result on */
    return result;
}
