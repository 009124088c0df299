/* Raw directory entries: copy one out whole, or write the fields of one
 * back. The writer keeps the entry's startBlock, length and padding, and
 * refuses a name, game and maker that another entry already has. */
#include <marvesk/card/CARDPriv.h>
#include <marvesk/os/OS.h>

#include <string.h>

#define PERMISSION_NO_COMPANY 0x20 /* game and maker become zeros */
#define PERMISSION_NO_GAME    0x40 /* game becomes zeros */

static BOOL ValidFileNo(s32 fileNo)
{
    return 0 <= fileNo && fileNo < CARD_MAX_FILE;
}

/* The whole fixed-size fields are compared, bytes after a name's NUL included, so equal names with
   different padding count as different. */
static BOOL SameOwnerAndName(const CARDDir* a, const CARDDir* b)
{
    return memcmp(a->fileName, b->fileName, sizeof a->fileName) == 0 &&
           memcmp(a->gameName, b->gameName, sizeof a->gameName) == 0 &&
           memcmp(a->company, b->company, sizeof a->company) == 0;
}

s32 __CARDGetStatusEx(s32 chan, s32 fileNo, CARDDir* dirent)
{
    CARDControl* card;
    CARDDir* ent;
    s32 result;

    if (!ValidFileNo(fileNo))
        return CARD_RESULT_FATAL_ERROR;
    result = __CARDGetControlBlock(chan, &card);
    if (result < 0)
        return result;
    ent = &__CARDGetDirBlock(card)[fileNo];
    /* The entry is copied out only when the read check passes; either way its result goes through
       __CARDPutControlBlock, which gives the slot back. */
    result = __CARDIsReadable(card, ent);
    if (result >= 0)
        memcpy(dirent, ent, sizeof(CARDDir));
    return __CARDPutControlBlock(card, result);
}

/* Works in the caller's record too: its name padding, game and maker may be changed on return. */
s32 __CARDSetStatusExAsync(s32 chan, s32 fileNo, CARDDir* dirent, CARDCallback callback)
{
    CARDControl* card;
    CARDDir* dir;
    CARDDir* ent;
    s32 result;
    int i;

    if (!ValidFileNo(fileNo) || dirent->fileName[0] == 0xFF || dirent->fileName[0] == 0x00)
        return CARD_RESULT_FATAL_ERROR;
    result = __CARDGetControlBlock(chan, &card);
    if (result < 0)
        return result;
    dir = __CARDGetDirBlock(card);
    ent = &dir[fileNo];
    result = __CARDIsWritable(card, ent);
    if (result < 0)
        return __CARDPutControlBlock(card, result);

    /* The caller's record is normalised before it is compared. */
    for (i = 0; i < CARD_FILENAME_MAX; i++) {
        /* Zeros everything from the first NUL on, so "ab", NUL, "xyz" becomes "ab" and zeros. A
           name that fills the field has no NUL and stays as it is. */
        if (dirent->fileName[i] == 0x00) {
            memset(&dirent->fileName[i], 0, (size_t)(CARD_FILENAME_MAX - i));
            break;
        }
    }
    /* Must come before the comparison, so that the duplicate search sees the zeroed fields that
       will be stored. */
    if (dirent->permission & PERMISSION_NO_COMPANY) {
        memset(dirent->gameName, 0, sizeof dirent->gameName);
        memset(dirent->company, 0, sizeof dirent->company);
    }
    if (dirent->permission & PERMISSION_NO_GAME)
        memset(dirent->gameName, 0, sizeof dirent->gameName);

    /* An unchanged identity needs no search. In the search the entry itself cannot match, since it
       has just been found to differ, and a refusal comes before anything is written to it. */
    if (!SameOwnerAndName(dirent, ent)) {
        for (i = 0; i < CARD_MAX_FILE; i++) {
            if (dir[i].gameName[0] != 0xFF && SameOwnerAndName(&dir[i], dirent))
                return __CARDPutControlBlock(card, CARD_RESULT_EXIST);
        }
        memcpy(ent->fileName, dirent->fileName, sizeof ent->fileName);
        memcpy(ent->gameName, dirent->gameName, sizeof ent->gameName);
        memcpy(ent->company, dirent->company, sizeof ent->company);
    }
    ent->time = dirent->time;
    ent->bannerFormat = dirent->bannerFormat;
    ent->iconAddr = dirent->iconAddr;
    ent->iconFormat = dirent->iconFormat;
    ent->iconSpeed = dirent->iconSpeed;
    ent->commentAddr = dirent->commentAddr;
    ent->permission = dirent->permission;
    ent->copyTimes = dirent->copyTimes;

    result = __CARDUpdateDir(chan, callback);
    /* An update that did not start has no end to release the slot, so it is released here. */
    if (result < 0)
        __CARDPutControlBlock(card, result);
    return result;
}

s32 __CARDSetStatusEx(s32 chan, s32 fileNo, CARDDir* dirent)
{
    s32 result = __CARDSetStatusExAsync(chan, fileNo, dirent, __CARDSyncCallback);

    /* When nothing was started there is nothing to wait for. */
    if (result < 0)
        return result;
    return __CARDSync(chan);
}
