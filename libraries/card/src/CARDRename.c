/* Rename of a file of this disc's game and maker: the last matching entry
 * is renamed (its name NUL-padded to 32 bytes, without NUL at 32), its
 * time stamped, and the directory written back; the update's end releases
 * the slot and calls the caller's callback. */
#define MV_MODULE_FILE "CARDRename"
#include <marvesk/card/CARDPriv.h>
#include <marvesk/os/OS.h>

#include <string.h>

/* Length of name, stopping once it is known to exceed the limit. */
static u32 NameLength(const char* name)
{
    u32 n = 0;

    while (n <= CARD_FILENAME_MAX && name[n] != '\0')
        ++n;
    return n;
}

static BOOL BadFirstByte(const char* name)
{
    return (u8)name[0] == 0xFF || name[0] == '\0';
}

s32 CARDRenameAsync(s32 chan, const char* old, const char* new, CARDCallback callback)
{
    CARDControl* card;
    CARDDir* dir;
    CARDDir* ent;
    s32 result;
    int oldNo = -1;
    int newNo = -1;
    int i;

    ASSERT(0 <= chan && chan < 2);
    ASSERTMSG((u8)*old != 0xff && (u8)*new != 0xff, "Failed assertion *old != 0xff && *new != 0xff");
    ASSERTMSG(*old != 0x00 && *new != 0x00, "Failed assertion *old != 0x00 && *new != 0x00");
    if (chan < 0 || chan >= 2)
        return CARD_RESULT_FATAL_ERROR;
    if (BadFirstByte(old) || BadFirstByte(new))
        return CARD_RESULT_FATAL_ERROR;
    if (NameLength(old) > CARD_FILENAME_MAX || NameLength(new) > CARD_FILENAME_MAX)
        return CARD_RESULT_NAMETOOLONG;
    result = __CARDGetControlBlock(chan, &card);
    if (result < 0)
        return result;
    dir = __CARDGetDirBlock(card);
    for (i = 0; i < CARD_MAX_FILE; i++) {
        ent = &dir[i];
        if (ent->gameName[0] == 0xFF)
            continue;
        if (memcmp(ent->gameName, card->diskID->gameName, sizeof ent->gameName) != 0 ||
            memcmp(ent->company, card->diskID->company, sizeof ent->company) != 0)
            continue;
        if (__CARDCompareFileName(ent, old))
            oldNo = i;
        if (__CARDCompareFileName(ent, new))
            newNo = i;
    }
    if (oldNo == -1)
        return __CARDPutControlBlock(card, CARD_RESULT_NOFILE);
    if (newNo != -1)
        return __CARDPutControlBlock(card, CARD_RESULT_EXIST);
    ent = &dir[oldNo];
    result = __CARDIsWritable(card, ent);
    if (result < 0)
        return __CARDPutControlBlock(card, result);
    strncpy((char*)ent->fileName, new, CARD_FILENAME_MAX);
    ent->time = (u32)(OSGetTime() / (OSTime)OS_TIMER_CLOCK);
    result = __CARDUpdateDir(chan, callback);
    if (result < 0)
        __CARDPutControlBlock(card, result);
    return result;
}

s32 CARDRename(s32 chan, const char* old, const char* new)
{
    s32 result = CARDRenameAsync(chan, old, new, __CARDSyncCallback);

    if (result < 0)
        return result;
    return __CARDSync(chan);
}
