/* The memory-card library's public calls and records used by the card
 * modules (transport, directory update, erase, rename, entry status). */
#ifndef MARVESK_CARD_CARD_H
#define MARVESK_CARD_CARD_H

#include <marvesk/types.h>
#include <marvesk/dvd/dvd.h>

MV_EXTERN_C_BEGIN

#define CARD_SLOT_A 0
#define CARD_SLOT_B 1
#define CARD_MAX_FILE     127
#define CARD_FILENAME_MAX 32

/* Result codes. */
#define CARD_RESULT_READY         0
#define CARD_RESULT_BUSY          (-1)
#define CARD_RESULT_NOCARD        (-3)
#define CARD_RESULT_NOFILE        (-4)
#define CARD_RESULT_IOERROR       (-5)
#define CARD_RESULT_BROKEN        (-6)
#define CARD_RESULT_EXIST         (-7)
#define CARD_RESULT_NAMETOOLONG   (-12)
#define CARD_RESULT_CANCELED      (-14)
#define CARD_RESULT_FATAL_ERROR   (-128)

typedef void (*CARDCallback)(s32 chan, s32 result);

/* An open file (from the card core). */
typedef struct CARDFileInfo {
    s32 chan;
    s32 fileNo;   /* directory entry */
    s32 offset;
    s32 length;
    u16 iBlock;   /* block at offset */
    u16 __padding;
} CARDFileInfo;
MV_STATIC_ASSERT(sizeof(CARDFileInfo) == 20);

/* One directory entry as stored on the card (big-endian). */
typedef struct CARDDir {
    u8  gameName[4];   /* first byte 0xFF: a free entry */
    u8  company[2];
    u8  _padding0;
    u8  bannerFormat;
    u8  fileName[CARD_FILENAME_MAX];
    u32 time;          /* seconds of the OS time base */
    u32 iconAddr;
    u16 iconFormat;
    u16 iconSpeed;
    u8  permission;
    u8  copyTimes;
    u16 startBlock;
    u16 length;        /* blocks */
    u8  _padding1[2];
    u32 commentAddr;
} CARDDir;
MV_STATIC_ASSERT(sizeof(CARDDir) == 64);
MV_STATIC_ASSERT(offsetof(CARDDir, time) == 40);
MV_STATIC_ASSERT(offsetof(CARDDir, permission) == 52);
MV_STATIC_ASSERT(offsetof(CARDDir, commentAddr) == 60);

/* The end of a directory block (offset 0x1FC0 of the 8 KB block). */
typedef struct CARDDirCheck {
    u8  padding0[56];
    u16 padding1;
    s16 checkCode;     /* update counter */
    u16 checkSum;
    u16 checkSumInv;
} CARDDirCheck;
MV_STATIC_ASSERT(sizeof(CARDDirCheck) == 64);
MV_STATIC_ASSERT(offsetof(CARDDirCheck, padding1) == 56);
MV_STATIC_ASSERT(offsetof(CARDDirCheck, checkCode) == 58);
MV_STATIC_ASSERT(offsetof(CARDDirCheck, checkSum) == 60);
MV_STATIC_ASSERT(offsetof(CARDDirCheck, checkSumInv) == 62);

void CARDInit(void);
s32  CARDGetResultCode(s32 chan);
s32  CARDFreeBlocks(s32 chan, s32* bytesNotUsed, s32* filesNotUsed);
s32  CARDGetEncoding(s32 chan, u16* encode);
s32  CARDGetMemSize(s32 chan, u16* size);
s32  CARDGetSectorSize(s32 chan, u32* size);
s32  CARDGetCurrentMode(s32 chan, u32* mode);
BOOL CARDSetFastMode(BOOL enable);
BOOL CARDGetFastMode(void);
const DVDDiskID* CARDGetDiskID(s32 chan);
s32  CARDSetDiskID(s32 chan, const DVDDiskID* diskID);
s32  CARDUnmount(s32 chan);

s32  CARDEraseAsync(CARDFileInfo* fileInfo, s32 length, s32 offset, CARDCallback callback);
s32  CARDErase(CARDFileInfo* fileInfo, s32 length, s32 offset);
s32  CARDRenameAsync(s32 chan, const char* oldName, const char* newName, CARDCallback callback);
s32  CARDRename(s32 chan, const char* oldName, const char* newName);

MV_EXTERN_C_END

#endif
