/* Memory-card transport: the two slot control blocks, the card's command
 * set over the EXI bus, time-outs on alarms, retries of commands whose
 * status reports an error, completion callbacks from interrupt context,
 * slot claim and release for the API calls, the library's initialisation
 * and its reset function.
 *
 * Commands (device 0 of the slot's channel, clock code __CARDFreq):
 *   0x81 on/off, 0x83 0x00 + 1 status byte read, 0x85 0x00 + 2 bytes read,
 *   0x89 clear status, 0x88 sleep, 0x87 wake up: immediate, synchronous;
 *   0x52 A1 A2 A3 A4, `latency` dummy bytes, 512-byte DMA read: read segment;
 *   0xF2 A1 A2 A3 A4, one page by DMA: write page (A1 | 0x80 with
 *   512-byte pages); 0xF1 A1 A2: erase sector; 0xF4 0x00 0x00: erase card.
 *   The last three complete through the card's interrupt.
 * Every time-out is computed in 64-bit ticks: an erase of a large card
 * exceeds 2^31 ticks. This module carries no assertions in either build. */
#include <marvesk/card/CARDPriv.h>
#include <marvesk/exi/EXIBios.h>
#include <marvesk/os/OS.h>
#include <marvesk/os/OSFont.h>
#include <marvesk/os/OSReset.h>
#include <marvesk/private/hw.h>

#include <string.h>

#define CARD_VERSION_NUMBER "0x2301"
#if MV_CHECKING
#define CARD_BUILD_KIND "debug build"
#else
#define CARD_BUILD_KIND "release build"
#endif

#define CMD_INTERRUPT    0x81
#define CMD_READ_STATUS  0x83
#define CMD_READ_ID      0x85
#define CMD_CLEAR_STATUS 0x89
#define CMD_SLEEP        0x88
#define CMD_WAKEUP       0x87
#define CMD_READ_SEGMENT 0x52
#define CMD_WRITE_PAGE   0xF2
#define CMD_ERASE_SECTOR 0xF1
#define CMD_ERASE_CARD   0xF4
#define CMD_UNLOCK       0xF3

/* Status bits that report a failed program or erase. */
#define STATUS_ERROR 0x18

/* The boot disc's identity lies at the start of memory. */
#define BOOT_DISK_ID ((const DVDDiskID*)HW_LM_DISK_ID)

#define CARD_RETRIES 3

CARDControl __CARDBlock[2];
DVDDiskID __CARDDiskNone;
const char* __CARDVersion =
    "<< Marvesk SDK - CARD\t" CARD_BUILD_KIND ": " __DATE__ " " __TIME__ " (" CARD_VERSION_NUMBER ") >>";
u32 __CARDFreq = EXI_FREQ_16M;
u16 __CARDEncode;
u16 __CARDFastMode;

static BOOL OnReset(BOOL final);
static OSResetFunctionInfo ResetFunctionInfo = {OnReset, 127, NULL, NULL};

static void UnlockedCallback(s32 chan, s32 result);

static BOOL ValidChannel(s32 chan)
{
    return 0 <= chan && chan < 2;
}

/* Hands result to the callback in *slot, clearing the slot first so that
 * the callback may start the next command. */
static void Complete(s32 chan, CARDCallback* slot, s32 result)
{
    CARDCallback callback = *slot;

    if (callback != NULL) {
        *slot = NULL;
        callback(chan, result);
    }
}

/* ---- Immediate commands (the caller holds the EXI lock) ------------------- */

/* One immediate transfer and its wait; a transfer that did not start has
 * nothing to wait for. */
static BOOL Transfer(s32 chan, void* buf, s32 len, u32 type)
{
    if (!EXIImm(chan, buf, len, type, NULL))
        return FALSE;
    return EXISync(chan);
}

/* Sends cmd and, when reply is set, reads replyLen bytes; every step is
 * attempted even after a failure. */
static s32 Immediate(s32 chan, u8* cmd, s32 cmdLen, void* reply, s32 replyLen)
{
    BOOL err = FALSE;

    if (!ValidChannel(chan))
        return CARD_RESULT_FATAL_ERROR;
    if (!EXISelect(chan, 0, __CARDFreq))
        return CARD_RESULT_NOCARD;
    err |= !Transfer(chan, cmd, cmdLen, EXI_WRITE);
    if (reply != NULL)
        err |= !Transfer(chan, reply, replyLen, EXI_READ);
    err |= !EXIDeselect(chan);
    return err ? CARD_RESULT_NOCARD : CARD_RESULT_READY;
}

