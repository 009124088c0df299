/* Kit internals the target OS modules call or provide: start-up hooks,
 * SRAM access, the reboot parameter record, boot-ROM reads, device
 * shut-down. Not for applications. */
#ifndef MARVESK_PRIVATE_OS_H
#define MARVESK_PRIVATE_OS_H

#include <marvesk/types.h>
#include <marvesk/os/OS.h>
#include <marvesk/pad/Pad.h>

MV_EXTERN_C_BEGIN

/* ---- Start-up hooks of the kit (called by __init_hardware) ----------- */
void __OSPSInit(void);
void __OSFPRInit(void);
void __OSCacheInit(void);

/* ---- SRAM ------------------------------------------------------------- */

/* The battery-backed SRAM copy the kit keeps; the kit locks it while a
 * caller changes it and writes it back on a committed unlock. */
typedef struct OSSram {
    u16 checkSum;
    u16 checkSumInv;
    u32 ead0;
    u32 ead1;
    u32 counterBias;
    s8  displayOffsetH;
    u8  ntd;
    u8  language;
    u8  flags;       /* offset 0x13; bit 0x40 asks the boot menu on a hot reset */
} OSSram;
MV_STATIC_ASSERT(sizeof(OSSram) == 20);
MV_STATIC_ASSERT(offsetof(OSSram, flags) == 0x13);

/* The extended SRAM record; byte 0x24 keeps the last drive error number. */
typedef struct OSSramEx {
    u8  flashID[2][12];
    u32 wirelessKeyboardID;
    u16 wirelessPadID[4];
    u8  dvdErrorCode;    /* offset 0x24 */
    u8  padding0;
    u8  flashIDCheckSum[2];
    u16 gbs;
    u8  padding1[2];
} OSSramEx;
MV_STATIC_ASSERT(offsetof(OSSramEx, dvdErrorCode) == 0x24);
MV_STATIC_ASSERT(sizeof(OSSramEx) == 0x2C);

OSSram*   __OSLockSram(void);
BOOL      __OSUnlockSram(BOOL commit);
/* TRUE once the SRAM copy has been written back. */
BOOL      __OSSyncSram(void);
OSSramEx* __OSLockSramEx(void);
BOOL      __OSUnlockSramEx(BOOL commit);

/* ---- Reboot ------------------------------------------------------------- */

/* The reboot parameter record (28 bytes), filled by a previous restart. */
typedef struct OSRebootParams {
    BOOL  valid;
    u32   restartCode;
    u32   bootMrv;
    void* regionStart;
    void* regionEnd;
    BOOL  argsUseDefault;
    void* argsAddr;
} OSRebootParams;
MV_STATIC_ASSERT(sizeof(OSRebootParams) == 28);

extern OSRebootParams __OSRebootParams;

/* The kit's boot code: loads and starts an executable image; no return. */
MV_NORETURN void __OSBootMrv(u32 bootMrv, u32 resetCode, void* argvToPass);
/* Restart through the boot code (OSReboot). */
MV_NORETURN void __OSReboot(u32 resetCode, u32 bootMrv);

/* ---- Time, ROM, devices ---------------------------------------------- */

/* Processor time in time-base ticks. */
OSTime __OSGetSystemTime(void);

/* Reads length bytes from the boot ROM at offset; FALSE when the read must
 * be repeated. */
BOOL __OSReadROM(void* buffer, s32 length, s32 offset);

void __OSInitAudioSystem(void);
void __OSStopAudioSystem(void);
void __OSInitMemoryProtection(void);
void __OSInitSystemCall(void);
void __OSShutdownDevices(int flag);
MV_NORETURN void __OSDoHotReset(u32 resetCode);
BOOL __OSCallResetFunctions(u32 final);
void __OSEnableQuelpet(s32 chan, u32 dev);

/* System-call vector (OSSync): the handler copied to physical 0xC00. */
extern u8 __OSSystemCallVectorStart[];
extern u8 __OSSystemCallVectorEnd[];

MV_EXTERN_C_END

#endif
