/* Steering-wheel support on the serial interface (SISteering,
 * SISteeringXfer, SISteeringAuto). */
#ifndef MARVESK_SI_SISTEERING_H
#define MARVESK_SI_SISTEERING_H

#include <marvesk/types.h>
#include <marvesk/os/OSThread.h>

MV_EXTERN_C_BEGIN

/* Result codes. */
#define SI_STEERING_ERR_READY        0
#define SI_STEERING_ERR_NO_CONTROLLER (-1)
#define SI_STEERING_ERR_BUSY         (-2)
#define SI_STEERING_ERR_TRANSFER     (-3)

typedef void (*SISteeringCallback)(s32 chan, s32 ret);
typedef void (*SISteeringProc)(s32 chan);
typedef void (*SISteeringSamplingCallback)(void);

/* The two buffers end at offset 11, so one padding byte puts outputBytes at 12; callback then sits
   at 20 and proc at 36. */
typedef struct SISteeringControl {
    u8                 output[3];
    u8                 input[8];
    /* Byte counts for the two buffers above, which hold at most 3 and 8 bytes. */
    u32                outputBytes;
    u32                inputBytes;
    SISteeringCallback callback;   /* non-null while a command is in progress */
    s32                ret;
    OSThreadQueue      threadQueue;
    SISteeringProc     proc;
} SISteeringControl;
MV_STATIC_ASSERT(sizeof(SISteeringControl) == 40);

/* Packed because the fields add up to 2 + 7 = 9 bytes; with normal alignment the u16 would round
   the size up to 10 and break the assertion below. */
typedef struct __attribute__((packed)) SISteeringStatus {
    u16 button;
    u8  misc;
    s8  steering;
    u8  analog0;
    u8  analog1;
    u8  analog2;
    u8  analog3;
    s8  err;
} SISteeringStatus;
MV_STATIC_ASSERT(sizeof(SISteeringStatus) == 9);

/* One record per serial channel, so a valid chan is 0 to 3. */
extern SISteeringControl __SISteering[4];
extern int __SIResetSteering;
extern u32 __SISteeringEnableBits;

void SIInitSteering(void);
s32  SIResetSteeringAsync(s32 chan, SISteeringCallback callback);
s32  SIResetSteering(s32 chan);
s32  SIReadSteering(s32 chan, SISteeringStatus* status);
void SIControlSteering(s32 chan, u32 control, s32 level);
SISteeringSamplingCallback SISetSteeringSamplingCallback(SISteeringSamplingCallback callback);

s32  __SISteeringTransfer(s32 chan, u32 outputBytes, u32 inputBytes, SISteeringProc proc);
s32  __SISteeringSync(s32 chan);
/* Has the SISteeringCallback signature, so it can be passed wherever such a callback is taken. */
void __SISteeringSyncCallback(s32 chan, s32 ret);
void __SISteeringEnable(s32 chan);
void __SISteeringDisable(s32 chan);

MV_EXTERN_C_END

#endif