s32 __CARDEnableInterrupt(s32 chan, BOOL enable)
{
    u8 cmd[2];

    cmd[0] = CMD_INTERRUPT;
    cmd[1] = enable ? 0x01 : 0x00;
    return Immediate(chan, cmd, 2, NULL, 0);
}

s32 __CARDReadStatus(s32 chan, u8* status)
{
    u8 cmd[2] = {CMD_READ_STATUS, 0x00};

    return Immediate(chan, cmd, 2, status, 1);
}

s32 __CARDReadVendorID(s32 chan, u16* vendorId)
{
    u8 cmd[2] = {CMD_READ_ID, 0x00};

    return Immediate(chan, cmd, 2, vendorId, 2);
}

s32 __CARDClearStatus(s32 chan)
{
    u8 cmd = CMD_CLEAR_STATUS;

    return Immediate(chan, &cmd, 1, NULL, 0);
}

s32 __CARDSleep(s32 chan)
{
    u8 cmd = CMD_SLEEP;

    return Immediate(chan, &cmd, 1, NULL, 0);
}

s32 __CARDWakeup(s32 chan)
{
    u8 cmd = CMD_WAKEUP;

    return Immediate(chan, &cmd, 1, NULL, 0);
}

/* ---- Time-outs -------------------------------------------------------------- */

static void TimeoutHandler(OSAlarm* alarm, OSContext* context)
{
    s32 chan;
    CARDControl* card;

    (void)context;
    for (chan = 0; chan < 2; ++chan) {
        if (alarm == &__CARDBlock[chan].alarm)
            break;
    }
    if (chan == 2)
        return;
    card = &__CARDBlock[chan];
    if (card->attached) {
        /* The command waits for the card's interrupt with the lock already
         * released; a late interrupt must not complete it a second time. */
        EXISetExiCallback(chan, NULL);
        Complete(chan, &card->exiCallback, CARD_RESULT_IOERROR);
    }
}

/* Arms the time-out for the command in cmd[0]; reads have none. */
static void SetupTimeout(CARDControl* card)
{
    const OSTime second = (OSTime)(OS_BUS_CLOCK / 4);
    OSTime timeout;

    OSCancelAlarm(&card->alarm);
    switch (card->cmd[0]) {
    case CMD_WRITE_PAGE:
        timeout = (OSTime)(OS_BUS_CLOCK / 4 / 1000) * 100;
        break;
    case CMD_ERASE_CARD:
        /* With small pages a card erase is given a sector's time. */
        if (card->pageSize > 128)
            timeout = (OSTime)(card->cBlock / 64) * 2 * second;
        else
            timeout = (OSTime)(card->sectorSize / 0x2000) * 2 * second;
        break;
    case CMD_ERASE_SECTOR:
        timeout = (OSTime)(card->sectorSize / 0x2000) * 2 * second;
        break;
    default:
        return;
    }
    OSSetAlarm(&card->alarm, timeout, TimeoutHandler);
}

/* A command that failed part-way after its time-out was armed: without
 * this the alarm would later remove the slot's interrupt callback. */
static void Abandon(s32 chan, CARDControl* card, BOOL selected)
{
    OSCancelAlarm(&card->alarm);
    if (selected)
        EXIDeselect(chan);
    EXIUnlock(chan);
}

/* ---- Sending a command ------------------------------------------------------ */

static s32 SendDataPhase(s32 chan, CARDControl* card)
{
    if (card->cmd[0] == CMD_READ_SEGMENT &&
        !EXIImmEx(chan, (u8*)card->workArea + CARD_SEGMENT_SIZE, card->latency, EXI_WRITE))
        return CARD_RESULT_NOCARD;
    if (card->mode == CARD_MODE_NONE)
        return CARD_RESULT_READY;
    if (!EXIDma(chan, card->buffer, card->cmd[0] == CMD_READ_SEGMENT ? CARD_SEGMENT_SIZE : card->pageSize,
                card->mode, __CARDTxHandler))
        return CARD_RESULT_NOCARD;
    return CARD_RESULT_READY;
}

