/* The disc library's file calls (outside this kit's modules; the kit
 * links them by name): open a file of the disc by path, read from it,
 * close it. Only the fields callers use are named. */
#ifndef MARVESK_DVD_DVDFILE_H
#define MARVESK_DVD_DVDFILE_H

#include <marvesk/types.h>

MV_EXTERN_C_BEGIN

typedef struct DVDCommandBlock DVDCommandBlock;
typedef void (*DVDCBCallback)(s32 result, DVDCommandBlock* block);

struct DVDCommandBlock {
    DVDCommandBlock* next;
    DVDCommandBlock* prev;
    u32 command;
    s32 state;
    u32 offset;
    u32 length;
    void* addr;
    u32 currTransferSize;
    u32 transferredSize;
    void* id;
    void* userData;
    DVDCBCallback callback;
};

typedef struct DVDFileInfo DVDFileInfo;
typedef void (*DVDCallback)(s32 result, DVDFileInfo* fileInfo);

struct DVDFileInfo {
    DVDCommandBlock cb;
    u32 startAddr;  /* disc offset of the file's data */
    u32 length;     /* the file's length in bytes */
    DVDCallback callback;
};

MV_STATIC_ASSERT(sizeof(DVDCommandBlock) == 48);
MV_STATIC_ASSERT(sizeof(DVDFileInfo) == 60);

/* TRUE when the file was found and fileInfo filled. */
BOOL DVDOpen(const char* fileName, DVDFileInfo* fileInfo);
BOOL DVDClose(DVDFileInfo* fileInfo);
/* Synchronous read; the bytes read, or a negative value on error. */
s32 DVDReadPrio(DVDFileInfo* fileInfo, void* addr, s32 length, s32 offset, s32 prio);

MV_EXTERN_C_END

#endif
