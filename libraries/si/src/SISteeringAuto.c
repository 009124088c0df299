/* Steering wheels: automatic polling, the decoded status, the control
 * command and the sampling callback. */
#include <marvesk/si/SISteering.h>
#include <marvesk/si/SIBios.h>
#include <marvesk/os/OS.h>
#include <marvesk/os/OSContext.h>
#include <marvesk/os/OSInterrupt.h>

#include <string.h>

/* Keeps a mask of the channels whose wheels are polled and decodes the latest polled answer on
   request. Enabling a channel sets its bit and starts polling, reading clears the bit when the
   wheel stops answering, and control commands go out only while it is set. Each read also leaves
   its result in the channel's control block, which the reset and transfer code shares. */
#define STEERING_COMMAND 0x00300000u
#define STEERING_POLL    0x00300680u

u32 __SISteeringEnableBits;

static SISteeringSamplingCallback SamplingCallback;

void __SISteeringEnable(s32 chan)
{
    u32 bit = SI_CHAN_BIT(chan);
    u32 answer[2];

    if (__SISteeringEnableBits & bit)
        return;
    /* The bit goes in first because the whole mask, not just this channel, is passed to
       SIEnablePolling below. */
    __SISteeringEnableBits |= bit;
    SIGetResponse(chan, answer);
    SISetCommand(chan, STEERING_POLL);
    SIEnablePolling(__SISteeringEnableBits);
}

void __SISteeringDisable(s32 chan)
{
    u32 bit = SI_CHAN_BIT(chan);

    SIDisablePolling(bit);
    __SISteeringEnableBits &= ~bit;
}

s32 SIReadSteering(s32 chan, SISteeringStatus* status)
{
    SISteeringControl* sc = &__SISteering[chan];
    u32 bit = SI_CHAN_BIT(chan);
    BOOL enabled = OSDisableInterrupts();
    u32 answer[2];

    /* The first check that matches decides the result; on failure only err is written and the
       other status fields keep their old values. */
    if (SIIsChanBusy(chan)) {
        sc->ret = SI_STEERING_ERR_BUSY;
    } else if (!(__SISteeringEnableBits & bit)) {
        sc->ret = SI_STEERING_ERR_NO_CONTROLLER;
    } else if (SIGetStatus(chan) & SI_ERROR_NO_RESPONSE) {
        SIGetResponse(chan, answer);
        SIDisablePolling(bit);
        /* Later reads report no controller until __SISteeringEnable sets the bit again, as a
           successful reset does. */
        __SISteeringEnableBits &= ~bit;
        sc->ret = SI_STEERING_ERR_NO_CONTROLLER;
    } else if (!SIGetResponse(chan, answer) || (answer[0] & 0x80000000u)) {
        sc->ret = SI_STEERING_ERR_TRANSFER;
    } else {
        sc->ret = SI_STEERING_ERR_READY;
        if (status != NULL) {
            status->button = (u16)(answer[0] >> 16);
            status->misc = (u8)(answer[0] >> 8);
            /* The raw byte is centred on 0x80: 0x00 gives -128, 0x80 gives 0 and 0xFF gives 127. */
            status->steering = (s8)((answer[0] & 0xFF) - 0x80);
            status->analog0 = (u8)(answer[1] >> 24);
            status->analog1 = (u8)(answer[1] >> 16);
            status->analog2 = (u8)(answer[1] >> 8);
            status->analog3 = (u8)answer[1];
        }
    }
    if (status != NULL)
        status->err = (s8)sc->ret;
    OSRestoreInterrupts(enabled);
    return sc->ret;
}

void SIControlSteering(s32 chan, u32 control, s32 level)
{
    u32 field;
    u32 value;
    BOOL enabled;

    /* Clamps level to 0..0x100 with 0x80 as zero. Control 0x400 with level 0, as sent at reset,
       makes the command 0x00300480. */
    if (level <= -128)
        field = 0;
    else if (level >= 128)
        field = 0x100;
    else
        field = (u32)(level + 0x80);
    value = (field | (control & 0x600)) & 0x7FF;
    enabled = OSDisableInterrupts();
    if (__SISteeringEnableBits & SI_CHAN_BIT(chan)) {
        SISetCommand(chan, STEERING_COMMAND | value);
        SITransferCommands();
    }
    OSRestoreInterrupts(enabled);
}

static void SamplingHandler(__OSInterrupt interrupt, OSContext* context)
{
    (void)interrupt;
    if (SamplingCallback != NULL) {
        /* The callback gets a scratch context; the interrupted one becomes current again
           afterwards. */
        OSContext temporary;
        memset(&temporary, 0, sizeof temporary);
        OSClearContext(&temporary);
        OSSetCurrentContext(&temporary);
        SamplingCallback();
        OSClearContext(&temporary);
        OSSetCurrentContext(context);
    }
}

/* NULL unregisters the handler; the previous callback is returned so a caller can put it back. */
SISteeringSamplingCallback SISetSteeringSamplingCallback(SISteeringSamplingCallback callback)
{
    SISteeringSamplingCallback previous = SamplingCallback;

    SamplingCallback = callback;
    if (callback != NULL)
        SIRegisterPollingHandler(SamplingHandler);
    else
        SIUnregisterPollingHandler(SamplingHandler);
    return previous;
}