/* Sends the command again, with the EXI lock held. */
static s32 Retry(s32 chan)
{
    CARDControl* card = &__CARDBlock[chan];

    if (!EXISelect(chan, 0, __CARDFreq)) {
        EXIUnlock(chan);
        return CARD_RESULT_NOCARD;
    }
    SetupTimeout(card);
    if (!EXIImmEx(chan, card->cmd, card->cmdlen, EXI_WRITE) || SendDataPhase(chan, card) < 0) {
        Abandon(chan, card, TRUE);
        return CARD_RESULT_NOCARD;
    }
    if (card->mode == CARD_MODE_NONE) {
        EXIDeselect(chan);
        EXIUnlock(chan);
    }
    return CARD_RESULT_READY;
}

static void UnlockedCallback(s32 chan, s32 result)
{
    CARDControl* card = &__CARDBlock[chan];

    if (result >= 0) {
        card->unlockCallback = UnlockedCallback;
        if (!EXILock(chan, 0, __CARDUnlockedHandler))
            return; /* taken again: wait for the next release */
        card->unlockCallback = NULL;
        result = Retry(chan);
    }
    if (result < 0) {
        switch (card->cmd[0]) {
        case CMD_READ_SEGMENT:
            Complete(chan, &card->txCallback, result);
            break;
        case CMD_WRITE_PAGE:
        case CMD_ERASE_SECTOR:
        case CMD_ERASE_CARD:
            Complete(chan, &card->exiCallback, result);
            break;
        default:
            break;
        }
    }
}

s32 __CARDStart(s32 chan, CARDCallback txCallback, CARDCallback exiCallback)
{
    BOOL enabled;
    CARDControl* card;
    s32 result;

    if (!ValidChannel(chan))
        return CARD_RESULT_FATAL_ERROR;
    enabled = OSDisableInterrupts();
    card = &__CARDBlock[chan];
    if (!card->attached) {
        result = CARD_RESULT_NOCARD;
    } else {
        if (txCallback != NULL)
            card->txCallback = txCallback;
        if (exiCallback != NULL)
            card->exiCallback = exiCallback;
        card->unlockCallback = UnlockedCallback;
        if (!EXILock(chan, 0, __CARDUnlockedHandler)) {
            result = CARD_RESULT_BUSY;
        } else {
            card->unlockCallback = NULL;
            if (!EXISelect(chan, 0, __CARDFreq)) {
                EXIUnlock(chan);
                result = CARD_RESULT_NOCARD;
            } else {
                SetupTimeout(card);
                result = CARD_RESULT_READY;
            }
        }
    }
    OSRestoreInterrupts(enabled);
    return result;
}

/* The address bytes A1 to A4 of a card byte address. */
static void SetAddress(u8* cmd, u32 addr)
{
    cmd[1] = (u8)((addr >> 17) & 0x7F);
    cmd[2] = (u8)((addr >> 9) & 0xFF);
    cmd[3] = (u8)((addr >> 7) & 0x03);
    cmd[4] = (u8)(addr & 0x7F);
}

/* Starts a command that has a data phase (read segment, write page). */
static s32 StartTransfer(s32 chan, CARDCallback txCallback, CARDCallback exiCallback)
{
    CARDControl* card = &__CARDBlock[chan];
    s32 result = __CARDStart(chan, txCallback, exiCallback);

    if (result == CARD_RESULT_BUSY)
        return CARD_RESULT_READY; /* goes out when the lock comes free */
    if (result < 0)
        return result;
    if (!EXIImmEx(chan, card->cmd, card->cmdlen, EXI_WRITE) || SendDataPhase(chan, card) < 0) {
        if (txCallback != NULL)
            card->txCallback = NULL;
        if (exiCallback != NULL)
            card->exiCallback = NULL;
        Abandon(chan, card, TRUE);
        return CARD_RESULT_NOCARD;
    }
    return CARD_RESULT_READY;
}

s32 __CARDReadSegment(s32 chan, CARDCallback callback)
{
    CARDControl* card;

    if (!ValidChannel(chan))
        return CARD_RESULT_FATAL_ERROR;
    card = &__CARDBlock[chan];
    card->cmd[0] = CMD_READ_SEGMENT;
    SetAddress(card->cmd, card->addr);
    card->cmdlen = 5;
    card->mode = CARD_MODE_READ;
    card->retry = 0;
    return StartTransfer(chan, callback, NULL);
}

