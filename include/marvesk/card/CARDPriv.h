/* Internals shared by the memory-card modules and the kit's card core:
 * the slot control block, the transport calls and the card-core calls the
 * directory modules rely on. The field order and widths of CARDControl are
 * binding (the card core shares the record). */
#ifndef MARVESK_CARD_CARDPRIV_H
#define MARVESK_CARD_CARDPRIV_H

#include <marvesk/types.h>
#include <marvesk/card/CARD.h>
#include <marvesk/dsp/dsp.h>
#include <marvesk/os/OSAlarm.h>
#include <marvesk/os/OSContext.h>
#include <marvesk/os/OSThread.h>

MV_EXTERN_C_BEGIN

#define CARD_SYSTEM_BLOCK_SIZE (8 * 1024)
#define CARD_NUM_SYSTEM_BLOCK  5
#define CARD_DIR_CHECK_OFFSET  0x1FC0
/* The directory's checksum covers the block up to the check record's
 * checkSum. */
#define CARD_DIR_CHECKED_BYTES 0x1FFC
/* The FAT block's 16-bit words: the update counter, the free blocks, and
 * from word CARD_NUM_SYSTEM_BLOCK on the block after block n (0xFFFF: the
 * file's last). */
#define CARD_FAT_CHECKCODE     2
#define CARD_FAT_FREEBLOCKS    3

/* Data phase after a command. */
#define CARD_MODE_READ  0
#define CARD_MODE_WRITE 1
#define CARD_MODE_NONE  0xFFFFFFFFu

typedef struct CARDControl {
    BOOL            attached;
    s32             result;       /* -1 while a call holds the slot */
    u16             size;         /* megabits */
    u16             pageSize;
    s32             sectorSize;
    u16             cBlock;
    u16             vendorID;
    s32             latency;
    u8              id[12];
    int             mountStep;
    int             formatStep;
    u32             scramble;
    STRUCT_DSP_TASK task;
    void*           workArea;
    CARDDir*        currentDir;
    u16*            currentFat;
    OSThreadQueue   threadQueue;
    u8              cmd[9];
    s32             cmdlen;
    vu32            mode;
    int             retry;
    int             repeat;
    u32             addr;
    void*           buffer;
    s32             xferred;
    u16             freeNo;
    u16             startBlock;
    CARDFileInfo*   fileInfo;
    CARDCallback    extCallback;
    CARDCallback    txCallback;
    CARDCallback    exiCallback;
    CARDCallback    apiCallback;
    CARDCallback    xferCallback;
    CARDCallback    eraseCallback;
    CARDCallback    unlockCallback;
    OSAlarm         alarm;
    u32             cid;
    const DVDDiskID* diskID;
} CARDControl;

MV_STATIC_ASSERT(offsetof(CARDControl, result) == 4);
MV_STATIC_ASSERT(offsetof(CARDControl, size) == 8);
MV_STATIC_ASSERT(offsetof(CARDControl, pageSize) == 10);
MV_STATIC_ASSERT(offsetof(CARDControl, sectorSize) == 12);
MV_STATIC_ASSERT(offsetof(CARDControl, cBlock) == 16);
MV_STATIC_ASSERT(offsetof(CARDControl, vendorID) == 18);
MV_STATIC_ASSERT(offsetof(CARDControl, latency) == 20);
MV_STATIC_ASSERT(offsetof(CARDControl, id) == 24);
MV_STATIC_ASSERT(offsetof(CARDControl, mountStep) == 36);
MV_STATIC_ASSERT(offsetof(CARDControl, formatStep) == 40);
MV_STATIC_ASSERT(offsetof(CARDControl, scramble) == 44);
MV_STATIC_ASSERT(offsetof(CARDControl, task) == 48);
MV_STATIC_ASSERT(offsetof(CARDControl, workArea) == 128);
MV_STATIC_ASSERT(offsetof(CARDControl, currentDir) == 132);
MV_STATIC_ASSERT(offsetof(CARDControl, currentFat) == 136);
MV_STATIC_ASSERT(offsetof(CARDControl, threadQueue) == 140);
MV_STATIC_ASSERT(offsetof(CARDControl, cmd) == 148);
MV_STATIC_ASSERT(offsetof(CARDControl, cmdlen) == 160);
MV_STATIC_ASSERT(offsetof(CARDControl, mode) == 164);
MV_STATIC_ASSERT(offsetof(CARDControl, retry) == 168);
MV_STATIC_ASSERT(offsetof(CARDControl, repeat) == 172);
MV_STATIC_ASSERT(offsetof(CARDControl, addr) == 176);
MV_STATIC_ASSERT(offsetof(CARDControl, buffer) == 180);
MV_STATIC_ASSERT(offsetof(CARDControl, xferred) == 184);
MV_STATIC_ASSERT(offsetof(CARDControl, freeNo) == 188);
MV_STATIC_ASSERT(offsetof(CARDControl, startBlock) == 190);
MV_STATIC_ASSERT(offsetof(CARDControl, fileInfo) == 192);
MV_STATIC_ASSERT(offsetof(CARDControl, extCallback) == 196);
MV_STATIC_ASSERT(offsetof(CARDControl, txCallback) == 200);
MV_STATIC_ASSERT(offsetof(CARDControl, exiCallback) == 204);
MV_STATIC_ASSERT(offsetof(CARDControl, apiCallback) == 208);
MV_STATIC_ASSERT(offsetof(CARDControl, xferCallback) == 212);
MV_STATIC_ASSERT(offsetof(CARDControl, eraseCallback) == 216);
MV_STATIC_ASSERT(offsetof(CARDControl, unlockCallback) == 220);
MV_STATIC_ASSERT(offsetof(CARDControl, alarm) == 224);
MV_STATIC_ASSERT(offsetof(CARDControl, cid) == 264);
MV_STATIC_ASSERT(offsetof(CARDControl, diskID) == 268);
MV_STATIC_ASSERT(sizeof(CARDControl) == 272);
MV_STATIC_ASSERT(CARD_DIR_CHECKED_BYTES == CARD_DIR_CHECK_OFFSET + offsetof(CARDDirCheck, checkSum));