s32 __CARDWritePage(s32 chan, CARDCallback callback)
{
    CARDControl* card;

    if (!ValidChannel(chan))
        return CARD_RESULT_FATAL_ERROR;
    card = &__CARDBlock[chan];
    card->cmd[0] = CMD_WRITE_PAGE;
    SetAddress(card->cmd, card->addr);
    if (card->pageSize > 128)
        card->cmd[1] |= 0x80;
    card->cmdlen = 5;
    card->mode = CARD_MODE_WRITE;
    card->retry = CARD_RETRIES;
    return StartTransfer(chan, NULL, callback);
}

/* Starts a command without a data phase (erase sector, erase card); it
 * completes through the card's interrupt. */
static s32 StartErase(s32 chan, CARDCallback callback)
{
    CARDControl* card = &__CARDBlock[chan];
    s32 result = __CARDStart(chan, NULL, callback);

    if (result == CARD_RESULT_BUSY)
        return CARD_RESULT_READY;
    if (result < 0)
        return result;
    if (!EXIImmEx(chan, card->cmd, card->cmdlen, EXI_WRITE)) {
        card->exiCallback = NULL;
        Abandon(chan, card, TRUE);
        return CARD_RESULT_NOCARD;
    }
    EXIDeselect(chan);
    EXIUnlock(chan);
    return CARD_RESULT_READY;
}

s32 __CARDEraseSector(s32 chan, u32 addr, CARDCallback callback)
{
    CARDControl* card;

    if (!ValidChannel(chan))
        return CARD_RESULT_FATAL_ERROR;
    card = &__CARDBlock[chan];
    if (card->pageSize > 128) {
        /* Cards with large pages erase as they write. */
        if (callback != NULL)
            callback(chan, CARD_RESULT_READY);
        return CARD_RESULT_READY;
    }
    card->cmd[0] = CMD_ERASE_SECTOR;
    card->cmd[1] = (u8)((addr >> 17) & 0x7F);
    card->cmd[2] = (u8)((addr >> 9) & 0xFF);
    card->cmdlen = 3;
    card->mode = CARD_MODE_NONE;
    card->retry = CARD_RETRIES;
    return StartErase(chan, callback);
}

s32 __CARDErase(s32 chan, CARDCallback callback)
{
    CARDControl* card;

    if (!ValidChannel(chan))
        return CARD_RESULT_FATAL_ERROR;
    card = &__CARDBlock[chan];
    card->cmd[0] = CMD_ERASE_CARD;
    card->cmd[1] = 0x00;
    card->cmd[2] = 0x00;
    card->cmdlen = 3;
    card->mode = CARD_MODE_NONE;
    card->retry = CARD_RETRIES;
    return StartErase(chan, callback);
}

/* ---- Handlers ----------------------------------------------------------------- */

void __CARDExiHandler(s32 chan, OSContext* context)
{
    CARDControl* card;
    u8 status;
    s32 result;

    (void)context;
    if (!ValidChannel(chan))
        return;
    card = &__CARDBlock[chan];
    OSCancelAlarm(&card->alarm);
    if (!card->attached)
        return;
    if (!EXILock(chan, 0, NULL)) {
        Complete(chan, &card->exiCallback, CARD_RESULT_FATAL_ERROR);
        return;
    }
    if ((result = __CARDReadStatus(chan, &status)) < 0 || (result = __CARDClearStatus(chan)) < 0) {
        EXIUnlock(chan);
        Complete(chan, &card->exiCallback, result);
        return;
    }
    result = (status & STATUS_ERROR) ? CARD_RESULT_IOERROR : CARD_RESULT_READY;
    if (result == CARD_RESULT_IOERROR && --card->retry > 0) {
        result = Retry(chan);
        if (result >= 0)
            return;
        /* Retry has released the lock. */
        Complete(chan, &card->exiCallback, result);
        return;
    }
    EXIUnlock(chan);
    Complete(chan, &card->exiCallback, result);
}

void __CARDTxHandler(s32 chan, OSContext* context)
{
    CARDControl* card;
    BOOL err;

    (void)context;
    if (!ValidChannel(chan))
        return;
    card = &__CARDBlock[chan];
    err = !EXIDeselect(chan);
    EXIUnlock(chan);
    if (card->txCallback != NULL)
        Complete(chan, &card->txCallback, (!err && EXIProbe(chan)) ? CARD_RESULT_READY : CARD_RESULT_NOCARD);
}

void __CARDUnlockedHandler(s32 chan, OSContext* context)
{
    CARDControl* card;

    (void)context;
    if (!ValidChannel(chan))
        return;
    card = &__CARDBlock[chan];
    if (card->unlockCallback != NULL)
        Complete(chan, &card->unlockCallback, EXIProbe(chan) ? 1 : CARD_RESULT_NOCARD);
}

void __CARDExtHandler(s32 chan, OSContext* context)
{
    CARDControl* card;

    (void)context;
    if (!ValidChannel(chan))
        return;
    card = &__CARDBlock[chan];
    if (card->attached) {
        card->attached = FALSE;
        EXISetExiCallback(chan, NULL);
        OSCancelAlarm(&card->alarm);
        Complete(chan, &card->exiCallback, CARD_RESULT_NOCARD);
        /* A call holding the slot keeps it busy until it releases it. */
        if (card->result != CARD_RESULT_BUSY)
            card->result = CARD_RESULT_NOCARD;
        if (card->mountStep >= CARD_MOUNT_STEP_REPORT_REMOVAL)
            Complete(chan, &card->extCallback, CARD_RESULT_NOCARD);
    }
}

/* ---- Slot claim and release ------------------------------------------------------ */

s32 __CARDGetControlBlock(s32 chan, CARDControl** pcard)
{
    BOOL enabled;
    CARDControl* card;
    s32 result;

    if (!ValidChannel(chan) || __CARDBlock[chan].diskID == NULL)
        return CARD_RESULT_FATAL_ERROR;
    enabled = OSDisableInterrupts();
    card = &__CARDBlock[chan];
    if (!card->attached) {
        result = CARD_RESULT_NOCARD;
    } else if (card->result == CARD_RESULT_BUSY) {
        result = CARD_RESULT_BUSY;
    } else {
        card->result = CARD_RESULT_BUSY;
        card->apiCallback = NULL;
        *pcard = card;
        result = CARD_RESULT_READY;
    }
    OSRestoreInterrupts(enabled);
    return result;
}

s32 __CARDPutControlBlock(CARDControl* card, s32 result)
{
    BOOL enabled = OSDisableInterrupts();

    if (card->attached || card->result == CARD_RESULT_BUSY)
        card->result = result;
    OSRestoreInterrupts(enabled);
    return result;
}

s32 CARDGetResultCode(s32 chan)
{
    if (!ValidChannel(chan))
        return CARD_RESULT_FATAL_ERROR;
    return __CARDBlock[chan].result;
}

s32 __CARDSync(s32 chan)
{
    BOOL enabled;
    s32 result;

    if (!ValidChannel(chan))
        return CARD_RESULT_FATAL_ERROR;
    enabled = OSDisableInterrupts();
    while ((result = CARDGetResultCode(chan)) == CARD_RESULT_BUSY)
        OSSleepThread(&__CARDBlock[chan].threadQueue);
    OSRestoreInterrupts(enabled);
    return result;
}

void __CARDSyncCallback(s32 chan, s32 result)
{
    (void)result;
    if (ValidChannel(chan))
        OSWakeupThread(&__CARDBlock[chan].threadQueue);
}

void __CARDDefaultApiCallback(s32 chan, s32 result)
{
    (void)chan;
    (void)result;
}

/* ---- Queries ------------------------------------------------------------------------ */

/* A query reads the control block while it holds the slot: the slot is
 * claimed, the reader fills in the answer and says what the slot is
 * released with, and that is the result. */
typedef s32 (*SlotReader)(const CARDControl* card, void* answer);

static s32 QuerySlot(s32 chan, SlotReader read, void* answer)
{
    CARDControl* card;
    s32 result = __CARDGetControlBlock(chan, &card);

    if (result < 0)
        return result;
    return __CARDPutControlBlock(card, read(card, answer));
}

typedef struct FreeCounts {
    s32* bytesNotUsed; /* NULL: not asked */
    s32* filesNotUsed; /* NULL: not asked */
} FreeCounts;

static s32 ReadFreeBlocks(const CARDControl* card, void* answer)
{
    const FreeCounts* counts = (const FreeCounts*)answer;
    const u16* fat = card->currentFat;
    const CARDDir* dir = card->currentDir;
    int i;

    if (fat == NULL || dir == NULL)
        return CARD_RESULT_BROKEN;
    if (counts->bytesNotUsed != NULL)
        *counts->bytesNotUsed = card->sectorSize * fat[CARD_FAT_FREEBLOCKS];
    if (counts->filesNotUsed != NULL) {
        *counts->filesNotUsed = 0;
        for (i = 0; i < CARD_MAX_FILE; i++) {
            if (dir[i].fileName[0] == 0xFF)
                ++*counts->filesNotUsed;
        }
    }
    return CARD_RESULT_READY;
}