/* Card addresses: the ID block is block 0, at the start of the work area,
 * with its 16-bit text encoding at byte CARD_WORKAREA_ENCODING; the
 * directory copies are blocks 1 and 2, held in the work area at these
 * offsets; a read segment is 512 bytes and its dummy bytes come from work
 * area offset 512. */
#define CARD_WORKAREA_ENCODING 36
#define CARD_WORKAREA_DIR0     0x2000
#define CARD_WORKAREA_DIR1     0x4000
#define CARD_SEGMENT_SIZE      512
/* From this mount step on, a removal is reported to extCallback. */
#define CARD_MOUNT_STEP_REPORT_REMOVAL 7

extern CARDControl __CARDBlock[2];
extern DVDDiskID   __CARDDiskNone;
extern const char* __CARDVersion;
extern u32         __CARDFreq;
extern u16         __CARDEncode;
extern u16         __CARDFastMode;

/* ---- Transport (CARDBios) ------------------------------------------------ */
s32  __CARDEnableInterrupt(s32 chan, BOOL enable);
s32  __CARDReadStatus(s32 chan, u8* status);
s32  __CARDReadVendorID(s32 chan, u16* vendorId);
s32  __CARDClearStatus(s32 chan);
s32  __CARDSleep(s32 chan);
s32  __CARDWakeup(s32 chan);
s32  __CARDReadSegment(s32 chan, CARDCallback callback);
s32  __CARDWritePage(s32 chan, CARDCallback callback);
s32  __CARDEraseSector(s32 chan, u32 addr, CARDCallback callback);
s32  __CARDErase(s32 chan, CARDCallback callback);
s32  __CARDStart(s32 chan, CARDCallback txCallback, CARDCallback exiCallback);
/* EXI driver callbacks. The kit's mount code registers the first two:
 * __CARDExiHandler with EXISetExiCallback (the card's interrupt) and
 * __CARDExtHandler with EXIAttach (the card was taken out). */
void __CARDExiHandler(s32 chan, OSContext* context);
void __CARDExtHandler(s32 chan, OSContext* context);
void __CARDTxHandler(s32 chan, OSContext* context);
void __CARDUnlockedHandler(s32 chan, OSContext* context);
s32  __CARDGetControlBlock(s32 chan, CARDControl** card);
s32  __CARDPutControlBlock(CARDControl* card, s32 result);
s32  __CARDSync(s32 chan);
void __CARDSyncCallback(s32 chan, s32 result);
void __CARDDefaultApiCallback(s32 chan, s32 result);
u16  __CARDGetFontEncode(void);
u16  __CARDSetFontEncode(u16 encode);
void __CARDSetDiskID(const DVDDiskID* id);

/* ---- Directory, erase, rename, entry status -------------------------------- */
CARDDir* __CARDGetDirBlock(CARDControl* card);
s32  __CARDUpdateDir(s32 chan, CARDCallback callback);
s32  __CARDGetStatusEx(s32 chan, s32 fileNo, CARDDir* dirent);
s32  __CARDSetStatusExAsync(s32 chan, s32 fileNo, CARDDir* dirent, CARDCallback callback);
s32  __CARDSetStatusEx(s32 chan, s32 fileNo, CARDDir* dirent);

/* ---- The kit's card core (outside these modules) --------------------------- */
u16* __CARDGetFatBlock(CARDControl* card);
s32  __CARDSeek(CARDFileInfo* fileInfo, s32 length, s32 offset, CARDControl** card);
s32  __CARDIsReadable(CARDControl* card, CARDDir* ent);
s32  __CARDIsWritable(CARDControl* card, CARDDir* ent);
BOOL __CARDCompareFileName(CARDDir* ent, const char* fileName);
s32  __CARDWrite(s32 chan, u32 addr, s32 length, void* dst, CARDCallback callback);
void __CARDCheckSum(void* ptr, int length, u16* checkSum, u16* checkSumInv);

MV_EXTERN_C_END

#endif