static s32 ReadEncoding(const CARDControl* card, void* encode)
{
    *(u16*)encode = *(const u16*)((const u8*)card->workArea + CARD_WORKAREA_ENCODING);
    return CARD_RESULT_READY;
}

static s32 ReadMemSize(const CARDControl* card, void* size)
{
    *(u16*)size = card->size;
    return CARD_RESULT_READY;
}

static s32 ReadSectorSize(const CARDControl* card, void* size)
{
    *(u32*)size = (u32)card->sectorSize;
    return CARD_RESULT_READY;
}

static s32 ReadCurrentMode(const CARDControl* card, void* mode)
{
    *(u32*)mode = card->pageSize == 512 ? 1 : 0;
    return CARD_RESULT_READY;
}

s32 CARDFreeBlocks(s32 chan, s32* bytesNotUsed, s32* filesNotUsed)
{
    FreeCounts counts = {bytesNotUsed, filesNotUsed};

    return QuerySlot(chan, ReadFreeBlocks, &counts);
}

s32 CARDGetEncoding(s32 chan, u16* encode)
{
    return QuerySlot(chan, ReadEncoding, encode);
}

s32 CARDGetMemSize(s32 chan, u16* size)
{
    return QuerySlot(chan, ReadMemSize, size);
}

s32 CARDGetSectorSize(s32 chan, u32* size)
{
    return QuerySlot(chan, ReadSectorSize, size);
}

s32 CARDGetCurrentMode(s32 chan, u32* mode)
{
    return QuerySlot(chan, ReadCurrentMode, mode);
}

/* ---- Settings --------------------------------------------------------------------------- */

BOOL CARDSetFastMode(BOOL enable)
{
    u16 was = __CARDFastMode;

    __CARDFastMode = enable ? 1 : 0;
    return was ? TRUE : FALSE;
}

BOOL CARDGetFastMode(void)
{
    return __CARDFastMode ? TRUE : FALSE;
}

u16 __CARDGetFontEncode(void)
{
    return __CARDEncode;
}

u16 __CARDSetFontEncode(u16 encode)
{
    u16 was = __CARDEncode;

    if (encode <= 1)
        __CARDEncode = encode;
    return was;
}

void __CARDSetDiskID(const DVDDiskID* id)
{
    __CARDBlock[0].diskID = id ? id : &__CARDDiskNone;
    __CARDBlock[1].diskID = id ? id : &__CARDDiskNone;
}

const DVDDiskID* CARDGetDiskID(s32 chan)
{
    if (!ValidChannel(chan))
        return NULL;
    return __CARDBlock[chan].diskID;
}

s32 CARDSetDiskID(s32 chan, const DVDDiskID* diskID)
{
    BOOL enabled;
    CARDControl* card;
    s32 result;

    if (!ValidChannel(chan))
        return CARD_RESULT_FATAL_ERROR;
    enabled = OSDisableInterrupts();
    card = &__CARDBlock[chan];
    if (card->result == CARD_RESULT_BUSY) {
        result = CARD_RESULT_BUSY;
    } else {
        card->diskID = diskID ? diskID : BOOT_DISK_ID;
        result = CARD_RESULT_READY;
    }
    OSRestoreInterrupts(enabled);
    return result;
}

/* ---- Initialisation and reset -------------------------------------------------------------- */

void CARDInit(void)
{
    s32 chan;

    if (__CARDBlock[0].diskID != NULL && __CARDBlock[1].diskID != NULL)
        return;
    __CARDEncode = OSGetFontEncode();
    OSRegisterVersion(__CARDVersion);
    DSPInit();
    OSInitAlarm();
    for (chan = 0; chan < 2; ++chan) {
        CARDControl* card = &__CARDBlock[chan];

        card->result = CARD_RESULT_NOCARD;
        OSInitThreadQueue(&card->threadQueue);
        OSCreateAlarm(&card->alarm);
    }
    __CARDSetDiskID(BOOT_DISK_ID);
    OSRegisterResetFunction(&ResetFunctionInfo);
}

static BOOL OnReset(BOOL final)
{
    if (!final) {
        if (CARDUnmount(0) == CARD_RESULT_BUSY || CARDUnmount(1) == CARD_RESULT_BUSY)
            return FALSE;
    }
    return TRUE;
}
